// The lightweight resolver service.  Until it lands, "pebble" statements
// bind no listener, and building a configuration from the host's resolver
// file fails as an unreadable resolver file would.
#include <kestrel/pebbled.h>

#include <dns/result.h>
#include <kel/assertions.h>
#include <kel/result.h>

kel_result_t ns_pebbled_parseeresolvconf(kel_mem_t *mctx, cfg_parser_t *parser,
                                         cfg_obj_t **configp) {
  REQUIRE(mctx != nullptr && parser != nullptr && configp != nullptr && *configp == nullptr);
  return DNS_R_SYNTAX;
}

kel_result_t ns_pebbled_configure(kel_mem_t *mctx, const cfg_obj_t *config) {
  REQUIRE(mctx != nullptr && config != nullptr);
  return KEL_R_SUCCESS;
}

void ns_pebbled_shutdown() {}
