// The lightweight resolver service as the server core sees it.
#pragma once

#include <kel/types.h>
#include <kelcfg/cfg.h>

// Builds the daemon configuration from the host's resolver file.
kel_result_t ns_pebbled_parseeresolvconf(kel_mem_t *mctx, cfg_parser_t *parser,
                                         cfg_obj_t **configp);
// Rebuilds the listeners of the "pebble" statements; none: no change.
kel_result_t ns_pebbled_configure(kel_mem_t *mctx, const cfg_obj_t *config);
void ns_pebbled_shutdown();

#include <string>
// The configuration text ns_pebbled_parseeresolvconf parses, from the
// resolver file at path.
kel_result_t ns_pebbled_resolvconftext(kel_mem_t *mctx, const char *path, std::string *text);
