// kestrel-checkconf: parses a daemon configuration, checks it as the
// daemon would before applying it, and optionally loads its master zones
// (-z) or prints it (-p).
#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/commandline.h>
#include <kel/dir.h>
#include <kel/entropy.h>
#include <kel/error.h>
#include <kel/file.h>
#include <kel/hash.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/master.h>
#include <dns/rdataclass.h>
#include <dns/result.h>
#include <dns/rootns.h>
#include <dns/zone.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <kelcfg/log.h>

#include <wren9/check.h>

#include "check-tool.h"

#ifndef KEL_SYSCONFDIR
// Needs to be a string literal, because main joins it to "/kestrel.conf" by literal concatenation;
// with this default the result is "/usr/local/etc/kestrel.conf".
#define KEL_SYSCONFDIR "/usr/local/etc"
#endif
#ifndef KESTREL_VERSION
#define KESTREL_VERSION "kestrel"
#endif

static const char *program = "kestrel-checkconf";
// Global because directory_callback logs through it while the parser runs, so main has to fill it
// before cfg_parse_file.
static kel_log_t *logctx = nullptr;

[[noreturn]] static void usage(void) {
  std::fprintf(stderr, "usage: %s [-h] [-j] [-p] [-v] [-z] [-t directory] [kestrel.conf]\n",
               program);
  std::exit(1);
}

// Relative names later in the file resolve from each `directory` as the
// daemon would resolve them.
static kel_result_t directory_callback(const char *clausename, const cfg_obj_t *obj, void *arg) {
  (void)clausename;
  (void)arg;
  const char *directory = cfg_obj_asstring(obj);
  kel_result_t result = kel_dir_chdir(directory);
  if (result != KEL_R_SUCCESS) {
    cfg_obj_log(obj, logctx, KEL_LOG_ERROR, "change directory to '%s' failed: %s\n", directory,
                kel_result_totext(result));
    return result;
  }
  return KEL_R_SUCCESS;
}

// Returns the value from the first map that has the name, so the caller's order sets the priority.
// With check-mx "ignore" in the zone and "fail" in the options, the zone's "ignore" wins. The
// array has to end with a null pointer.
static const cfg_obj_t *get_maps(const cfg_obj_t **maps, const char *name) {
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(maps[i], name, &obj) == KEL_R_SUCCESS) return obj;
  }
  return nullptr;
}

// check-names: a zone gives one mode; views and options give (type, mode)
// pairs, of which the "master" pair counts.
static const cfg_obj_t *get_checknames(const cfg_obj_t **maps) {
  // Unlike get_maps, a map that has the clause but no usable "master" pair does not end the
  // search. If the view gives only ("slave", warn) and the options give ("master", fail), the
  // result is the "fail" object.
  for (int i = 0; maps[i] != nullptr; i++) {
    const cfg_obj_t *value = nullptr;
    if (cfg_map_get(maps[i], "check-names", &value) != KEL_R_SUCCESS) continue;
    if (cfg_obj_isstring(value)) return value;
    // Gives the mode of a "master" tuple and null for anything else, so the same test serves a
    // list of pairs and a single pair.
    auto pair = [](const cfg_obj_t *t) -> const cfg_obj_t * {
      if (!cfg_obj_istuple(t)) return nullptr;
      const cfg_obj_t *type = cfg_tuple_get(t, "type");
      if (type != nullptr && cfg_obj_isstring(type) &&
          strcasecmp(cfg_obj_asstring(type), "master") == 0) {
        return cfg_tuple_get(t, "mode");
      }
      return nullptr;
    };
    if (cfg_obj_islist(value)) {
      for (const cfg_listelt_t *e = cfg_list_first(value); e != nullptr; e = cfg_list_next(e)) {
        if (const cfg_obj_t *m = pair(cfg_listelt_value(e)); m != nullptr) return m;
      }
    } else if (const cfg_obj_t *m = pair(value); m != nullptr) {
      return m;
    }
  }
  return nullptr;
}

