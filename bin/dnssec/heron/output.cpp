// The files the signer writes (the signed zone, the dsset-, keyset- and
// dlvset- files) and the children's files it reads with -g.
//
// Every file is written under a temporary name, synced, and renamed into
// place only when the run has succeeded: the signed zone once it passed
// verification, the set files with it, so that a failed run publishes no
// DS for keys that never signed and leaves no half-written zone.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/result.h>
#include <kel/stdio.h>

#include <dns/db.h>
#include <dns/diff.h>
#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include <dst/dst.h>

#include "dnssectool.h"
#include "heron.h"

namespace heron {
namespace {

constexpr dns_rdatatype_t heron_rdatatype_dlv = 32769;

std::string tempfile;
bool removefile = false;

// Set files written so far: (temporary name, final name).
std::vector<std::pair<std::string, std::string>> pending_sets;

// Runs from fatal() once it is registered. It removes the zone's temporary file while removefile
// is set, and the set files still waiting for their rename.
void removetempfiles() {
  if (removefile) kel_file_remove(tempfile.c_str());
  for (auto &[temp, final] : pending_sets) kel_file_remove(temp.c_str());
}

std::string zone_filename_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE + 1];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf) - 1);
  check_result(dns_name_tofilenametext(name, false, &b), "dns_name_tofilenametext");
  return std::string(buf, kel_buffer_usedlength(&b));
}

// Adds two records per key, with digest types 1 and 2. DLV records have the same rdata format as
// DS, so for them only the type is changed after the build.
void add_ds_records(dns_diff_t *diff, const dns_name_t *owner, std::uint32_t ttl,
                    dns_rdata_t *keyrdata, dns_rdatatype_t type) {
  for (unsigned int digest : {1u, 2u}) {
    unsigned char dsbuf[DNS_DS_BUFFERSIZE];
    dns_rdata_t ds = DNS_RDATA_INIT;
    check_result(dns_ds_buildrdata(owner, keyrdata, digest, dsbuf, &ds), "dns_ds_buildrdata");
    ds.type = type;
    dns_difftuple_t *tuple = nullptr;
    check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, owner, ttl, &ds, &tuple),
                 "dns_difftuple_create");
    dns_diff_append(diff, &tuple);
  }
}

}  // namespace

