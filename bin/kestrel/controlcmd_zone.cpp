// The commands that act on zones: reload, reconfig, freeze and thaw,
// sync, and the maintenance and signing commands.
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/hex.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/private.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

namespace {

// "name/class" and " view" (empty for the built-in views) for log lines.
struct zonetext {
  char name[DNS_NAME_FORMATSIZE];
  char rdclass[32];
  const char *sep = "";
  // Borrowed from the view, not copied, so the object must be used before the zone is detached, as
  // the log calls below do.
  const char *view = "";
  explicit zonetext(dns_zone_t *zone) {
    dns_name_format(dns_zone_getorigin(zone), name, sizeof(name));
    dns_rdataclass_format(dns_zone_getclass(zone), rdclass, sizeof(rdclass));
    dns_view_t *v = dns_zone_getview(zone);
    // A zone in a view called "internal" logs as "example.com/IN internal"; with a built-in view
    // both strings stay empty and the same format still reads well.
    if (v != nullptr && std::strcmp(v->name, "_default") != 0 &&
        std::strcmp(v->name, "_wren") != 0) {
      sep = " ";
      view = v->name;
    }
  }
};

// The zone a command that needs one names; its raw zone when it has one
// and `raw` asks for it.
kel_result_t needed_zone(ns_server_t *server, char *command, kel_buffer_t *text, bool raw,
                         dns_zone_t **zonep) {
  dns_zone_t *zone = nullptr;
  kel_result_t result =
      ns_control_zonefromargs(server, command, nullptr, &zone, nullptr, text, true);
  if (result != KEL_R_SUCCESS) return result;
  // The shared parser treats a missing zone word as success, so it is turned into an error here.
  // On success the caller owns one reference.
  if (zone == nullptr) return KEL_R_UNEXPECTEDEND;
  if (raw) {
    dns_zone_t *rawzone = nullptr;
    dns_zone_getraw(zone, &rawzone);
    if (rawzone != nullptr) {
      // The raw zone brings its own reference, so the first zone's must be released before the
      // pointer is replaced.
      dns_zone_detach(&zone);
      zone = rawzone;
    }
  }
  *zonep = zone;
  return KEL_R_SUCCESS;
}

bool is_secondary(dns_zone_t *zone) {
  dns_zonetype_t type = dns_zone_gettype(zone);
  return type == dns_zone_slave || type == dns_zone_stub;
}

struct syncargs {
  bool cleanup;
  // Holds the earliest failure of a walk over many zones; later ones do not overwrite it.
  kel_result_t first = KEL_R_SUCCESS;
};

// Writes out a zone, and its raw zone first when it has one. The recursion is how the raw zone
// gets the same treatment, including the journal removal when cleanup is set.
kel_result_t synczone(dns_zone_t *zone, bool cleanup) {
  dns_zone_t *raw = nullptr;
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    (void)synczone(raw, cleanup);
    dns_zone_detach(&raw);
  }
  // The removal is made under the zone's journal lock, right after the
  // flush: no journal write can fall between them and be lost.
  return cleanup ? dns_zone_flushandremovejournal(zone) : dns_zone_flush(zone);
}

// Reports success to the walk even when a zone fails, so that one bad zone does not keep the rest
// from being written. The error travels back through args->first.
kel_result_t synczone_action(dns_zone_t *zone, void *arg) {
  auto *args = static_cast<syncargs *>(arg);
  kel_result_t result = synczone(zone, args->cleanup);
  if (result != KEL_R_SUCCESS && args->first == KEL_R_SUCCESS) args->first = result;
  return KEL_R_SUCCESS;
}

}  // namespace

// Without a zone word the whole server is reloaded. A named zone is refreshed if it is a
// secondary, as its data comes from a master, and loaded otherwise.
kel_result_t ns_server_reloadcommand(ns_server_t *server, char *command, kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  kel_result_t result =
      ns_control_zonefromargs(server, command, nullptr, &zone, nullptr, text, true);
  if (result != KEL_R_SUCCESS) return result;
  const char *reply;
  if (zone == nullptr) {
    result = ns_server_reloadall(server);
    if (result != KEL_R_SUCCESS) return result;
    reply = "server reload successful";
  } else if (is_secondary(zone)) {
    dns_zone_refresh(zone);
    dns_zone_detach(&zone);
    reply = "zone refresh queued";
  } else {
    result = dns_zone_load(zone);
    dns_zone_detach(&zone);
    if (result == KEL_R_SUCCESS) {
      // A load may finish at once, go on in the background, or find nothing to do. The last two
      // have their own result codes, which are turned into success so the command is not reported
      // as failed; the reply text keeps the difference.
      reply = "zone reload successful";
    } else if (result == DNS_R_CONTINUE) {
      reply = "zone reload queued";
      result = KEL_R_SUCCESS;
    } else if (result == DNS_R_UPTODATE) {
      reply = "zone reload up-to-date";
      result = KEL_R_SUCCESS;
    } else {
      return result;
    }
  }
  (void)ns_control_putline(text, reply);
  return result;
}