// Folds "not set" and "not a string" into null, so callers have one case to treat as the default.
static const char *mode_of(const cfg_obj_t *obj) {
  return obj != nullptr && cfg_obj_isstring(obj) ? cfg_obj_asstring(obj) : nullptr;
}

// Touches just the bits in the mask; the rest of opts keeps what earlier checks stored there.
static void set_bits(std::uint32_t &opts, std::uint32_t bits, bool on) {
  if (on) {
    opts |= bits;
  } else {
    opts &= ~bits;
  }
}

// A (warn-bit, fail-bit) check mode: absent and "warn" warn.
static void checkmode(std::uint32_t &opts, const cfg_obj_t *obj, std::uint32_t warnbit,
                      std::uint32_t failbit) {
  // A string other than "fail" or "ignore" ends in the last branch too, so it has the same effect
  // as an absent clause.
  const char *m = mode_of(obj);
  if (m != nullptr && strcasecmp(m, "fail") == 0) {
    set_bits(opts, warnbit | failbit, true);
  } else if (m != nullptr && strcasecmp(m, "ignore") == 0) {
    set_bits(opts, warnbit | failbit, false);
  } else {
    set_bits(opts, warnbit, true);
    set_bits(opts, failbit, false);
  }
}

// A CNAME-target check: "fail" clears both bits, "ignore" sets both.
static void cnamemode(std::uint32_t &opts, const cfg_obj_t *obj, std::uint32_t warnbit,
                      std::uint32_t ignorebit) {
  // The second bit has the opposite sense to the one in checkmode: here it silences the check, so
  // passing a fail bit in its place would turn "fail" and "ignore" around.
  const char *m = mode_of(obj);
  if (m != nullptr && strcasecmp(m, "fail") == 0) {
    set_bits(opts, warnbit | ignorebit, false);
  } else if (m != nullptr && strcasecmp(m, "ignore") == 0) {
    set_bits(opts, warnbit | ignorebit, true);
  } else {
    set_bits(opts, warnbit, true);
    set_bits(opts, ignorebit, false);
  }
}

