// The commands that report on the server and switch its logging: status,
// trace, querylog, and the report files (statistics, dump, recursing).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kel/log.h>
#include <kel/result.h>
#include <kel/time.h>

#include <dns/adb.h>
#include <dns/cache.h>
#include <dns/db.h>
#include <dns/keytable.h>
#include <dns/masterdump.h>
#include <dns/resolver.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/interfacemgr.h>
#include <kestrel/keyzones.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/statschannel.h>

namespace {

// Builds the status reply, sets the debug level and query logging, and writes the report files.
// The report commands share one course: open_report creates the file and logs a failure to do so,
// the text goes to its stream, largely through put, and a commit or an abort ends it. Write errors
// surface only at the commit, so its result has to reach the command's result. A database dump
// first gathers its views in a dumpplan, then runs dump_view on them in turn, which reaches
// dump_zone through the zone table.
kel_result_t open_report(const char *what, const char *filename, bool append,
                         ns_reportfile **filep) {
  kel_result_t result = ns_reportfile_create(filename, append, filep);
  if (result != KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_ERROR, "%s '%s': %s", what, filename, kel_result_totext(result));
  }
  return result;
}

// Writes to a report stream; a short write shows in the stream's error
// flag, which the commit checks.
void put(FILE *fp, const char *format, ...) __attribute__((format(printf, 2, 3)));
void put(FILE *fp, const char *format, ...) {
  va_list args;
  va_start(args, format);
  (void)std::vfprintf(fp, format, args);
  va_end(args);
}

// The defaults are those of a dump without options: caches but no zones. The views are held by
// reference and nothing here releases them, so whoever fills the plan must detach each one.
struct dumpplan {
  bool caches = true;
  bool zones = false;
  std::vector<dns_view_t *> views;  // each once, in the order asked for
};

void add_view(dumpplan *plan, dns_view_t *view) {
  for (dns_view_t *v : plan->views) {
    // Leaves before attaching, so a view named twice is dumped once and holds one reference: the
    // words "a b a" give the plan a, b.
    if (v == view) return;
  }
  dns_view_t *ref = nullptr;
  dns_view_attach(view, &ref);
  plan->views.push_back(ref);
}

// Called for the zones of a view's zone table, with the report stream as its argument. A zone that
// has no database, or whose database cannot be dumped this way, gets the reason as a comment line
// and counts as success, so it does not fail the whole dump.
kel_result_t dump_zone(dns_zone_t *zone, void *arg) {
  auto *fp = static_cast<FILE *>(arg);
  char name[1056];
  dns_zone_name(zone, name, sizeof(name));
  put(fp, ";\n; Zone dump of '%s'\n;\n", name);
  dns_db_t *db = nullptr;
  kel_result_t result = dns_zone_getdb(zone, &db);
  if (result != KEL_R_SUCCESS) {
    put(fp, "; %s\n", kel_result_totext(result));
    return KEL_R_SUCCESS;
  }
  dns_dbversion_t *version = nullptr;
  dns_db_currentversion(db, &version);
  result = dns_master_dumptostream(ns_g_mctx, db, version, &dns_master_style_full, fp);
  // Released before the result is examined, so both returns below leave nothing held. The version
  // belongs to the database and has to be closed first.
  dns_db_closeversion(db, &version, false);
  dns_db_detach(&db);
  if (result == KEL_R_NOTIMPLEMENTED) {
    put(fp, "; %s\n", kel_result_totext(result));
    return KEL_R_SUCCESS;
  }
  return result;
}

