// DNSKEY records from key files, keyset files and zone files.
#include "dnskeyset.h"

#include <cstdio>
#include <cstring>

#include <kel/buffer.h>
#include <kel/region.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/db.h>
#include <dns/master.h>
#include <dns/name.h>
#include <dns/result.h>

#include <dst/dst.h>

#include "dnssectool.h"

// Loads DNSKEY records into the caller's rdata or rdataset and keeps the owner and class that go
// with them in the dnskey_source. dnskey_source_init must run first, because name points into the
// struct's own fixed storage; a copied struct would still point into the original. For zone and
// keyset files initname sets the owner before loadset or loadkeyset uses it, while loadkey takes
// owner and class from the key itself.
void dnskey_source_init(dnskey_source *src, kel_mem_t *mctx) {
  src->mctx = mctx;
  src->name = dns_fixedname_initname(&src->fixed);
}

kel_result_t initname(dnskey_source *src, const char *text) {
  kel_buffer_t b;
  std::size_t len = std::strlen(text);
  kel_buffer_init(&b, const_cast<char *>(text), static_cast<unsigned int>(len));
  kel_buffer_add(&b, static_cast<unsigned int>(len));
  return dns_name_fromtext(src->name, &b, dns_rootname, 0, nullptr);
}

namespace {

// beginload sets up the callbacks through which the parser delivers records, and endload finishes
// the load, so the three calls must stay in this order. The zone name serves as both top and
// origin, so relative names in the input are completed with it.
void db_load_from_stream(dnskey_source *src, dns_db_t *db, FILE *stream) {
  dns_rdatacallbacks_t callbacks;
  dns_rdatacallbacks_init(&callbacks);
  kel_result_t result = dns_db_beginload(db, &callbacks);
  if (result != KEL_R_SUCCESS) fatal("dns_db_beginload failed: %s", kel_result_totext(result));
  result = dns_master_loadstream(stream, src->name, src->name, src->rdclass, src->loadoptions,
                                 &callbacks, src->mctx);
  if (result != KEL_R_SUCCESS) fatal("can't load from input: %s", kel_result_totext(result));
  result = dns_db_endload(db, &callbacks);
  if (result != KEL_R_SUCCESS) fatal("dns_db_endload failed: %s", kel_result_totext(result));
}

}  // namespace

kel_result_t loadset(dnskey_source *src, const char *filename, dns_rdataset_t *rdataset) {
  dns_db_t *db = nullptr;
  if (dns_db_create(src->mctx, "rbt", src->name, dns_dbtype_zone, src->rdclass, 0, nullptr,
                    &db) != KEL_R_SUCCESS)
    fatal("can't create database");

  const char *source = filename;
  if (std::strcmp(filename, "-") == 0) {
    db_load_from_stream(src, db, stdin);
    source = "input";
  } else {
    kel_result_t result = dns_db_load3(db, filename, dns_masterformat_text, src->loadoptions);
    // A file with an $INCLUDE reports DNS_R_SEENINCLUDE after a complete load, so that code counts
    // as success.
    if (result != KEL_R_SUCCESS && result != DNS_R_SEENINCLUDE)
      fatal("can't load %s: %s", filename, kel_result_totext(result));
  }

  char namestr[DNS_NAME_FORMATSIZE];
  dns_name_format(src->name, namestr, sizeof(namestr));
  dns_dbnode_t *node = nullptr;
  // The false asks for no node to be created, so a name absent from the file is reported here.
  if (dns_db_findnode(db, src->name, false, &node) != KEL_R_SUCCESS)
    fatal("can't find %s node in %s", namestr, source);
  kel_result_t result =
      dns_db_findrdataset(db, node, nullptr, dns_rdatatype_dnskey, 0, 0, rdataset, nullptr);
  if (result == KEL_R_NOTFOUND) fatal("no DNSKEY RR for %s in %s", namestr, source);
  if (result != KEL_R_SUCCESS) fatal("dns_db_findrdataset");
  // The caller's rdataset keeps its own hold on the data, so the local node and database
  // references can go. The caller has to disassociate it.
  dns_db_detachnode(db, &node);
  dns_db_detach(&db);
  return KEL_R_SUCCESS;
}

kel_result_t loadkeyset(dnskey_source *src, const char *directory, dns_rdataset_t *rdataset) {
  char filename[1025];
  kel_buffer_t b;
  kel_buffer_init(&b, filename, sizeof(filename));
  if (directory != nullptr) {
    std::size_t len = std::strlen(directory);
    if (kel_buffer_availablelength(&b) < len) return KEL_R_NOSPACE;
    kel_buffer_putmem(&b, directory, static_cast<unsigned int>(len));
    // A slash is added only when missing: /keys and /keys/ both give /keys/keyset-example.com. for
    // that zone. An empty directory adds nothing, so the path stays relative.
    if (len > 0 && directory[len - 1] != '/') {
      if (kel_buffer_availablelength(&b) < 1) return KEL_R_NOSPACE;
      kel_buffer_putstr(&b, "/");
    }
  }
  if (kel_buffer_availablelength(&b) < std::strlen("keyset-")) return KEL_R_NOSPACE;
  kel_buffer_putstr(&b, "keyset-");
  kel_result_t result = dns_name_tofilenametext(src->name, false, &b);
  check_result(result, "dns_name_tofilenametext()");
  if (kel_buffer_availablelength(&b) == 0) return KEL_R_NOSPACE;
  kel_buffer_putuint8(&b, 0);
  return loadset(src, filename, rdataset);
}

void loadkey(dnskey_source *src, const char *filename, unsigned char *buf, unsigned int size,
             dns_rdata_t *rdata) {
  dst_key_t *key = nullptr;
  kel_result_t result = dst_key_fromnamedfile(filename, nullptr, DST_TYPE_PUBLIC, src->mctx, &key);
  if (result != KEL_R_SUCCESS)
    fatal("invalid keyfile name %s: %s", filename, kel_result_totext(result));
  if (verbose > 2) {
    char keystr[DST_KEY_FORMATSIZE];
    dst_key_format(key, keystr, sizeof(keystr));
    std::fprintf(stderr, "%s: %s\n", program, keystr);
  }
  kel_buffer_t keyb;
  kel_buffer_init(&keyb, buf, size);
  if (dst_key_todns(key, &keyb) != KEL_R_SUCCESS) fatal("can't decode key");
  kel_region_t r;
  kel_buffer_usedregion(&keyb, &r);
  // The rdata refers to the bytes in buf, so buf must outlive it.
  dns_rdata_fromregion(rdata, dst_key_class(key), dns_rdatatype_dnskey, &r);
  src->rdclass = dst_key_class(key);
  // The name belongs to the key, so it is copied before the key is freed.
  if (dns_name_copy(dst_key_name(key), src->name, nullptr) != KEL_R_SUCCESS)
    fatal("can't copy name");
  dst_key_free(&key);
}

void logkey(dnskey_source *src, const dns_rdata_t *rdata) {
  kel_buffer_t b;
  kel_buffer_init(&b, rdata->data, rdata->length);
  kel_buffer_add(&b, rdata->length);
  dst_key_t *key = nullptr;
  // This is only a log line, so a record that cannot be parsed as a key is skipped silently
  // instead of ending the run.
  if (dst_key_fromdns(src->name, src->rdclass, &b, src->mctx, &key) != KEL_R_SUCCESS) return;
  char keystr[DST_KEY_FORMATSIZE];
  dst_key_format(key, keystr, sizeof(keystr));
  std::fprintf(stderr, "%s: %s\n", program, keystr);
  dst_key_free(&key);
}