// Builds one set file from the key list: the chosen keys go into a diff, the diff into a throwaway
// database, and that is dumped to a temporary file. The final name appears only when commit_sets
// runs.
void writeset(const char *prefix, dns_rdatatype_t type) {
  std::string filename;
  if (dsdir != nullptr) filename.append(dsdir).append("/");
  filename.append(prefix).append(zone_filename_text(gorigin));

  dns_fixedname_t fdlv;
  dns_name_t *owner = gorigin;
  if (type == heron_rdatatype_dlv) {
    dns_name_t *dlvname = dns_fixedname_initname(&fdlv);
    dns_name_t prefixname;
    dns_name_init(&prefixname, nullptr);
    // The root label is cut off before the DLV domain is appended: example.com. has three labels,
    // so two are kept, and with dlv.test. the owner becomes example.com.dlv.test.
    dns_name_getlabelsequence(gorigin, 0, dns_name_countlabels(gorigin) - 1, &prefixname);
    check_result(dns_name_concatenate(&prefixname, dlv, dlvname, nullptr), "dns_name_concatenate");
    owner = dlvname;
  }

  dns_diff_t diff;
  dns_diff_init(mctx, &diff);
  for (dns_dnsseckey_t *key = keylist.head; key != nullptr; key = key->link.next) {
    // Revoked keys are left out here and are not counted below either, so a revoked KSK does not
    // keep the other keys of its algorithm out of the file.
    if ((dst_key_flags(key->key) & DNS_KEYFLAG_REVOKE) != 0) continue;
    // With a KSK/ZSK split only the KSKs; an algorithm with one kind only
    // lists all its keys.
    bool have_ksk = false, have_non_ksk = false;
    for (dns_dnsseckey_t *k = keylist.head; k != nullptr; k = k->link.next) {
      if (dst_key_alg(k->key) != dst_key_alg(key->key) ||
          (dst_key_flags(k->key) & DNS_KEYFLAG_REVOKE) != 0) {
        continue;
      }
      (isksk(k) ? have_ksk : have_non_ksk) = true;
    }
    // With a KSK and a ZSK of algorithm 8 and a lone ZSK of algorithm 13, the file lists the KSK
    // of 8 and the ZSK of 13.
    if (have_ksk && have_non_ksk && !isksk(key)) continue;

    unsigned char keybuf[1280];
    kel_buffer_t b;
    kel_buffer_init(&b, keybuf, sizeof(keybuf));
    check_result(dst_key_todns(key->key, &b), "dst_key_todns");
    dns_rdata_t rdata = DNS_RDATA_INIT;
    kel_region_t r;
    kel_buffer_usedregion(&b, &r);
    dns_rdata_fromregion(&rdata, gclass, dns_rdatatype_dnskey, &r);
    // A keyset file holds the DNSKEY records themselves, under the zone's name and with the SOA
    // minimum as TTL. The DS and DLV files hold digests of them with TTL 0.
    if (type == dns_rdatatype_dnskey) {
      dns_difftuple_t *tuple = nullptr;
      check_result(dns_difftuple_create(mctx, DNS_DIFFOP_ADD, gorigin, zone_soa_min_ttl, &rdata,
                                        &tuple),
                   "dns_difftuple_create");
      dns_diff_append(&diff, &tuple);
    } else {
      add_ds_records(&diff, owner, 0, &rdata, type);
    }
  }

  dns_db_t *db = nullptr;
  // The database is rooted at the root name, so it can take the zone's name as well as one below
  // the DLV domain.
  check_result(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, gclass, 0, nullptr, &db),
               "dns_db_create");
  dns_dbversion_t *version = nullptr;
  check_result(dns_db_newversion(db, &version), "dns_db_newversion");
  check_result(dns_diff_apply(&diff, db, version), "dns_diff_apply");
  dns_diff_clear(&diff);

  // Dumped beside its final name under a temporary one.
  char templet[4096];
  check_result(kel_file_mktemplate(filename.c_str(), templet, sizeof(templet)),
               "kel_file_mktemplate");
  FILE *out = nullptr;
  check_result(kel_file_openunique(templet, &out), "kel_file_openunique");
  // Entered in the list before anything is written, so that a failed dump is cleaned up by the
  // callback set on the next line.
  pending_sets.emplace_back(templet, filename);
  setfatalcallback(removetempfiles);
  kel_result_t result = dns_master_dumptostream(
      mctx, db, version, type == dns_rdatatype_dnskey ? masterstyle : dsstyle, out);
  // Flushing comes before fsync, which sees only what has left the stdio buffer. Both are skipped
  // after a failed dump, and the file is closed in either case.
  if (result == KEL_R_SUCCESS && (std::fflush(out) != 0 || fsync(fileno(out)) != 0)) {
    result = KEL_R_IOERROR;
  }
  if (kel_stdio_close(out) != KEL_R_SUCCESS && result == KEL_R_SUCCESS) result = KEL_R_IOERROR;
  check_result(result, "dns_master_dump");
  // The version is closed without a commit, as the database is dropped right after the dump.
  dns_db_closeversion(db, &version, false);
  dns_db_detach(&db);
}

// Moves the waiting set files to their final names in the order they were written. If a rename
// fails, fatal() ends the run, and the callback removes the temporary files that are left.
void commit_sets() {
  for (auto &[temp, final] : pending_sets) {
    kel_result_t result = kel_file_rename(temp.c_str(), final.c_str());
    if (result != KEL_R_SUCCESS) {
      fatal("failed to rename temp file to %s: %s\n", final.c_str(), kel_result_totext(result));
    }
  }
  pending_sets.clear();
}

// Sets fp, the stream that dumpnode, writetext and close_output write to, so it must run before
// them. With stdout there is no temporary file, and removefile stays false.
void open_output(const char *output) {
  if (output_stdout) {
    fp = stdout;
  } else {
    // The 20 extra bytes leave room for what the template adds to the output name.
    std::vector<char> templet(std::strlen(output) + 20);
    check_result(kel_file_mktemplate(output, templet.data(), templet.size()),
                 "kel_file_mktemplate");
    kel_result_t result = outputformat == 1 ? kel_file_openunique(templet.data(), &fp)
                                            : kel_file_bopenunique(templet.data(), &fp);
    if (result != KEL_R_SUCCESS) {
      fatal("failed to open temporary output file: %s", kel_result_totext(result));
    }
    // The name is stored before removefile is set and the callback registered, so the callback
    // does not run with an empty name.
    tempfile = templet.data();
    removefile = true;
    setfatalcallback(removetempfiles);
  }
  if (outputformat == 1) {
    std::time_t t = std::time(nullptr);
    // ctime() ends its text with a newline, which is why this format string has none.
    std::fprintf(fp, "; File written on %s", std::ctime(&t));
    std::fprintf(fp, "; heron version %s\n", KESTREL_VERSION);
  }
}

