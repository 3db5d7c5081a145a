// What the control commands' handlers share: splitting the command text,
// the reply text, finding the zone a command names, and report files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/stdio.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>
#include <dns/zt.h>

#include <kestrel/controlcmd.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

// Cuts the next word out of the text in place: strsep writes a NUL over the separator and moves
// the cursor past it. Runs of blanks yield empty words, which the loop skips, so "a  b" gives "a"
// then "b". At the end the cursor becomes null, and further calls keep returning null. Words point
// into the caller's text and live only as long as it does.
char *ns_control_nexttoken(char **cursor) {
  char *word;
  do {
    word = strsep(cursor, " \t");
  } while (word != nullptr && *word == '\0');
  return word;
}

kel_result_t ns_control_putstr(kel_buffer_t *text, const char *str) {
  std::size_t len = std::strlen(str);
  // Refusing an exact fit keeps at least one byte free after each success, which is the room
  // putline needs for its terminator. With 10 bytes left, 9 characters go in and 10 are refused.
  // On refusal nothing is written.
  if (len >= kel_buffer_availablelength(text)) return KEL_R_NOSPACE;
  kel_buffer_putmem(text, str, static_cast<unsigned int>(len));
  return KEL_R_SUCCESS;
}

// Ends the reply with a NUL, so it is meant for the last piece of text; pieces that others will
// follow go through ns_control_putstr.
kel_result_t ns_control_putline(kel_buffer_t *text, const char *str) {
  kel_result_t result = ns_control_putstr(text, str);
  if (result == KEL_R_SUCCESS && kel_buffer_availablelength(text) > 0) {
    kel_buffer_putuint8(text, 0);
  }
  return result;
}

