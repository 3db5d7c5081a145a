// kestrel-journalprint: prints the transactions of a zone journal.
#include <cstdio>

#include <kel/error.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/journal.h>
#include <dns/log.h>
#include <dns/result.h>

namespace {

// The libraries' messages go to stream as plain lines.
kel_result_t setup_logging(kel_mem_t *mctx, FILE *errout, kel_log_t **logp) {
  // The only value returned is success; failures of the calls below are left to RUNTIME_CHECK.
  kel_log_t *log = nullptr;
  kel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(kel_log_create(mctx, &log, &logconfig) == KEL_R_SUCCESS);
  kel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  kel_logdestination_t destination;
  // The stream belongs to the caller and is already open, so the destination has no file name and
  // no rolling.
  destination.file.stream = errout;
  destination.file.name = nullptr;
  destination.file.versions = KEL_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  RUNTIME_CHECK(kel_log_createchannel(logconfig, "stderr", KEL_LOG_TOFILEDESC,
                                      KEL_LOG_DYNAMIC, &destination, 0) == KEL_R_SUCCESS);
  RUNTIME_CHECK(kel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == KEL_R_SUCCESS);
  *logp = log;
  return KEL_R_SUCCESS;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc != 2) {
    std::printf("usage: %s journal\n", argv[0]);
    return 1;
  }
  const char *file = argv[1];
  kel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(kel_mem_create(&mctx) == KEL_R_SUCCESS);
  kel_log_t *lctx = nullptr;
  RUNTIME_CHECK(setup_logging(mctx, stderr, &lctx) == KEL_R_SUCCESS);
  dns_result_register();

  // The result is held until the teardown is done, so a failed print still releases the log and
  // the memory context.
  kel_result_t result = dns_journal_print(mctx, file, stdout);
  // Only a bad journal is reported here; any other failure shows in the exit status.
  if (result == DNS_R_BADJOURNAL) std::fprintf(stderr, "%s\n", dns_result_totext(result));

  // The dns library must let go of the log before it is destroyed, and mctx, which the log was
  // created from, goes last.
  dns_log_setcontext(nullptr);
  kel_log_destroy(&lctx);
  kel_mem_detach(&mctx);
  return result == KEL_R_SUCCESS ? 0 : 1;
}
