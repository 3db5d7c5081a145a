// The daemon's operating-system layer.  Every error goes through the
// early reports of the main module; start-up errors are fatal, errors
// creating files only warnings (the caller gets no stream).
#include <kestrel/os.h>

#include <fcntl.h>
#include <grp.h>
#include <malloc.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <syslog.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/strerror.h>
#include <kestrel/globals.h>
#include <kestrel/main.h>

namespace {

// Takes the daemon from a terminal to a detached process under another user, and creates files for
// it. ns_os_daemonize forks and leaves the parent reading a pipe; ns_os_started later writes the
// byte that lets it exit with success. Errors logged in between can still reach the operator
// through a saved copy of standard error. The account found by ns_os_inituserinfo stays in
// runas_pw, which decides who owns new directories and which user ns_os_changeuser switches to, so
// that lookup has to come first.
int devnullfd = -1;
// Pipe from child to parent. Both ends at -1 mean there is nobody to tell, either because the
// process never detached or because the parent has its answer.
int dfd[2] = {-1, -1};
// The operator's terminal: standard error, and in a detaching daemon a
// copy of it kept until the parent has been told that the daemon runs.
int terminalfd = STDERR_FILENO;
kel_log_t *echo_lctx = nullptr;

void tell_terminal(int, const char *text) {
  int fd = terminalfd;
  if (fd == -1) {
    return;
  }
  char line[1024];
  // snprintf returns the length it wanted, not what fitted. A 1500-character line gives len =
  // 1023, and its last kept character, line[1022], becomes the newline.
  int n = std::snprintf(line, sizeof(line), "%s: %s\n", ns_main_programname(), text);
  if (n <= 0) {
    return;
  }
  std::size_t len = std::min(static_cast<std::size_t>(n), sizeof(line) - 1);
  line[len - 1] = '\n';
  for (std::size_t off = 0; off < len;) {
    ssize_t w = write(fd, line + off, len - off);
    if (w < 0 && errno == EINTR) {
      continue;
    }
    if (w <= 0) {
      return;
    }
    off += static_cast<std::size_t>(w);
  }
}
struct passwd *runas_pw = nullptr;
bool done_setuid = false;
char *pidfile = nullptr;

const char *errtext(int err, char *buf, std::size_t len) {
  kel__strerror(err, buf, len);
  return buf;
}

void setup_syslog(const char *progname) {
  // LOG_NDELAY connects to syslog at once, while its socket can still be reached; after a change
  // of root it may not be.
  openlog(kel_file_basename(progname), LOG_PID | LOG_NDELAY, LOG_DAEMON);
}

bool all_digits(const char *s) {
  if (*s == '\0') {
    return false;
  }
  for (; *s != '\0'; s++) {
    if (!std::isdigit(static_cast<unsigned char>(*s))) {
      return false;
    }
  }
  return true;
}

// Group first: once the user changed we may no longer change the group.
void setperms(uid_t uid, gid_t gid) {
  // Changes the effective ids alone; the real ones stay, which lets ns_os_openfile switch back
  // afterwards.
  char buf[128];
  if (gid != getegid() && setegid(gid) == -1) {
    ns_main_earlywarning("unable to set effective gid to %ld: %s", static_cast<long>(gid),
                         errtext(errno, buf, sizeof(buf)));
  }
  if (uid != geteuid() && seteuid(uid) == -1) {
    ns_main_earlywarning("unable to set effective uid to %ld: %s", static_cast<long>(uid),
                         errtext(errno, buf, sizeof(buf)));
  }
}

// Files are always created afresh: an old file (or a link planted in its
// place) is removed and the new one made exclusively.
int safe_open(const char *path, mode_t mode, bool append) {
  struct stat sb;
  if (stat(path, &sb) == -1) {
    if (errno != ENOENT) {
      return -1;
    }
  } else if (!S_ISREG(sb.st_mode)) {
    errno = EOPNOTSUPP;
    return -1;
  }
  if (append) {
    return open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, mode);
  }
  if (unlink(path) < 0 && errno != ENOENT) {
    return -1;
  }
  return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
}

void cleanup_pidfile() {
  if (pidfile != nullptr) {
    if (unlink(pidfile) < 0 && errno != ENOENT) {
      ns_main_earlywarning("unlink '%s': failed", pidfile);
    }
    free(pidfile);
  }
  pidfile = nullptr;
}

