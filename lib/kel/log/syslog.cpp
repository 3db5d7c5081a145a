/*
 * Turns facility names into syslog's numeric values and opens or closes the process's connection
 * to the system log. Opening and closing take the same mutex, which also guards the stored tag, so
 * neither runs in the middle of the other.
 */
#include <kel/syslog.h>

#include <strings.h>
#include <syslog.h>

#include <mutex>
#include <string>

#include <kel/log.h>
#include <kel/result.h>

namespace {

struct Facility {
  const char *name;
  int value;
};

constexpr Facility facilities[] = {
    {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},
    {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
    {"lpr", LOG_LPR},       {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
    {"cron", LOG_CRON},     {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
    {"local0", LOG_LOCAL0}, {"local1", LOG_LOCAL1}, {"local2", LOG_LOCAL2},
    {"local3", LOG_LOCAL3}, {"local4", LOG_LOCAL4}, {"local5", LOG_LOCAL5},
    {"local6", LOG_LOCAL6}, {"local7", LOG_LOCAL7},
};

// openlog keeps the pointer it is given, so the tag must outlive the call.
std::mutex syslog_lock;
std::string syslog_tag;

}  // namespace

kel_result_t kel_syslog_facilityfromstring(const char *str, int *facilityp) {
  if (str == nullptr || facilityp == nullptr) return KEL_R_NOTFOUND;
  for (const Facility &f : facilities) {
    // Case is ignored, so "MAIL" and "mail" both give LOG_MAIL. When no name matches, *facilityp
    // is left untouched.
    if (::strcasecmp(str, f.name) == 0) {
      *facilityp = f.value;
      return KEL_R_SUCCESS;
    }
  }
  return KEL_R_NOTFOUND;
}

void kel_log_opensyslog(const char *tag, int options, int facility) {
  std::lock_guard<std::mutex> g(syslog_lock);
  ::closelog();
  // Assigning may free the old buffer, so closelog has to come first, while the pointer openlog
  // kept is still good.
  syslog_tag = tag != nullptr ? tag : "";
  ::openlog(tag != nullptr ? syslog_tag.c_str() : nullptr, options, facility);
}

void kel_log_closesyslog() {
  std::lock_guard<std::mutex> g(syslog_lock);
  ::closelog();
}
