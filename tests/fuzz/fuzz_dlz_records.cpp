// What an external database module hands the daemon, over arbitrary
// bytes: the database text of a `dlz` statement split into words, and the
// records of a zone (one "name type ttl data" line each) given to a
// transfer's all-nodes walk and to a lookup.  Every line must end in a
// result, never a crash, leak or read out of bounds.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

#include <dns/db.h>
#include <dns/dlz.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>
#include <dns/sdlz.h>
#include <dns/view.h>

namespace {

// One record line cut into its fields; data keeps everything after the third space, further spaces
// included.
struct Line {
  std::string name, type, data;
  dns_ttl_t ttl;
};
// The driver callbacks get their records from here, not through their closure arguments. It is
// refilled for each input before the database is created and queried.
std::vector<Line> lines;

kel_result_t d_create(const char *, unsigned int, char **, void *, void **) {
  return KEL_R_SUCCESS;
}
kel_result_t d_findzone(void *, void *, const char *name) {
  return std::string(name) == "fuzz.test" ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}
// The result of adding a record is ignored, so a malformed one doesn't stop those after it. A name
// whose records were all refused still counts as found.
kel_result_t d_lookup(const char *, const char *name, void *, void *, dns_sdlzlookup_t *lookup,
                      dns_clientinfomethods_t *, dns_clientinfo_t *) {
  bool found = false;
  for (const Line &l : lines) {
    if (l.name != name) continue;
    found = true;
    (void)dns_sdlz_putrr(lookup, l.type.c_str(), l.ttl, l.data.c_str());
  }
  return found ? KEL_R_SUCCESS : KEL_R_NOTFOUND;
}
kel_result_t d_allnodes(const char *, void *, void *, dns_sdlzallnodes_t *all) {
  for (const Line &l : lines)
    (void)dns_sdlz_putnamedrr(all, l.name.c_str(), l.type.c_str(), l.ttl, l.data.c_str());
  return KEL_R_SUCCESS;
}
kel_result_t d_allow(void *, void *, const char *, const char *) { return KEL_R_SUCCESS; }

// Cuts the first word off rest and returns it: "www A 300 x" gives "www" and leaves "A 300 x".
// Without a space the whole string is taken and rest becomes empty; two spaces in a row yield an
// empty word.
std::string word(std::string &rest) {
  std::size_t sp = rest.find(' ');
  std::string w = rest.substr(0, sp);
  rest = sp == std::string::npos ? "" : rest.substr(sp + 1);
  return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = nullptr;
  static dns_sdlzimplementation_t *imp = nullptr;
  // The driver is registered once per process and stays for later inputs; dns_dlzcreate below
  // finds it by the name "fuzz".
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    dns_result_register();
    dns_sdlzmethods_t m{};
    m.create = d_create;
    m.findzone = d_findzone;
    m.lookup = d_lookup;
    m.allnodes = d_allnodes;
    m.allowzonexfr = d_allow;
    if (dns_sdlzregister("fuzz", &m, nullptr, DNS_SDLZFLAG_THREADSAFE | DNS_SDLZFLAG_RELATIVEOWNER,
                         mctx, &imp) != KEL_R_SUCCESS)
      return 0;
  }
  std::string text(reinterpret_cast<const char *>(data), size);
  // The first line: a database text.
  std::size_t nl = text.find('\n');
  // Without a newline nl is npos: the whole input becomes the database text and the record loop
  // doesn't run.
  std::string dbtext = text.substr(0, nl);
  std::vector<char> buf(dbtext.begin(), dbtext.end());
  // The splitter gets a pointer and no length, so the text must be terminated; a NUL inside the
  // input ends it early.
  buf.push_back('\0');
  unsigned int argc = 0;
  char **argv = nullptr;
  if (dns_dlzstrtoargv(mctx, buf.data(), &argc, &argv) == KEL_R_SUCCESS)
    kel_mem_put(mctx, argv, (argc + 1) * sizeof(char *));

  lines.clear();
  while (nl != std::string::npos) {
    std::size_t next = text.find('\n', nl + 1);
    // With newlines at 2 and 10 the line starts at 3 and has 7 characters; for the last line npos
    // takes all that is left. A newline at the very end yields one record with empty fields.
    std::string rest = text.substr(nl + 1, next == std::string::npos ? next : next - nl - 1);
    nl = next;
    Line l;
    l.name = word(rest);
    l.type = word(rest);
    // strtoul returns 0 when the word holds no number, so a missing or garbled TTL becomes 0.
    l.ttl = static_cast<dns_ttl_t>(std::strtoul(word(rest).c_str(), nullptr, 10));
    l.data = rest;
    lines.push_back(std::move(l));
  }

  dns_view_t *view = nullptr;
  if (dns_view_create(mctx, dns_rdataclass_in, "fuzz", &view) != KEL_R_SUCCESS) return 0;
  char *words[] = {const_cast<char *>("fuzz"), nullptr};
  if (dns_dlzcreate(mctx, "fuzz", "fuzz", 1, words, &view->dlzdatabase) == KEL_R_SUCCESS) {
    dns_fixedname_t fn, ff;
    dns_name_t *zone = dns_fixedname_initname(&fn);
    if (dns_name_fromstring(zone, "fuzz.test.", 0, nullptr) == KEL_R_SUCCESS) {
      kel_sockaddr_t client;
      kel_sockaddr_any(&client);
      dns_db_t *db = nullptr;
      // Permission alone is exercised here; the reference is given back at once because db is used
      // again for the lookups below.
      if (dns_dlzallowzonexfr(view, zone, &client, &db) == KEL_R_SUCCESS) dns_db_detach(&db);
      for (const Line &l : lines) {
        dns_fixedname_t fq;
        dns_name_t *qname = dns_fixedname_initname(&fq);
        if (dns_name_fromstring2(qname, l.name.c_str(), zone, 0, nullptr) != KEL_R_SUCCESS)
          continue;
        if (dns_dlzfindzone(view, qname, 0, &db) != KEL_R_SUCCESS) continue;
        dns_rdataset_t rds;
        dns_rdataset_init(&rds);
        (void)dns_db_find(db, qname, nullptr, dns_rdatatype_a, 0, 0, nullptr,
                          dns_fixedname_initname(&ff), &rds, nullptr);
        // The lookup's result is ignored, so the set itself tells whether it was filled; this
        // relies on the init above. It is released before the database it came from.
        if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
        dns_db_detach(&db);
      }
    }
  }
  dns_view_detach(&view);
  return 0;
}
