// The validator of the resolver: decides whether a reply that ends a
// resolution is secure, insecure or bogus (RFC 4035 section 5), fetching
// the DNSKEY and DS rrsets of the chain of trust through the resolver
// itself and reading what earlier validations left secure in the cache.
//
// One validator serves one reply of one resolution and runs on that
// resolution's task.  Internal to the DNS library.
#pragma once

#include <memory>
#include <shared_mutex>

#include <kel/types.h>

#include <dns/types.h>

// The lookups one question may start, shared by every fetch made on its
// behalf, however deeply nested (resolver.cpp).
struct kel_dns_lookups;

namespace kel_dns_validation {

// failed: no verdict, because data it needs could not be had for now
// (a key fetch that timed out or met a failing server).
enum class Verdict { secure, insecure, bogus, failed };

// What the reply ends with for the name the chain of aliases reached.
enum class Ending { answer, nxdomain, nodata };

struct Request {
  dns_resolver_t *resolver;
  dns_view_t *view;
  kel_task_t *task;
  kel_mem_t *mctx;
  dns_message_t *reply;       // kept by the caller until done
  const dns_name_t *qname;
  dns_rdatatype_t qtype;
  const dns_name_t *bailiwick;  // the zone whose server answered
  const dns_name_t *target;     // the end of the alias chain
  Ending ending;
  unsigned int depth;
  std::shared_ptr<kel_dns_lookups> lookups;  // the question's
};

struct Validator;
using Done = void (*)(void *arg, Verdict verdict);

// Whether replies for name need a verdict at all (a trust anchor at or
// above it in the view).
bool wanted(dns_view_t *view, const dns_name_t *name);

// Starts; done(arg, verdict) comes exactly once on the task unless the
// validator is cancelled first (it may come before start returns).
void start(const Request &req, Done done, void *arg, Validator **vp);
// Stops a validator whose done has not come: it never comes, and the
// validator frees itself once its fetches are back.
void cancel(Validator *v);

}  // namespace kel_dns_validation

// The resolver's lock over its view, which every step of its work holds
// shared (resolver.cpp).
std::shared_mutex &kel_dns_resolver_viewlock(dns_resolver_t *res);
// The resolver's view, or NULL once it is shut down (under that lock).
dns_view_t *kel_dns_resolver_view(dns_resolver_t *res);
// A fetch made on a question's behalf: a new resolution it starts counts
// against the question's lookups, and is refused (KEL_R_QUOTA) once they
// are spent.  Otherwise as dns_resolver_createfetch2 without a delegation.
kel_result_t kel_dns_resolver_subfetch(dns_resolver_t *res, const dns_name_t *name,
                                       dns_rdatatype_t type, unsigned int options,
                                       const std::shared_ptr<kel_dns_lookups> &lookups,
                                       kel_task_t *task, kel_taskaction_t action, void *arg,
                                       dns_rdataset_t *rdataset, dns_fetch_t **fetchp);
