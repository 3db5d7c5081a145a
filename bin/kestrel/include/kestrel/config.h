// The daemon's configuration module: the built-in default configuration
// and the services through which every module reads parsed configuration.
//
// Option lookups walk a NULL-terminated array of maps, most specific
// first, ending with ns_g_defaults (the "options" block of the built-in
// defaults), so every option with a default resolves.
#pragma once

#include <netinet/in.h>

#include <cstdint>

#include <kel/types.h>
#include <dns/types.h>
#include <kelcfg/cfg.h>

// The parsed built-in defaults and their "options" block, the log context
// and the -p port (0: the configured one).  Set by the daemon's start-up.
extern cfg_obj_t *ns_g_config;
extern const cfg_obj_t *ns_g_defaults;
extern kel_log_t *ns_g_lctx;
extern in_port_t ns_g_port;

// Parses the built-in default text with the daemon's grammar.
kel_result_t ns_config_parsedefaults(cfg_parser_t *parser, cfg_obj_t **conf);
// The built-in text and its length (for tests and the checker).
const char *ns_config_defaulttext(std::size_t *lengthp);

// First map in maps (NULL-terminated) holding name; KEL_R_NOTFOUND.
kel_result_t ns_config_get(const cfg_obj_t **maps, const char *name, const cfg_obj_t **obj);
// The same by the name's key: for settings every zone looks up.
kel_result_t ns_config_getkey(const cfg_obj_t **maps, cfg_clausekey_t key,
                              const cfg_obj_t **obj);
// check-names mode for which ("master", "slave", "response").
kel_result_t ns_checknames_get(const cfg_obj_t **maps, const char *which,
                               const cfg_obj_t **obj);
int ns_config_listcount(const cfg_obj_t *list);
// A 32-bit option counted in minutes, in seconds; values whose seconds do
// not fit 32 bits are taken as the longest time that does.
std::uint32_t ns_config_minutes(const cfg_obj_t *obj);

// Class / type from an optional string object; the default when absent.
kel_result_t ns_config_getclass(const cfg_obj_t *classobj, dns_rdataclass_t defclass,
                                dns_rdataclass_t *classp);
kel_result_t ns_config_gettype(const cfg_obj_t *typeobj, dns_rdatatype_t deftype,
                               dns_rdatatype_t *typep);
// "master", "slave", "stub", "static-stub", "redirect" (any case).
dns_zonetype_t ns_config_getzonetype(const cfg_obj_t *zonetypeobj);
// Every word of a zone statement's type (any case), told apart with one
// compare of the word.
enum class ns_zonekind { master, slave, stub, staticstub, hint, forward, delegationonly, redirect };
ns_zonekind ns_config_zonekind(const cfg_obj_t *zonetypeobj);

// An address list tuple ("port", "addresses") to count socket addresses
// from mctx; *addrsp must be NULL.
kel_result_t ns_config_getiplist(const cfg_obj_t *config, const cfg_obj_t *list,
                                 in_port_t defport, kel_mem_t *mctx,
                                 kel_sockaddr_t **addrsp, std::uint32_t *countp);
void ns_config_putiplist(kel_mem_t *mctx, kel_sockaddr_t **addrsp, std::uint32_t count);

// A masters list expanded depth first (lists named in it take its place,
// each list at most once): addresses and, at the same index, the key
// name or NULL.  An empty expansion gives NULL arrays and count 0.
kel_result_t ns_config_getipandkeylist(const cfg_obj_t *config, const cfg_obj_t *list,
                                       kel_mem_t *mctx, kel_sockaddr_t **addrsp,
                                       dns_name_t ***keysp, std::uint32_t *countp);
void ns_config_putipandkeylist(kel_mem_t *mctx, kel_sockaddr_t **addrsp,
                               dns_name_t ***keysp, std::uint32_t count);

// The server-wide port: options, then the defaults; 0..65534.
kel_result_t ns_config_getport(const cfg_obj_t *config, in_port_t *portp);

// TSIG algorithm text ("hmac-sha256", "hmac-sha256-128", any case) to
// the algorithm name, the DNSSEC algorithm number and the digest bits.
// A suffix above the digest size or below the larger of 80 bits and half
// of it gives KEL_R_RANGE.  Outputs may be NULL.
kel_result_t ns_config_getkeyalgorithm(const char *str, const dns_name_t **name,
                                       std::uint16_t *digestbits);
kel_result_t ns_config_getkeyalgorithm2(const char *str, const dns_name_t **name,
                                        unsigned int *typep, std::uint16_t *digestbits);
