// Dump sources: the in-memory list, and the dumps of databases through
// the source the database layer provides.
#include <dns/masterdump.h>

#include <memory>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>

namespace {

// One owner and its rdatasets. Nodes are held by pointer, so growing the vector does not move a
// fixed name that is already set up.
struct ListNode {
  dns_fixedname_t name;
  std::vector<std::unique_ptr<dns_rdataset_t>> rdatasets;
};

struct List {
  dns_fixedname_t origin;
  std::vector<std::unique_ptr<ListNode>> nodes;
  // Runs from 0 to nodes.size(), where the size itself means past the end.
  std::size_t pos = 0;
};

List *list_of(dns_dumpsource_t *s) { return static_cast<List *>(s->private1); }

kel_result_t list_first(dns_dumpsource_t *s) {
  List *l = list_of(s);
  l->pos = 0;
  return l->nodes.empty() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t list_next(dns_dumpsource_t *s) {
  List *l = list_of(s);
  // Stops at the size, so further calls after the end keep returning KEL_R_NOMORE.
  if (l->pos < l->nodes.size()) l->pos++;
  return l->pos < l->nodes.size() ? KEL_R_SUCCESS : KEL_R_NOMORE;
}

kel_result_t list_current(dns_dumpsource_t *s, dns_name_t *name) {
  List *l = list_of(s);
  // Past the end, or in an empty list, there is no current node, and asking for one is a caller
  // error.
  REQUIRE(l->pos < l->nodes.size());
  return dns_name_copy(dns_fixedname_name(&l->nodes[l->pos]->name), name, nullptr);
}

kel_result_t list_rdatasets(dns_dumpsource_t *s, dns_dumprdatasetfunc_t fn, void *arg) {
  List *l = list_of(s);
  REQUIRE(l->pos < l->nodes.size());
  for (auto &rds : l->nodes[l->pos]->rdatasets) {
    kel_result_t r = fn(arg, rds.get());
    // The first callback result other than success ends the walk and goes back to the caller
    // unchanged.
    if (r != KEL_R_SUCCESS) return r;
  }
  return KEL_R_SUCCESS;
}

void list_destroy(dns_dumpsource_t *s) {
  List *l = list_of(s);
  // Deleting the unique_ptrs frees only the structures. The association that listadd made by
  // cloning has to be let go first.
  for (auto &n : l->nodes)
    for (auto &rds : n->rdatasets) dns_rdataset_disassociate(rds.get());
  delete l;
  delete s;
}

// The address of this table also serves as a type tag: listadd compares it before it casts
// private1.
const dns_dumpsourcemethods_t list_methods = {list_first, list_next, list_current,
                                              list_rdatasets, list_destroy};

}  // namespace

kel_result_t dns_dumpsource_createlist(kel_mem_t *mctx, const dns_name_t *origin,
                                       dns_rdataclass_t rdclass, dns_dumpsource_t **sourcep) {
  REQUIRE(sourcep != nullptr && *sourcep == nullptr);
  (void)mctx;
  auto *l = new List;
  auto *s = new dns_dumpsource_t{&list_methods, nullptr, rdclass, false, l, nullptr};
  if (origin != nullptr) {
    dns_name_copy(origin, dns_fixedname_initname(&l->origin), nullptr);
    // The source's origin points into the List, so the two must be deleted together, as
    // list_destroy does. A null origin leaves the pointer null.
    s->origin = dns_fixedname_name(&l->origin);
  }
  *sourcep = s;
  return KEL_R_SUCCESS;
}

kel_result_t dns_dumpsource_listadd(dns_dumpsource_t *source, const dns_name_t *owner,
                                    dns_rdataset_t *rdataset) {
  REQUIRE(source != nullptr && source->methods == &list_methods);
  REQUIRE(owner != nullptr && dns_name_isabsolute(owner) && rdataset != nullptr);
  List *l = list_of(source);
  ListNode *node = nullptr;
  // Searched from the back, so a run of rdatasets for one owner matches at the first comparison.
  // Adding a, b, a gives two nodes, a then b, with a holding two rdatasets.
  for (auto it = l->nodes.rbegin(); it != l->nodes.rend(); ++it)
    if (dns_name_equal(dns_fixedname_name(&(*it)->name), owner)) {
      node = it->get();
      break;
    }
  if (node == nullptr) {
    l->nodes.push_back(std::make_unique<ListNode>());
    node = l->nodes.back().get();
    dns_name_copy(owner, dns_fixedname_initname(&node->name), nullptr);
  }
  auto rds = std::make_unique<dns_rdataset_t>();
  dns_rdataset_init(rds.get());
  // The list holds its own clone, so the caller still has to disassociate the rdataset it passed
  // in.
  dns_rdataset_clone(rdataset, rds.get());
  node->rdatasets.push_back(std::move(rds));
  return KEL_R_SUCCESS;
}

void dns_dumpsource_destroy(dns_dumpsource_t **sourcep) {
  REQUIRE(sourcep != nullptr && *sourcep != nullptr);
  dns_dumpsource_t *s = *sourcep;
  *sourcep = nullptr;
  // The method frees the source itself, so s must not be used after this call.
  s->methods->destroy(s);
}
