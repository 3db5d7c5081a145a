// fulmar: revokes a key pair (the revoke flag and a Revoke time of now),
// writes it under its new id and can remove the old files.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/commandline.h>
#include <kel/entropy.h>
#include <kel/file.h>
#include <kel/hash.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>

#include <dns/rdatastruct.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "keytool.h"

// Loads a key pair, marks it revoked and stores it under the name its new id gives. The id is part
// of the file name and depends on the flags, so the order of steps matters: filename_of yields the
// new name after the revoke flag is set and the old one once the saved flags are put back.
// check_revoked_files stands between setting the flag and writing. Old files are removed only
// after the new pair is written, so a failed write leaves them in place. With -R the tool prints
// an id and changes nothing.
const char *program = "fulmar";
int verbose = 0;

namespace {

// h is accepted here but has no case in main; it goes through default to other_option together
// with usage.
constexpr const char *options = "E:fK:rRhv:";

[[noreturn]] void usage() {
  std::fprintf(stderr, "Usage:\n");
  std::fprintf(stderr, "    %s [options] keyfile\n\n", program);
  std::fprintf(stderr, "Version: %s\n", KESTREL_VERSION);
  std::fprintf(stderr, "    -E engine:    specify engine\n");
  std::fprintf(stderr, "    -f:           force overwrite\n");
  std::fprintf(stderr, "    -K directory: use directory for key files\n");
  std::fprintf(stderr, "    -h:           help\n");
  std::fprintf(stderr, "    -r:           remove old keyfiles after creating revoked version\n");
  std::fprintf(stderr, "    -R:           print the revoked key id and exit\n");
  std::fprintf(stderr, "    -v level:     set level of verbosity\n");
  std::fprintf(stderr, "Output:\n");
  std::fprintf(stderr, "     K<name>+<alg>+<new id>.key, K<name>+<alg>+<new id>.private\n");
  std::exit(255);
}

// Builds the name from the key's present state, so calls before and after dst_key_setflags can
// differ. Type 0 gives the base name without a suffix, which is also the form
// dst_key_fromnamedfile is given below. The text is returned as a string because the buffer is
// local.
std::string filename_of(const dst_key_t *key, int type, const char *directory) {
  char name[1024];
  kel_buffer_t b;
  kel_buffer_init(&b, name, sizeof(name));
  check_result(dst_key_buildfilename(key, type, directory, &b), "dst_key_buildfilename()");
  return name;
}

// Whether the files under the revoked key's name may be replaced: not at
// all without -f; with -f only when they hold this very key, revoked (keys
// made elsewhere need not avoid our revoked ids, and a different key's
// private file there would be lost).
void check_revoked_files(const dst_key_t *key, const char *directory, bool force,
                         kel_mem_t *mctx) {
  // The key already carries the revoke flag here, so both names are those of the new id.
  std::string pub = filename_of(key, DST_TYPE_PUBLIC, directory);
  std::string priv = filename_of(key, DST_TYPE_PRIVATE, directory);
  bool haspub = access(pub.c_str(), F_OK) == 0;
  bool haspriv = access(priv.c_str(), F_OK) == 0;
  if (!haspub && !haspriv) return;
  const std::string &existing = haspub ? pub : priv;
  if (!force) fatal("Key file %s already exists; use -f to force overwrite", existing.c_str());

  // A pair that reads has a private file that belongs to its .key.
  dst_key_t *other = nullptr;
  std::string base = filename_of(key, 0, directory);
  // A lone .key is compared by its public half. A lone .private never gets that far: haspub is
  // false, so same is false and even -f does not replace it.
  int type = haspriv ? DST_TYPE_PUBLIC | DST_TYPE_PRIVATE : DST_TYPE_PUBLIC;
  bool same = haspub && dst_key_fromnamedfile(base.c_str(), nullptr, type, mctx, &other) ==
                            KEL_R_SUCCESS;
  if (same) {
    // Revoked or not (an RSAMD5 key keeps its id): the same material.
    same = dst_key_pubcompare(other, key, true);
    // The comparison has to be finished before this, and other exists only when the load
    // succeeded.
    dst_key_free(&other);
  }
  if (!same)
    fatal("Key file %s holds another key; it is not overwritten", existing.c_str());
}

}  // namespace

