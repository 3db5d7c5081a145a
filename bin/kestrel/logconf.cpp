// The logging statement: channels first, then the category routes, then
// the built-in routes for "default" and "unmatched" when not configured.
#include <kestrel/logconf.h>

#include <strings.h>
#include <syslog.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/stdio.h>
#include <kel/syslog.h>
#include <kelcfg/log.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// Routes one category to each channel it lists. A null `lcfg` means only checking, here and in the
// functions below.
kel_result_t category_fromconf(const cfg_obj_t *ccat, kel_logconfig_t *lcfg) {
  const char *catname = cfg_obj_asstring(cfg_tuple_get(ccat, "name"));
  kel_logcategory_t *category = kel_log_categorybyname(ns_g_lctx, catname);
  if (category == nullptr) {
    cfg_obj_log(ccat, ns_g_lctx, KEL_LOG_ERROR, "unknown logging category '%s' ignored",
                catname);
    // An unknown category is reported but does not fail the load.
    return KEL_R_SUCCESS;
  }
  // Without a log configuration there are no channels to look names up in, so a misspelt channel
  // name is not noticed when only checking.
  if (lcfg == nullptr) {
    return KEL_R_SUCCESS;
  }
  const cfg_obj_t *destinations = cfg_tuple_get(ccat, "destinations");
  for (const cfg_listelt_t *e = cfg_list_first(destinations); e != nullptr;
       e = cfg_list_next(e)) {
    const char *channelname = cfg_obj_asstring(cfg_listelt_value(e));
    kel_result_t result = kel_log_usechannel(lcfg, channelname, category, nullptr);
    if (result != KEL_R_SUCCESS) {
      kel_log_write(ns_g_lctx, CFG_LOGCATEGORY_CONFIG, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                    "logging channel '%s': %s", channelname, kel_result_totext(result));
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

// A file channel is tried at once (also when only checking), so that a
// path we cannot write fails the load rather than losing the log later.
kel_result_t check_logfile(const char *path, kel_logconfig_t *lcfg) {
  // A missing file is fine, since opening it for append creates it. Anything else that is not a
  // plain file is refused without being opened.
  kel_result_t result = kel_file_isplainfile(path);
  const char *what = nullptr;
  if (result == KEL_R_SUCCESS || result == KEL_R_FILENOTFOUND) {
    FILE *fp = nullptr;
    result = kel_stdio_open(path, "a", &fp);
    if (result == KEL_R_SUCCESS) {
      (void)kel_stdio_close(fp);
      return KEL_R_SUCCESS;
    }
    what = "kel_stdio_open";
  } else {
    what = "kel_file_isplainfile";
  }
  // Syslog only hears of it in a real load; standard error is told in both cases.
  if (lcfg != nullptr && !ns_g_nosyslog) {
    syslog(LOG_ERR, "%s '%s' failed: %s", what, path, kel_result_totext(result));
  }
  std::fprintf(stderr, "%s '%s' failed: %s\n", what, path, kel_result_totext(result));
  return result;
}

// Turns one channel statement into a destination, flags and a level. The channel is created only
// in a real load, but the statement is examined and a log file tried in both modes.
kel_result_t channel_fromconf(const cfg_obj_t *channel, kel_logconfig_t *lcfg) {
  const char *channelname = cfg_obj_asstring(cfg_map_getname(channel));
  const cfg_obj_t *fileobj = nullptr;
  const cfg_obj_t *syslogobj = nullptr;
  const cfg_obj_t *nullobj = nullptr;
  const cfg_obj_t *stderrobj = nullptr;
  (void)cfg_map_get(channel, "file", &fileobj);
  (void)cfg_map_get(channel, "syslog", &syslogobj);
  (void)cfg_map_get(channel, "null", &nullobj);
  (void)cfg_map_get(channel, "stderr", &stderrobj);
  // Each comparison adds 0 or 1, so a channel with both file and syslog gives 2 and is refused, as
  // is one with none (0).
  int kinds = (fileobj != nullptr) + (syslogobj != nullptr) + (nullobj != nullptr) +
              (stderrobj != nullptr);
  if (kinds != 1) {
    cfg_obj_log(channel, ns_g_lctx, KEL_LOG_ERROR,
                "channel '%s': exactly one of file, syslog, null, and stderr must be present",
                channelname);
    return KEL_R_FAILURE;
  }

  // Stays as it is for a null channel, the one kind without a branch below; `dest` is then not
  // passed on.
  unsigned int type = KEL_LOG_TONULL;
  kel_logdestination_t dest{};
  if (fileobj != nullptr) {
    type = KEL_LOG_TOFILE;
    const cfg_obj_t *pathobj = cfg_tuple_get(fileobj, "file");
    const cfg_obj_t *versionsobj = cfg_tuple_get(fileobj, "versions");
    const cfg_obj_t *sizeobj = cfg_tuple_get(fileobj, "size");
    // Kept when no versions are given. A number is used as the count, and the word "unlimited", in
    // any case, gives endless rolling.
    int versions = KEL_LOG_ROLLNEVER;
    if (versionsobj != nullptr && cfg_obj_isuint32(versionsobj)) {
      versions = static_cast<int>(cfg_obj_asuint32(versionsobj));
    } else if (versionsobj != nullptr && cfg_obj_isstring(versionsobj) &&
               strcasecmp(cfg_obj_asstring(versionsobj), "unlimited") == 0) {
      versions = KEL_LOG_ROLLINFINITE;
    }
    // Zero, meaning no limit, also stands for a size that is not a number or is too large for the
    // signed field.
    std::int64_t size = 0;
    if (sizeobj != nullptr && cfg_obj_isuint64(sizeobj) &&
        cfg_obj_asuint64(sizeobj) < static_cast<std::uint64_t>(INT64_MAX)) {
      size = static_cast<std::int64_t>(cfg_obj_asuint64(sizeobj));
    }
    dest.file.stream = nullptr;
    dest.file.name = cfg_obj_asstring(pathobj);
    dest.file.versions = versions;
    dest.file.maximum_size = size;
  } else if (syslogobj != nullptr) {
    type = KEL_LOG_TOSYSLOG;
    // Used when syslog is given without a facility name.
    int facility = LOG_DAEMON;
    if (cfg_obj_isstring(syslogobj)) {
      (void)kel_syslog_facilityfromstring(cfg_obj_asstring(syslogobj), &facility);
    }
    dest.facility = facility;
  } else if (stderrobj != nullptr) {
    type = KEL_LOG_TOFILEDESC;
    dest.file.stream = stderr;
    dest.file.name = nullptr;
    dest.file.versions = KEL_LOG_ROLLNEVER;
    dest.file.maximum_size = 0;
  }

  unsigned int flags = 0;
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(channel, "print-category", &obj) == KEL_R_SUCCESS &&
      cfg_obj_asboolean(obj)) {
    flags |= KEL_LOG_PRINTCATEGORY;
  }
  // Cleared before each lookup, so no option can see the object found for the one before.
  obj = nullptr;
  if (cfg_map_get(channel, "print-severity", &obj) == KEL_R_SUCCESS &&
      cfg_obj_asboolean(obj)) {
    flags |= KEL_LOG_PRINTLEVEL;
  }
  obj = nullptr;
  if (cfg_map_get(channel, "print-time", &obj) == KEL_R_SUCCESS && cfg_obj_asboolean(obj)) {
    flags |= KEL_LOG_PRINTTIME;
  }

  // Holds when no severity is given, and also for a word that is not in the table. A number is
  // taken as the level itself, so 3 gives debug level 3.
  int level = KEL_LOG_INFO;
  obj = nullptr;
  if (cfg_map_get(channel, "severity", &obj) == KEL_R_SUCCESS) {
    if (cfg_obj_isstring(obj)) {
      static const struct {
        const char *word;
        int level;
      } levels[] = {{"critical", KEL_LOG_CRITICAL}, {"error", KEL_LOG_ERROR},
                    {"warning", KEL_LOG_WARNING},   {"notice", KEL_LOG_NOTICE},
                    {"info", KEL_LOG_INFO},         {"dynamic", KEL_LOG_DYNAMIC}};
      const char *word = cfg_obj_asstring(obj);
      for (const auto &l : levels) {
        if (strcasecmp(word, l.word) == 0) {
          level = l.level;
        }
      }
    } else if (cfg_obj_isuint32(obj)) {
      level = static_cast<int>(cfg_obj_asuint32(obj));
    }
  }

  kel_result_t result = KEL_R_SUCCESS;
  if (lcfg != nullptr) {
    result = kel_log_createchannel(lcfg, channelname, type, level,
                                   type == KEL_LOG_TONULL ? nullptr : &dest, flags);
  }
  // Skipped if the channel could not be created, so the first error is the one returned.
  if (result == KEL_R_SUCCESS && type == KEL_LOG_TOFILE) {
    result = check_logfile(dest.file.name, lcfg);
  }
  return result;
}

}  // namespace

// Applies the logging statement to `lcfg`, or only checks it when that is null. The first failing
// channel or category ends it, and what was already added to `lcfg` stays there for the caller to
// deal with.
kel_result_t ns_log_configure(kel_logconfig_t *lcfg, const cfg_obj_t *logstmt) {
  kel_result_t result;
  if (lcfg != nullptr) {
    // Comes before the configured channels because the built-in default route at the end needs
    // "default_debug" to exist.
    result = ns_log_setdefaultchannels(lcfg);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
  }

  const cfg_obj_t *channels = nullptr;
  (void)cfg_map_get(logstmt, "channel", &channels);
  for (const cfg_listelt_t *e = cfg_list_first(channels); e != nullptr;
       e = cfg_list_next(e)) {
    result = channel_fromconf(cfg_listelt_value(e), lcfg);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
  }

  // These record whether the statement names the two categories at all. One listed with no
  // destinations still counts, and so gets no built-in route.
  bool default_set = false;
  bool unmatched_set = false;
  const cfg_obj_t *categories = nullptr;
  (void)cfg_map_get(logstmt, "category", &categories);
  for (const cfg_listelt_t *e = cfg_list_first(categories); e != nullptr;
       e = cfg_list_next(e)) {
    const cfg_obj_t *category = cfg_listelt_value(e);
    result = category_fromconf(category, lcfg);
    if (result != KEL_R_SUCCESS) {
      return result;
    }
    const char *name = cfg_obj_asstring(cfg_tuple_get(category, "name"));
    if (std::strcmp(name, "default") == 0) {
      default_set = true;
    }
    if (std::strcmp(name, "unmatched") == 0) {
      unmatched_set = true;
    }
  }

  // Only a real load has routes to add. For example, a statement that configures just "default"
  // still has "unmatched" sent to the null channel.
  if (lcfg != nullptr) {
    if (!default_set) {
      result = ns_log_setdefaultcategory(lcfg);
      if (result != KEL_R_SUCCESS) {
        return result;
      }
    }
    if (!unmatched_set) {
      result = ns_log_setunmatchedcategory(lcfg);
      if (result != KEL_R_SUCCESS) {
        return result;
      }
    }
  }
  return KEL_R_SUCCESS;
}
