// Zones added and deleted at run time, and the view's new-zone file that
// keeps them across reloads and restarts.
//
// The file is always written from parsed objects by the configuration
// printer, never from the command text as typed: the text is parsed (so a
// name holding "{" or quotes, or a long option block, cannot cut or extend
// an entry), checked with the configuration checker's rules, printed, and
// the printed entry parsed back alone.  Each entry's printed text is kept
// (the entries already in the file were checked when they were written),
// so a command costs the same however many zones were added before it:
// the file is written whole from the kept texts under a temporary name,
// synced and renamed over the old file; the entries of the file the load
// read are taken as they were written there (entry_text).  A failure at
// any step leaves the old file, the kept entries and the zones in service
// as they were.
#include <strings.h>
#include <sys/stat.h>

#include <cstdio>
#include <cctype>
#include <cstring>
#include <initializer_list>
#include <list>
#include <string>
#include <string_view>
#include <unordered_map>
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

// A zone name as a key: its text, folded (the text of a name escapes no
// letter, so folding the text folds the name).  plain_name_key gives the
// same for a name written as it is printed.
std::string name_key(const dns_name_t *name) {
  char text[DNS_NAME_FORMATSIZE];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text));
  if (dns_name_totext(name, false, &b) != KEL_R_SUCCESS) return std::string();
  std::string key(text, b.used);
  for (char &c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key;
}

// name_key of a name written in plain labels (letters, digits, '-' and
// '_': printed as written, with the final dot), from the text alone;
// false for any other text.
bool plain_name_key(std::string_view text, std::string *key) {
  key->clear();
  std::size_t label = 0;
  for (char c : text) {
    if (c == '.') {
      if (label == 0) return false;
      label = 0;
    } else if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
      if (++label > 63) return false;
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      return false;
    }
    key->push_back(c);
  }
  if (label != 0) key->push_back('.');
  // With its length octets the name is one longer than its text.
  return !key->empty() && key->size() + 1 <= DNS_NAME_MAXWIRE;
}

const cfg_obj_t *map_get(const cfg_obj_t *map, const char *clause) {
  const cfg_obj_t *obj = nullptr;
  if (map != nullptr) (void)cfg_map_get(map, clause, &obj);
  return obj;
}

const char *string_of(const cfg_obj_t *obj) {
  return obj != nullptr && cfg_obj_isstring(obj) ? cfg_obj_asstring(obj) : nullptr;
}

const cfg_obj_t *first_of(std::initializer_list<const cfg_obj_t *> maps, const char *clause) {
  for (const cfg_obj_t *m : maps) {
    if (const cfg_obj_t *obj = map_get(m, clause)) return obj;
  }
  return nullptr;
}

// Whether a zone writes its file (as the configuration check judges it):
// a slave or stub zone stores what it transfers there; a master zone that
// takes updates, or that the server signs in place, writes its changes
// into it.  `zone` is a zone statement or an addzone command; `vopts` its
// view's options (NULL without views), `options` the options statement.
bool writes_file(const cfg_obj_t *zone, const cfg_obj_t *vopts, const cfg_obj_t *options) {
  const cfg_obj_t *zm = cfg_tuple_get(zone, "options");
  const char *type = string_of(map_get(zm, "type"));
  if (type == nullptr) return false;
  if (strcasecmp(type, "slave") == 0 || strcasecmp(type, "stub") == 0) return true;
  if (strcasecmp(type, "master") != 0) return false;
  if (map_get(zm, "update-policy") != nullptr) return true;
  const cfg_obj_t *au = first_of({zm, vopts, options}, "allow-update");
  if (au != nullptr && cfg_obj_islist(au)) {
    const cfg_listelt_t *first = cfg_list_first(au);
    const char *only = first != nullptr && cfg_list_next(first) == nullptr
                           ? string_of(cfg_listelt_value(first))
                           : nullptr;
    bool none = first == nullptr || (only != nullptr && strcasecmp(only, "none") == 0);
    if (!none) return true;
  }
  const cfg_obj_t *is = first_of({zm, vopts, options}, "inline-signing");
  const char *ad = string_of(first_of({zm, vopts, options}, "auto-dnssec"));
  bool inline_signing = is != nullptr && cfg_obj_isboolean(is) && cfg_obj_asboolean(is);
  return !inline_signing && ad != nullptr && strcasecmp(ad, "off") != 0;
}

const char *zone_file(const cfg_obj_t *zone) {
  return string_of(map_get(cfg_tuple_get(zone, "options"), "file"));
}