// Creates the missing directories of path (which it edits in place and
// always restores).
bool mkdirpath(char *path, void (*report)(const char *, ...)) {
  // Works by recursion on the parent: for "/run/a/b/x.pid" with only /run present, the path is cut
  // to "/run/a/b", then to "/run/a", and the directories are made on the way back, /run/a before
  // /run/a/b.
  char *slash = std::strrchr(path, '/');
  if (slash == nullptr || slash == path) {
    return true;
  }
  *slash = '\0';
  bool ok = true;
  struct stat sb;
  char buf[128];
  if (stat(path, &sb) == -1) {
    if (errno != ENOENT) {
      report("couldn't stat '%s': %s", path, errtext(errno, buf, sizeof(buf)));
      ok = false;
    } else if (!mkdirpath(path, report)) {
      ok = false;
    } else {
      // The component after the parent: a//b, a/./b and a/../b make nothing.
      const char *last = std::strrchr(path, '/');
      last = (last == nullptr) ? path : last + 1;
      if (*last == '\0' || std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0) {
        ok = true;
      } else if (mkdir(path, 0755) == -1) {
        report("couldn't mkdir '%s': %s", path, errtext(errno, buf, sizeof(buf)));
        ok = false;
      } else if (runas_pw != nullptr &&
                 chown(path, runas_pw->pw_uid, runas_pw->pw_gid) == -1) {
        // Reported only: the directory exists, so ok stays true and the caller goes on.
        report("couldn't chown '%s': %s", path, errtext(errno, buf, sizeof(buf)));
      }
    }
  }
  *slash = '/';
  return ok;
}

// strsep returns an empty string between two adjacent delimiters; these are skipped, so "stop",
// two spaces and "-p" yield just the two words. The text is cut up in place.
char *next_token(char **stringp, const char *delim) {
  char *res;
  do {
    res = strsep(stringp, delim);
    if (res == nullptr) {
      break;
    }
  } while (*res == '\0');
  return res;
}

}  // namespace

