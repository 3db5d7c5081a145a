// Reporting, record text, logging, entropy and directories of the DNSSEC
// tools.
#include "dnssectool.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <kel/buffer.h>
#include <kel/dir.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/result.h>

#include <dns/dbiterator.h>
#include <dns/log.h>
#include <dns/result.h>
#include <dns/name.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/secalg.h>

namespace {

// Gives the tools their messages, the way a run ends on an error, text for types and signatures,
// and the set-up and release of logging and entropy. The messages use program and verbose, which
// each tool defines. Errors from check_result go into fatal, which runs the callback kept here,
// flushes and exits with status 1. The entropy sources sit in one process-wide list that
// setup_entropy fills and cleanup_entropy empties.
void (*fatalcallback)() = nullptr;

// The sources this process added, destroyed before the object is let go.
std::vector<kel_entropysource_t *> sources;

}  // namespace

void fatal(const char *format, ...) {
  // Signing and checking threads end the run too: the first one reports,
  // cleans up and leaves without running the process's destructors under
  // the threads still at work (exit() did, and they crashed or hung).
  static std::mutex once;
  // One flag per thread tells a re-entry from the clean-up, which would deadlock on a mutex its
  // own thread holds, from another thread failing at the same time, which just waits below.
  thread_local bool reporting = false;
  if (reporting) std::_Exit(1);  // a fatal from within the clean-up
  reporting = true;
  // Never unlocked: other failing threads stay blocked here until _Exit ends the process, so their
  // messages do not mix with the first.
  once.lock();
  va_list args;
  std::fprintf(stderr, "%s: fatal: ", program);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
  std::fprintf(stderr, "\n");
  if (fatalcallback != nullptr) fatalcallback();
  // _Exit need not flush the stdio buffers, so pending output is written out here.
  std::fflush(nullptr);
  std::_Exit(1);
}

void setfatalcallback(void (*callback)()) { fatalcallback = callback; }

void check_result(kel_result_t result, const char *what) {
  if (result != KEL_R_SUCCESS) fatal("%s: %s", what, kel_result_totext(result));
}

void dbiter_current(dns_dbiterator_t *it, dns_dbnode_t **node, dns_name_t *name) {
  kel_result_t result = dns_dbiterator_current(it, node, name);
  // A new origin is only a notice from the iterator, not a failure.
  if (result != DNS_R_NEWORIGIN) check_result(result, "dns_dbiterator_current()");
}

// False means that the end of the database was reached; any real error ends the run instead of
// returning.
bool dbiter_next(dns_dbiterator_t *it) {
  kel_result_t result = dns_dbiterator_next(it);
  if (result == KEL_R_NOMORE) return false;
  if (result != KEL_R_SUCCESS && result != DNS_R_NEWORIGIN) {
    fatal("iterating through the database failed: %s", kel_result_totext(result));
  }
  return true;
}

void vbprintf(int level, const char *format, ...) {
  if (verbose < level) return;
  va_list args;
  std::fprintf(stderr, "%s: ", program);
  va_start(args, format);
  std::vfprintf(stderr, format, args);
  va_end(args);
}

void type_format(dns_rdatatype_t type, char *cp, unsigned int size) {
  if (size == 0) return;
  kel_buffer_t b;
  // One byte is held back for the NUL, which is added by hand below.
  kel_buffer_init(&b, cp, size - 1);
  check_result(dns_rdatatype_totext(type, &b), "dns_rdatatype_totext()");
  cp[kel_buffer_usedlength(&b)] = '\0';
}

void sig_format(const dns_rdata_rrsig_t *sig, char *cp, unsigned int size) {
  char namestr[1024];
  char algstr[1024];
  dns_name_format(&sig->signer, namestr, sizeof(namestr));
  dns_secalg_format(sig->algorithm, algstr, sizeof(algstr));
  // Gives signer, algorithm and key id, such as example.com/RSASHA256/12345, cut short when size
  // is too small.
  std::snprintf(cp, size, "%s/%s/%d", namestr, algstr, sig->keyid);
}

void setup_logging(int verbosity, kel_mem_t *mctx, kel_log_t **logp) {
  if (verbosity < 0) verbosity = 0;
  // Verbosity 0 logs warnings, 1 adds info, and 3 gives debug level 2.
  int level = verbosity == 0 ? KEL_LOG_WARNING
              : verbosity == 1 ? KEL_LOG_INFO
                               : KEL_LOG_DEBUG(verbosity - 1);
  kel_log_t *log = nullptr;
  kel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(kel_log_create(mctx, &log, &logconfig) == KEL_R_SUCCESS);
  kel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  kel_log_settag(logconfig, program);

  kel_logdestination_t destination;
  destination.file.stream = stderr;
  destination.file.name = nullptr;
  destination.file.versions = KEL_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  check_result(kel_log_createchannel(logconfig, "stderr", KEL_LOG_TOFILEDESC, level,
                                     &destination, KEL_LOG_PRINTTAG | KEL_LOG_PRINTLEVEL),
               "kel_log_createchannel()");
  RUNTIME_CHECK(kel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == KEL_R_SUCCESS);
  *logp = log;
}

void cleanup_logging(kel_log_t **logp) {
  if (*logp == nullptr) return;
  kel_log_destroy(logp);
  // The contexts set in setup_logging would otherwise still point at the destroyed log.
  kel_log_setcontext(nullptr);
  dns_log_setcontext(nullptr);
}

void setup_entropy(kel_mem_t *mctx, const char *randomfile, kel_entropy_t **ectx) {
  if (*ectx == nullptr) {
    if (kel_entropy_create(mctx, ectx) != KEL_R_SUCCESS) fatal("could not create entropy object");
    sources.clear();
  }
  int mode = KEL_ENTROPY_KEYBOARDMAYBE;
  // The word keyboard is not opened as a file: it becomes a null file name plus the mode that asks
  // for the keyboard.
  if (randomfile != nullptr && std::strcmp(randomfile, "keyboard") == 0) {
    randomfile = nullptr;
    mode = KEL_ENTROPY_KEYBOARDYES;
  }
  kel_entropysource_t *source = nullptr;
  kel_result_t result = kel_entropy_usebestsource(*ectx, &source, randomfile, mode);
  if (result != KEL_R_SUCCESS)
    fatal("could not initialize entropy source: %s", kel_result_totext(result));
  if (source != nullptr) sources.push_back(source);
}

void cleanup_entropy(kel_entropy_t **ectx) {
  for (kel_entropysource_t *&source : sources) kel_entropy_destroysource(&source);
  // Emptied so that a second call does not destroy the same sources again.
  sources.clear();
  if (*ectx != nullptr) kel_entropy_detach(ectx);
}

kel_result_t try_dir(const char *dirname) {
  kel_dir_t d;
  kel_dir_init(&d);
  kel_result_t result = kel_dir_open(&d, dirname);
  if (result == KEL_R_SUCCESS) kel_dir_close(&d);
  return result;
}

int stdout_status() {
  // Buffered output may fail only when it is flushed, so a full disk can show up here and not at
  // the printf calls.
  if (std::fflush(stdout) != 0 || std::ferror(stdout) != 0) {
    std::fprintf(stderr, "write error\n");
    return 1;
  }
  return 0;
}