const cfg_obj_t *view_statement(const cfg_obj_t *config, const char *viewname) {
  const cfg_obj_t *views = map_get(config, "view");
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *v = cfg_listelt_value(e);
    if (strcasecmp(cfg_obj_asstring(cfg_tuple_get(v, "name")), viewname) == 0) return v;
  }
  return nullptr;
}

const cfg_obj_t *view_options(const cfg_obj_t *vconfig) {
  return vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
}

// A zone statement of the configuration, by the file it names.
struct configured_zone {
  const cfg_obj_t *zone;
  const cfg_obj_t *vopts;
};

// One entry of the new-zone file.
struct kept_entry {
  std::string key;            // name_key of the zone's name
  std::string text;           // "zone ...;\n", as written to the file
  cfg_obj_t *zone = nullptr;  // its parsed statement (a reference of ours)
  // writes_file, found when first asked (few entries ever are): 1, 0, or
  // -1 until then.
  mutable signed char writes = -1;
};

}  // namespace

// The entries of a view's new-zone file in the file's order, with the
// tables addzone and delzone look them up in.  Built from the file as the
// load read it at the first command in the view, then changed with the
// file.
struct newzone_entries {
  std::list<kept_entry> entries;
  std::unordered_multimap<std::string, std::list<kept_entry>::iterator> byname;
  // The entries naming a file, by the name as the server opens it
  // (file_path).
  std::unordered_map<std::string, std::vector<const kept_entry *>> byfile;
  // The configuration's zone statements (every view) by file as the
  // server opens it, the first naming each (the configuration, which the
  // view's context holds as long as it holds these, holds the zones);
  // NULL until an added zone names a file.
  std::unique_ptr<std::unordered_map<std::string, configured_zone>> configured;
  // What writes_file reads besides an entry: the view's options (NULL
  // without views) and the options statement.
  const cfg_obj_t *vopts = nullptr;
  const cfg_obj_t *options = nullptr;

  newzone_entries() = default;
  newzone_entries(const newzone_entries &) = delete;
  newzone_entries &operator=(const newzone_entries &) = delete;
  ~newzone_entries() {
    for (kept_entry &e : entries) cfg_obj_destroy(nullptr, &e.zone);
  }

  // A zone's file name as the server opens it, so that two spellings of
  // one file meet (the configuration check's comparison).
  std::string file_path(const char *file) const {
    const char *directory = string_of(map_get(options, "directory"));
    return wren9_zone_path(directory != nullptr ? directory : "", file);
  }

  bool writes(const kept_entry &e) const {
    if (e.writes < 0) e.writes = writes_file(e.zone, vopts, options) ? 1 : 0;
    return e.writes != 0;
  }

  // Takes a reference to `zone`; `writes` as writes_file, or -1 when not
  // known yet.
  void add(std::string key, std::string text, const cfg_obj_t *zone, int writes) {
    kept_entry e{std::move(key), std::move(text), nullptr, static_cast<signed char>(writes)};
    cfg_obj_attach(const_cast<cfg_obj_t *>(zone), &e.zone);
    auto it = entries.insert(entries.end(), std::move(e));
    byname.emplace(it->key, it);
    if (const char *file = zone_file(it->zone)) byfile[file_path(file)].push_back(&*it);
  }

  void remove(const std::string &key) {
    auto [from, to] = byname.equal_range(key);
    std::vector<std::list<kept_entry>::iterator> gone;
    for (auto i = from; i != to; ++i) gone.push_back(i->second);
    byname.erase(key);
    for (auto it : gone) {
      if (const char *file = zone_file(it->zone)) {
        auto users = byfile.find(file_path(file));
        std::erase(users->second, &*it);
        if (users->second.empty()) byfile.erase(users);
      }
      cfg_obj_destroy(nullptr, &it->zone);
      entries.erase(it);
    }
  }

  const std::unordered_map<std::string, configured_zone> &configured_files(
      const cfg_obj_t *config) {
    if (configured != nullptr) return *configured;
    configured = std::make_unique<std::unordered_map<std::string, configured_zone>>();
    auto index = [&](const cfg_obj_t *zones, const cfg_obj_t *vopts) {
      for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *z = cfg_listelt_value(e);
        if (const char *file = zone_file(z))
          configured->emplace(file_path(file), configured_zone{z, vopts});
      }
    };
    const cfg_obj_t *views = map_get(config, "view");
    if (views == nullptr) index(map_get(config, "zone"), nullptr);
    for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
      const cfg_obj_t *vopts = view_options(cfg_listelt_value(e));
      index(map_get(vopts, "zone"), vopts);
    }
    return *configured;
  }
};

