// The statistics file: one framed dump of the server's counters appended
// per "stats" command.
#include <kestrel/statschannel.h>

#include <cerrno>
#include <cstring>

#include <dns/cache.h>
#include <dns/db.h>
#include <dns/name.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>
#include <kel/assertions.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kestrel/server.h>
#include <kestrel/statsdesc.h>

namespace {

// Appends one framed plain-text dump of the counters to a stream that the caller opens and closes.
// ns_stats_dump writes the sections in a fixed order, each under its heading: numbered counter
// sets go through dump_table, per-type counts through the shared callbacks, and zones through
// zone_requests, which is handed to dns_zt_apply for each view with a zone table. Results of
// single writes are ignored on the way; the stream's state is checked once at the end and decides
// the return value.
const char *shown_name(const dns_view_t *view) {
  return std::strcmp(view->name, "_default") == 0 ? "default" : view->name;
}

void view_header(FILE *fp, const dns_view_t *view) {
  std::fprintf(fp, "[View: %s]\n", shown_name(view));
}

struct ZoneDump {
  FILE *fp;
};

kel_result_t zone_requests(dns_zone_t *zone, void *arg) {
  FILE *fp = static_cast<ZoneDump *>(arg)->fp;
  kel_stats_t *stats = dns_zone_getrequeststats(zone);
  // A zone without request counters is passed over without a heading and counts as success.
  if (stats == nullptr) return KEL_R_SUCCESS;
  char origin[1024];
  dns_name_format(dns_zone_getorigin(zone), origin, sizeof(origin));
  std::fprintf(fp, "[%s", origin);
  dns_view_t *view = dns_zone_getview(zone);
  // The _default view is not named: a zone there is headed [example.com], one in a view called
  // internal [example.com (view: internal)].
  if (view != nullptr && std::strcmp(view->name, "_default") != 0) {
    std::fprintf(fp, " (view: %s)", view->name);
  }
  std::fprintf(fp, "]\n");
  return dump_table(stats, ns_statsdesc_server(), statsformat_file, fp, nullptr, 0);
}

}  // namespace

kel_result_t ns_stats_dump(ns_server_t *server, FILE *fp) {
  REQUIRE(server != nullptr && fp != nullptr);
  ns_statsdesc_init();
  kel_stdtime_t now;
  // Read once, so the opening and closing lines carry the same number and can be matched.
  kel_stdtime_get(&now);
  // No counter array is given, so this argument suits only the per-type callbacks;
  // generalstat_dump would stop on its count of 0. dump_table makes its own.
  dumparg_t dumparg{statsformat_file, fp, 0, nullptr, nullptr, KEL_R_SUCCESS};

  std::fprintf(fp, "+++ Statistics Dump +++ (%lu)\n", static_cast<unsigned long>(now));

  std::fprintf(fp, "++ Incoming Requests ++\n");
  dns_opcodestats_dump(server->opcode_stats, opcodestat_dump, &dumparg, 0);
  std::fprintf(fp, "++ Incoming Queries ++\n");
  dns_rdatatypestats_dump(server->rcvquery_stats, rdtypestat_dump, &dumparg, 0);

  std::fprintf(fp, "++ Outgoing Queries ++\n");
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    if (view->resquerystats == nullptr) continue;
    view_header(fp, view);
    dns_rdatatypestats_dump(view->resquerystats, rdtypestat_dump, &dumparg, 0);
  }

  std::fprintf(fp, "++ Name Server Statistics ++\n");
  dump_table(dns_stats_getcounters(server->server_stats), ns_statsdesc_server(),
             statsformat_file, fp, nullptr, 0);
  std::fprintf(fp, "++ Zone Maintenance Statistics ++\n");
  dump_table(dns_stats_getcounters(server->zone_stats), ns_statsdesc_zone(), statsformat_file,
             fp, nullptr, 0);

  std::fprintf(fp, "++ Resolver Statistics ++\n");
  std::fprintf(fp, "[Common]\n");
  dump_table(dns_stats_getcounters(server->resolver_stats), ns_statsdesc_resolver(),
             statsformat_file, fp, nullptr, 0);
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    if (view->resstats == nullptr) continue;
    view_header(fp, view);
    dump_table(view->resstats, ns_statsdesc_resolver(), statsformat_file, fp, nullptr, 0);
  }

  std::fprintf(fp, "++ Cache DB RRsets ++\n");
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    // A view without a cache database or without RRset counters gets no heading.
    dns_stats_t *rrsets = view->cachedb != nullptr ? dns_db_getrrsetstats(view->cachedb) : nullptr;
    if (rrsets == nullptr) continue;
    if (std::strcmp(view->name, "_default") == 0) {
      std::fprintf(fp, "[View: default]\n");
    } else {
      std::fprintf(fp, "[View: %s (Cache: %s)]\n", view->name,
                   view->cache != nullptr ? dns_cache_getname(view->cache) : view->name);
    }
    // The heading is written before this test, so a view with a shared cache still appears, but
    // without counters.
    if (dns_view_iscacheshared(view)) continue;
    dns_rdatasetstats_dump(rrsets, rdatasetstats_dump, &dumparg, 0);
  }

  std::fprintf(fp, "++ Socket I/O Statistics ++\n");
  if (server->socket_stats != nullptr) {
    dump_table(server->socket_stats, ns_statsdesc_socket(), statsformat_file, fp, nullptr, 0);
  }

  // Zones in view order and, within a view, in the zone table's order.
  std::fprintf(fp, "++ Per Zone Query Statistics ++\n");
  ZoneDump zd{fp};
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    if (view->zonetable != nullptr) dns_zt_apply(view->zonetable, false, zone_requests, &zd);
  }

  std::fprintf(fp, "--- Statistics Dump --- (%lu)\n", static_cast<unsigned long>(now));

  // A full disk must not pass for a dump: the caller reports the failure.
  if (std::fflush(fp) != 0 || std::ferror(fp) != 0) {
    return errno == ENOSPC ? KEL_R_NOSPACE : KEL_R_IOERROR;
  }
  return KEL_R_SUCCESS;
}
