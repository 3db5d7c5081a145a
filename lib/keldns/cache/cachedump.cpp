// The text form of a cache database: what is cached now, for operators
// (and for loading at the next start).
#include "cachedump_p.h"

#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/name.h>
#include <dns/ncache.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/rdatatype.h>

#include "../db/cachedb_p.h"

namespace {

// Passed as the void pointer through both the database walk and the negative entry callback. The
// result field is written only on failure, so a later success never clears an earlier error.
struct Dump {
  std::FILE *fp;
  kel_result_t result = KEL_R_SUCCESS;
};

// Renders one rrset, retrying from scratch with a doubled buffer as long as the text does not fit.
// Sizes run from 4096 bytes up to 2 MiB: at exactly 1 MiB the limit test still lets one more
// doubling through. Leaves *out untouched on failure.
kel_result_t rrset_text(const dns_name_t *owner, dns_rdataset_t *rds, std::string *out) {
  std::vector<char> mem(4096);
  for (;;) {
    // A fresh buffer on each pass drops the partial text of the failed attempt and picks up the
    // new address after the resize.
    kel_buffer_t b;
    kel_buffer_init(&b, mem.data(), static_cast<unsigned int>(mem.size()));
    kel_result_t r = dns_rdataset_totext(rds, owner, false, false, &b);
    if (r == KEL_R_SUCCESS) {
      out->assign(mem.data(), kel_buffer_usedlength(&b));
      return r;
    }
    if (r != KEL_R_NOSPACE || mem.size() > (1u << 20)) return r;
    mem.resize(mem.size() * 2);
  }
}

// Called by dns_ncache_foreach for the records held in a negative entry; an error returned here
// ends up in Dump::result through dump_node.
kel_result_t negative_line(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  auto *d = static_cast<Dump *>(arg);
  std::string text;
  kel_result_t r = rrset_text(owner, rds, &text);
  if (r != KEL_R_SUCCESS) return r;
  // Comment out each line: these records live only inside the entry.
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then becomes size + 1 and
    // the loop ends.
    if (end == std::string::npos) end = text.size();
    // The precision bounds the output to one line, since the slice has no terminator of its own.
    std::fprintf(d->fp, ";\t%.*s\n", static_cast<int>(end - start), text.data() + start);
    start = end + 1;
  }
  return KEL_R_SUCCESS;
}

void dump_node(void *arg, dns_db_t *db, dns_dbnode_t *node, const dns_name_t *name,
               kel_stdtime_t now) {
  auto *d = static_cast<Dump *>(arg);
  // The callback returns void and cannot stop the walk, so after a failure the remaining nodes are
  // passed over here.
  if (d->result != KEL_R_SUCCESS) return;
  dns_rdatasetiter_t *it = nullptr;
  if (dns_db_allrdatasets(db, node, nullptr, now, &it) != KEL_R_SUCCESS) return;
  for (kel_result_t r = dns_rdatasetiter_first(it); r == KEL_R_SUCCESS;
       r = dns_rdatasetiter_next(it)) {
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_rdatasetiter_current(it, &rds);
    char owner[DNS_NAME_FORMATSIZE];
    dns_name_format(name, owner, sizeof(owner));
    if ((rds.attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
      char type[64];
      // For a negative entry the denied type is in covers, and it is printed only in the NODATA
      // form; NXDOMAIN denies the whole name.
      dns_rdatatype_format(rds.covers, type, sizeof(type));
      if ((rds.attributes & DNS_RDATASETATTR_NXDOMAIN) != 0)
        std::fprintf(d->fp, "; %s\t%u\t-NXDOMAIN\t; %s\n", owner, rds.ttl,
                     dns_trust_totext(rds.trust));
      else
        std::fprintf(d->fp, "; %s\t%u\t-NODATA %s\t; %s\n", owner, rds.ttl, type,
                     dns_trust_totext(rds.trust));
      kel_result_t nr = dns_ncache_foreach(&rds, negative_line, d);
      if (nr != KEL_R_SUCCESS) d->result = nr;
    } else {
      std::string text;
      kel_result_t tr = rrset_text(name, &rds, &text);
      if (tr == KEL_R_SUCCESS) {
        std::fprintf(d->fp, "; %s\n%s", dns_trust_totext(rds.trust), text.c_str());
      } else {
        d->result = tr;
      }
    }
    // Releases the binding made by dns_rdatasetiter_current before the next round declares a new
    // rdataset, and before the iterator is destroyed.
    dns_rdataset_disassociate(&rds);
  }
  dns_rdatasetiter_destroy(&it);
}

}  // namespace

kel_result_t kel_dns_cache_dumpdb(dns_db_t *db, std::FILE *fp) {
  Dump d{fp};
  std::fprintf(fp, ";\n; cache dump\n;\n");
  kel_dns_cachedb_walk(db, 0, dump_node, &d);
  // The fprintf results are ignored along the way because the stream's error indicator stays set;
  // this one test covers them, and a write error takes precedence over a rendering error.
  if (std::ferror(fp)) return KEL_R_IOERROR;
  return d.result;
}