namespace {

// An entry of the new-zone file as the file holds it.  The commands write
// the file with the printer, so the text the parser kept of a statement
// read from it is the printed text; and it is the text of that one zone
// statement's tokens and nothing more, so written back it reads back the
// same.  Printed again only where no text was kept.
std::string entry_text(const cfg_obj_t *zone) {
  std::size_t length = 0;
  const char *text = cfg_obj_text(zone, &length);
  if (text != nullptr && length > 0 && text[length - 1] == '}') {
    std::string entry = "zone ";
    entry.append(text, length);
    return entry + ";\n";
  }
  return "zone " + printed(zone) + ";\n";
}

// The kept entries of the view's new-zone file, built at the first
// command in the view from the file the load read; a file that did not
// parse then is read again, and while it does not parse nothing is added
// or deleted (rewriting it from nothing would lose every zone it holds).
kel_result_t kept_entries(dns_view_t *view, newzone_cfgctx_t *nzcfg, newzone_entries **out) {
  if (nzcfg->entries != nullptr) {
    *out = nzcfg->entries.get();
    return KEL_R_SUCCESS;
  }
  const char *file = dns_view_getnewzonefile(view);
  struct stat st;
  if (nzcfg->nzconfig == nullptr && stat(file, &st) == 0 && st.st_size != 0) {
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
  }
  auto kept = std::make_shared<newzone_entries>();
  kept->options = map_get(nzcfg->config, "options");
  kept->vopts = view_options(view_statement(nzcfg->config, view->name));
  const cfg_obj_t *zones = map_get(nzcfg->nzconfig, "zone");
  for (const cfg_listelt_t *e = cfg_list_first(zones); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *zone = cfg_listelt_value(e);
    const char *name = cfg_obj_asstring(cfg_tuple_get(zone, "name"));
    std::string key;
    if (!plain_name_key(name, &key)) {
      dns_fixedname_t fixed;
      // A name that is no name (written by hand) is kept and never matches.
      key = parse_name(name, &fixed) == KEL_R_SUCCESS ? name_key(dns_fixedname_name(&fixed))
                                                       : "?";
    }
    kept->add(std::move(key), entry_text(zone), zone, -1);
  }
  nzcfg->entries = kept;
  *out = kept.get();
  return KEL_R_SUCCESS;
}

// Replaces the view's new-zone file by the header, the kept entries but
// those named `skip` (when given) and `extra` (when given).
kel_result_t rewrite(dns_view_t *view, const newzone_entries &kept, const std::string *skip,
                     const std::string *extra) {
  const char *file = dns_view_getnewzonefile(view);
  std::string text = header(view->name);
  for (const kept_entry &e : kept.entries) {
    if (skip == nullptr || e.key != *skip) text += e.text;
  }
  if (extra != nullptr) text += *extra;
  FILE *fp = nullptr;
  kel_result_t result = kel_file_safecreate(file, &fp);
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
  }
  return result;
}