// Finishes the output: a raw zone is dumped here in one go, while text has already been written
// node by node. A file is then flushed, synced, closed and renamed, in that order, so that the
// final name does not come to stand for data still in a buffer.
void close_output(const char *output) {
  if (outputformat == 2) {
    dns_masterrawheader_t header;
    dns_master_initrawheader(&header);
    // Raw version 0 is marked by the compatibility flag alone. The source serial goes into the
    // header only for other versions, and only if snset is set.
    if (rawversion == 0) {
      header.flags = DNS_MASTERRAW_COMPAT;
    } else if (snset) {
      header.flags = DNS_MASTERRAW_SOURCESERIALSET;
      header.sourceserial = serialnum;
    }
    check_result(dns_master_dumptostream3(mctx, gdb, gversion, masterstyle,
                                          static_cast<dns_masterformat_t>(outputformat), &header,
                                          fp),
                 "dns_master_dumptostream3");
  }
  if (output_stdout) {
    if (std::fflush(stdout) != 0) fatal("failed to write the signed zone: %s", std::strerror(errno));
    return;
  }
  // ferror() catches a write that failed earlier in the run, which a later successful flush would
  // not report.
  if (std::fflush(fp) != 0 || std::ferror(fp) != 0 || fsync(fileno(fp)) != 0) {
    fatal("failed to write %s: %s", tempfile.c_str(), std::strerror(errno));
  }
  check_result(kel_stdio_close(fp), "kel_stdio_close");
  fp = nullptr;
  kel_result_t result = kel_file_rename(tempfile.c_str(), output);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to rename temp file to %s: %s\n", output, kel_result_totext(result));
  }
  // After the rename the temporary name no longer exists, so a failure from here on must not try
  // to remove it. The set files follow the zone into place.
  removefile = false;
  commit_sets();
  std::printf("%s\n", output);
}

