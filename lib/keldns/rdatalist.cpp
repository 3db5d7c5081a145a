// Rdata lists and the rdataset methods over them.
#include <kel/assertions.h>

#include <dns/rdatalist.h>
#include <dns/rdataset.h>

namespace {

// private1: the list, private2: the current rdata.
void rl_disassociate(dns_rdataset_t *) {}

// Presents a linked list of rdata as an rdataset, so that generic code can iterate it through a
// method table. The links sit inside the rdata themselves, and the rdataset only points at the
// list, which is why disassociating frees nothing and the list must outlive every rdataset bound
// to it. Iteration starts with first, which sets the cursor that next advances and current reads.
kel_result_t rl_first(dns_rdataset_t *rds) {
  auto *list = static_cast<dns_rdatalist_t *>(rds->private1);
  rds->private2 = list->rdata.head;
  return list->rdata.head == nullptr ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t rl_next(dns_rdataset_t *rds) {
  auto *cur = static_cast<dns_rdata_t *>(rds->private2);
  if (cur == nullptr) return KEL_R_NOMORE;
  // The cursor becomes null at the end, so further calls keep returning KEL_R_NOMORE and
  // rl_current asserts.
  rds->private2 = cur->link.next;
  return cur->link.next == nullptr ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

void rl_current(dns_rdataset_t *rds, dns_rdata_t *rdata) {
  auto *cur = static_cast<dns_rdata_t *>(rds->private2);
  REQUIRE(cur != nullptr);
  dns_rdata_clone(cur, rdata);
}

void rl_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  target->link.prev = target->link.next = nullptr;
  // The clone shares the list but not the position: it needs its own first call before current.
  target->private2 = nullptr;
}

unsigned int rl_count(dns_rdataset_t *rds) {
  return dns_rdatalist_count(static_cast<dns_rdatalist_t *>(rds->private1));
}

const dns_rdatasetmethods_t rdatalist_methods = {
    rl_disassociate, rl_first, rl_next, rl_current, rl_clone, rl_count,
    nullptr,         nullptr,  nullptr, nullptr,    nullptr,  nullptr, nullptr, nullptr,
    nullptr,         nullptr,  nullptr,
};

}  // namespace

void dns_rdatalist_init(dns_rdatalist_t *rdatalist) {
  REQUIRE(rdatalist != nullptr);
  *rdatalist = dns_rdatalist_t{};
}

void dns_rdatalist_append(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata) {
  REQUIRE(rdatalist != nullptr && rdata != nullptr);
  // Refuses an rdata that is already linked; the head comparison catches one that is the sole
  // element here, whose links are both null.
  REQUIRE(rdata->link.prev == nullptr && rdata->link.next == nullptr &&
          rdatalist->rdata.head != rdata);
  rdata->link.prev = rdatalist->rdata.tail;
  rdata->link.next = nullptr;
  if (rdatalist->rdata.tail != nullptr)
    rdatalist->rdata.tail->link.next = rdata;
  else
    rdatalist->rdata.head = rdata;
  rdatalist->rdata.tail = rdata;
}

void dns_rdatalist_unlink(dns_rdatalist_t *rdatalist, dns_rdata_t *rdata) {
  REQUIRE(rdatalist != nullptr && rdata != nullptr);
  if (rdata->link.prev != nullptr)
    rdata->link.prev->link.next = rdata->link.next;
  else
    rdatalist->rdata.head = rdata->link.next;
  if (rdata->link.next != nullptr)
    rdata->link.next->link.prev = rdata->link.prev;
  else
    rdatalist->rdata.tail = rdata->link.prev;
  // Null links are what append requires, so the rdata can be added again.
  rdata->link.prev = rdata->link.next = nullptr;
}

// Walks the whole list, as no count is stored.
unsigned int dns_rdatalist_count(const dns_rdatalist_t *rdatalist) {
  REQUIRE(rdatalist != nullptr);
  unsigned int n = 0;
  for (const dns_rdata_t *r = rdatalist->rdata.head; r != nullptr; r = r->link.next) n++;
  return n;
}

kel_result_t dns_rdatalist_tordataset(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
  REQUIRE(rdatalist != nullptr && DNS_RDATASET_VALID(rdataset));
  REQUIRE(!dns_rdataset_isassociated(rdataset));
  rdataset->methods = &rdatalist_methods;
  rdataset->rdclass = rdatalist->rdclass;
  rdataset->type = rdatalist->type;
  rdataset->covers = rdatalist->covers;
  rdataset->ttl = rdatalist->ttl;
  rdataset->trust = 0;
  // Class, type and TTL above are copied now, so later changes to them in the list are not seen;
  // records appended later are, since the list itself is shared.
  rdataset->private1 = rdatalist;
  rdataset->private2 = nullptr;
  return KEL_R_SUCCESS;
}

kel_result_t dns_rdatalist_fromrdataset(dns_rdataset_t *rdataset, dns_rdatalist_t **rdatalist) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdatalist != nullptr);
  // The method table's address identifies the holder; private1 is a list only under this table.
  if (rdataset->methods != &rdatalist_methods) return KEL_R_NOTFOUND;
  *rdatalist = static_cast<dns_rdatalist_t *>(rdataset->private1);
  return KEL_R_SUCCESS;
}

kel_result_t dns_rdataset_fromrdatalist(dns_rdatalist_t *rdatalist, dns_rdataset_t *rdataset) {
  return dns_rdatalist_tordataset(rdatalist, rdataset);
}
