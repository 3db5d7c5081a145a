// Shared routines of the checkers.
#include "check-tool.h"

#include <climits>
#include <cstring>

#include <sys/stat.h>

#include <kel/buffer.h>
#include <kel/error.h>
#include <kel/file.h>
#include <kel/result.h>
#include <kel/stdio.h>

#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/zone.h>

#include <kelcfg/log.h>

// Gives the checkers their log set-up, zone loading and zone dumping. load_zone reads the settings
// below on each call, so a tool must change them before loading. It builds a master zone step by
// step, carrying one result along, and hands the zone over only if every step succeeded. dump_zone
// takes such a zone and picks one of three ways out: standard output, a device or pipe written
// directly, or a temporary file renamed over the target.
std::uint32_t zone_options = 0x2b6890;
// Zero turns this option off; the three below it decide whether load_zone installs the matching
// hook.
std::uint32_t nomerge = 1;
std::uint32_t docheckmx = 1;
std::uint32_t docheckns = 1;
std::uint32_t dochecksrv = 1;
std::uint32_t debug = 0;
// An array because the database type is passed as a counted argument list, here with a count of 1.
const char *dbtype[] = {"rbt"};

// The daemon's own categories, so lines written under them reach the
// channel too.
static kel_logcategory_t categories[] = {
    {"", 0},       {"client", 0},    {"network", 0},         {"update", 0},
    {"queries", 0}, {"unmatched", 0}, {"update-security", 0}, {"query-errors", 0},
    {nullptr, 0},
};

// This hook and the two after it accept whatever they are given, without a lookup.
bool checkmx(dns_zone_t *, const dns_name_t *, const dns_name_t *) { return true; }
bool checkns(dns_zone_t *, const dns_name_t *, const dns_name_t *) { return true; }
bool checksrv(dns_zone_t *, const dns_name_t *, const dns_name_t *) { return true; }

// A failing step aborts through RUNTIME_CHECK, so the only value returned is success. The stream
// stays the caller's and must remain open as long as the log writes to it.
kel_result_t setup_logging(kel_mem_t *mctx, FILE *errout, kel_log_t **logp) {
  kel_log_t *log = nullptr;
  kel_logconfig_t *logconfig = nullptr;
  RUNTIME_CHECK(kel_log_create(mctx, &log, &logconfig) == KEL_R_SUCCESS);
  kel_log_registercategories(log, categories);
  kel_log_setcontext(log);
  dns_log_init(log);
  dns_log_setcontext(log);
  cfg_log_init(log);
  kel_logdestination_t destination;
  destination.file.stream = errout;
  destination.file.name = nullptr;
  destination.file.versions = KEL_LOG_ROLLNEVER;
  destination.file.maximum_size = 0;
  RUNTIME_CHECK(kel_log_createchannel(logconfig, "stderr", KEL_LOG_TOFILEDESC,
                                      KEL_LOG_DYNAMIC, &destination, 0) == KEL_R_SUCCESS);
  // No category or module is named, so the channel is not tied to a single one.
  RUNTIME_CHECK(kel_log_usechannel(logconfig, "stderr", nullptr, nullptr) == KEL_R_SUCCESS);
  *logp = log;
  return KEL_R_SUCCESS;
}

kel_result_t load_zone(kel_mem_t *mctx, const char *zonename, const char *filename,
                       dns_masterformat_t fileformat, const char *classname,
                       dns_zone_t **zonep) {
  // A null zonep means the caller only wants to know whether the zone loads. Otherwise *zonep must
  // be null on entry, so no zone held there is overwritten.
  REQUIRE(zonep == nullptr || *zonep == nullptr);
  if (debug != 0)
    std::fprintf(stderr, "loading \"%s\" from \"%s\" class \"%s\"\n", zonename, filename,
                 classname);
  dns_zone_t *zone = nullptr;
  kel_result_t result = dns_zone_create(&zone, mctx);
  // The only early return: no zone exists yet, so there is nothing to detach.
  if (result != KEL_R_SUCCESS) return result;
  dns_zone_settype(zone, dns_zone_master);

  dns_fixedname_t fixorigin;
  dns_name_t *origin = dns_fixedname_initname(&fixorigin);
  kel_buffer_t buffer;
  const std::size_t len = std::strlen(zonename);
  // The buffer takes a non-const pointer, but here the name is only read.
  kel_buffer_init(&buffer, const_cast<char *>(zonename), static_cast<unsigned int>(len));
  kel_buffer_add(&buffer, static_cast<unsigned int>(len));
  result = dns_name_fromtext(origin, &buffer, dns_rootname, 0, nullptr);
  if (result != KEL_R_SUCCESS)
    std::fprintf(stderr, "bad zone name '%s': %s\n", zonename, kel_result_totext(result));
  // From here each step runs only if all before it succeeded, so the first failure is what the
  // caller gets.
  if (result == KEL_R_SUCCESS) result = dns_zone_setorigin(zone, origin);
  if (result == KEL_R_SUCCESS) result = dns_zone_setdbtype(zone, 1, dbtype);
  if (result == KEL_R_SUCCESS) result = dns_zone_setfile2(zone, filename, fileformat);
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  if (result == KEL_R_SUCCESS) {
    kel_textregion_t region{const_cast<char *>(classname),
                            static_cast<unsigned int>(std::strlen(classname))};
    result = dns_rdataclass_fromtext(&rdclass, &region);
    if (result != KEL_R_SUCCESS) std::fprintf(stderr, "unknown class '%s'\n", classname);
  }
  if (result == KEL_R_SUCCESS) {
    dns_zone_setclass(zone, rdclass);
    dns_zone_setoption(zone, zone_options, true);
    // Set explicitly both ways and after the mask, so nomerge alone decides this option whatever
    // zone_options holds.
    dns_zone_setoption(zone, DNS_ZONEOPT_NOMERGE, nomerge != 0);
    if (docheckmx != 0) dns_zone_setcheckmx(zone, checkmx);
    if (docheckns != 0) dns_zone_setcheckns(zone, checkns);
    if (dochecksrv != 0) dns_zone_setchecksrv(zone, checksrv);
    // Loading comes last because it depends on the origin, file, class, options and hooks set
    // above.
    result = dns_zone_load(zone);
  }
  // On success the caller receives the reference and must detach it. On failure, or when no zonep
  // was given, it is dropped here.
  if (result == KEL_R_SUCCESS && zonep != nullptr)
    *zonep = zone;
  else
    dns_zone_detach(&zone);
  return result;
}