// Works out the settings of one zone from its own options, its view and the global options, stores
// them in the shared zone_options and then loads the zone. Types with no master data to read
// return success early.
static kel_result_t configure_zone(const char *vclass, const char *view, const cfg_obj_t *zconfig,
                                   const cfg_obj_t *vconfig, const cfg_obj_t *config,
                                   kel_mem_t *mctx) {
  // Room for the zone, view and global maps plus the null terminator that get_maps and
  // get_checknames stop at. Another scope would need a larger array.
  const cfg_obj_t *maps[4];
  int i = 0;
  const cfg_obj_t *zoptions = cfg_tuple_get(zconfig, "options");
  // Innermost scope first: the lookups take the first match, so this order lets a zone override
  // its view and a view override the global options.
  maps[i++] = zoptions;
  if (vconfig != nullptr) maps[i++] = cfg_tuple_get(vconfig, "options");
  if (config != nullptr) {
    const cfg_obj_t *options = nullptr;
    if (cfg_map_get(config, "options", &options) == KEL_R_SUCCESS) maps[i++] = options;
  }
  maps[i] = nullptr;

  const char *zname = cfg_obj_asstring(cfg_tuple_get(zconfig, "name"));
  const cfg_obj_t *classobj = cfg_tuple_get(zconfig, "class");
  // A zone without a class of its own takes the class of its view, which is "IN" unless the view
  // names another.
  const char *zclass = cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : vclass;

  const cfg_obj_t *typeobj = nullptr;
  // No message is printed for this failure, but configure_view passes it on and the exit status
  // becomes 1.
  if (cfg_map_get(zoptions, "type", &typeobj) != KEL_R_SUCCESS) return KEL_R_FAILURE;
  const char *type = cfg_obj_asstring(typeobj);

  const cfg_obj_t *fileobj = nullptr;
  (void)cfg_map_get(zoptions, "file", &fileobj);

  if (strcasecmp(type, "hint") == 0) {
    // Read the hints as the daemon will; the reader reports its own errors.
    if (fileobj == nullptr) return KEL_R_FAILURE;
    dns_rdataclass_t rdclass;
    // The region holds a length without the terminating zero, so "IN" is passed with length 2. The
    // cast is there because the region's pointer is not const.
    kel_textregion_t r{const_cast<char *>(zclass), static_cast<unsigned int>(std::strlen(zclass))};
    if (dns_rdataclass_fromtext(&rdclass, &r) != KEL_R_SUCCESS) return KEL_R_FAILURE;
    dns_db_t *db = nullptr;
    kel_result_t result = dns_rootns_create(mctx, rdclass, cfg_obj_asstring(fileobj), &db);
    // The database was built just to see whether the file can be read, so the reference is dropped
    // at once.
    if (result == KEL_R_SUCCESS) dns_db_detach(&db);
    return result;
  }
  // Other zone types count as success without their file being opened.
  if (strcasecmp(type, "master") != 0 && strcasecmp(type, "redirect") != 0) {
    return KEL_R_SUCCESS;
  }
  if (fileobj == nullptr) return KEL_R_FAILURE;
  const cfg_obj_t *dbobj = nullptr;
  // A zone that names its own database is not loaded here.
  if (cfg_map_get(zoptions, "database", &dbobj) == KEL_R_SUCCESS) return KEL_R_SUCCESS;
  const char *zfile = cfg_obj_asstring(fileobj);

  // Starts afresh for every zone that gets this far, so no bit set for one zone can leak into the
  // next.
  std::uint32_t opts = DNS_ZONEOPT_CHECKNS | DNS_ZONEOPT_CHECKAPEX;

  checkmode(opts, get_maps(maps, "check-dup-records"), DNS_ZONEOPT_CHECKDUPRR,
            DNS_ZONEOPT_CHECKDUPRRFAIL);
  checkmode(opts, get_maps(maps, "check-mx"), DNS_ZONEOPT_CHECKMX, DNS_ZONEOPT_CHECKMXFAIL);

  const cfg_obj_t *obj = get_maps(maps, "check-integrity");
  // On unless the clause is a boolean that says no; an absent clause turns the check on.
  set_bits(opts, DNS_ZONEOPT_CHECKINTEGRITY,
           obj == nullptr || !cfg_obj_isboolean(obj) || cfg_obj_asboolean(obj));

  cnamemode(opts, get_maps(maps, "check-mx-cname"), DNS_ZONEOPT_WARNMXCNAME,
            DNS_ZONEOPT_IGNOREMXCNAME);
  cnamemode(opts, get_maps(maps, "check-srv-cname"), DNS_ZONEOPT_WARNSRVCNAME,
            DNS_ZONEOPT_IGNORESRVCNAME);

  obj = get_maps(maps, "check-sibling");
  // Without the clause the bit stays clear, because opts starts without it.
  if (obj != nullptr && cfg_obj_isboolean(obj)) {
    set_bits(opts, DNS_ZONEOPT_CHECKSIBLING, cfg_obj_asboolean(obj));
  }

  const char *spf = mode_of(get_maps(maps, "check-spf"));
  // Any value but "ignore" keeps the check on, and so does an absent clause.
  set_bits(opts, DNS_ZONEOPT_CHECKSPF, spf == nullptr || strcasecmp(spf, "ignore") != 0);

  const char *names = mode_of(get_checknames(maps));
  // The default is stricter than in checkmode: an absent clause means "fail" here, not "warn". A
  // string that is neither "fail" nor "warn" turns both bits off.
  if (names == nullptr || strcasecmp(names, "fail") == 0) {
    set_bits(opts, DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, true);
  } else if (strcasecmp(names, "warn") == 0) {
    set_bits(opts, DNS_ZONEOPT_CHECKNAMES, true);
    set_bits(opts, DNS_ZONEOPT_CHECKNAMESFAIL, false);
  } else {
    set_bits(opts, DNS_ZONEOPT_CHECKNAMES | DNS_ZONEOPT_CHECKNAMESFAIL, false);
  }
  // Assigned, not merged, and done before load_zone, which takes its checks from this global.
  zone_options = opts;

  dns_masterformat_t format = dns_masterformat_text;
  const char *mf = mode_of(get_maps(maps, "masterfile-format"));
  if (mf != nullptr && strcasecmp(mf, "raw") == 0) format = dns_masterformat_raw;

  // The null last argument makes load_zone release the zone itself; just the result code is wanted
  // here.
  kel_result_t result = load_zone(mctx, zname, zfile, format, zclass, nullptr);
  if (result != KEL_R_SUCCESS) {
    // Names the zone as view/zone/class, so a zone outside any view appears as
    // "_default/example/IN".
    std::fprintf(stderr, "%s/%s/%s: %s\n", view, zname, zclass, dns_result_totext(result));
  }
  return result;
}

