// Replies a resolver caches: a parsed reply's answer rrsets go into a
// cache database as answers, the denial its authority section carries
// into a negative entry for the question (of the name, or of its type,
// as the first byte picks), under the bailiwick of the question's parent;
// then everything is read back, a negative entry rendered the way an
// answer sends it and walked record by record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include <kel/buffer.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdataset.h>
#include <dns/result.h>

#include "../../lib/keldns/db/cachedb_p.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// The message and the cache outlive a single input. The message is reset before each parse, and
// the cache is emptied at the end of each run that reached it.
struct State {
  kel_mem_t *mctx = nullptr;
  dns_message_t *msg = nullptr;
  dns_db_t *cache = nullptr;
  State() {
    dns_result_register();
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &msg) == KEL_R_SUCCESS);
    check(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_cache, 1, 0, nullptr, &cache) ==
          KEL_R_SUCCESS);
    // The limit is 2097152 bytes, so that memory stays bounded whatever the records hold.
    kel_dns_cachedb_setmaxsize(cache, 2 * 1024 * 1024);
  }
};

// The static is built on the first call, so nothing in the library runs before the first input.
State &state() {
  static State s;
  return s;
}

// Records are added and looked up at this same fixed time, so no entry ages in between and an
// input gives the same result on any day.
constexpr kel_stdtime_t kNow = 1000000;

// Serves both as the callback for the records of a negative entry and as a direct call for a
// positive answer. An empty set ends the loop at once, since first then returns something other
// than success. The rdata is initialised anew on each turn because dns_rdataset_current expects an
// unused one.
kel_result_t visit(void *, const dns_name_t *owner, dns_rdataset_t *rds) {
  check(dns_name_isabsolute(owner));
  for (kel_result_t r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
  }
  return KEL_R_SUCCESS;
}

// A lookup that binds no rdataset is a valid outcome and is passed over. The result code is
// checked only for a negative entry, where it must be one of the two negative cache results.
void read_back(State &s, const dns_name_t *name, dns_rdatatype_t type) {
  dns_fixedname_t f;
  dns_name_t *found = dns_fixedname_initname(&f);
  dns_rdataset_t rds, sig;
  dns_rdataset_init(&rds);
  dns_rdataset_init(&sig);
  dns_dbnode_t *node = nullptr;
  kel_result_t r =
      dns_db_find(s.cache, name, nullptr, type, 0, kNow, &node, found, &rds, &sig);
  // The node itself is not used here, so it is given back at once, whatever the lookup returned.
  if (node != nullptr) dns_db_detachnode(s.cache, &node);
  if (dns_rdataset_isassociated(&rds)) {
    if ((rds.attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
      check(r == DNS_R_NCACHENXDOMAIN || r == DNS_R_NCACHENXRRSET);
      check(dns_ncache_foreach(&rds, visit, nullptr) == KEL_R_SUCCESS);
      static unsigned char out[65535];
      kel_buffer_t b;
      kel_buffer_init(&b, out, sizeof(out));
      dns_compress_t c;
      check(dns_compress_init(&c, -1, s.mctx) == KEL_R_SUCCESS);
      unsigned int count = 0;
      (void)dns_rdataset_towire(&rds, found, &c, &b, 0, &count);
      dns_compress_invalidate(&c);
    } else {
      (void)visit(nullptr, found, &rds);
    }
    // The rdatasets are local variables bound to cache data, so each must be released before it
    // goes out of scope. The signature set is tested on its own because it may be bound or not.
    dns_rdataset_disassociate(&rds);
  }
  if (dns_rdataset_isassociated(&sig)) dns_rdataset_disassociate(&sig);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // One selector byte plus at most 65535 bytes of message.
  if (size < 1 || size > 65536) return 0;
  State &s = state();
  // Only the lowest bit counts: 3 picks the whole name, 2 the type.
  bool whole_name = (data[0] & 1) != 0;
  auto *wire = const_cast<std::uint8_t *>(data + 1);
  unsigned int len = unsigned(size - 1);
  // The reset comes at the start because the early returns below leave the last message as it was.
  dns_message_reset(s.msg, DNS_MESSAGE_INTENTPARSE);
  kel_buffer_t src;
  kel_buffer_init(&src, wire, len);
  kel_buffer_add(&src, len);
  if (dns_message_parse(s.msg, &src, 0) != KEL_R_SUCCESS) return 0;
  // The resolver takes replies to its queries only (an UPDATE's sections
  // hold records of other classes without data).
  if (s.msg->opcode != dns_opcode_query) return 0;
  if (dns_message_firstname(s.msg, DNS_SECTION_QUESTION) != KEL_R_SUCCESS) return 0;
  dns_name_t *qname = nullptr;
  dns_message_currentname(s.msg, DNS_SECTION_QUESTION, &qname);
  // A question name without an rdataset has no type to ask for.
  if (qname->list.head == nullptr) return 0;
  dns_rdatatype_t qtype = qname->list.head->type;

  for (dns_name_t *n = s.msg->sections[DNS_SECTION_ANSWER].head; n != nullptr;
       n = n->link.next) {
    for (dns_rdataset_t *rds = n->list.head; rds != nullptr; rds = rds->link.next) {
      dns_dbnode_t *node = nullptr;
      if (dns_db_findnode(s.cache, n, true, &node) != KEL_R_SUCCESS) continue;
      // The trust is set before the add because it goes into the cache with the records. A refused
      // add is ignored, as the cache may turn data down.
      rds->trust = dns_trust_answer;
      (void)dns_db_addrdataset(s.cache, node, nullptr, kNow, rds, 0, nullptr);
      dns_db_detachnode(s.cache, &node);
    }
  }
  dns_fixedname_t pf;
  dns_name_t *parent = dns_fixedname_initname(&pf);
  unsigned int labels = dns_name_countlabels(qname);
  if (labels > 1) dns_name_split(qname, labels - 1, nullptr, parent);
  else check(dns_name_copy(qname, parent, nullptr) == KEL_R_SUCCESS);
  dns_dbnode_t *node = nullptr;
  // The answers are already in the cache, so the negative entry may meet positive data at the same
  // name.
  if (dns_db_findnode(s.cache, qname, true, &node) == KEL_R_SUCCESS) {
    (void)dns_ncache_add(s.msg, s.cache, node, whole_name ? 0 : qtype, kNow, 10800,
                         dns_trust_authauthority, parent, nullptr);
    dns_db_detachnode(s.cache, &node);
  }
  // The names belong to the parsed message, so reading back has to finish before the next reset.
  read_back(s, qname, qtype);
  for (dns_name_t *n = s.msg->sections[DNS_SECTION_ANSWER].head; n != nullptr;
       n = n->link.next)
    read_back(s, n, qtype);
  (void)kel_dns_cachedb_flushname(s.cache, dns_rootname, true);
  // All the early returns come before the cache is touched, so the single flush from the root down
  // is enough to keep one input's records from the next.
  return 0;
}
