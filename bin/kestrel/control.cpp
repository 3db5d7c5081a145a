// The control command dispatcher: the command word picks the handler.
#include <strings.h>

#include <cstring>
#include <string>

#include <kel/app.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/timer.h>

#include <dns/result.h>

#include <kelcc/cc.h>

#include <kestrel/control.h>
#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/os.h>
#include <kestrel/server.h>

namespace {

// True when text begins with word (any case) and the word ends there.
bool command_compare(const char *text, const char *word) {
  std::size_t len = std::strlen(word);
  // The character after the word is read only once len characters have matched, so the index never
  // passes the terminating NUL. For "flushname x" against "flush", the first five characters match
  // but text[5] is 'n', so the test fails and the search can go on to "flushname".
  return strncasecmp(text, word, len) == 0 &&
         (text[len] == '\0' || text[len] == ' ' || text[len] == '\t');
}

using handler_t = kel_result_t (*)(ns_server_t *server, char *command, kel_buffer_t *text);

// Serves both "halt" (flush false) and "stop" (flush true). Success means the shutdown was
// requested, not that it has finished, and the result of the request itself is dropped.
kel_result_t do_stopping(ns_server_t *server, char *command, kel_buffer_t *text, bool flush) {
  // The flush choice must reach the server before the shutdown is requested below, or the shutdown
  // could begin without it.
  ns_server_flushonshutdown(server, flush);
  ns_os_shutdownmsg(command, text);
  (void)kel__app_shutdown();
  return KEL_R_SUCCESS;
}

kel_result_t do_notrace(ns_server_t *, char *, kel_buffer_t *) {
  // The debug level is held both in this global and in the logging context, so the two are cleared
  // together to keep them in agreement.
  ns_g_debuglevel = 0;
  kel_log_setdebuglevel(ns_g_lctx, 0);
  return KEL_R_SUCCESS;
}

// One row of the dispatch table. The handler is a plain function pointer, so a lambda used here
// cannot capture anything; the lambdas only adapt server functions that take other parameters.
struct command {
  const char *word;
  // Gets the whole command text, word included, in a writable buffer. "sign" and "loadkeys" share
  // one function, and this text is all that differs between their calls.
  handler_t handler;
};

// In this order: a word that begins another is matched whole, so the order
// only keeps the table readable.
const command commands[] = {
    {"reload", ns_server_reloadcommand},
    {"reconfig", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_reconfigcommand(s, c); }},
    {"refresh", ns_server_refreshcommand},
    {"retransfer", ns_server_retransfercommand},
    {"halt", [](ns_server_t *s, char *c, kel_buffer_t *t) { return do_stopping(s, c, t, false); }},
    {"stop", [](ns_server_t *s, char *c, kel_buffer_t *t) { return do_stopping(s, c, t, true); }},
    {"stats", [](ns_server_t *s, char *, kel_buffer_t *) { return ns_server_dumpstats(s); }},
    {"querylog", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_togglequerylog(s, c); }},
    {"dumpdb", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_dumpdb(s, c); }},
    {"secroots", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_dumpsecroots(s, c); }},
    {"trace", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_setdebuglevel(s, c); }},
    {"notrace", do_notrace},
    {"flush", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_flushcache(s, c); }},
    {"flushname", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_flushnode(s, c, false); }},
    {"flushtree", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_flushnode(s, c, true); }},
    {"status", [](ns_server_t *s, char *, kel_buffer_t *t) { return ns_server_status(s, t); }},
    {"tsig-list", [](ns_server_t *s, char *, kel_buffer_t *t) { return ns_server_tsiglist(s, t); }},
    {"tsig-delete", ns_server_tsigdelete},
    {"freeze", [](ns_server_t *s, char *c, kel_buffer_t *t) { return ns_server_freeze(s, true, c, t); }},
    {"unfreeze", [](ns_server_t *s, char *c, kel_buffer_t *t) { return ns_server_freeze(s, false, c, t); }},
    {"thaw", [](ns_server_t *s, char *c, kel_buffer_t *t) { return ns_server_freeze(s, false, c, t); }},
    {"sync", ns_server_sync},
    {"recursing", [](ns_server_t *s, char *, kel_buffer_t *) { return ns_server_dumprecursing(s); }},
    {"timerpoke", [](ns_server_t *, char *, kel_buffer_t *) -> kel_result_t {
       kel__timermgr_poke(ns_g_timermgr);
       return KEL_R_SUCCESS;
     }},
    {"null", [](ns_server_t *, char *, kel_buffer_t *) -> kel_result_t { return KEL_R_SUCCESS; }},
    {"notify", ns_server_notifycommand},
    {"validation", [](ns_server_t *s, char *c, kel_buffer_t *) { return ns_server_validation(s, c); }},
    {"sign", ns_server_rekey},
    {"loadkeys", ns_server_rekey},
    {"addzone", ns_server_add_zone},
    {"delzone", ns_server_del_zone},
    {"signing", ns_server_signing},
};

}  // namespace

// Returns the handler's own result once a row matches. Before that, a request without "_data"
// gives KEL_R_FAILURE, and a failed lookup of "type" passes its code on.
kel_result_t ns_control_docommand(kelcc_sexpr_t *request, kel_buffer_t *text) {
  kelcc_sexpr_t *data = kelcc_alist_lookup(request, "_data");
  if (data == nullptr) return KEL_R_FAILURE;
  const char *type = nullptr;
  // Despite its name, "type" carries the full command line, arguments included, such as
  // "flushname" followed by a name.
  kel_result_t result = kelcc_cc_lookupstring(data, "type", &type);
  if (result != KEL_R_SUCCESS) return result;

  // These two words are logged at debug level 1 and the rest at info. The match is the
  // dispatcher's own, so "STATUS" or "status x" is quiet too.
  bool quiet = command_compare(type, "null") || command_compare(type, "status");
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL,
                quiet ? KEL_LOG_DEBUG(1) : KEL_LOG_INFO,
                "received control channel command '%s'", type);

  // The first matching row ends the search, so a second row with the same word would never run.
  for (const command &c : commands) {
    // The copy made below lives only until the handler returns, so a handler must not keep a
    // pointer into it.
    if (!command_compare(type, c.word)) continue;
    // The handlers split their own copy of the text in place.
    std::string command(type);
    // A failed dump is reported like any failed command: the dump is
    // written whole before the reply, so its outcome is known.
    return c.handler(ns_g_server, command.data(), text);
  }
  // Empty text and text with a leading blank end up here too, since matching starts at the very
  // first character.
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_CONTROL, KEL_LOG_WARNING,
                "unknown control channel command '%s'", type);
  return DNS_R_UNKNOWNCOMMAND;
}