// Writes the cache part and then the zones, as the plan asks. The first real failure skips what is
// left and is returned.
kel_result_t dump_view(const dumpplan &plan, dns_view_t *view, FILE *fp) {
  put(fp, ";\n; Start view %s\n;\n", view->name);
  kel_result_t result = KEL_R_SUCCESS;
  if (plan.caches) {
    // A view marked as sharing its cache gets only a note with the cache's name, not the contents.
    if (dns_view_iscacheshared(view) && view->cache != nullptr) {
      put(fp, ";\n; Cache of view '%s' is shared as '%s'\n", view->name,
          dns_cache_getname(view->cache));
    } else if (view->cachedb != nullptr) {
      put(fp, ";\n; Cache dump of view '%s' (cache %s)\n;\n", view->name,
          view->cache != nullptr ? dns_cache_getname(view->cache) : view->name);
      result = dns_master_dumptostream(ns_g_mctx, view->cachedb, nullptr,
                                       &dns_master_style_cache, fp);
      // Noted in the file and turned into success, so the address database, the bad cache and the
      // zones still follow.
      if (result == KEL_R_NOTIMPLEMENTED) {
        put(fp, "; %s\n", kel_result_totext(result));
        result = KEL_R_SUCCESS;
      }
      if (result == KEL_R_SUCCESS && view->adb != nullptr) dns_adb_dump(view->adb, fp);
      if (result == KEL_R_SUCCESS && view->resolver != nullptr)
        dns_resolver_printbadcache(view->resolver, fp);
    }
  }
  if (result == KEL_R_SUCCESS && plan.zones && view->zonetable != nullptr) {
    result = dns_zt_apply(view->zonetable, true, dump_zone, fp);
  }
  return result;
}

}  // namespace

kel_result_t ns_server_status(ns_server_t *server, kel_buffer_t *text) {
  // Left empty, these add nothing to the version line. With a version text set they wrap it:
  // version 1.2 and text "test" print as "1.2 (test)".
  const char *ob = "", *alt = "", *cb = "";
  if (server->version_set) {
    ob = " (";
    alt = server->version_text != nullptr ? server->version_text : "version.wren/txt/ch disabled";
    cb = ")";
  }
  unsigned int zonecount = dns_zonemgr_getcount(server->zone_manager, DNS_ZONESTATE_ANY);
  unsigned int xferrun = dns_zonemgr_getcount(server->zone_manager, DNS_ZONESTATE_XFERRUNNING);
  unsigned int xferdeferred =
      dns_zonemgr_getcount(server->zone_manager, DNS_ZONESTATE_XFERDEFERRED);
  unsigned int soaqueries = dns_zonemgr_getcount(server->zone_manager, DNS_ZONESTATE_SOAQUERY);
  char line[2048];
  int n = std::snprintf(
      line, sizeof(line),
      "version: %s%s%s%s <id:%s>\nCPUs found: %u\nworker threads: %u\n"
      "UDP listeners per interface: %u\nnumber of zones: %u\ndebug level: %d\n"
      "xfers running: %u\nxfers deferred: %u\nsoa queries in progress: %u\n"
      "query logging is %s\nrecursive clients: %d/%d/%d\ntcp clients: %d/%d\n"
      "server is up and running",
      ns_g_version, ob, alt, cb, ns_g_srcid, ns_g_cpus_detected, ns_g_cpus, ns_g_udpdisp,
      zonecount, static_cast<int>(ns_g_debuglevel.load()), xferrun, xferdeferred, soaqueries,
      server->log_queries ? "ON" : "OFF",
      static_cast<int>(kel_quota_getused(&server->recursive_clients_quota)),
      static_cast<int>(kel_quota_getsoft(&server->recursive_clients_quota)),
      static_cast<int>(kel_quota_getmax(&server->recursive_clients_quota)),
      static_cast<int>(kel_quota_getused(&server->tcp_clients_quota)),
      static_cast<int>(kel_quota_getmax(&server->tcp_clients_quota)));
  // snprintf returns the length the full text needs, without its final null. With 2048 bytes, 2047
  // characters fit and 2048 do not; a cut reply is refused rather than sent.
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(line)) return KEL_R_NOSPACE;
  return ns_control_putstr(text, line);
}