void ns_os_init(const char *progname) {
  setup_syslog(progname);
  // Writing past the file size limit then fails with EFBIG instead of killing the process.
  signal(SIGXFSZ, SIG_IGN);
  // The C library raises its threshold for mapping large blocks each time
  // one is freed, so after the first database goes, the next ones' large
  // tables come from the heap, which keeps freed memory: a reloaded zone's
  // old database would never be given back.  A fixed threshold keeps large
  // blocks in mappings of their own, returned when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

void ns_os_inituserinfo(const char *username) {
  if (username == nullptr) {
    return;
  }
  // A name made of digits alone is taken as a uid, so "1000" is not looked up as a user name. The
  // uid needs an entry in the user database too, or start-up ends below.
  if (all_digits(username)) {
    runas_pw = getpwuid(static_cast<uid_t>(std::strtoul(username, nullptr, 10)));
  } else {
    runas_pw = getpwnam(username);
  }
  endpwent();
  if (runas_pw == nullptr) {
    ns_main_earlyfatal("user '%s' unknown", username);
  }
  // Setting supplementary groups takes root's rights, so it is done here, before ns_os_changeuser
  // gives them up.
  if (getuid() == 0) {
    char buf[128];
    if (initgroups(runas_pw->pw_name, runas_pw->pw_gid) < 0) {
      ns_main_earlyfatal("initgroups(): %s", errtext(errno, buf, sizeof(buf)));
    }
  }
}

void ns_os_tzset() { tzset(); }

void ns_os_opendevnull() { devnullfd = open("/dev/null", O_RDWR, 0); }

void ns_os_closedevnull() {
  // With a standard stream closed at start, open may have returned 0, 1 or 2. The descriptor then
  // serves as that stream and has to stay open.
  if (devnullfd != STDIN_FILENO && devnullfd != STDOUT_FILENO &&
      devnullfd != STDERR_FILENO) {
    close(devnullfd);
    devnullfd = -1;
  }
}

void ns_os_chroot(const char *root) {
  if (root == nullptr) {
    return;
  }
  char buf[128];
  if (chroot(root) < 0) {
    ns_main_earlyfatal("chroot(): %s", errtext(errno, buf, sizeof(buf)));
  }
  // chroot leaves the working directory where it was, and relative paths could still lead outside
  // the new root.
  if (chdir("/") < 0) {
    ns_main_earlyfatal("chdir(/): %s", errtext(errno, buf, sizeof(buf)));
  }
}

void ns_os_minprivs() {}

void ns_os_adjustnofile() {}

void ns_os_daemonize() {
  char buf[128];
  if (pipe(dfd) < 0) {
    ns_main_earlyfatal("pipe(): %s", errtext(errno, buf, sizeof(buf)));
  }
  pid_t pid = fork();
  if (pid < 0) {
    ns_main_earlyfatal("fork(): %s", errtext(errno, buf, sizeof(buf)));
  }
  if (pid != 0) {
    // The parent waits for the child's word that it is running.
    close(dfd[1]);
    char byte;
    ssize_t n;
    do {
      // One byte means the child is up. Should it die first, the last write end closes and read
      // returns 0, which becomes exit status 1; this works only because the parent closed its own
      // write end.
      n = read(dfd[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    _exit(n == 1 ? 0 : 1);
  }
  close(dfd[0]);
  // Numbered 3 or higher, the copy survives the loop below that replaces descriptors 0 to 2.
  terminalfd = fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3);
  if (setsid() == -1) {
    ns_main_earlyfatal("setsid(): %s", errtext(errno, buf, sizeof(buf)));
  }
  if (devnullfd != -1) {
    for (int fd = 0; fd <= 2; fd++) {
      if (fd != devnullfd) {
        close(fd);
        dup2(devnullfd, fd);
      }
    }
  }
}

void ns_os_started() {
  // The child closed dfd[0] but kept its number, so this test holds in a detached child until the
  // byte is sent.
  if (dfd[0] != -1 && dfd[1] != -1) {
    char byte = 0;
    if (write(dfd[1], &byte, 1) != 1) {
      ns_main_earlyfatal("unable to signal parent that we otherwise started successfully.");
    }
    close(dfd[1]);
    dfd[0] = dfd[1] = -1;
  }
  if (echo_lctx != nullptr) {
    // Running: only what ends it still reaches a terminal kept with -f.
    kel_log_setecho(echo_lctx, KEL_LOG_CRITICAL, ns_g_foreground ? tell_terminal : nullptr);
  }
  if (terminalfd != STDERR_FILENO && terminalfd != -1) {
    close(terminalfd);
    terminalfd = -1;
  }
}

void ns_os_echoerrors(kel_log_t *lctx) {
  if (ns_g_logstderr) {
    return;
  }
  echo_lctx = lctx;
  kel_log_setecho(lctx, KEL_LOG_ERROR, tell_terminal);
}

void ns_os_changeuser() {
  if (runas_pw == nullptr || done_setuid) {
    return;
  }
  done_setuid = true;
  char buf[128];
  if (setgid(runas_pw->pw_gid) < 0) {
    ns_main_earlyfatal("setgid(): %s", errtext(errno, buf, sizeof(buf)));
  }
  if (setuid(runas_pw->pw_uid) < 0) {
    ns_main_earlyfatal("setuid(): %s", errtext(errno, buf, sizeof(buf)));
  }
}

FILE *ns_os_openfile(const char *filename, int mode, bool switch_user) {
  char buf[128];
  char *f = strdup(filename);
  if (f == nullptr) {
    ns_main_earlywarning("couldn't strdup() '%s': %s", filename,
                         errtext(errno, buf, sizeof(buf)));
    return nullptr;
  }
  bool made = mkdirpath(f, ns_main_earlywarning);
  free(f);
  if (!made) {
    return nullptr;
  }
  int fd;
  if (switch_user && runas_pw != nullptr) {
    // The real gid, which setegid accepts even while the effective user is not root; setperms
    // restores the group before the user.
    gid_t oldgid = getgid();
    setperms(runas_pw->pw_uid, runas_pw->pw_gid);
    fd = safe_open(filename, static_cast<mode_t>(mode), false);
    setperms(0, oldgid);
    if (fd == -1) {
      // Second try, with the ids switched back. Success still draws a warning, because the run-as
      // user could not create the file itself.
      fd = safe_open(filename, static_cast<mode_t>(mode), false);
      if (fd != -1) {
        ns_main_earlywarning("Required root permissions to open '%s'.", filename);
      } else {
        ns_main_earlywarning("Could not open '%s'.", filename);
      }
      ns_main_earlywarning("Please check file and directory permissions "
                           "or reconfigure the filename.");
    }
  } else {
    fd = safe_open(filename, static_cast<mode_t>(mode), false);
  }
  if (fd < 0) {
    ns_main_earlywarning("could not open file '%s': %s", filename,
                         errtext(errno, buf, sizeof(buf)));
    return nullptr;
  }
  FILE *fp = fdopen(fd, "w");
  if (fp == nullptr) {
    ns_main_earlywarning("could not fdopen() file '%s': %s", filename,
                         errtext(errno, buf, sizeof(buf)));
    close(fd);
  }
  return fp;
}

kel_result_t ns_os_safecreate(const char *filename, FILE **fp) {
  char buf[128];
  char *f = strdup(filename);
  if (f == nullptr) {
    return KEL_R_NOMEMORY;
  }
  bool made = mkdirpath(f, ns_main_earlywarning);
  free(f);
  if (!made) {
    return KEL_R_FAILURE;
  }
  kel_result_t result = kel_file_safecreate(filename, fp);
  if (result != KEL_R_SUCCESS) {
    return result;
  }
  // Later reloads run as that user and must be able to replace it.
  if (runas_pw != nullptr && fchown(fileno(*fp), runas_pw->pw_uid, runas_pw->pw_gid) == -1) {
    ns_main_earlywarning("couldn't chown '%s': %s", filename, errtext(errno, buf, sizeof(buf)));
  }
  return KEL_R_SUCCESS;
}

void ns_os_writepidfile(const char *filename, bool first_time) {
  void (*report)(const char *, ...) = first_time ? ns_main_earlyfatal : ns_main_earlywarning;
  // The previous pid file goes first in every case, so a null filename simply leaves the daemon
  // without one.
  cleanup_pidfile();
  if (filename == nullptr) {
    return;
  }
  // Recorded before the file exists so that cleanup_pidfile can remove it after a failure below.
  pidfile = strdup(filename);
  if (pidfile == nullptr) {
    char buf[128];
    report("couldn't strdup() '%s': %s", filename, errtext(errno, buf, sizeof(buf)));
    return;
  }
  FILE *fp = ns_os_openfile(filename, 0644, first_time);
  if (fp == nullptr) {
    cleanup_pidfile();
    return;
  }
  if (std::fprintf(fp, "%ld\n", static_cast<long>(getpid())) < 0) {
    report("fprintf() to pid file '%s' failed", filename);
    std::fclose(fp);
    cleanup_pidfile();
    return;
  }
  // The number may have reached only the stdio buffer so far; a full disk shows up here.
  if (std::fflush(fp) == EOF) {
    report("fflush() to pid file '%s' failed", filename);
    std::fclose(fp);
    cleanup_pidfile();
    return;
  }
  std::fclose(fp);
}

void ns_os_shutdown() {
  closelog();
  cleanup_pidfile();
}

kel_result_t ns_os_gethostname(char *buf, std::size_t len) {
  return gethostname(buf, len) == 0 ? KEL_R_SUCCESS : KEL_R_FAILURE;
}

void ns_os_shutdownmsg(char *command, kel_buffer_t *text) {
  char *input = command;
  (void)next_token(&input, " \t");  // the command word
  const char *ptr = next_token(&input, " \t");
  if (ptr == nullptr || std::strcmp(ptr, "-p") != 0) {
    return;
  }
  unsigned int avail = kel_buffer_availablelength(text);
  int n = std::snprintf(reinterpret_cast<char *>(kel_buffer_used(text)), avail, "pid: %ld",
                        static_cast<long>(getpid()));
  // n leaves out the terminating null, so "pid: 4242" needs 10 free bytes for its 9 characters.
  // When it does not fit, the used length stays as it was and the reply goes without it.
  if (n > 0 && static_cast<unsigned int>(n) < avail) {
    kel_buffer_add(text, static_cast<unsigned int>(n));
  }
}
