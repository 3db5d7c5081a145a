// The control commands' handlers.  Each runs on the server task with the
// server object, the command text (writable: handlers split it in place)
// and, where it answers with text, the reply buffer; each returns the
// command's result.
#pragma once

#include <cstdio>

#include <kel/buffer.h>
#include <kel/types.h>

#include <dns/types.h>

struct ns_server;

// Zone commands.
kel_result_t ns_server_reloadcommand(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_reconfigcommand(ns_server *server, char *command);
kel_result_t ns_server_refreshcommand(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_retransfercommand(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_notifycommand(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_freeze(ns_server *server, bool freeze, char *command,
                              kel_buffer_t *text);
kel_result_t ns_server_sync(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_rekey(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_signing(ns_server *server, char *command, kel_buffer_t *text);

// Reports, switches and caches.
kel_result_t ns_server_dumpstats(ns_server *server);
kel_result_t ns_server_dumpdb(ns_server *server, char *command);
kel_result_t ns_server_dumpsecroots(ns_server *server, char *command);
kel_result_t ns_server_dumprecursing(ns_server *server);
kel_result_t ns_server_status(ns_server *server, kel_buffer_t *text);
kel_result_t ns_server_setdebuglevel(ns_server *server, char *command);
kel_result_t ns_server_togglequerylog(ns_server *server, char *command);
kel_result_t ns_server_validation(ns_server *server, char *command);
kel_result_t ns_server_flushcache(ns_server *server, char *command);
kel_result_t ns_server_flushnode(ns_server *server, char *command, bool tree);
kel_result_t ns_server_tsiglist(ns_server *server, kel_buffer_t *text);
kel_result_t ns_server_tsigdelete(ns_server *server, char *command, kel_buffer_t *text);

// Zones added and deleted at run time.
// A refused addzone explains itself in the reply text (what the parser
// and the configuration checker found).
kel_result_t ns_server_add_zone(ns_server *server, char *command, kel_buffer_t *text);
kel_result_t ns_server_del_zone(ns_server *server, char *command, kel_buffer_t *text);

// Shared by the handlers.
// The next non-empty word of *cursor (separators " \t"), NUL-terminated in
// place; NULL at the end.
char *ns_control_nexttoken(char **cursor);
// Appends str whole when it fits (KEL_R_NOSPACE, nothing appended,
// otherwise).  putline also appends a NUL when room is left.
kel_result_t ns_control_putstr(kel_buffer_t *text, const char *str);
kel_result_t ns_control_putline(kel_buffer_t *text, const char *str);
// The zone a command names: "zone [class [view]]" after the command word
// (taken off when skip), or after `zonetext` when the caller took the zone
// word already.  Success with *zonep NULL when no zone is named.  Problems
// finding it are explained in the reply text.
kel_result_t ns_control_zonefromargs(ns_server *server, char *command, const char *zonetext,
                                     dns_zone_t **zonep, const char **zonename,
                                     kel_buffer_t *text, bool skip);
// A file a report is written to, created safely: never through a link,
// mode 0640.  Rewritten reports go to a temporary name and replace the
// file only when all was written (commit); appended ones open the file
// itself for appending.
struct ns_reportfile;
kel_result_t ns_reportfile_create(const char *filename, bool append, ns_reportfile **filep);
FILE *ns_reportfile_stream(ns_reportfile *file);
// Checks every write, syncs and closes; a rewritten report then replaces
// the file.  Frees the object in every case.
kel_result_t ns_reportfile_commit(ns_reportfile **filep);
void ns_reportfile_abort(ns_reportfile **filep);