namespace {

// Writes one node as text, either whole or, with output_dnssec_only, just its signatures and chain
// records. DNSKEY sets are added to those under smartsign.
void dumpnode_to(const dns_name_t *name, dns_dbnode_t *node, FILE *out) {
  if (!output_dnssec_only) {
    check_result(dns_master_dumpnodetostream(mctx, gdb, gversion, node, name, masterstyle, out),
                 "dns_master_dumpnodetostream");
    return;
  }
  // The size is kept between calls, so a large set makes the buffer grow only once per thread.
  // Being thread-local, it needs no lock when several threads render nodes.
  static thread_local std::size_t bufsize = 4096;
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets");
  for (kel_result_t r = dns_rdatasetiter_first(rdsiter); r == KEL_R_SUCCESS;
       r = dns_rdatasetiter_next(rdsiter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(rdsiter, &rdataset);
    dns_rdatatype_t t = rdataset.type;
    if (t == dns_rdatatype_rrsig || t == dns_rdatatype_nsec || t == dns_rdatatype_nsec3 ||
        t == dns_rdatatype_nsec3param || (smartsign && t == dns_rdatatype_dnskey)) {
      for (;;) {
        std::vector<char> buf(bufsize);
        kel_buffer_t b;
        kel_buffer_init(&b, buf.data(), static_cast<unsigned int>(buf.size()));
        kel_result_t result = dns_master_rdatasettotext(name, &rdataset, masterstyle, &b);
        // The text did not fit, so the whole set is rendered again into a buffer twice as large:
        // 10000 bytes of text fail at 4096 and 8192 and fit at 16384.
        if (result == KEL_R_NOSPACE) {
          bufsize *= 2;
          continue;
        }
        check_result(result, "dns_master_rdatasettotext");
        check_result(kel_stdio_write(buf.data(), 1, kel_buffer_usedlength(&b), out, nullptr),
                     "kel_stdio_write");
        break;
      }
    }
    dns_rdataset_disassociate(&rdataset);
  }
  dns_rdatasetiter_destroy(&rdsiter);
}

}  // namespace

void dumpnode(const dns_name_t *name, dns_dbnode_t *node) {
  if (outputformat == 1) dumpnode_to(name, node, fp);
}

// Does the work of dumpnode into a string, for writetext to put out later. It returns false and
// leaves the string alone when the output is not text, since close_output then writes the zone.
bool rendernode(const dns_name_t *name, dns_dbnode_t *node, std::string *text) {
  if (outputformat != 1) return false;
  // One stream per thread, rewound for every node: a stream per node
  // grew and freed its buffer each time.
  struct Stream {
    char *buf = nullptr;
    std::size_t len = 0;
    FILE *mem = nullptr;
    ~Stream() {
      // The stream has to be closed before its buffer is freed, as closing may still write to it.
      // The buffer of open_memstream is left to the caller to free.
      if (mem != nullptr) std::fclose(mem);
      std::free(buf);
    }
  };
  thread_local Stream s;
  if (s.mem == nullptr) {
    s.mem = open_memstream(&s.buf, &s.len);
    if (s.mem == nullptr) fatal("out of memory");
  }
  dumpnode_to(name, node, s.mem);
  // buf and len are brought up to date only by a flush or a close, so they must not be read before
  // this. The buffer may also have moved while it grew.
  if (std::fflush(s.mem) != 0) fatal("out of memory");
  text->assign(s.buf, s.len);
  // The next node overwrites this text from the start. The length reported by the following flush
  // goes by the write position, so a shorter node does not bring along the tail of a longer one.
  std::rewind(s.mem);
  return true;
}

void writetext(const std::string &text) {
  check_result(kel_stdio_write(text.data(), 1, text.size(), fp, nullptr), "kel_stdio_write");
}

void cleannode(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node) {
  // Only when nothing reads the signatures again: text output, no check.
  if (outputformat != 1 || !disable_zone_check) return;
  std::vector<dns_rdatatype_t> covered;
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(db, node, version, 0, &rdsiter), "dns_db_allrdatasets");
  for (kel_result_t r = dns_rdatasetiter_first(rdsiter); r == KEL_R_SUCCESS;
       r = dns_rdatasetiter_next(rdsiter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(rdsiter, &rdataset);
    if (rdataset.type == dns_rdatatype_rrsig) covered.push_back(rdataset.covers);
    dns_rdataset_disassociate(&rdataset);
  }
  dns_rdatasetiter_destroy(&rdsiter);
  // The sets are deleted after the iterator is gone. Each covered type was just read from the
  // node, so unlike in other deletes DNS_R_UNCHANGED is not let through.
  for (dns_rdatatype_t c : covered) {
    check_result(dns_db_deleterdataset(db, node, version, dns_rdatatype_rrsig, c),
                 "dns_db_deleterdataset");
  }
}

namespace {

// The child's dsset- or keyset- file: no database when there is no file;
// a file that is there but does not load is fatal (a broken file must not
// silently take the child's DS away).
dns_db_t *opendb(const char *prefix, const dns_name_t *name, dns_rdataclass_t rdclass) {
  // Returns a database that the caller must detach, or null when the file does not exist. The name
  // is built like that in writeset, so files written for a child zone are found here.
  std::string filename;
  if (dsdir != nullptr) {
    filename = dsdir;
    if (filename.empty() || filename.back() != '/') filename += "/";
  }
  filename += prefix;
  filename += zone_filename_text(name);
  if (filename.size() >= 1024) {
    char namestr[DNS_NAME_FORMATSIZE];
    dns_name_format(name, namestr, sizeof(namestr));
    fatal("name '%s' is too long", namestr);
  }
  if (access(filename.c_str(), F_OK) != 0) return nullptr;
  dns_db_t *db = nullptr;
  check_result(dns_db_create(mctx, "rbt", dns_rootname, dns_dbtype_zone, rdclass, 0, nullptr, &db),
               "dns_db_create()");
  // The set files carry no TTL (they are written that way, and the DS set
  // takes the delegation's TTL anyway): records without one load as 0.
  kel_result_t result =
      dns_db_load3(db, filename.c_str(), inputformat, DNS_MASTER_HINT | DNS_MASTER_NOTTL);
  // DNS_R_SEENINCLUDE is a successful load of a file that had an $INCLUDE in it.
  if (result != KEL_R_SUCCESS && result != DNS_R_SEENINCLUDE) {
    fatal("failed loading '%s': %s", filename.c_str(), kel_result_totext(result));
  }
  return db;
}

// Looks for the child's DS records in its dsset- file and, if that is missing or has none at this
// name, makes them from the DNSKEY records of its keyset- file. On success dsset is bound, and the
// caller has to disassociate it; both ways its TTL is the one passed in.
kel_result_t loadds(const dns_name_t *name, std::uint32_t ttl, dns_rdataset_t *dsset) {
  kel_result_t result = KEL_R_NOTFOUND;
  if (dns_db_t *db = opendb("dsset-", name, gclass); db != nullptr) {
    dns_dbnode_t *node = nullptr;
    result = dns_db_findnode(db, name, false, &node);
    if (result == KEL_R_SUCCESS) {
      result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr);
      dns_db_detachnode(db, &node);
    }
    dns_db_detach(&db);
    if (result == KEL_R_SUCCESS) {
      vbprintf(2, "found DS records\n");
      dsset->ttl = ttl;
      return KEL_R_SUCCESS;
    }
  }
  dns_db_t *db = opendb("keyset-", name, gclass);
  if (db == nullptr) return KEL_R_NOTFOUND;
  dns_dbnode_t *node = nullptr;
  result = dns_db_findnode(db, name, false, &node);
  if (result == KEL_R_SUCCESS) {
    dns_rdataset_t keyset;
    dns_rdataset_init(&keyset);
    result = dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, &keyset, nullptr);
    if (result == KEL_R_SUCCESS) {
      vbprintf(2, "found DNSKEY records\n");
      dns_dbversion_t *ver = nullptr;
      check_result(dns_db_newversion(db, &ver), "dns_db_newversion");
      dns_diff_t diff;
      dns_diff_init(mctx, &diff);
      // Every key of the file is turned into DS records without a look at its flags: the choice of
      // keys was made when the file was written. Three keys give six records.
      for (kel_result_t r = dns_rdataset_first(&keyset); r == KEL_R_SUCCESS;
           r = dns_rdataset_next(&keyset)) {
        dns_rdata_t key = DNS_RDATA_INIT;
        dns_rdataset_current(&keyset, &key);
        add_ds_records(&diff, name, ttl, &key, dns_rdatatype_ds);
      }
      dns_rdataset_disassociate(&keyset);
      check_result(dns_diff_apply(&diff, db, ver), "dns_diff_apply");
      dns_diff_clear(&diff);
      // The lookup below passes no version and so reads the current one; the new DS records are
      // visible there only after this commit.
      dns_db_closeversion(db, &ver, true);
      check_result(dns_db_findrdataset(db, node, nullptr, dns_rdatatype_ds, 0, 0, dsset, nullptr),
                   "dns_db_findrdataset");
    }
    dns_db_detachnode(db, &node);
  }
  dns_db_detach(&db);
  return result;
}

}  // namespace

// Replaces the DS set of a delegation with the child's, using the TTL of the NS set. Both chain
// walks call it before they use the node's types, so the new set shows in the chain record.
void add_ds(const dns_name_t *name, dns_dbnode_t *node, std::uint32_t nsttl) {
  dns_rdataset_t dsset;
  dns_rdataset_init(&dsset);
  // Without a file of the child's, the zone's own DS set stays as it is.
  if (loadds(name, nsttl, &dsset) != KEL_R_SUCCESS) return;
  // The old set goes as a whole, so a DS for a key the child no longer lists does not stay beside
  // the new ones. DNS_R_UNCHANGED means the delegation had none.
  kel_result_t result = dns_db_deleterdataset(gdb, node, gversion, dns_rdatatype_ds, 0);
  if (result != DNS_R_UNCHANGED) check_result(result, "dns_db_deleterdataset");
  check_result(dns_db_addrdataset(gdb, node, gversion, 0, &dsset, 0, nullptr),
               "dns_db_addrdataset");
  dns_rdataset_disassociate(&dsset);
}

}  // namespace heron
