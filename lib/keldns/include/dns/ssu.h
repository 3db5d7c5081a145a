// Update policies: an ordered list of grant and deny rules, each naming
// a signer identity, a way of matching the updated name and the record
// types it covers.  Built once by the zone configuration, then only read
// (from any zone task), so it takes no lock.
#pragma once

#include <cstdint>

#include <kel/types.h>

#include <dns/types.h>

// Match types (the numbers are fixed).
enum dns_ssumatchtype_t : unsigned int {
  dns_ssumatchtype_name = 0,
  dns_ssumatchtype_subdomain = 1,  // also "zonesub", with the zone's name
  dns_ssumatchtype_wildcard = 2,
  dns_ssumatchtype_self = 3,
  dns_ssumatchtype_selfsub = 4,
  dns_ssumatchtype_selfwild = 5,
  dns_ssumatchtype_selfkrb5 = 6,
  dns_ssumatchtype_selfms = 7,
  dns_ssumatchtype_subdomainms = 8,
  dns_ssumatchtype_subdomainkrb5 = 9,
  dns_ssumatchtype_tcpself = 10,
  dns_ssumatchtype_6to4self = 11,
  dns_ssumatchtype_external = 12,
  dns_ssumatchtype_max = 12,
};

kel_result_t dns_ssutable_create(kel_mem_t *mctx, dns_ssutable_t **tablep);
// The policy of a zone an external database module serves: the module
// decides every update (dns_dlz_ssumatch); the table holds the database.
kel_result_t dns_ssutable_createdlz(kel_mem_t *mctx, dns_ssutable_t **tablep, dns_db_t *db);
// Appends a rule.  identity may be a wildcard ("*.example."), matched
// against the signer.  An empty type list stands for every type but SOA,
// NS, RRSIG, NSEC, NSEC3 and NSEC3PARAM; ANY in the list for every type.
kel_result_t dns_ssutable_addrule(dns_ssutable_t *table, bool grant,
                                  const dns_name_t *identity, unsigned int matchtype,
                                  const dns_name_t *name, unsigned int ntypes,
                                  const dns_rdatatype_t *types);
void dns_ssutable_attach(dns_ssutable_t *source, dns_ssutable_t **targetp);
void dns_ssutable_detach(dns_ssutable_t **tablep);
unsigned int dns_ssutable_rulecount(const dns_ssutable_t *table);

// Whether signer (NULL: unsigned) may change type at name.  addr is the
// requestor's address over TCP and NULL over UDP, where it could be
// forged, so tcp-self and 6to4-self need TCP.  The first rule whose
// identity, name and type all match decides; no match denies.  Kerberos,
// Windows and external rules match nothing here: no signer of theirs can
// be verified.
bool dns_ssutable_checkrules(const dns_ssutable_t *table, const dns_name_t *signer,
                             const dns_name_t *name, const kel_netaddr_t *addr,
                             dns_rdatatype_t type, const dns_tsigkey_t *key);
