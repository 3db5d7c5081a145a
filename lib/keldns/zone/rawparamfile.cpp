// An inline-signing pair keeps the raw zone's NSEC3PARAM set as last
// carried into the signed zone beside the signed zone's file, so that a
// restart can tell what the raw zone's author changed while the daemon
// was down (a set only known in memory would be taken as it is, and the
// change never carried).
#include "signing_p.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/stdio.h>

#include <dns/zone.h>

namespace dns_signing {

namespace {

using Bytes = std::vector<unsigned char>;

constexpr const char *kHeading = "; NSEC3PARAM set of the raw zone as carried, one record in hex a line";
// NSEC3PARAM rdata: 5 octets and a salt of at most 255.
constexpr std::size_t kMaxParam = 5 + 255;

std::string param_file(dns_zone_t *zone) {
  const char *file = dns_zone_getfile(zone);
  return file == nullptr ? std::string() : std::string(file) + ".rawparams";
}

int hexdigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One line of hex, or false.
bool parse_line(const char *line, Bytes *out) {
  out->clear();
  std::size_t n = std::strlen(line);
  while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r')) n--;
  if (n == 0 || n % 2 != 0 || n / 2 > kMaxParam) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    int hi = hexdigit(line[i]), lo = hexdigit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out->size() >= 5;
}

}  // namespace

bool read_raw_params(dns_zone_t *zone, std::vector<Bytes> *set) {
  const std::string path = param_file(zone);
  if (path.empty()) return false;
  FILE *f = std::fopen(path.c_str(), "r");
  if (f == nullptr) return false;
  set->clear();
  char line[2 * kMaxParam + 8];
  bool ok = std::fgets(line, sizeof(line), f) != nullptr &&
            std::strncmp(line, kHeading, std::strlen(kHeading)) == 0;
  while (ok && std::fgets(line, sizeof(line), f) != nullptr) {
    Bytes b;
    ok = std::strchr(line, '\n') != nullptr && parse_line(line, &b);
    if (ok) set->push_back(std::move(b));
  }
  ok = ok && std::ferror(f) == 0;
  std::fclose(f);
  if (!ok) {
    // Taken as unknown, as before the file was kept: the next comparison
    // records the raw set and writes the file again.
    dns_zone_log(zone, KEL_LOG_WARNING, "'%s' is damaged; ignored", path.c_str());
    set->clear();
  }
  return ok;
}

void write_raw_params(dns_zone_t *zone, const std::vector<Bytes> &set) {
  const std::string path = param_file(zone);
  if (path.empty()) return;
  char templ[4096];
  FILE *f = nullptr;
  kel_result_t r = kel_file_mktemplate(path.c_str(), templ, sizeof(templ));
  if (r == KEL_R_SUCCESS) r = kel_file_openunique(templ, &f);
  if (r == KEL_R_SUCCESS) {
    bool ok = std::fprintf(f, "%s\n", kHeading) > 0;
    for (const Bytes &b : set) {
      for (unsigned char c : b) ok = ok && std::fprintf(f, "%02x", c) == 2;
      ok = ok && std::fputc('\n', f) != EOF;
    }
    r = ok ? kel_stdio_sync(f) : KEL_R_IOERROR;
    if (std::fclose(f) != 0 && r == KEL_R_SUCCESS) r = KEL_R_IOERROR;
    if (r == KEL_R_SUCCESS) r = kel_file_safemovefile(templ, path.c_str());
    if (r != KEL_R_SUCCESS) (void)kel_file_remove(templ);
  }
  if (r != KEL_R_SUCCESS)
    dns_zone_log(zone, KEL_LOG_WARNING, "writing '%s' failed: %s", path.c_str(),
                 kel_result_totext(r));
}

}  // namespace dns_signing
