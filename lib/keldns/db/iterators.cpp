// Dispatch of the database and rdataset iterators.
#include <dns/dbiterator.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>

#include <kel/assertions.h>

// Checks the handle, then passes each call on to the method table of the database or rdataset
// iterator it was given, and returns the method's result unchanged. Position and data belong to
// the implementation; the one field set here is the cleaning flag. An implementation has to fill
// every table slot used here, since none is tested for null before the call.
void dns_dbiterator_destroy(dns_dbiterator_t **iteratorp) {
  REQUIRE(iteratorp != nullptr && DNS_DBITERATOR_VALID(*iteratorp));
  (*iteratorp)->methods->destroy(iteratorp);
  // Clearing the caller's pointer is the method's job; it is only checked here.
  ENSURE(*iteratorp == nullptr);
}
kel_result_t dns_dbiterator_first(dns_dbiterator_t *it) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  return it->methods->first(it);
}
kel_result_t dns_dbiterator_last(dns_dbiterator_t *it) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  return it->methods->last(it);
}
kel_result_t dns_dbiterator_seek(dns_dbiterator_t *it, const dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(it) && name != nullptr);
  return it->methods->seek(it, name);
}
kel_result_t dns_dbiterator_prev(dns_dbiterator_t *it) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  return it->methods->prev(it);
}
kel_result_t dns_dbiterator_next(dns_dbiterator_t *it) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  return it->methods->next(it);
}
kel_result_t dns_dbiterator_current(dns_dbiterator_t *it, dns_dbnode_t **nodep,
                                    dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  // A caller that doesn't want the node passes null; otherwise the slot must be empty, so that no
  // node still held there is overwritten.
  REQUIRE(nodep == nullptr || *nodep == nullptr);
  return it->methods->current(it, nodep, name);
}
kel_result_t dns_dbiterator_pause(dns_dbiterator_t *it) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  return it->methods->pause(it);
}
kel_result_t dns_dbiterator_origin(dns_dbiterator_t *it, dns_name_t *name) {
  REQUIRE(DNS_DBITERATOR_VALID(it) && name != nullptr);
  return it->methods->origin(it, name);
}
void dns_dbiterator_setcleanmode(dns_dbiterator_t *it, bool mode) {
  REQUIRE(DNS_DBITERATOR_VALID(it));
  // No method is called, so an implementation sees the new mode only when it next reads the field.
  it->cleaning = mode;
}

void dns_rdatasetiter_destroy(dns_rdatasetiter_t **iteratorp) {
  REQUIRE(iteratorp != nullptr && DNS_RDATASETITER_VALID(*iteratorp));
  (*iteratorp)->methods->destroy(iteratorp);
  ENSURE(*iteratorp == nullptr);
}
kel_result_t dns_rdatasetiter_first(dns_rdatasetiter_t *it) {
  REQUIRE(DNS_RDATASETITER_VALID(it));
  return it->methods->first(it);
}
kel_result_t dns_rdatasetiter_next(dns_rdatasetiter_t *it) {
  REQUIRE(DNS_RDATASETITER_VALID(it));
  return it->methods->next(it);
}
void dns_rdatasetiter_current(dns_rdatasetiter_t *it, dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASETITER_VALID(it) && rdataset != nullptr);
  // Callers stepping through several rdatasets must disassociate the last one before asking for
  // the next.
  REQUIRE(!dns_rdataset_isassociated(rdataset));
  it->methods->current(it, rdataset);
}
