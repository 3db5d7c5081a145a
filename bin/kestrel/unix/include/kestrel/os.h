// The daemon's operating-system layer: syslog, detaching with a pipe back
// to the waiting parent, /dev/null, change of root and of user, creation
// of files (the pid file), the host name and the "-p" stop reply.
#pragma once

#include <cstddef>
#include <cstdio>

#include <kel/buffer.h>
#include <kel/types.h>

void ns_os_init(const char *progname);
void ns_os_inituserinfo(const char *username);
void ns_os_tzset();
void ns_os_opendevnull();
void ns_os_closedevnull();
void ns_os_chroot(const char *root);
void ns_os_minprivs();
void ns_os_adjustnofile();
void ns_os_daemonize();
void ns_os_started();
// The operator who started the daemon reads on the terminal, besides the
// logs, every error until the daemon has detached (in the foreground with
// -f: until it runs), and every fatal error for as long as -f keeps it
// there.  Nothing with -g: the logs are the terminal then.
void ns_os_echoerrors(kel_log_t *lctx);
void ns_os_changeuser();
// Creates filename afresh (missing directories made 0755) as a stream;
// as the run-as user when switch_user; NULL after a warning.
FILE *ns_os_openfile(const char *filename, int mode, bool switch_user);
void ns_os_writepidfile(const char *filename, bool first_time);
// Opens filename for safe creation (kel_file_safecreate: a new private
// file beside it, never through a link), its missing directories made
// first and the file given to the run-as user when one is set; the
// caller commits or aborts it.  Failures are warned about.
kel_result_t ns_os_safecreate(const char *filename, FILE **fp);
void ns_os_shutdown();
kel_result_t ns_os_gethostname(char *buf, std::size_t len);
// Appends "pid: N" to text when the command's second word is "-p".
void ns_os_shutdownmsg(char *command, kel_buffer_t *text);