int main(int argc, char **argv) {
  if (argc == 1) usage();

  kel_mem_t *mctx = nullptr;
  if (kel__mem_create(&mctx) != KEL_R_SUCCESS) fatal("Out of memory");
  dns_result_register();

  const char *engine = nullptr;
  // Memory from mctx whichever way it is set, by the copy for -K or by kel_file_splitpath, so one
  // free at the end serves both. Null stands for the current directory.
  char *dir = nullptr;
  bool force = false, removefile = false, idonly = false;
  kel_commandline_errprint = false;
  int ch;
  while ((ch = kel_commandline_parse(argc, argv, options)) != -1) {
    switch (ch) {
      case 'E':
        engine = kel_commandline_argument;
        break;
      case 'f':
        force = true;
        break;
      case 'K':
        // A copy: the directory outlives the option parser's argument.
        dir = kel_mem_strdup(mctx, kel_commandline_argument);
        break;
      case 'r':
        removefile = true;
        break;
      case 'R':
        idonly = true;
        break;
      case 'v':
        verbose = strtoverbose(kel_commandline_argument);
        break;
      default:
        other_option(ch, usage);
    }
  }

  if (argc < kel_commandline_index + 1) fatal("The key file name was not specified");
  if (argc > kel_commandline_index + 1) fatal("Extraneous arguments");
  const char *operand = argv[kel_commandline_index];
  const char *filename = operand;
  if (dir == nullptr) {
    // Without -K the operand supplies both parts: "keys/Kexample.+008+12345" gives the directory
    // "keys" and the rest as the file name. With -K the operand is used whole as the file name.
    kel_result_t result = kel_file_splitpath(mctx, operand, &dir, &filename);
    if (result != KEL_R_SUCCESS)
      fatal("cannot process filename %s: %s", operand, kel_result_totext(result));
    // An operand without a directory part splits to "."; turning that into null keeps it the same
    // as no directory at all.
    if (std::strcmp(dir, ".") == 0) {
      kel_mem_free(mctx, dir);
      dir = nullptr;
    }
  }

  kel_entropy_t *ectx = nullptr;
  setup_entropy(mctx, nullptr, &ectx);
  if (kel_hash_create(mctx, ectx, 255) != KEL_R_SUCCESS) fatal("Could not initialize hash");
  kel_result_t result = dst_lib_init2(mctx, ectx, engine, 5);
  if (result != KEL_R_SUCCESS) fatal("Could not initialize dst: %s", kel_result_totext(result));
  kel_entropy_stopcallbacksources(ectx);

  dst_key_t *key = nullptr;
  // Both halves are required, because the revoked key is written out again as a full pair.
  result = dst_key_fromnamedfile(filename, dir, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, mctx, &key);
  if (result != KEL_R_SUCCESS)
    fatal("Invalid keyfile name %s: %s", filename, kel_result_totext(result));

  if (idonly) {
    // The id the key would have once revoked. The key itself is not altered, and neither the
    // format version nor the present flags are checked on this path.
    std::printf("%u\n", dst_key_rid(key));
  } else {
    char keystr[DST_KEY_FORMATSIZE];
    // Taken before the flags change, so later messages name the key by the id the user knows.
    dst_key_format(key, keystr, sizeof(keystr));
    if (verbose > 2) std::fprintf(stderr, "%s: %s\n", program, keystr);
    // -f has a second effect besides overwriting: a key in another private format is converted
    // instead of refused.
    if (force)
      set_keyversion(key);
    else
      check_keyversion(key, keystr);

    // Kept for two uses: the tests that follow, and going back to the old file names for -r.
    std::uint32_t flags = dst_key_flags(key);
    if ((flags & DNS_KEYFLAG_REVOKE) != 0) fatal("Key %s is already revoked", keystr);
    if ((flags & DNS_KEYFLAG_KSK) == 0)
      std::fprintf(stderr,
                   "%s: warning: Key is not flagged as a KSK. Revoking a ZSK is legal, but "
                   "undefined.\n",
                   program);
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_REVOKE, now);
    // The flags are part of the data the key id is summed from, and the revoke bit adds 128 to
    // them. Flags of 257 become 385, and an id of 12345 becomes 12473.
    dst_key_setflags(key, flags | DNS_KEYFLAG_REVOKE);

    // Needs the new flags to look at the right names, and must come before the write that would
    // replace those files.
    check_revoked_files(key, dir, force, mctx);
    result = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, dir);
    if (result != KEL_R_SUCCESS)
      fatal("Failed to write key %s: %s", keystr, kel_result_totext(result));
    // The base name under the new id, as the flag is still set at this point.
    std::printf("%s\n", filename_of(key, 0, dir).c_str());

    // RSAMD5's id does not change with the flags: the old files are the
    // new ones.
    if (removefile && dst_key_alg(key) != DST_ALG_RSAMD5) {
      // Puts the old id back in memory so that filename_of finds the old files; the key is not
      // written again after this.
      dst_key_setflags(key, flags);
      // The private file goes first, so an interruption between the two leaves a public file
      // rather than a private key without its public half.
      for (int type : {DST_TYPE_PRIVATE, DST_TYPE_PUBLIC}) {
        std::string old = filename_of(key, type, dir);
        if (access(old.c_str(), F_OK) == 0) unlink(old.c_str());
      }
    }
  }

  dst_key_free(&key);
  if (dir != nullptr) kel_mem_free(mctx, dir);
  dst_lib_destroy();
  kel_hash_destroy();
  cleanup_entropy(&ectx);
  if (verbose > 10) kel__mem_stats(mctx, stdout);
  kel__mem_destroy(&mctx);
  return stdout_status();
}