kel_result_t ns_server_reconfigcommand(ns_server_t *server, char *) {
  (void)ns_server_reconfigure(server);
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_refreshcommand(ns_server_t *server, char *command, kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  kel_result_t result = needed_zone(server, command, text, true, &zone);
  if (result != KEL_R_SUCCESS) return result;
  // The type is read before the detach, since the zone may not be touched after it; the reply is
  // chosen from the saved answer.
  bool secondary = is_secondary(zone);
  if (secondary) dns_zone_refresh(zone);
  dns_zone_detach(&zone);
  if (secondary) {
    (void)ns_control_putline(text, "zone refresh queued");
    return KEL_R_SUCCESS;
  }
  (void)ns_control_putline(text, "not a slave or stub zone");
  return KEL_R_FAILURE;
}

// The whole zone again, whatever the master's serial.
kel_result_t ns_server_retransfercommand(ns_server_t *server, char *command,
                                         kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  kel_result_t result = needed_zone(server, command, text, true, &zone);
  if (result != KEL_R_SUCCESS) return result;
  bool secondary = is_secondary(zone);
  // The forced reload is only requested here. Success therefore means the zone is of a type that
  // can be transferred, not that the transfer has finished.
  if (secondary) (void)dns_zone_forcereload(zone);
  dns_zone_detach(&zone);
  return secondary ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}

kel_result_t ns_server_notifycommand(ns_server_t *server, char *command, kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  // Here the zone itself is wanted, not its raw zone, so raw is false.
  kel_result_t result = needed_zone(server, command, text, false, &zone);
  if (result != KEL_R_SUCCESS) return result;
  dns_zone_notify(zone);
  dns_zone_detach(&zone);
  (void)ns_control_putline(text, "zone notify queued");
  return KEL_R_SUCCESS;
}

// Without a zone word, freezes or thaws every view's zones. For one zone, freezing flushes it and
// then disables updates, while thawing reloads it. The checks that can reject the command come
// before exclusive mode is entered, so their returns need not leave it.
kel_result_t ns_server_freeze(ns_server_t *server, bool freeze, char *command,
                              kel_buffer_t *text) {
  dns_zone_t *zone = nullptr;
  kel_result_t result =
      ns_control_zonefromargs(server, command, nullptr, &zone, nullptr, text, true);
  if (result != KEL_R_SUCCESS) return result;
  if (zone == nullptr) {
    kel_result_t first = KEL_R_SUCCESS;
    RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
    for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
      result = dns_view_freezezones(v, freeze);
      // The loop goes on after a failure so that the other views are still handled; the first
      // error is the one logged and returned.
      if (result != KEL_R_SUCCESS && first == KEL_R_SUCCESS) first = result;
    }
    kel__task_endexclusive(server->task);
    ns_log_server(KEL_LOG_INFO, "%s all zones: %s", freeze ? "freezing" : "thawing",
         kel_result_totext(first));
    return first;
  }
  dns_zone_t *raw = nullptr;
  // When a zone has a raw zone, the type check, the dynamic check and the freeze all apply to the
  // raw one.
  dns_zone_getraw(zone, &raw);
  if (raw != nullptr) {
    dns_zone_detach(&zone);
    zone = raw;
  }
  if (dns_zone_gettype(zone) != dns_zone_master) {
    dns_zone_detach(&zone);
    return DNS_R_NOTMASTER;
  }
  // Only freezing demands a dynamic zone; a thaw goes on to the frozen test instead.
  if (freeze && !dns_zone_isdynamic(zone, true)) {
    dns_zone_detach(&zone);
    return DNS_R_NOTDYNAMIC;
  }
  const char *reply = nullptr;
  RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
  bool frozen = dns_zone_getupdatedisabled(zone);
  if (freeze) {
    if (frozen) {
      reply =
          "WARNING: The zone was already frozen.\n"
          "Someone else may be editing it or it may still be re-loading.";
      result = DNS_R_FROZEN;
    } else {
      // The flush comes before updates are disabled. If it fails, the zone stays unfrozen and the
      // operator is told, instead of editing a file that lacks the latest updates.
      result = dns_zone_flush(zone);
      if (result != KEL_R_SUCCESS) {
        reply = "Flushing the zone updates to disk failed.";
      } else {
        dns_zone_setupdatedisabled(zone, true);
      }
    }
  } else if (frozen) {
    result = dns_zone_loadandthaw(zone);
    if (result == KEL_R_SUCCESS || result == DNS_R_UPTODATE) {
      reply = "The zone reload and thaw was successful.";
      result = KEL_R_SUCCESS;
    } else if (result == DNS_R_CONTINUE) {
      // The load is still running, so only its start can be reported; its outcome is not part of
      // this reply.
      reply = "A zone reload and thaw was started.\nCheck the logs to see the result.";
      result = KEL_R_SUCCESS;
    }
  }
  kel__task_endexclusive(server->task);
  if (reply != nullptr) (void)ns_control_putline(text, reply);
  // Built while the reference is still held, because its view name is borrowed.
  zonetext zt(zone);
  ns_log_server(KEL_LOG_INFO, "%s zone '%s/%s'%s%s: %s", freeze ? "freezing" : "thawing", zt.name,
       zt.rdclass, zt.sep, zt.view, kel_result_totext(result));
  dns_zone_detach(&zone);
  return result;
}

