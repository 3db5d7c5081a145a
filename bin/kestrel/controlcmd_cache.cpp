// The commands on the views' caches and their validation switch.
#include <strings.h>

#include <cstring>

#include <kel/error.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>
#include <dns/view.h>

#include <kestrel/controlcmd.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

namespace {

// Flushes the views' caches, whole or by name, and switches validation per view. Each command
// first reads its words from the control line, then holds the server task exclusively while it
// walks the view list, with view_named choosing the views; no view name means all of them. Since
// several views can share one cache, a whole flush works on the server's cache list and uses the
// needs_flush marks there to pass the choice from one loop to the next.
bool view_named(const dns_view_t *view, const char *name) {
  return name == nullptr || strcasecmp(view->name, name) == 0;
}

// Exclusive access lasts as long as this object, so every return after its construction gives it
// up. The commands build it only after reading their arguments, so a bad command line never stops
// the other tasks.
struct exclusive {
  ns_server_t *server;
  explicit exclusive(ns_server_t *s) : server(s) {
    RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
  }
  ~exclusive() { kel__task_endexclusive(server->task); }
};

}  // namespace

kel_result_t ns_server_flushcache(ns_server_t *server, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *viewname = ns_control_nexttoken(&cursor);
  exclusive ex(server);
  // Without a view name there is nothing to look up, so the command cannot end as not found.
  bool found = viewname == nullptr;
  if (viewname != nullptr) {
    // Does not stop at the first match, so views that share a name are all covered.
    for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
      if (!view_named(v, viewname)) continue;
      for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = c->next) {
        if (c->cache == v->cache) {
          c->needs_flush = true;
          found = true;
        }
      }
    }
  }
  bool ok = true;
  for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = c->next) {
    if (viewname != nullptr && !c->needs_flush) continue;
    // Already set for a named view; set here for a flush of everything, so that the next loop can
    // go by the mark alone.
    c->needs_flush = true;
    kel_result_t result = dns_view_flushcache2(c->primary_view, false);
    if (result != KEL_R_SUCCESS) {
      ok = false;
      ns_log_server(KEL_LOG_ERROR, "flushing cache in view '%s' failed: %s",
                    c->primary_view->name, kel_result_totext(result));
    }
  }
  // The other views on a flushed cache must follow it. If A and B share a cache whose primary is
  // A, flushing B marks the cache, flushes it through A above, and then treats B here; A is
  // skipped as already done.
  for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
    if (!dns_view_iscacheshared(v)) continue;
    for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = c->next) {
      if (!c->needs_flush || c->cache != v->cache || c->primary_view == v) continue;
      kel_result_t result = dns_view_flushcache2(v, true);
      if (result != KEL_R_SUCCESS) {
        ok = false;
        ns_log_server(KEL_LOG_ERROR, "fixing cache in view '%s' failed: %s", v->name,
                      kel_result_totext(result));
      }
    }
  }
  // The marks live in the server's list and outlast the command: one left set would make a later
  // flush of another view empty this cache too.
  for (ns_cache_t *c = server->cachelist.head; c != nullptr; c = c->next) c->needs_flush = false;
  if (!found) {
    ns_log_server(KEL_LOG_ERROR, "flushing cache in view '%s' failed: view not found",
                  viewname);
    return KEL_R_NOTFOUND;
  }
  if (!ok) return KEL_R_FAILURE;
  if (viewname != nullptr) {
    ns_log_server(KEL_LOG_INFO, "flushing cache in view '%s' succeeded", viewname);
  } else {
    ns_log_server(KEL_LOG_INFO, "flushing caches in all views succeeded");
  }
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_flushnode(ns_server_t *server, char *command, bool tree) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *nametext = ns_control_nexttoken(&cursor);
  if (nametext == nullptr) return KEL_R_UNEXPECTEDEND;
  dns_fixedname_t fixed;
  dns_fixedname_init(&fixed);
  // Parsed before exclusive access is taken, so a malformed name costs the server nothing.
  kel_result_t result =
      dns_name_fromstring(dns_fixedname_name(&fixed), nametext, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  const char *viewname = ns_control_nexttoken(&cursor);
  const char *what = tree ? "tree" : "name";
  exclusive ex(server);
  bool found = false, ok = true;
  for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
    if (!view_named(v, viewname)) continue;
    found = true;
    // A failure in one view is logged and the remaining views are still flushed; the command then
    // fails as a whole.
    result = dns_view_flushnode(v, dns_fixedname_name(&fixed), tree);
    if (result != KEL_R_SUCCESS) {
      ok = false;
      ns_log_server(KEL_LOG_ERROR, "flushing %s '%s' in cache view '%s' failed: %s", what,
                    nametext, v->name, kel_result_totext(result));
    }
  }
  if (!found) {
    // Without a view name this is reached only when the view list is empty, hence the fallback
    // text.
    ns_log_server(KEL_LOG_ERROR, "flushing %s '%s' in cache view '%s' failed: view not found",
                  what, nametext, viewname != nullptr ? viewname : "");
    return KEL_R_FAILURE;
  }
  if (!ok) return KEL_R_FAILURE;
  if (viewname != nullptr) {
    ns_log_server(KEL_LOG_INFO, "flushing %s '%s' in cache view '%s' succeeded", what,
                  nametext, viewname);
  } else {
    ns_log_server(KEL_LOG_INFO, "flushing %s '%s' in all cache views succeeded", what,
                  nametext);
  }
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_validation(ns_server_t *server, char *command) {
  char *cursor = command;
  if (ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *word = ns_control_nexttoken(&cursor);
  if (word == nullptr) return KEL_R_UNEXPECTEDEND;
  bool enable;
  if (strcasecmp(word, "on") == 0 || strcasecmp(word, "yes") == 0 ||
      strcasecmp(word, "enable") == 0 || strcasecmp(word, "true") == 0) {
    enable = true;
  } else if (strcasecmp(word, "off") == 0 || strcasecmp(word, "no") == 0 ||
             strcasecmp(word, "disable") == 0 || strcasecmp(word, "false") == 0) {
    enable = false;
  } else {
    return DNS_R_SYNTAX;
  }
  const char *viewname = ns_control_nexttoken(&cursor);
  exclusive ex(server);
  bool changed = false;
  for (dns_view_t *v = server->viewlist.head; v != nullptr; v = v->link_next) {
    if (!view_named(v, viewname)) continue;
    // Flushed before the switch is set, so a view whose flush fails keeps its old setting.
    kel_result_t result = dns_view_flushcache(v);
    if (result != KEL_R_SUCCESS) return result;
    v->enablevalidation = enable;
    changed = true;
  }
  // True once a view matched, even if its switch already had the wanted value.
  return changed ? KEL_R_SUCCESS : KEL_R_FAILURE;
}
