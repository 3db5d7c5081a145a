// Zones added and deleted at run time, and the view's new-zone file that
// keeps them across reloads and restarts.
//
// The file is always written whole from parsed objects by the
// configuration printer, never from the command text as typed: the text
// is parsed (so a name holding "{" or quotes, or a long option block,
// cannot cut or extend an entry), checked with the configuration
// checker's rules, parsed back from what is about to be written, and only
// then written under a temporary name, synced and renamed over the old
// file.  A failure at any step leaves the old file and the zones in
// service as they were.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zonemgr.h>
#include <dns/zt.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kelcfg/log.h>

#include <wren9/check.h>

#include <kestrel/config.h>
#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/viewconf.h>

namespace {

void append_text(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

std::string printed(const cfg_obj_t *obj) {
  std::string out;
  cfg_print(obj, append_text, &out);
  return out;
}

// A string of the configuration language: quoted, with its quotes and
// backslashes escaped.
std::string quoted(const std::string &text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// Parses configuration text held in memory; `source` names it in messages.
kel_result_t parse_text(kel_mem_t *mctx, char *text, std::size_t len, const char *source,
                        const cfg_type_t *type, cfg_parser_t **parserp, cfg_obj_t **objp) {
  kel_result_t result = cfg_parser_create(mctx, ns_g_lctx, parserp);
  if (result != KEL_R_SUCCESS) return result;
  kel_buffer_t b;
  kel_buffer_init(&b, text, static_cast<unsigned int>(len));
  kel_buffer_add(&b, static_cast<unsigned int>(len));
  return cfg_parse_buffer2(*parserp, &b, source, type, objp);
}

kel_result_t parse_text(kel_mem_t *mctx, std::string &text, const char *source,
                        const cfg_type_t *type, cfg_parser_t **parserp, cfg_obj_t **objp) {
  return parse_text(mctx, text.data(), text.size(), source, type, parserp, objp);
}

// What the parser and the checker say about an addzone command, kept for
// the reply while they also log it: the operator sees why the zone was
// refused without reading the server's log.
class config_messages {
 public:
  config_messages() { cfg_log_setsink(keep, this); }
  ~config_messages() { cfg_log_setsink(nullptr, nullptr); }
  config_messages(const config_messages &) = delete;
  config_messages &operator=(const config_messages &) = delete;

  // As many whole lines as fit the reply, and a last line saying more
  // were left out.
  void reply(kel_buffer_t *text) const {
    if (text == nullptr || lines_.empty()) return;
    static const char more[] = "(more in the server's log)";
    std::string out;
    for (std::size_t i = 0; i < lines_.size(); i++) {
      std::string next = out.empty() ? lines_[i] : out + "\n" + lines_[i];
      std::size_t room = kel_buffer_availablelength(text);
      bool last = i + 1 == lines_.size();
      if (next.size() + (last ? 0 : sizeof(more)) >= room) {
        out += out.empty() ? more : std::string("\n") + more;
        break;
      }
      out = next;
    }
    (void)ns_control_putline(text, out.c_str());
  }

 private:
  static void keep(void *arg, int level, const char *line) {
    if (level <= KEL_LOG_WARNING) static_cast<config_messages *>(arg)->lines_.emplace_back(line);
  }
  std::vector<std::string> lines_;
};

std::string header(const char *viewname) {
  return std::string("# New zone file for view: ") + viewname +
         "\n# This file contains configuration for zones added by\n"
         "# the 'kctl addzone' command. DO NOT EDIT BY HAND.\n";
}

kel_result_t parse_name(const char *text, dns_fixedname_t *fixed) {
  dns_fixedname_init(fixed);
  return dns_name_fromstring(dns_fixedname_name(fixed), text, 0, nullptr);
}

// The parsed entries of the view's new-zone file.  The one read at the
// last load is used; a file that did not parse then is read again, and
// while it does not parse nothing is added or deleted (rewriting it from
// nothing would lose every zone it holds).
kel_result_t current_entries(dns_view_t *view, newzone_cfgctx_t *nzcfg, const cfg_obj_t **out) {
  *out = nzcfg->nzconfig;
  if (nzcfg->nzconfig != nullptr) return KEL_R_SUCCESS;
  const char *file = dns_view_getnewzonefile(view);
  struct stat st;
  if (stat(file, &st) != 0 || st.st_size == 0) return KEL_R_SUCCESS;
  cfg_parser_t *parser = nullptr;
  kel_result_t result = cfg_parser_create(view->mctx, ns_g_lctx, &parser);
  if (result != KEL_R_SUCCESS) return result;
  cfg_obj_t *config = nullptr;
  result = cfg_parse_file(parser, file, &cfg_type_newzones, &config);
  if (result != KEL_R_SUCCESS) {
    cfg_parser_destroy(&parser);
    ns_log_server(KEL_LOG_ERROR,
                   "new zone file '%s' does not parse; no zone is added to or deleted from "
                   "view '%s' until it is mended",
                   file, view->name);
    return result;
  }
  nzcfg->nzparser = parser;
  nzcfg->nzconfig = config;
  *out = config;
  return KEL_R_SUCCESS;
}

// The entries of a parsed new-zone file, printed, without the zone named
// `skip` (when given); *skipped tells whether it was there.
std::string entries_without(const cfg_obj_t *nzconfig, const dns_name_t *skip, bool *skipped) {
  std::string out;
  const cfg_obj_t *zones = nullptr;
  if (nzconfig != nullptr) (void)cfg_map_get(nzconfig, "zone", &zones);
  for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *zone = cfg_listelt_value(e);
    if (skip != nullptr) {
      dns_fixedname_t fixed;
      if (parse_name(cfg_obj_asstring(cfg_tuple_get(zone, "name")), &fixed) == KEL_R_SUCCESS &&
          dns_name_equal(dns_fixedname_name(&fixed), skip)) {
        *skipped = true;
        continue;
      }
    }
    out += "zone " + printed(zone) + ";\n";
  }
  return out;
}

unsigned int count_entries(const cfg_obj_t *nzconfig) {
  const cfg_obj_t *zones = nullptr;
  if (nzconfig == nullptr || cfg_map_get(nzconfig, "zone", &zones) != KEL_R_SUCCESS) return 0;
  return cfg_list_length(zones, false);
}

// Replaces the view's new-zone file by the header and `entries`, which
// must parse back to `expected` zone statements; the parsed result
// becomes the view's current entries.
kel_result_t rewrite(dns_view_t *view, newzone_cfgctx_t *nzcfg, const std::string &entries,
                     unsigned int expected) {
  const char *file = dns_view_getnewzonefile(view);
  std::string text = header(view->name) + entries;
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *parsed = nullptr;
  kel_result_t result = parse_text(view->mctx, text, file, &cfg_type_newzones, &parser, &parsed);
  if (parser == nullptr) return result;
  if (result == KEL_R_SUCCESS && count_entries(parsed) != expected) result = KEL_R_UNEXPECTED;
  FILE *fp = nullptr;
  if (result == KEL_R_SUCCESS) result = kel_file_safecreate(file, &fp);
  if (result == KEL_R_SUCCESS) {
    bool ok = fchmod(fileno(fp), 0644) == 0 &&
              std::fwrite(text.data(), 1, text.size(), fp) == text.size();
    if (ok) {
      result = kel_file_safecommit(&fp);
    } else {
      kel_file_safeabort(&fp);
      result = KEL_R_IOERROR;
    }
  }
  if (result != KEL_R_SUCCESS) {
    ns_log_server(KEL_LOG_ERROR, "could not write new zone file '%s': %s", file,
                   kel_result_totext(result));
    if (parsed != nullptr) cfg_obj_destroy(parser, &parsed);
    cfg_parser_destroy(&parser);
    return result;
  }
  if (nzcfg->nzconfig != nullptr) cfg_obj_destroy(nzcfg->nzparser, &nzcfg->nzconfig);
  if (nzcfg->nzparser != nullptr) cfg_parser_destroy(&nzcfg->nzparser);
  nzcfg->nzparser = parser;
  nzcfg->nzconfig = parsed;
  return KEL_R_SUCCESS;
}

// Out of the view and out of the zone manager: a zone left managed would
// go on with its timers (refreshing from its masters, sending NOTIFY,
// dumping) though nothing serves it.
void take_out_of_service(ns_server_t *server, dns_view_t *view, dns_zone_t *zone) {
  (void)dns_zt_unmount(view->zonetable, zone);
  if (server->zone_manager != nullptr) dns_zonemgr_releasezone(server->zone_manager, zone);
}

struct addrequest {
  cfg_parser_t *parser = nullptr;
  cfg_obj_t *config = nullptr;
  dns_view_t *view = nullptr;
  dns_zone_t *zone = nullptr;
  ~addrequest() {
    if (zone != nullptr) dns_zone_detach(&zone);
    if (view != nullptr) dns_view_detach(&view);
    if (config != nullptr) cfg_obj_destroy(parser, &config);
    if (parser != nullptr) cfg_parser_destroy(&parser);
  }
};

const cfg_obj_t *view_statement(const cfg_obj_t *config, const char *viewname) {
  const cfg_obj_t *views = nullptr;
  if (config == nullptr || cfg_map_get(config, "view", &views) != KEL_R_SUCCESS) return nullptr;
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), viewname) == 0) return v;
  }
  return nullptr;
}

}  // namespace