namespace {

// A device or pipe (/dev/null, /dev/full) is written in place; anything
// else goes through a temporary file.  Only the links under /dev
// (/dev/stderr) are followed to their device: a link elsewhere is
// replaced like a file, wherever it points.
bool write_in_place(const char *filename) {
  struct stat st, lst;
  // stat looks through links to the target. A file that does not exist yet gives false and so
  // takes the rename path.
  if (stat(filename, &st) != 0 || !(S_ISCHR(st.st_mode) || S_ISFIFO(st.st_mode))) return false;
  // lstat looks at the name itself. A link /tmp/out to /dev/null passes the first test but fails
  // here and is replaced; /dev/stderr passes both.
  return lstat(filename, &lst) == 0 &&
         (!S_ISLNK(lst.st_mode) || std::strncmp(filename, "/dev/", 5) == 0);
}

kel_result_t dump_in_place(dns_zone_t *zone, const char *filename, const char *mode,
                           dns_masterformat_t fileformat, const dns_master_style_t *style,
                           std::uint32_t rawversion) {
  FILE *output = nullptr;
  if (kel_stdio_open(filename, mode, &output) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
    // This code tells dump_zone that the message has already been printed.
    return KEL_R_FAILURE;
  }
  kel_result_t result = dns_zone_dumptostream3(zone, output, fileformat, style, rawversion);
  // Closed even after a failed dump. The dump's own error wins; otherwise the close result counts,
  // since buffered data may fail only when it is flushed, as on /dev/full.
  kel_result_t cr = kel_stdio_close(output);
  return result != KEL_R_SUCCESS ? result : cr;
}

// The zone is written beside its file and renamed over it once synced:
// a link planted at the name is replaced, never followed, and a failed or
// killed dump leaves what was there.
kel_result_t dump_by_rename(dns_zone_t *zone, const char *filename,
                            dns_masterformat_t fileformat, const dns_master_style_t *style,
                            std::uint32_t rawversion) {
  char temp[PATH_MAX];
  FILE *output = nullptr;
  if (kel_file_mktemplate(filename, temp, sizeof(temp)) != KEL_R_SUCCESS ||
      kel_file_openunique(temp, &output) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "could not open output file \"%s\" for writing\n", filename);
    return KEL_R_FAILURE;
  }
  kel_result_t result = dns_zone_dumptostream3(zone, output, fileformat, style, rawversion);
  // The data must be on disk before the rename, or a crash could leave the final name on an
  // incomplete file.
  if (result == KEL_R_SUCCESS) result = kel_stdio_sync(output);
  kel_result_t cr = kel_stdio_close(output);
  if (result == KEL_R_SUCCESS) result = cr;
  if (result == KEL_R_SUCCESS) result = kel_file_safemovefile(temp, filename);
  // Reached by a failure in writing, syncing, closing or renaming. The result of the removal is
  // ignored so that the first error is the one reported.
  if (result != KEL_R_SUCCESS) (void)kel_file_remove(temp);
  return result;
}

}  // namespace

kel_result_t dump_zone(const char *zonename, dns_zone_t *zone, const char *filename,
                       dns_masterformat_t fileformat, const dns_master_style_t *style,
                       std::uint32_t rawversion) {
  const char *mode = fileformat == dns_masterformat_text ? "w+" : "wb+";
  // A null name and "-" both mean standard output.
  const bool tostdout = filename == nullptr || std::strcmp(filename, "-") == 0;
  if (debug != 0) {
    if (tostdout)
      std::fprintf(stderr, "dumping \"%s\"\n", zonename);
    else
      std::fprintf(stderr, "dumping \"%s\" to \"%s\"\n", zonename, filename);
  }
  kel_result_t result;
  if (tostdout) {
    result = dns_zone_dumptostream3(zone, stdout, fileformat, style, rawversion);
    // Without the flush, an error in writing the last buffered bytes would not reach the result.
    if (result == KEL_R_SUCCESS) result = kel_stdio_flush(stdout);
  } else if (write_in_place(filename)) {
    result = dump_in_place(zone, filename, mode, fileformat, style, rawversion);
  } else {
    result = dump_by_rename(zone, filename, fileformat, style, rawversion);
  }
  // KEL_R_FAILURE is left out because the helpers return it after printing their own message, and
  // a second line would repeat it.
  if (result != KEL_R_SUCCESS && result != KEL_R_FAILURE)
    std::fprintf(stderr, "could not write output file \"%s\": %s\n",
                 tostdout ? "-" : filename, kel_result_totext(result));
  return result;
}
