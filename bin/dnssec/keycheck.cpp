// Checks the DNSSEC tools make on key files: the private format version,
// and whether a new key's id collides with a key already in a directory.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <dirent.h>
#include <strings.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/stdtime.h>

#include <dns/name.h>

#include "dnssectool.h"

void check_keyversion(const dst_key_t *key, const char *keystr) {
  int major = 0, minor = 0;
  dst_key_getprivateformat(key, &major, &minor);
  INSIST(major <= DST_MAJOR_VERSION);  // the key library reads no other major
  if (major < DST_MAJOR_VERSION || minor < DST_MINOR_VERSION)
    fatal("Key %s has incompatible format version %d.%d, use -f to force upgrade to new "
          "version.",
          keystr, major, minor);
  if (minor > DST_MINOR_VERSION)
    fatal("Key %s has incompatible format version %d.%d, use -f to force downgrade to current "
          "version.",
          keystr, major, minor);
}

void set_keyversion(dst_key_t *key) {
  int major = 0, minor = 0;
  dst_key_getprivateformat(key, &major, &minor);
  INSIST(major <= DST_MAJOR_VERSION);
  if (major != DST_MAJOR_VERSION || minor != DST_MINOR_VERSION)
    dst_key_setprivateformat(key, DST_MAJOR_VERSION, DST_MINOR_VERSION);
  // Keys before v1.3 carried no timing metadata.
  if (major < 1 || (major == 1 && minor <= 2)) {
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    dst_key_settime(key, DST_TIME_CREATED, now);
  }
}

namespace {

// One key pair of the directory, by the id in its file names.
struct listed_key {
  std::string base;  // "K<name>+<alg>+<id>"
  unsigned int nameid;
  bool haspublic;
};

bool alldigits(const char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++)
    if (!std::isdigit(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

// Every pair with a .key or a .private file of that owner and algorithm,
// in the order of their names.  A pair is listed by either file: a public
// key alone, or a private file whose .key is missing, is still overwritten
// by a new key of that id.
std::vector<listed_key> list_keys(const dns_name_t *name, unsigned int alg, const char *dir) {
  std::vector<listed_key> keys;
  char namebuf[DNS_NAME_MAXTEXT * 4 + 1];
  kel_buffer_t b;
  kel_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  if (dns_name_tofilenametext(name, false, &b) != KEL_R_SUCCESS) return keys;
  char algtext[8];
  std::snprintf(algtext, sizeof(algtext), "+%03u+", alg);
  std::string prefix = "K" + std::string(namebuf, kel_buffer_usedlength(&b)) + algtext;

  DIR *d = opendir(dir);
  if (d == nullptr) return keys;
  std::map<std::string, listed_key> found;
  while (struct dirent *e = readdir(d)) {
    const char *f = e->d_name;
    std::size_t len = std::strlen(f);
    // Owner names compare without case, and so do the keys of a zone.
    if (len < prefix.size() + 5 || strncasecmp(f, prefix.c_str(), prefix.size()) != 0) continue;
    const char *id = f + prefix.size();
    if (!alldigits(id, 5)) continue;
    bool ispublic = std::strcmp(id + 5, ".key") == 0;
    if (!ispublic && std::strcmp(id + 5, ".private") != 0) continue;
    std::string base(f, prefix.size() + 5);
    auto [entry, added] =
        found.try_emplace(base, listed_key{base, static_cast<unsigned int>(std::atoi(id)), false});
    entry->second.haspublic |= ispublic;
  }
  closedir(d);
  keys.reserve(found.size());
  for (auto &[base, key] : found) keys.push_back(std::move(key));
  return keys;
}

}  // namespace

bool key_collision(const dst_key_t *dstkey, const dns_name_t *name, const char *dir,
                   kel_mem_t *mctx, bool *exact) {
  if (exact != nullptr) *exact = false;
  unsigned int id = dst_key_id(dstkey);
  unsigned int rid = dst_key_rid(dstkey);
  unsigned int alg = dst_key_alg(dstkey);
  const char *directory = dir != nullptr && *dir != '\0' ? dir : ".";

  for (const listed_key &listed : list_keys(name, alg, directory)) {
    // The id of its file names is what a new key's files would replace;
    // when its public key reads, its ids once revoked count as well.
    unsigned int oldid = listed.nameid;
    bool equal = oldid == id;
    bool conflict = equal || oldid == rid;
    dst_key_t *key = nullptr;
    if (!conflict && listed.haspublic &&
        dst_key_fromnamedfile(listed.base.c_str(), directory, DST_TYPE_PUBLIC,
                                           mctx, &key) == KEL_R_SUCCESS) {
      if (dst_key_alg(key) == alg && dns_name_equal(dst_key_name(key), name)) {
        oldid = dst_key_id(key);
        equal = oldid == id;
        conflict = equal || oldid == rid || dst_key_rid(key) == id;
      }
      dst_key_free(&key);
    }
    if (!conflict) continue;
    if (equal) {
      if (exact != nullptr) *exact = true;
      if (verbose > 1) std::fprintf(stderr, "Key ID %u exists\n", id);
    } else if (verbose > 1) {
      std::fprintf(stderr, "Key ID %u could collide with %u\n", id, oldid);
    }
    return true;
  }
  return false;
}
