// Dumps of databases: each takes the database's dump source
// (dns_db_dumpsource, from the database layer) and writes it.
#include <dns/masterdump.h>

#include <kel/assertions.h>
#include <kel/result.h>

namespace {

// Owns a dump source for the length of one synchronous dump. The functions that finish their dump
// before returning keep the source here, so each return path releases it, an early error return
// included. The incremental functions use a bare pointer instead.
struct SourceHolder {
  dns_dumpsource_t *source = nullptr;
  ~SourceHolder() {
    // The pointer is still null if the database gave no source, as it can be when
    // dns_db_dumpsource fails and the caller returns early.
    if (source != nullptr) dns_dumpsource_destroy(&source);
  }
};

}  // namespace

kel_result_t dns_master_dumptostream(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                     const dns_master_style_t *style, FILE *f) {
  // Text format and no raw header; dns_master_dumptostream3 does the checks and the work.
  return dns_master_dumptostream3(mctx, db, version, style, dns_masterformat_text, nullptr, f);
}

kel_result_t dns_master_dumptostream2(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format, FILE *f) {
  return dns_master_dumptostream3(mctx, db, version, style, format, nullptr, f);
}

kel_result_t dns_master_dumptostream3(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f) {
  REQUIRE(db != nullptr && f != nullptr);
  SourceHolder h;
  // Null node and null name ask for the whole database; the single-node dumps below pass both.
  kel_result_t r = dns_db_dumpsource(db, version, nullptr, nullptr, &h.source);
  if (r != KEL_R_SUCCESS) return r;
  // The call's result is computed before h is destroyed, so the source stays alive until the dump
  // has ended.
  return dns_master_dumpsourcetostream(mctx, h.source, style, format, header, f);
}

kel_result_t dns_master_dump(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename) {
  return dns_master_dump3(mctx, db, version, style, filename, dns_masterformat_text, nullptr);
}

kel_result_t dns_master_dump2(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format) {
  return dns_master_dump3(mctx, db, version, style, filename, format, nullptr);
}

kel_result_t dns_master_dump3(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format, const dns_masterrawheader_t *header) {
  REQUIRE(db != nullptr && filename != nullptr);
  SourceHolder h;
  kel_result_t r = dns_db_dumpsource(db, version, nullptr, nullptr, &h.source);
  if (r != KEL_R_SUCCESS) return r;
  // Same path as the stream form, except that the callee gets the file name and no FILE is opened
  // here.
  return dns_master_dumpsource(mctx, h.source, style, filename, format, header);
}

// Writes one node under the given name, as text only. It adjusts both the source and a copy of the
// style before dumping, because the output has to be readable without a surrounding file.
kel_result_t dns_master_dumpnodetostream(kel_mem_t *mctx, dns_db_t *db,
                                         dns_dbversion_t *version, dns_dbnode_t *node,
                                         const dns_name_t *name,
                                         const dns_master_style_t *style, FILE *f) {
  REQUIRE(db != nullptr && node != nullptr && name != nullptr && f != nullptr);
  SourceHolder h;
  kel_result_t r = dns_db_dumpsource(db, version, node, name, &h.source);
  if (r != KEL_R_SUCCESS) return r;
  // Self-contained: no $ORIGIN, so the owner is written absolute.
  h.source->origin = nullptr;
  // The caller's style is const and may be shared, so the change is made on a local copy. style
  // must not be null, since it is read here. The copy lives only until this function returns,
  // which suits a dump that ends within the call but would not suit an incremental one.
  dns_master_style_t abs = *style;
  // Clears just these two bits and keeps the other flags: a style with both set plus a third flag
  // comes out with the third flag alone. Left set, they would ask for names relative to an origin
  // that has just been removed.
  abs.flags &= ~(DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA);
  return dns_master_dumpsourcetostream(mctx, h.source, &abs, dns_masterformat_text, nullptr, f);
}

kel_result_t dns_master_dumpnode(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 dns_dbnode_t *node, const dns_name_t *name,
                                 const dns_master_style_t *style, const char *filename) {
  REQUIRE(db != nullptr && node != nullptr && name != nullptr && filename != nullptr);
  SourceHolder h;
  kel_result_t r = dns_db_dumpsource(db, version, node, name, &h.source);
  if (r != KEL_R_SUCCESS) return r;
  // Has to precede the dump and goes together with the flags cleared below, as in
  // dns_master_dumpnodetostream: the file gets no origin, so neither owners nor data may be
  // written relative to one.
  h.source->origin = nullptr;
  dns_master_style_t abs = *style;
  abs.flags &= ~(DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA);
  return dns_master_dumpsource(mctx, h.source, &abs, filename, dns_masterformat_text, nullptr);
}

kel_result_t dns_master_dumptostreaminc(kel_mem_t *mctx, dns_db_t *db,
                                        dns_dbversion_t *version,
                                        const dns_master_style_t *style, FILE *f,
                                        kel_task_t *task, dns_dumpdonefunc_t done,
                                        void *done_arg, dns_dumpctx_t **dctxp) {
  REQUIRE(db != nullptr && f != nullptr);
  // No SourceHolder here: it would destroy the source on return, while the dump context handed
  // back through dctxp may still have work to do.
  dns_dumpsource_t *source = nullptr;
  kel_result_t r = dns_db_dumpsource(db, version, nullptr, nullptr, &source);
  if (r != KEL_R_SUCCESS) return r;
  // The source goes along with the call and is not released here whatever the result. Of the two
  // targets, the stream is set and the file name is null.
  return dns_master_dumpsourceinc(mctx, source, style, dns_masterformat_text, nullptr, f,
                                  nullptr, task, done, done_arg, dctxp);
}

kel_result_t dns_master_dumpinc(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                const dns_master_style_t *style, const char *filename,
                                kel_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                dns_dumpctx_t **dctxp) {
  // Format and header come last in dns_master_dumpinc3, after dctxp, unlike in dns_master_dump3,
  // where they directly follow the file name.
  return dns_master_dumpinc3(mctx, db, version, style, filename, task, done, done_arg, dctxp,
                             dns_masterformat_text, nullptr);
}

kel_result_t dns_master_dumpinc3(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 const dns_master_style_t *style, const char *filename,
                                 kel_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                 dns_dumpctx_t **dctxp, dns_masterformat_t format,
                                 const dns_masterrawheader_t *header) {
  REQUIRE(db != nullptr && filename != nullptr);
  dns_dumpsource_t *source = nullptr;
  kel_result_t r = dns_db_dumpsource(db, version, nullptr, nullptr, &source);
  if (r != KEL_R_SUCCESS) return r;
  // The reverse of dns_master_dumptostreaminc: null stream, file name set. The source is again
  // passed on without being released here.
  return dns_master_dumpsourceinc(mctx, source, style, format, header, nullptr, filename, task,
                                  done, done_arg, dctxp);
}