// With a number, sets that level; without one, raises the level by one and stops at 99. A refused
// number leaves the level as it was.
kel_result_t ns_server_setdebuglevel(ns_server_t *, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *word = ns_control_nexttoken(&cursor);
  if (word != nullptr) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an old value would get a good number
    // refused.
    errno = 0;
    long level = std::strtol(word, &end, 10);
    // The empty word needs its own test, since strtol would read it as 0 with nothing left over.
    // "7" passes; "7x", "-1" and "100" do not.
    if (*word == '\0' || *end != '\0' || errno != 0 || level < 0 || level > 99) {
      return KEL_R_RANGE;
    }
    ns_g_debuglevel = static_cast<unsigned int>(level);
  } else if (ns_g_debuglevel < 99) {
    ns_g_debuglevel++;
  }
  // The log context keeps its own level, so it must be told after the global one changes.
  kel_log_setdebuglevel(ns_g_lctx, ns_g_debuglevel);
  ns_log_server(KEL_LOG_INFO, "debug level is now %d", static_cast<int>(ns_g_debuglevel.load()));
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_togglequerylog(ns_server_t *server, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *word = ns_control_nexttoken(&cursor);
  bool value;
  // No word flips the switch. An unknown word returns before anything changes.
  if (word == nullptr) {
    value = !server->log_queries;
  } else if (strcasecmp(word, "on") == 0 || strcasecmp(word, "yes") == 0) {
    value = true;
  } else if (strcasecmp(word, "off") == 0 || strcasecmp(word, "no") == 0) {
    value = false;
  } else {
    return KEL_R_NOTFOUND;
  }
  // Asking for the state already in force succeeds without a log line.
  if (server->log_queries != value) {
    server->log_queries = value;
    ns_log_server(KEL_LOG_INFO, "query logging is now %s", value ? "on" : "off");
  }
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_dumpstats(ns_server_t *server) {
  ns_reportfile *file = nullptr;
  kel_result_t result =
      open_report("could not open statistics dump file", server->statistics_file, true, &file);
  if (result == KEL_R_SUCCESS) {
    result = ns_stats_dump(server, ns_reportfile_stream(file));
    if (result == KEL_R_SUCCESS) {
      result = ns_reportfile_commit(&file);
    } else {
      ns_reportfile_abort(&file);
    }
  }
  if (result == KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_INFO, "dumpstats complete");
  } else {
    ns_log_server(KEL_LOG_ERROR, "dumpstats failed: %s", kel_result_totext(result));
  }
  return result;
}

// Written whole before the reply, to a temporary file that replaces the
// dump file only when every write succeeded: a failure is the command's,
// and no reader ever sees a half-written dump.
kel_result_t ns_server_dumpdb(ns_server_t *server, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *rest = cursor != nullptr ? cursor : "";
  // Copied before the cursor moves on through the words, so the log line can show all the
  // arguments.
  std::string args = rest;
  ns_reportfile *file = nullptr;
  kel_result_t result = open_report("could not open dump file", server->dump_file, false, &file);
  if (result != KEL_R_SUCCESS) return result;
  while (!args.empty() && (args.back() == ' ' || args.back() == '\t')) args.pop_back();
  ns_log_server(KEL_LOG_INFO, "dumpdb started%s%s", args.empty() ? "" : ": ", args.c_str());

  dumpplan plan;
  const char *word = ns_control_nexttoken(&cursor);
  // One option at most, and only as the first word; it is matched with case. "-zones internal"
  // turns caches off and zones on and leaves "internal" as the first view name, while "-all" alone
  // leaves no word and so takes every view.
  if (word != nullptr && std::strcmp(word, "-all") == 0) {
    plan.zones = true;
    word = ns_control_nexttoken(&cursor);
  } else if (word != nullptr && std::strcmp(word, "-cache") == 0) {
    word = ns_control_nexttoken(&cursor);
  } else if (word != nullptr && std::strcmp(word, "-zones") == 0) {
    plan.caches = false;
    plan.zones = true;
    word = ns_control_nexttoken(&cursor);
  }
  if (word == nullptr) {
    for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) add_view(&plan, v);
  }
  for (; word != nullptr; word = ns_control_nexttoken(&cursor)) {
    for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
      if (std::strcmp(v->name, word) == 0) add_view(&plan, v);
    }
  }
  FILE *fp = ns_reportfile_stream(file);
  for (dns_view_t *v : plan.views) {
    // After a failure the remaining views are passed over but stay in the plan, so the loop below
    // still releases them.
    if (result == KEL_R_SUCCESS) result = dump_view(plan, v, fp);
  }
  for (dns_view_t *&v : plan.views) dns_view_detach(&v);
  if (result == KEL_R_SUCCESS) {
    // The closing line is written only after every view succeeded, and before the commit so that
    // its own write is checked too.
    put(fp, "; Dump complete\n");
    result = ns_reportfile_commit(&file);
  } else {
    ns_reportfile_abort(&file);
  }
  if (result == KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_INFO, "dumpdb complete");
  } else {
    ns_log_server(KEL_LOG_ERROR, "dumpdb failed: %s", kel_result_totext(result));
  }
  return result;
}

