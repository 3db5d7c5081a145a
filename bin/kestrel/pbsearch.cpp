// Which absolute names a client's name stands for, in the order they are
// tried: with more labels than ndots the name itself first, then the name
// under each search domain; otherwise the domains first and the name
// itself last.  An absolute name, or no search list, is only itself.
#include <kel/assertions.h>
#include <kel/result.h>

#include <dns/name.h>

#include "pebbled_p.h"

namespace {

bool has_domain(const ns_pbsearchctx_t *s) {
  return s->list != nullptr && s->searchindex < s->list->names.size();
}

}  // namespace

void ns_pbsearchctx_init(ns_pbsearchctx_t *sctx, ns_pbsearchlist_t *list,
                         const dns_name_t *relname, unsigned int ndots) {
  REQUIRE(sctx != nullptr && relname != nullptr);
  *sctx = ns_pbsearchctx_t{};
  sctx->relname = relname;
  sctx->ndots = ndots;
  sctx->list = dns_name_isabsolute(relname) ? nullptr : list;
  sctx->searchindex = 0;
  // countlabels of a relative name counts its labels exactly.
  if (sctx->list != nullptr) sctx->exactfirst = ndots < dns_name_countlabels(relname);
}

void ns_pbsearchctx_first(ns_pbsearchctx_t *sctx) { REQUIRE(sctx != nullptr); }

kel_result_t ns_pbsearchctx_next(ns_pbsearchctx_t *sctx) {
  REQUIRE(sctx != nullptr);
  if (sctx->list == nullptr) return KEL_R_NOMORE;
  if (sctx->exactfirst && !sctx->doneexact) {
    sctx->doneexact = true;
    return has_domain(sctx) ? KEL_R_SUCCESS : KEL_R_NOMORE;
  }
  if (!has_domain(sctx)) return KEL_R_NOMORE;
  ++sctx->searchindex;
  if (has_domain(sctx)) return KEL_R_SUCCESS;
  if (sctx->doneexact) return KEL_R_NOMORE;
  sctx->doneexact = true;
  return KEL_R_SUCCESS;
}

kel_result_t ns_pbsearchctx_current(ns_pbsearchctx_t *sctx, dns_name_t *absname) {
  REQUIRE(sctx != nullptr && absname != nullptr);
  if (!has_domain(sctx) || (sctx->exactfirst && !sctx->doneexact)) {
    if (dns_name_isabsolute(sctx->relname)) return dns_name_copy(sctx->relname, absname, nullptr);
    return dns_name_concatenate(sctx->relname, dns_rootname, absname, nullptr);
  }
  const dns_name_t *domain = dns_fixedname_name(sctx->list->names[sctx->searchindex].get());
  return dns_name_concatenate(sctx->relname, domain, absname, nullptr);
}