// Every zone is tried; the result is the last failure, if any.
static kel_result_t configure_view(const char *vclass, const char *view, const cfg_obj_t *config,
                                   const cfg_obj_t *vconfig, kel_mem_t *mctx) {
  const cfg_obj_t *zonelist = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  // The zones of a view sit in its own options map; without a view they are at the top level of
  // the configuration.
  if (vconfig != nullptr) {
    (void)cfg_map_get(cfg_tuple_get(vconfig, "options"), "zone", &zonelist);
  } else {
    (void)cfg_map_get(config, "zone", &zonelist);
  }
  for (const cfg_listelt_t *e = cfg_list_first(zonelist); e != nullptr; e = cfg_list_next(e)) {
    kel_result_t tresult =
        configure_zone(vclass, view, cfg_listelt_value(e), vconfig, config, mctx);
    // A later success does not clear an earlier failure, so one bad zone is enough to fail the
    // run.
    if (tresult != KEL_R_SUCCESS) result = tresult;
  }
  return result;
}

static kel_result_t load_zones_fromconfig(const cfg_obj_t *config, kel_mem_t *mctx) {
  const cfg_obj_t *views = nullptr;
  kel_result_t result = KEL_R_SUCCESS;
  (void)cfg_map_get(config, "view", &views);
  // Without a view clause the list is null, and the loop relies on cfg_list_first giving no
  // element for it.
  for (const cfg_listelt_t *e = cfg_list_first(views); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *vconfig = cfg_listelt_value(e);
    const cfg_obj_t *classobj = cfg_tuple_get(vconfig, "class");
    const char *vclass = cfg_obj_isstring(classobj) ? cfg_obj_asstring(classobj) : "IN";
    const char *vname = cfg_obj_asstring(cfg_tuple_get(vconfig, "name"));
    kel_result_t tresult = configure_view(vclass, vname, config, vconfig, mctx);
    if (tresult != KEL_R_SUCCESS) result = tresult;
  }
  // Top-level zones are loaded just when there is no view clause. The loop has not run in that
  // case, so no earlier failure is overwritten.
  if (views == nullptr) result = configure_view("IN", "_default", config, nullptr, mctx);
  return result;
}

// The text is written by its length, not up to a zero byte. With an item size of 1, fwrite returns
// the bytes written, so a smaller count means a failed write and ends the program.
static void output(void *closure, const char *text, int textlen) {
  (void)closure;
  if (std::fwrite(text, 1, static_cast<std::size_t>(textlen), stdout) !=
      static_cast<std::size_t>(textlen)) {
    std::perror("fwrite");
    std::exit(1);
  }
}