// Reads "zone [class [view]]" and hands back a zone reference that the caller must detach. Naming
// no zone is a success that leaves *zonep untouched, so callers start it at null and test it to
// tell "all zones" from one. With zonetext given, the words of command start at the class instead.
kel_result_t ns_control_zonefromargs(ns_server_t *server, char *command, const char *zonetext,
                                     dns_zone_t **zonep, const char **zonename,
                                     kel_buffer_t *text, bool skip) {
  char *cursor = command;
  if (skip && ns_control_nexttoken(&cursor) == nullptr) return KEL_R_UNEXPECTEDEND;
  const char *zonetxt = zonetext != nullptr ? zonetext : ns_control_nexttoken(&cursor);
  if (zonetxt == nullptr) return KEL_R_SUCCESS;
  // This is a borrowed pointer into zonetext or the command text, set even if the lookup later
  // fails.
  if (zonename != nullptr) *zonename = zonetxt;
  const char *classtxt = ns_control_nexttoken(&cursor);
  const char *viewtxt = classtxt != nullptr ? ns_control_nexttoken(&cursor) : nullptr;

  dns_fixedname_t fixed;
  dns_fixedname_init(&fixed);
  dns_name_t *name = dns_fixedname_name(&fixed);
  kel_result_t result = dns_name_fromstring(name, zonetxt, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  if (classtxt != nullptr) {
    kel_textregion_t r = {const_cast<char *>(classtxt),
                          static_cast<unsigned int>(std::strlen(classtxt))};
    result = dns_rdataclass_fromtext(&rdclass, &r);
    if (result != KEL_R_SUCCESS) return result;
  }

  char problem[1524] = "";
  dns_zone_t *zone = nullptr;
  // A view can only be named after a class, so "example.com IN internal" looks in that one view.
  // Without a view word all views are searched, and without a class word any class is accepted.
  if (viewtxt != nullptr) {
    dns_view_t *view = nullptr;
    result = dns_viewlist_find(&server->viewlist, viewtxt, rdclass, &view);
    if (result != KEL_R_SUCCESS) {
      std::snprintf(problem, sizeof(problem), "no matching view '%s'", viewtxt);
    } else {
      result = dns_zt_find(view->zonetable, name, 0, nullptr, &zone);
      if (result != KEL_R_SUCCESS) {
        std::snprintf(problem, sizeof(problem), "no matching zone '%s' in view '%s'", zonetxt,
                      viewtxt);
      }
      dns_view_detach(&view);
    }
  } else {
    result = dns_viewlist_findzone(&server->viewlist, name, classtxt == nullptr, rdclass, &zone);
    if (result == KEL_R_NOTFOUND) {
      std::snprintf(problem, sizeof(problem), "no matching zone '%s' in any view", zonetxt);
    }
  }
  // A partial match returns a reference too, so it has to be dropped here. Asking for
  // a.example.com when only example.com is served ends as not found.
  if (result != KEL_R_SUCCESS && zone != nullptr) {
    // An enclosing zone is not the zone asked for.
    dns_zone_detach(&zone);
    if (result == DNS_R_PARTIALMATCH) result = KEL_R_NOTFOUND;
  }
  if (result != KEL_R_SUCCESS) {
    if (problem[0] != '\0') (void)ns_control_putline(text, problem);
    return result;
  }
  *zonep = zone;
  return KEL_R_SUCCESS;
}

namespace {

kel_result_t open_failure(int err) {
  switch (err) {
    case ENOENT:
    case ENOTDIR:
      return KEL_R_FILENOTFOUND;
    case EACCES:
    case EPERM:
    case ELOOP:  // a link where the file should be: never followed
      return KEL_R_NOPERM;
    default:
      return KEL_R_IOERROR;
  }
}

}  // namespace

// The append flag must match how fp was opened, because commit and abort choose their way of
// closing by it.
struct ns_reportfile {
  FILE *fp = nullptr;
  bool append = false;
};

kel_result_t ns_reportfile_create(const char *filename, bool append, ns_reportfile **filep) {
  auto *file = new ns_reportfile;
  file->append = append;
  kel_result_t result = KEL_R_SUCCESS;
  if (append) {
    int fd = ::open(filename, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0640);
    if (fd < 0) {
      result = open_failure(errno);
    } else {
      // The check is made on the open descriptor, not on the name, so the file tested is the file
      // written.
      struct stat st;
      if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        result = KEL_R_INVALIDFILE;
      } else if ((file->fp = fdopen(fd, "a")) == nullptr) {
        ::close(fd);
        result = KEL_R_NOMEMORY;
      }
    }
  } else {
    result = kel_file_safecreate(filename, &file->fp);
    // The mode is set explicitly because the creation call takes none. If that fails, the new file
    // is aborted rather than left open.
    if (result == KEL_R_SUCCESS && fchmod(fileno(file->fp), 0640) != 0) {
      kel_file_safeabort(&file->fp);
      result = KEL_R_FAILURE;
    }
  }
  if (result != KEL_R_SUCCESS) {
    delete file;
    return result;
  }
  *filep = file;
  return KEL_R_SUCCESS;
}

FILE *ns_reportfile_stream(ns_reportfile *file) { return file->fp; }

// Consumes the handle whatever the result: *filep is cleared and the object freed, so neither
// commit nor abort may follow.
kel_result_t ns_reportfile_commit(ns_reportfile **filep) {
  ns_reportfile *file = *filep;
  *filep = nullptr;
  kel_result_t result;
  if (file->append) {
    // The stream's error flag is read before closing, since the stream is gone afterwards. It
    // catches a write that failed earlier even when the final flush succeeds.
    bool failed = std::ferror(file->fp) != 0;
    result = kel_stdio_flush(file->fp);
    if (result == KEL_R_SUCCESS) result = kel_stdio_sync(file->fp);
    // The close runs even after a failed flush or sync, so the descriptor is not leaked; the
    // earliest of these errors is the one returned.
    kel_result_t closed = kel_stdio_close(file->fp);
    if (result == KEL_R_SUCCESS) result = closed;
    if (result == KEL_R_SUCCESS && failed) result = KEL_R_FAILURE;
  } else if (std::ferror(file->fp) != 0) {
    kel_file_safeabort(&file->fp);
    result = KEL_R_FAILURE;
  } else {
    result = kel_file_safecommit(&file->fp);
  }
  delete file;
  return result;
}

void ns_reportfile_abort(ns_reportfile **filep) {
  ns_reportfile *file = *filep;
  *filep = nullptr;
  // Appended text cannot be taken back: closing flushes what is still buffered, and earlier lines
  // stay in the file.
  if (file->append) {
    (void)kel_stdio_close(file->fp);
  } else {
    kel_file_safeabort(&file->fp);
  }
  delete file;
}
