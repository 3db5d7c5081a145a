// Shared routines of the checkers: logging to a stream, loading one zone
// with the checks the settings below select, and dumping it.
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/log.h>
#include <kel/types.h>

#include <dns/master.h>
#include <dns/types.h>

// Settings, changed by the command lines before any zone is loaded.
extern std::uint32_t zone_options;  // zone option bits (start 0x2b6890)
extern std::uint32_t nomerge;       // 1: the journal is not applied
extern std::uint32_t docheckmx;     // install the target callbacks
extern std::uint32_t docheckns;
extern std::uint32_t dochecksrv;
extern std::uint32_t debug;         // non-zero: loading/dumping steps on stderr
extern const char *dbtype[];        // {"rbt"}

// Logging context whose one channel "stderr" writes plain lines to stream,
// for every category and module; it becomes the base, DNS and
// configuration libraries' context.
kel_result_t setup_logging(kel_mem_t *mctx, FILE *errout, kel_log_t **logp);

// Loads one zone as a master zone.  zonep may be NULL (the zone is
// released) or point to NULL (the loaded zone is handed over).
kel_result_t load_zone(kel_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname,
                       dns_zone_t **zonep);

// Writes the zone to filename ("-" or NULL: standard output).
kel_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style,
                       std::uint32_t rawversion);

// The target callbacks: accept everything (no lookups from the checkers).
bool checkmx(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
bool checkns(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
bool checksrv(dns_zone_t *zone, const dns_name_t *name, const dns_name_t *owner);