// Writes one zone, or all zones of all views, to disk, and with the clean option removes journals
// as well. The option must come before the zone word, since only the first word is tested for it.
kel_result_t ns_server_sync(ns_server_t *server, char *command, kel_buffer_t *text) {
  char *cursor = command;
  (void)ns_control_nexttoken(&cursor);
  char *word = ns_control_nexttoken(&cursor);
  bool cleanup = false;
  if (word != nullptr && (std::strcmp(word, "-clean") == 0 || std::strcmp(word, "-clear") == 0)) {
    cleanup = true;
    word = ns_control_nexttoken(&cursor);
  }
  // The rest of the words follow the zone word in place.
  std::string rest = word != nullptr && cursor != nullptr ? std::string(cursor) : std::string();
  dns_zone_t *zone = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  if (word != nullptr) {
    // The parser drops one leading word and then expects the class, because the zone is passed
    // separately. For "sync -clean example.com IN internal", word is "example.com" and args is
    // "sync IN internal". The string only has to outlive this call, as no zonename is asked for.
    std::string args = "sync " + rest;
    result = ns_control_zonefromargs(server, args.data(), word, &zone, nullptr, text, true);
    if (result != KEL_R_SUCCESS) return result;
  }
  // Reached with no zone word, either for plain "sync" or for the option alone.
  if (zone == nullptr) {
    syncargs args{cleanup};
    RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
    for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
      (void)dns_zt_apply(v->zonetable, false, synczone_action, &args);
    }
    kel__task_endexclusive(server->task);
    ns_log_server(KEL_LOG_INFO, "dumping all zones%s: %s", cleanup ? ", removing journal files" : "",
         kel_result_totext(args.first));
    // Each zone has been tried by now; this is the first failure among them, or success.
    return args.first;
  }
  RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
  result = synczone(zone, cleanup);
  kel__task_endexclusive(server->task);
  zonetext zt(zone);
  ns_log_server(KEL_LOG_INFO, "sync: dumping zone '%s/%s'%s%s%s: %s", zt.name, zt.rdclass, zt.sep,
       zt.view, cleanup ? ", removing journal file" : "", kel_result_totext(result));
  dns_zone_detach(&zone);
  return result;
}

// "sign" and "loadkeys": the zone reads its keys now (and "sign" signs
// it whole) on its own task; no reply text.
kel_result_t ns_server_rekey(ns_server_t *server, char *command, kel_buffer_t *text) {
  // The command word itself selects the mode, so it has to stand at the very start of the text.
  // Case does not matter.
  bool fullsign = strncasecmp(command, "sign", 4) == 0;
  dns_zone_t *zone = nullptr;
  kel_result_t result = needed_zone(server, command, text, false, &zone);
  if (result != KEL_R_SUCCESS) return result;
  unsigned int keyopts = dns_zone_getkeyopts(zone);
  if (dns_zone_gettype(zone) != dns_zone_master) {
    // Both kinds of work need the 0x1 bit, and reading keys without a full signing also needs 0x2.
    // With options of 0x1 alone, "sign" is accepted and "loadkeys" is refused.
    result = DNS_R_NOTMASTER;
  } else if ((keyopts & 0x1) == 0 || (!fullsign && (keyopts & 0x2) == 0)) {
    result = KEL_R_NOPERM;
  } else {
    dns_zone_rekey(zone, fullsign);
  }
  dns_zone_detach(&zone);
  return result;
}