int main(int argc, char **argv) {
  bool load_zones = false;
  bool print = false;
  unsigned int flags = 0;

  kel_commandline_errprint = false;

  int c;
  while ((c = kel_commandline_parse(argc, argv, "dhjt:pvxz")) != EOF) {
    switch (c) {
    case 'd':
      debug++;
      break;
    case 'j':
      // The journal is applied when nomerge is zero, so -j turns merging on.
      nomerge = 0;
      break;
    case 't': {
      // Takes effect while the options are still being read, so the configuration path and the
      // zone files are looked up inside the new root.
      kel_result_t result = kel_dir_chroot(kel_commandline_argument);
      if (result != KEL_R_SUCCESS) {
        std::fprintf(stderr, "kel_dir_chroot: %s\n", kel_result_totext(result));
        std::exit(1);
      }
      break;
    }
    case 'p':
      print = true;
      break;
    case 'v':
      std::printf("%s\n", KESTREL_VERSION);
      std::exit(0);
    case 'x':
      flags |= CFG_PRINTER_XKEY;
      break;
    case 'z':
      load_zones = true;
      // With these at zero the target callbacks are not installed for the zones that -z loads.
      docheckmx = 0;
      docheckns = 0;
      dochecksrv = 0;
      break;
    case '?':
      // A literal -? goes straight to the usage text without a complaint. usage() does not return,
      // so there is no fall-through into the next case.
      if (kel_commandline_option != '?') {
        std::fprintf(stderr, "%s: invalid argument -%c\n", program, kel_commandline_option);
      }
      usage();
    case 'h':
      usage();
    default:
      std::fprintf(stderr, "%s: unhandled option -%c\n", program, kel_commandline_option);
      std::exit(1);
    }
  }

  // Tested after the loop so that -x and -p may come in either order.
  if ((flags & CFG_PRINTER_XKEY) != 0 && !print) {
    std::fprintf(stderr, "%s: -x cannot be used without -p\n", program);
    std::exit(1);
  }
  // At most one file name is accepted. With two names and no options, argc is 3 and the index 1,
  // so 2 < 3 prints the usage.
  if (kel_commandline_index + 1 < argc) usage();

  const char *conffile = nullptr;
  // With no operand the index equals argc, and argv[argc] is guaranteed to be null, so this read
  // is valid.
  if (argv[kel_commandline_index] != nullptr) conffile = argv[kel_commandline_index];
  if (conffile == nullptr || conffile[0] == '\0') conffile = KEL_SYSCONFDIR "/kestrel.conf";

  kel_mem_t *mctx = nullptr;
  RUNTIME_CHECK(kel_mem_create(&mctx) == KEL_R_SUCCESS);
  RUNTIME_CHECK(setup_logging(mctx, stdout, &logctx) == KEL_R_SUCCESS);
  kel_entropy_t *ectx = nullptr;
  // The hash setup takes the entropy context, so that has to exist first.
  RUNTIME_CHECK(kel_entropy_create(mctx, &ectx) == KEL_R_SUCCESS);
  RUNTIME_CHECK(kel_hash_create(mctx, ectx, 255) == KEL_R_SUCCESS);
  dns_result_register();

  cfg_parser_t *parser = nullptr;
  RUNTIME_CHECK(cfg_parser_create(mctx, logctx, &parser) == KEL_R_SUCCESS);
  cfg_parser_setcallback(parser, directory_callback, nullptr);

  // Gates the later steps: after a failed check the zones are neither loaded nor printed, but the
  // cleanup below still runs.
  int exit_status = 0;
  cfg_obj_t *config = nullptr;
  if (cfg_parse_file(parser, conffile, &cfg_type_kestrelconf, &config) != KEL_R_SUCCESS) {
    std::exit(1);
  }

  if (wren9_check_kestrelconf(config, logctx, mctx) != KEL_R_SUCCESS) {
    exit_status = 1;
  }

  if (exit_status == 0 && load_zones) {
    if (load_zones_fromconfig(config, mctx) != KEL_R_SUCCESS) exit_status = 1;
  }

  if (print && exit_status == 0) {
    cfg_printx(config, flags, output, nullptr);
    if (std::fflush(stdout) != 0) {
      std::perror("fwrite");
      exit_status = 1;
    }
  }
  // The messages go to standard output too (-z's loaded serials): a lost
  // text is no checked configuration.
  if (exit_status == 0 && (std::fflush(stdout) != 0 || std::ferror(stdout) != 0)) {
    // Goes to standard error because standard output is the stream that failed.
    std::fprintf(stderr, "%s: write error\n", program);
    exit_status = 1;
  }

  // The tree is released through the parser, so it goes first. The memory context goes last, since
  // the others were created from it.
  cfg_obj_destroy(parser, &config);
  cfg_parser_destroy(&parser);
  kel_log_destroy(&logctx);
  kel_hash_destroy();
  kel_entropy_detach(&ectx);
  kel_mem_destroy(&mctx);
  return exit_status;
}