// A file that a zone writes is that zone's alone (the configuration
// check's rule for zone statements): the added zone may not name the file
// of a configured zone or of a zone added to any view when either writes
// it.  Zones that only read may share one.  File names are compared as
// the server opens them (file_path).
kel_result_t check_file(ns_server_t *server, const cfg_obj_t *config, const cfg_obj_t *addzone,
                        const cfg_obj_t *vopts, newzone_entries &own) {
  const char *file = zone_file(addzone);
  if (file == nullptr) return KEL_R_SUCCESS;
  const cfg_obj_t *options = map_get(config, "options");
  bool writes = writes_file(addzone, vopts, options);
  const char *zname = cfg_obj_asstring(cfg_tuple_get(addzone, "name"));
  auto refuse = [&](const char *other, const std::string &where, bool other_writes) {
    cfg_obj_log(addzone, ns_g_lctx, KEL_LOG_ERROR,
                "zone '%s': file '%s' is also the file of zone '%s' (%s), and %s writes it",
                zname, file, other, where.c_str(),
                writes && other_writes ? "each" : writes ? "this zone" : "that zone");
    return KEL_R_FAILURE;
  };
  const std::string path = own.file_path(file);
  const auto &configured = own.configured_files(config);
  if (auto it = configured.find(path); it != configured.end()) {
    const configured_zone &c = it->second;
    bool other_writes = writes_file(c.zone, c.vopts, options);
    if (writes || other_writes) {
      return refuse(cfg_obj_asstring(cfg_tuple_get(c.zone, "name")),
                    std::string(cfg_obj_file(c.zone)) + ":" +
                        std::to_string(cfg_obj_line(c.zone)),
                    other_writes);
    }
  }
  for (dns_view_t *view = server->viewlist.head; view != nullptr; view = view->link_next) {
    auto *nzcfg = static_cast<newzone_cfgctx_t *>(dns_view_getnewzonectx(view));
    newzone_entries *kept = nullptr;
    // A view whose file does not parse serves none of its added zones.
    if (nzcfg == nullptr || kept_entries(view, nzcfg, &kept) != KEL_R_SUCCESS) continue;
    auto users = kept->byfile.find(path);
    if (users == kept->byfile.end()) continue;
    // A zone that writes a file is its only user (so checked when it was
    // added): the first user tells.
    const kept_entry *e = users->second.front();
    const bool other_writes = kept->writes(*e);
    if (writes || other_writes) {
      return refuse(cfg_obj_asstring(cfg_tuple_get(e->zone, "name")),
                    std::string("added to view '") + view->name + "'", other_writes);
    }
  }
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

  newzone_entries *kept = nullptr;
  result = kept_entries(req.view, nzcfg, &kept);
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
  result = check_file(server, nzcfg->config, addzone, view_options(vconfig), *kept);
  if (result != KEL_R_SUCCESS) return result;

  // The entry parsed back alone must be the one zone statement a restart
  // will read; the zone is configured from it, so what serves now is what
  // the next load will serve.
  cfg_parser_t *eparser = nullptr;
  cfg_obj_t *eparsed = nullptr;
  result = parse_text(server->mctx, entry, dns_view_getnewzonefile(req.view), &cfg_type_newzones,
                      &eparser, &eparsed);
  if (eparser == nullptr) return result;
  const cfg_obj_t *zones = nullptr;
  const cfg_obj_t *zconfig = nullptr;
  if (result == KEL_R_SUCCESS) result = cfg_map_get(eparsed, "zone", &zones);
  if (result == KEL_R_SUCCESS && cfg_list_length(zones, false) != 1) result = KEL_R_UNEXPECTED;
  if (result == KEL_R_SUCCESS) {
    zconfig = cfg_listelt_value(cfg_list_first(zones));
    dns_fixedname_t back;
    if (parse_name(cfg_obj_asstring(cfg_tuple_get(zconfig, "name")), &back) != KEL_R_SUCCESS ||
        !dns_name_equal(dns_fixedname_name(&back), name)) {
      result = KEL_R_UNEXPECTED;
    }
  }
  if (result == KEL_R_SUCCESS) {
    RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
    dns_view_thaw(req.view);
    result = configure_zone(nzcfg->config, zconfig, vconfig, server->mctx, req.view,
                            nzcfg->actx, true);
    dns_view_freeze(req.view);
    kel__task_endexclusive(server->task);
  }
  if (result == KEL_R_SUCCESS) {
    result = dns_zt_find(req.view->zonetable, name, 0, nullptr, &req.zone);
  }
  if (result == KEL_R_SUCCESS) {
    result = dns_zone_loadnew(req.zone);
    if (result == KEL_R_SUCCESS) {
      result = rewrite(req.view, *kept, nullptr, &entry);
    } else {
      ns_log_server(KEL_LOG_INFO, "addzone failed; reverting.");
    }
    if (result == KEL_R_SUCCESS) {
      kept->add(name_key(name), std::move(entry), zconfig,
                writes_file(zconfig, view_options(vconfig), map_get(nzcfg->config, "options"))
                    ? 1
                    : 0);
    } else {
      take_out_of_service(server, req.view, req.zone);
    }
  }
  if (eparsed != nullptr) cfg_obj_destroy(eparser, &eparsed);
  cfg_parser_destroy(&eparser);
  if (result != KEL_R_SUCCESS) return result;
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
    newzone_entries *kept = nullptr;
    result = kept_entries(view, nzcfg, &kept);
    std::string key = name_key(dns_zone_getorigin(zone));
    if (result == KEL_R_SUCCESS && kept->byname.count(key) != 0) {
      result = rewrite(view, *kept, &key, nullptr);
      if (result == KEL_R_SUCCESS) kept->remove(key);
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
