// What the statistics file and the XML document share: a text and an XML
// name for every numbered counter, the order counters are shown in, and
// the renderers that write a counter set as text lines or XML elements.
#pragma once

#include <cstdint>
#include <cstdio>

#include <dns/stats.h>
#include <kel/types.h>

enum statsformat_t { statsformat_file = 0, statsformat_xml = 1 };

// One rendering run (lives on the caller's stack).
struct dumparg_t {
  statsformat_t type;
  void *arg;  // FILE* or xmlTextWriterPtr
  int ncounters;
  const int *counterindices;
  std::uint64_t *countervalues;
  kel_result_t result;
};

// A table of one kind of counter set.
struct statsdesc_table {
  int count;
  const char *const *desc;     // file texts, by counter number
  const char *const *xmldesc;  // XML names, by counter number
  const int *index;            // counter numbers in display order
};

// The four tables; built once per process by whichever comes first of the
// statistics channel's configuration and the statistics file.
void ns_statsdesc_init();
const statsdesc_table &ns_statsdesc_server();    // 39
const statsdesc_table &ns_statsdesc_resolver();  // 30
const statsdesc_table &ns_statsdesc_zone();      // 13
const statsdesc_table &ns_statsdesc_socket();    // 52

// Renders one counter set; texts is the table's desc (file) or xmldesc
// (XML); category names the element wrapping each counter, or none.
// `values` holds at least `count` entries.  Options: DNS_STATSDUMP_VERBOSE
// shows zeros too.
kel_result_t dump_counters(kel_stats_t *set, statsformat_t type, void *arg,
                           const char *category, const char *const *texts, int count,
                           const int *order, std::uint64_t *values, unsigned int options);
// dump_counters with a table's texts of the given format.
kel_result_t dump_table(kel_stats_t *set, const statsdesc_table &table, statsformat_t type,
                        void *arg, const char *category, unsigned int options);

// Callbacks of the DNS library's per-type dumps; `arg` is a dumparg_t.
void rdtypestat_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg);
void rdatasetstats_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg);
void opcodestat_dump(dns_opcode_t code, std::uint64_t value, void *arg);