namespace {

// The signing state records at the zone's apex, one per line.
kel_result_t list_signing_records(dns_zone_t *zone, kel_buffer_t *text) {
  dns_db_t *db = nullptr;
  kel_result_t result = dns_zone_getdb(zone, &db);
  if (result != KEL_R_SUCCESS) return result;
  dns_dbversion_t *version = nullptr;
  dns_db_currentversion(db, &version);
  dns_dbnode_t *node = nullptr;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  // The false argument looks the apex up without creating it.
  result = dns_db_findnode(db, dns_db_origin(db), false, &node);
  dns_rdatatype_t privatetype = dns_zone_getprivatetype(zone);
  if (result == KEL_R_SUCCESS) {
    // A private type of 0 means there is no type to look up, so it is handled like an empty
    // answer.
    result = privatetype == 0 ? KEL_R_NOTFOUND
                              : dns_db_findrdataset(db, node, version, privatetype, 0, 0, &rds,
                                                    nullptr);
  }
  // No such node and no such record set both mean an empty list, which is a normal reply and not
  // an error.
  if (result == KEL_R_NOTFOUND || result == DNS_R_NXRRSET) {
    result = ns_control_putline(text, "No signing records found");
  } else if (result == KEL_R_SUCCESS) {
    bool first = true;
    for (kel_result_t r = dns_rdataset_first(&rds); r == KEL_R_SUCCESS && result == KEL_R_SUCCESS;
         r = dns_rdataset_next(&rds)) {
      dns_rdata_t rdata = DNS_RDATA_INIT;
      dns_rdataset_current(&rds, &rdata);
      char line[1024];
      kel_buffer_t b;
      kel_buffer_init(&b, line, sizeof(line));
      result = dns_private_totext(&rdata, &b);
      if (result != KEL_R_SUCCESS) break;
      // The text is used as a C string below, so it needs a terminator. The index is capped at
      // 1023, so a completely filled buffer loses its last character instead of being overrun.
      line[kel_buffer_usedlength(&b) < sizeof(line) ? kel_buffer_usedlength(&b)
                                                     : sizeof(line) - 1] = '\0';
      // The newline goes before each record except the first, so the reply has no trailing line
      // break.
      if (!first) result = ns_control_putstr(text, "\n");
      if (result == KEL_R_SUCCESS) result = ns_control_putstr(text, line);
      first = false;
    }
    if (result == KEL_R_SUCCESS && !first && kel_buffer_availablelength(text) > 0) {
      // Ends the reply as putline would, but only if at least one record was written in full.
      kel_buffer_putuint8(text, 0);
    }
  }
  // Cleanup runs in reverse order of acquisition: records, node, version, database. The node and
  // version calls need the database still attached, and both error and success paths come through
  // here.
  if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
  if (node != nullptr) dns_db_detachnode(db, &node);
  dns_db_closeversion(db, &version, false);
  dns_db_detach(&db);
  return result;
}

// A word of "-nsec3param" as an unsigned 16-bit number.
bool read_uint16(const char *word, unsigned int *out) {
  // strtoul would accept leading blanks and signs and would wrap "-1" to a huge value, so the
  // first character must be a digit. This also rejects an empty word.
  if (word[0] < '0' || word[0] > '9') return false;
  char *end = nullptr;
  unsigned long v = std::strtoul(word, &end, 10);
  // "12x" fails because parsing stops at the x, and "65536" fails on range. Input too large for
  // unsigned long yields its maximum, which the same test rejects.
  if (*end != '\0' || v > 0xffff) return false;
  *out = static_cast<unsigned int>(v);
  return true;
}

// The defaults double as the answer for "none": hash 0 and an empty salt. The salt bytes are not
// initialised, so only the first saltlen of them may be read.
struct Nsec3ParamArgs {
  unsigned int hash = 0, flags = 0, iterations = 0;
  unsigned char salt[255];
  unsigned int saltlen = 0;
};

// "none", or "hash flags iterations salt" ("-": no salt).
kel_result_t read_nsec3param(char **cursor, Nsec3ParamArgs *args) {
  const char *first = ns_control_nexttoken(cursor);
  if (first == nullptr) return KEL_R_UNEXPECTEDEND;
  if (strcasecmp(first, "none") == 0) return KEL_R_SUCCESS;
  const char *flags = ns_control_nexttoken(cursor);
  if (flags == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *iterations = ns_control_nexttoken(cursor);
  if (iterations == nullptr) return KEL_R_UNEXPECTEDEND;
  char joined[512];
  int n = std::snprintf(joined, sizeof(joined), "%s %s %s", first, flags, iterations);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(joined)) return KEL_R_NOSPACE;
  if (!read_uint16(first, &args->hash) || !read_uint16(flags, &args->flags) ||
      !read_uint16(iterations, &args->iterations))
    return KEL_R_BADNUMBER;
  // These two are later narrowed to 8 bits. 256 passes the 16-bit reader but is stopped here,
  // where the cast would have turned it into 0.
  if (args->hash > 0xff || args->flags > 0xff) return KEL_R_RANGE;
  const char *salt = ns_control_nexttoken(cursor);
  if (salt == nullptr) return KEL_R_UNEXPECTEDEND;
  // saltlen keeps its default of 0, and the cursor now stands before the zone word.
  if (std::strcmp(salt, "-") == 0) return KEL_R_SUCCESS;
  kel_buffer_t b;
  // The buffer limits the decoded salt to 255 bytes, so its length fits in 8 bits. A salt of
  // "aabb" gives a saltlen of 2.
  kel_buffer_init(&b, args->salt, sizeof(args->salt));
  kel_result_t r = kel_hex_decodestring(salt, &b);
  if (r != KEL_R_SUCCESS) return r;
  args->saltlen = kel_buffer_usedlength(&b);
  return KEL_R_SUCCESS;
}

}  // namespace

