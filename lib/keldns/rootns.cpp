// Root hints as a zone database of ".".
#include <dns/rootns.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/enumclass.h>
#include <dns/enumtype.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

// The root servers as published for the root zone.  Override at build time
// with -DKEL_ROOTNS_BUILTIN_HINTS="..." (master-file text of class IN).
#ifndef KEL_ROOTNS_BUILTIN_HINTS
#define KEL_ROOTNS_BUILTIN_HINTS                                \
  "$TTL 3600000\n"                                              \
  ".                   NS    a.root-servers.net.\n"             \
  ".                   NS    b.root-servers.net.\n"             \
  ".                   NS    c.root-servers.net.\n"             \
  ".                   NS    d.root-servers.net.\n"             \
  ".                   NS    e.root-servers.net.\n"             \
  ".                   NS    f.root-servers.net.\n"             \
  ".                   NS    g.root-servers.net.\n"             \
  ".                   NS    h.root-servers.net.\n"             \
  ".                   NS    i.root-servers.net.\n"             \
  ".                   NS    j.root-servers.net.\n"             \
  ".                   NS    k.root-servers.net.\n"             \
  ".                   NS    l.root-servers.net.\n"             \
  ".                   NS    m.root-servers.net.\n"             \
  "a.root-servers.net. A     198.41.0.4\n"                      \
  "a.root-servers.net. AAAA  2001:503:ba3e::2:30\n"             \
  "b.root-servers.net. A     170.247.170.2\n"                   \
  "b.root-servers.net. AAAA  2801:1b8:10::b\n"                  \
  "c.root-servers.net. A     192.33.4.12\n"                     \
  "c.root-servers.net. AAAA  2001:500:2::c\n"                   \
  "d.root-servers.net. A     199.7.91.13\n"                     \
  "d.root-servers.net. AAAA  2001:500:2d::d\n"                  \
  "e.root-servers.net. A     192.203.230.10\n"                  \
  "e.root-servers.net. AAAA  2001:500:a8::e\n"                  \
  "f.root-servers.net. A     192.5.5.241\n"                     \
  "f.root-servers.net. AAAA  2001:500:2f::f\n"                  \
  "g.root-servers.net. A     192.112.36.4\n"                    \
  "g.root-servers.net. AAAA  2001:500:12::d0d\n"                \
  "h.root-servers.net. A     198.97.190.53\n"                   \
  "h.root-servers.net. AAAA  2001:500:1::53\n"                  \
  "i.root-servers.net. A     192.36.148.17\n"                   \
  "i.root-servers.net. AAAA  2001:7fe::53\n"                    \
  "j.root-servers.net. A     192.58.128.30\n"                   \
  "j.root-servers.net. AAAA  2001:503:c27::2:30\n"              \
  "k.root-servers.net. A     193.0.14.129\n"                    \
  "k.root-servers.net. AAAA  2001:7fd::1\n"                     \
  "l.root-servers.net. A     199.7.83.42\n"                     \
  "l.root-servers.net. AAAA  2001:500:9f::42\n"                 \
  "m.root-servers.net. A     202.12.27.33\n"                    \
  "m.root-servers.net. AAAA  2001:dc3::35\n"
#endif

// An override replaces the whole text, so it has to bring its own NS records for the root as well
// as the servers' addresses. The records carry no TTL themselves and take it from the $TTL line at
// the top.
const char *const dns_rootns_builtin = KEL_ROOTNS_BUILTIN_HINTS;

namespace {

// Fills db from the named file, or from the built-in text when filename is null. Both sources go
// through the same callbacks, between one beginload and one endload, and the first error met is
// the one returned.
kel_result_t load(dns_db_t *db, kel_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename) {
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  // Connects the callbacks to db, so that what the reader parses is added there. If this fails no
  // load is open, hence the return without endload.
  kel_result_t result = dns_db_beginload(db, &callbacks);
  if (result != KEL_R_SUCCESS) return result;
  if (filename != nullptr) {
    // The root is given as both top and origin, so a name written without its final dot is still
    // completed to the intended absolute name.
    result = dns_master_loadfile(filename, dns_rootname, dns_rootname, rdclass, DNS_MASTER_HINT,
                                 &callbacks, mctx);
  } else {
    // The reader only reads the buffer; the constant is never written.
    auto len = static_cast<unsigned int>(std::strlen(dns_rootns_builtin));
    kel_buffer_t source;
    kel_buffer_init(&source, const_cast<char *>(dns_rootns_builtin), len);
    // A freshly initialised buffer counts as empty; this marks the text as present, and without it
    // the reader would find nothing to parse.
    kel_buffer_add(&source, len);
    result = dns_master_loadbuffer(&source, dns_rootname, dns_rootname, rdclass, DNS_MASTER_HINT,
                                   &callbacks, mctx);
  }
  // Called even when reading failed, because a load that was begun has to be ended. Its result is
  // kept apart so that it cannot hide the reader's error.
  kel_result_t eresult = dns_db_endload(db, &callbacks);
  // This code only says that the file used $INCLUDE. It has to become success before the next
  // test, or an error from endload would be skipped.
  if (result == DNS_R_SEENINCLUDE) result = KEL_R_SUCCESS;
  if (result == KEL_R_SUCCESS) result = eresult;
  return result;
}

// Hints are of no use without servers for the root.
kel_result_t has_rootns(dns_db_t *db) {
  // Gives the find somewhere to write the name it found; only the outcome of the search matters
  // here.
  dns_fixedname_t fixed;
  dns_fixedname_init(&fixed);
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  kel_result_t result = dns_db_find(db, dns_rootname, nullptr, dns_rdatatype_ns, 0, 0, nullptr,
                                    dns_fixedname_name(&fixed), &rdataset, nullptr);
  // Released before the result is looked at, so no path returns with the rdataset still bound to
  // the database.
  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  // Anything but a plain success, whatever the reason, is reported as one error: the hints do not
  // name the root's servers.
  if (result != KEL_R_SUCCESS) return DNS_R_BADROOT;
  return KEL_R_SUCCESS;
}

}  // namespace

// Builds the hints database and hands it over only when it is complete. On success the caller owns
// the reference in *dbp and must detach it; on any failure *dbp stays null.
kel_result_t dns_rootns_create(kel_mem_t *mctx, dns_rdataclass_t rdclass, const char *filename,
                               dns_db_t **dbp) {
  // A pointer that already held a database would lose its reference when overwritten.
  REQUIRE(dbp != nullptr && *dbp == nullptr);
  // The built-in servers are Internet servers.
  if (filename == nullptr && rdclass != dns_rdataclass_in) return KEL_R_NOTFOUND;

  // Work goes on in a local pointer, so the caller never sees a partly loaded database.
  dns_db_t *db = nullptr;
  kel_result_t result =
      dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db);
  if (result != KEL_R_SUCCESS) return result;
  result = load(db, mctx, rdclass, filename);
  // Checked after load has returned, since the records have to be in the database before a find
  // can see them. A file that parses well but has no NS records for the root fails here.
  if (result == KEL_R_SUCCESS) result = has_rootns(db);
  if (result != KEL_R_SUCCESS) {
    // Drops the only reference, and with it whatever was loaded before the failure.
    dns_db_detach(&db);
    return result;
  }
  *dbp = db;
  // No detach on this path: the local reference is now the caller's.
  return KEL_R_SUCCESS;
}