namespace {

kel_result_t add_zone(ns_server_t *server, char *command) {
  addrequest req;
  kel_result_t result = parse_text(server->mctx, command, std::strlen(command), "addzone",
                                   &cfg_type_addzoneconf, &req.parser, &req.config);
  if (result != KEL_R_SUCCESS) return result;
  const cfg_obj_t *addzone = nullptr;
  result = cfg_map_get(req.config, "addzone", &addzone);
  if (result != KEL_R_SUCCESS) return result;

  const char *zonename = cfg_obj_asstring(cfg_tuple_get(addzone, "name"));
  dns_fixedname_t fixed;
  result = parse_name(zonename, &fixed);
  if (result != KEL_R_SUCCESS) return result;
  const dns_name_t *name = dns_fixedname_name(&fixed);
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  result = ns_config_getclass(cfg_tuple_get(addzone, "class"), dns_rdataclass_in, &rdclass);
  if (result != KEL_R_SUCCESS) return result;
  const cfg_obj_t *viewobj = cfg_tuple_get(addzone, "view");
  const char *viewname = viewobj != nullptr && cfg_obj_isstring(viewobj) &&
                                 cfg_obj_asstring(viewobj)[0] != '\0'
                             ? cfg_obj_asstring(viewobj)
                             : "_default";
  result = dns_viewlist_find(&server->viewlist, viewname, rdclass, &req.view);
  if (result != KEL_R_SUCCESS) return result;
  if (dns_view_getnewzonefile(req.view) == nullptr) return KEL_R_NOPERM;
  auto *nzcfg = static_cast<newzone_cfgctx_t *>(dns_view_getnewzonectx(req.view));
  if (nzcfg == nullptr) return KEL_R_FAILURE;

  dns_zone_t *existing = nullptr;
  result = dns_zt_find(req.view->zonetable, name, 0, nullptr, &existing);
  if (existing != nullptr) dns_zone_detach(&existing);
  if (result == KEL_R_SUCCESS) return KEL_R_EXISTS;
  if (result != DNS_R_PARTIALMATCH && result != KEL_R_NOTFOUND) return result;

  const cfg_obj_t *entries = nullptr;
  result = current_entries(req.view, nzcfg, &entries);
  if (result != KEL_R_SUCCESS) return result;

  // The new entry, from the parsed command: the name in its canonical
  // text, the class when it is not IN, and the printed options.
  char nametext[DNS_NAME_FORMATSIZE];
  kel_buffer_t nb;
  kel_buffer_init(&nb, nametext, sizeof(nametext) - 1);
  result = dns_name_totext(name, true, &nb);
  if (result != KEL_R_SUCCESS) return result;
  nametext[nb.used] = '\0';
  std::string entry = "zone " + quoted(nametext);
  if (rdclass != dns_rdataclass_in) {
    char classtext[32];
    dns_rdataclass_format(rdclass, classtext, sizeof(classtext));
    entry += std::string(" ") + classtext;
  }
  const cfg_obj_t *options = cfg_tuple_get(addzone, "options");
  entry += " " + (options != nullptr && !cfg_obj_isvoid(options) ? printed(options) : "{ }") +
           ";\n";
  const cfg_obj_t *vconfig = view_statement(nzcfg->config, viewname);
  result = wren9_check_zone(nzcfg->config, vconfig, addzone, ns_g_lctx, ns_g_mctx);
  if (result != KEL_R_SUCCESS) return result;
  bool unused = false;
  std::string all = entries_without(entries, nullptr, &unused) + entry;

  // Configured from the entry as it will be read back, so what serves now
  // is what the next load will serve.
  cfg_parser_t *eparser = nullptr;
  cfg_obj_t *eparsed = nullptr;
  result = parse_text(server->mctx, entry, dns_view_getnewzonefile(req.view), &cfg_type_newzones,
                      &eparser, &eparsed);
  if (eparser == nullptr) return result;
  const cfg_obj_t *zones = nullptr;
  if (result == KEL_R_SUCCESS) result = cfg_map_get(eparsed, "zone", &zones);
  if (result == KEL_R_SUCCESS) {
    const cfg_obj_t *zconfig = cfg_listelt_value(cfg_list_first(zones));
    RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
    dns_view_thaw(req.view);
    result = configure_zone(nzcfg->config, zconfig, vconfig, server->mctx, req.view,
                            nzcfg->actx, true);
    dns_view_freeze(req.view);
    kel__task_endexclusive(server->task);
  }
  if (eparsed != nullptr) cfg_obj_destroy(eparser, &eparsed);
  cfg_parser_destroy(&eparser);
  if (result != KEL_R_SUCCESS) return result;

  result = dns_zt_find(req.view->zonetable, name, 0, nullptr, &req.zone);
  if (result != KEL_R_SUCCESS) return result;
  result = dns_zone_loadnew(req.zone);
  if (result == KEL_R_SUCCESS) {
    result = rewrite(req.view, nzcfg, all, count_entries(entries) + 1);
  } else {
    ns_log_server(KEL_LOG_INFO, "addzone failed; reverting.");
  }
  if (result != KEL_R_SUCCESS) {
    take_out_of_service(server, req.view, req.zone);
    return result;
  }
  dns_zone_setadded(req.zone, true);
  ns_log_server(KEL_LOG_INFO, "zone %s added to view %s via addzone", zonename, viewname);
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t ns_server_add_zone(ns_server_t *server, char *command, kel_buffer_t *text) {
  config_messages messages;
  kel_result_t result = add_zone(server, command);
  if (result != KEL_R_SUCCESS) messages.reply(text);
  return result;
}

kel_result_t ns_server_del_zone(ns_server_t *server, char *command, kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  const char *zonename = nullptr;
  kel_result_t result =
      ns_control_zonefromargs(server, command, nullptr, &zone, &zonename, text, true);
  if (result != KEL_R_SUCCESS) return result;
  if (zone == nullptr) return KEL_R_UNEXPECTEDEND;
  std::string typed = zonename;
  dns_view_t *view = dns_zone_getview(zone);
  if (!dns_zone_getadded(zone)) {
    result = KEL_R_NOPERM;
  } else if (view == nullptr || dns_view_getnewzonefile(view) == nullptr ||
             dns_view_getnewzonectx(view) == nullptr) {
    result = KEL_R_FAILURE;
  }
  if (result == KEL_R_SUCCESS) {
    auto *nzcfg = static_cast<newzone_cfgctx_t *>(dns_view_getnewzonectx(view));
    const cfg_obj_t *entries = nullptr;
    result = current_entries(view, nzcfg, &entries);
    bool found = false;
    std::string rest;
    if (result == KEL_R_SUCCESS) rest = entries_without(entries, dns_zone_getorigin(zone), &found);
    if (result == KEL_R_SUCCESS && found) {
      result = rewrite(view, nzcfg, rest, count_entries(entries) - 1);
    } else if (result == KEL_R_SUCCESS) {
      ns_log_server(KEL_LOG_WARNING, "deleted zone %s was missing from new zone file",
                     typed.c_str());
    }
  }
  if (result == KEL_R_SUCCESS) {
    take_out_of_service(server, view, zone);
    ns_log_server(KEL_LOG_INFO, "zone %s removed via delzone", typed.c_str());
  }
  dns_zone_detach(&zone);
  return result;
}