// "signing": -list the signing state records, -clear those of finished
// work, -nsec3param ask for an NSEC3 chain (or none) in place of the
// zone's chains.
kel_result_t ns_server_signing(ns_server_t *server, char *command, kel_buffer_t *text) {
  char *cursor = command;
  (void)ns_control_nexttoken(&cursor);
  const char *action = ns_control_nexttoken(&cursor);
  if (action == nullptr) return KEL_R_UNEXPECTEDEND;
  bool clear = strcasecmp(action, "-clear") == 0 || strcasecmp(action, "-clean") == 0;
  char key[27] = "";
  // The action decides how many words are taken before the zone: none for -list, one for -clear,
  // and one or four for -nsec3param. They are checked before any zone is looked up.
  const bool nsec3param = strcasecmp(action, "-nsec3param") == 0;
  Nsec3ParamArgs params;
  if (clear) {
    const char *keytext = ns_control_nexttoken(&cursor);
    if (keytext == nullptr) return KEL_R_UNEXPECTEDEND;
    // "all" or keyid/algorithm fits 26 characters; anything longer is
    // not a key and must not reach a fixed field.
    if (std::strlen(keytext) > 26) return KEL_R_NOSPACE;
    // The array holds 26 characters and the terminator, which the length test above guarantees.
    std::strcpy(key, keytext);
  } else if (nsec3param) {
    kel_result_t r = read_nsec3param(&cursor, &params);
    if (r != KEL_R_SUCCESS) return r;
  } else if (strcasecmp(action, "-list") != 0) {
    return DNS_R_SYNTAX;
  }
  dns_zone_t *zone = nullptr;
  // The command and action words are already consumed, so skip is false and parsing continues at
  // the cursor. If the text is used up, the cursor is null, no zone is found, and the test below
  // reports the missing word.
  kel_result_t result =
      ns_control_zonefromargs(server, cursor, nullptr, &zone, nullptr, text, false);
  if (result != KEL_R_SUCCESS) return result;
  if (zone == nullptr) return KEL_R_UNEXPECTEDEND;
  if (clear) {
    result = dns_zone_keydone(zone, key);
    // The reply is added only when the zone accepted the request. A reply buffer without room then
    // makes the command fail although the request has been made.
    if (result == KEL_R_SUCCESS) result = ns_control_putline(text, "request queued");
  } else if (nsec3param) {
    // The casts lose nothing: the reader has limited hash and flags to 255, iterations to 65535
    // and the salt to 255 bytes.
    result = dns_zone_setnsec3param(zone, static_cast<std::uint8_t>(params.hash),
                                    static_cast<std::uint8_t>(params.flags),
                                    static_cast<std::uint16_t>(params.iterations),
                                    static_cast<std::uint8_t>(params.saltlen), params.salt, true);
    if (result == KEL_R_SUCCESS) result = ns_control_putline(text, "request queued");
  } else {
    result = list_signing_records(zone, text);
  }
  dns_zone_detach(&zone);
  return result;
}