kel_result_t ns_server_dumprecursing(ns_server_t *server) {
  ns_reportfile *file = nullptr;
  kel_result_t result =
      open_report("could not open dump file", server->recursing_file, false, &file);
  if (result == KEL_R_SUCCESS) {
    FILE *fp = ns_reportfile_stream(file);
    put(fp, ";\n; Recursing Queries\n;\n");
    // Without an interface manager the report is just its heading and closing line.
    if (server->interface_manager != nullptr) {
      ns_interfacemgr_dumprecursing(fp, server->interface_manager);
    }
    put(fp, "; Dump complete\n");
    // Nothing above returns a result, so this is where a failed write becomes the command's
    // failure.
    result = ns_reportfile_commit(&file);
  }
  if (result == KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_INFO, "dumprecursing complete");
  } else {
    ns_log_server(KEL_LOG_ERROR, "dumprecursing failed: %s", kel_result_totext(result));
  }
  return result;
}

// The trust anchors of the views named (all without names).  A view whose
// table cannot be dumped says so in the file and the rest go on; the
// command's result is the first such failure, which a later view that
// dumps well does not hide.
kel_result_t ns_server_dumpsecroots(ns_server_t *server, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  ns_reportfile *file = nullptr;
  kel_result_t result =
      open_report("could not open secroots dump file", server->secroots_file, false, &file);
  if (result == KEL_R_SUCCESS) {
    FILE *fp = ns_reportfile_stream(file);
    kel_time_t now;
    (void)kel_time_now(&now);
    char stamp[64];
    kel_time_formattimestamp(&now, stamp, sizeof(stamp));
    put(fp, "%s\n", stamp);
    const char *word = ns_control_nexttoken(&cursor);
    // Runs once even without names, when the null word lets every view through. With names it
    // makes one pass per word, so the views come out in the order asked for.
    do {
      for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
        if (word != nullptr && std::strcmp(v->name, word) != 0) continue;
        dns_keytable_t *kt = nullptr;
        // A view that yields no table of trust anchors is left out without a heading and does not
        // count as a failure.
        if (dns_view_getsecroots(v, &kt) != KEL_R_SUCCESS) continue;
        put(fp, "\n Start view %s\n\n", v->name);
        kel_result_t dumped = dns_keytable_dump(kt, fp);
        dns_keytable_detach(&kt);
        // The key zones follow only if the table was dumped; either failure is handled below.
        if (dumped == KEL_R_SUCCESS) dumped = ns_keyzones_dump(v, fp);
        if (dumped != KEL_R_SUCCESS) {
          put(fp, " dumpsecroots failed: %s\n", kel_result_totext(dumped));
          if (result == KEL_R_SUCCESS) result = dumped;
        }
      }
      if (word != nullptr) word = ns_control_nexttoken(&cursor);
    } while (word != nullptr);
    // Committed even after a view failed, since the file then carries the message about it. The
    // commit's own result counts only when no earlier failure is held.
    kel_result_t committed = ns_reportfile_commit(&file);
    if (result == KEL_R_SUCCESS) result = committed;
  }
  if (result == KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_INFO, "dumpsecroots complete");
  } else {
    ns_log_server(KEL_LOG_ERROR, "dumpsecroots failed: %s", kel_result_totext(result));
  }
  return result;
}
