// The dumper: rdatasets to master-file text in a style, whole zones or
// caches to streams and files (text or raw), incrementally on a task.
//
// Text is standard presentation (RFC 1035/3597/4034/5155/6891) that this
// library's reader and independent parsers read back.  In the styles that
// omit repeated fields, an omitted owner is a line starting with white
// space, an omitted TTL is covered by a "$TTL" line written before it
// (file dumps) or by the previous record's TTL (RFC 1035), an omitted
// class is the zone's class.
//
// What is dumped comes from a dump source (dns_dumpsource_t below): the
// nodes in order, each with its rdatasets.  Databases provide one through
// dns_db_dumpsource (implemented by the database layer); an in-memory
// list of rdatasets is provided here (dns_dumpsource_createlist).
#pragma once

#include <cstdint>
#include <cstdio>

#include <kel/types.h>

#include <dns/master.h>
#include <dns/types.h>

struct dns_dumpsource;
using dns_dumpsource_t = dns_dumpsource;

// Style flags.  0x1, 0x2, 0x4, 0x1000000 and 0x2000000 are fixed; the
// rest are ours (callers pass 0x100000 and 0x2f0005).
enum : unsigned int {
  DNS_STYLEFLAG_MULTILINE = 0x00000001,   // rdata in parentheses over lines
  DNS_STYLEFLAG_COMMENT = 0x00000002,     // explanatory comments, section headers
  DNS_STYLEFLAG_RRCOMMENT = 0x00000004,   // per-record comments (key tags)
  DNS_STYLEFLAG_OMIT_OWNER = 0x00010000,  // repeated owner left out
  DNS_STYLEFLAG_OMIT_TTL = 0x00020000,    // repeated TTL left out ($TTL in files)
  DNS_STYLEFLAG_OMIT_CLASS = 0x00040000,  // repeated class left out
  DNS_STYLEFLAG_TTL_UNITS = 0x00080000,   // TTLs as 1W2D3H4M5S
  DNS_STYLEFLAG_REL_OWNER = 0x00100000,   // owners relative to the origin
  DNS_STYLEFLAG_REL_DATA = 0x00200000,    // names in rdata relative to the origin
  DNS_STYLEFLAG_TRUST = 0x00400000,       // trust of each rdataset as a comment
  DNS_STYLEFLAG_NCACHE = 0x00800000,      // negative cache entries as comments
  DNS_STYLEFLAG_NO_TTL = 0x01000000,      // no TTL column at all
  DNS_STYLEFLAG_NO_CLASS = 0x02000000,    // no class column at all
};

// A style: flags, the column at which each field starts (tabs of
// tab_width reach it; a field running past the next column is followed by
// one space), the line length for multi-line rdata and the split width of
// base64/hex words (0: from the line length; DNS_RDATA_NOSPLIT: never).
struct dns_master_style {
  unsigned int flags;
  unsigned int ttl_column;
  unsigned int class_column;
  unsigned int type_column;
  unsigned int rdata_column;
  unsigned int line_length;
  unsigned int tab_width;
  unsigned int split_width;
};

// Zone files with relative names, $ORIGIN and $TTL, multi-line rdata.
extern const dns_master_style_t dns_master_style_default;
// One record per line, absolute names, every field (the checker's -s full).
extern const dns_master_style_t dns_master_style_full;
// As default, but every record carries its TTL (no $TTL).
extern const dns_master_style_t dns_master_style_explicitttl;
// Cache dumps: absolute names, trust and negative entries as comments.
extern const dns_master_style_t dns_master_style_cache;
// One record per line, absolute names, no comments.
extern const dns_master_style_t dns_master_style_simple;
// Messages in logs and traces: one record per line, comments on.
extern const dns_master_style_t dns_master_style_debug;

kel_result_t dns_master_stylecreate(dns_master_style_t **style, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    kel_mem_t *mctx);
kel_result_t dns_master_stylecreate2(dns_master_style_t **style, unsigned int flags,
                                     unsigned int ttl_column, unsigned int class_column,
                                     unsigned int type_column, unsigned int rdata_column,
                                     unsigned int line_length, unsigned int tab_width,
                                     unsigned int split_width, kel_mem_t *mctx);
void dns_master_styledestroy(dns_master_style_t **style, kel_mem_t *mctx);
unsigned int dns_master_styleflags(const dns_master_style_t *style);

// The records of rdataset under owner_name, one line (or multi-line
// group) each, appended to target.  Owners are absolute (no origin here).
// KEL_R_NOSPACE leaves target as it was; callers double the buffer.
kel_result_t dns_master_rdatasettotext(const dns_name_t *owner_name,
                                       dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style,
                                       kel_buffer_t *target);
// A question: ";owner class type" (no TTL, no rdata).
kel_result_t dns_master_questiontotext(const dns_name_t *owner_name,
                                       dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style,
                                       kel_buffer_t *target);

// ---------------------------------------------------------------------
// Dump sources.  A source walks nodes in the order they are to be
// written; for the current node it gives the owner and calls back once per
// rdataset.  The rdatasets passed are valid during the callback only.

using dns_dumprdatasetfunc_t = kel_result_t (*)(void *arg, dns_rdataset_t *rdataset);

struct dns_dumpsourcemethods {
  // Move to the first / next node: KEL_R_NOMORE past the end.
  kel_result_t (*first)(dns_dumpsource_t *source);
  kel_result_t (*next)(dns_dumpsource_t *source);
  // The current node's owner, absolute, copied into name (a fixed name).
  kel_result_t (*current)(dns_dumpsource_t *source, dns_name_t *name);
  // fn(arg, rdataset) for each rdataset of the current node, in the order
  // to write them; a failure of fn is returned at once.
  kel_result_t (*rdatasets)(dns_dumpsource_t *source, dns_dumprdatasetfunc_t fn,
                            void *arg);
  // Releases everything the source holds (iterators, versions) and the
  // source itself (dns_dumpsource_destroy calls it).
  void (*destroy)(dns_dumpsource_t *source);
};
using dns_dumpsourcemethods_t = dns_dumpsourcemethods;

struct dns_dumpsource {
  const dns_dumpsourcemethods_t *methods;
  const dns_name_t *origin;   // the zone's name (relative names, $ORIGIN); NULL: root
  dns_rdataclass_t rdclass;   // the zone's class (omitted classes)
  bool cache;                 // TTLs are remaining times (cache data)
  void *private1;             // the implementation's state
  void *private2;
};

// Provided by the database layer: a source over db at version (NULL: the
// current one), or over the single node when node is not NULL (owner
// name then names it).  The source holds its own references.
kel_result_t dns_db_dumpsource(dns_db_t *db, dns_dbversion_t *version, dns_dbnode_t *node,
                               const dns_name_t *name, dns_dumpsource_t **sourcep);

// A source over a list the caller fills: nodes in the order of their first
// add, rdatasets in add order.  origin (copied) may be NULL.  The
// rdatasets are cloned; the holders must outlive the source.
kel_result_t dns_dumpsource_createlist(kel_mem_t *mctx, const dns_name_t *origin,
                                       dns_rdataclass_t rdclass, dns_dumpsource_t **sourcep);
kel_result_t dns_dumpsource_listadd(dns_dumpsource_t *source, const dns_name_t *owner,
                                    dns_rdataset_t *rdataset);
void dns_dumpsource_destroy(dns_dumpsource_t **sourcep);

// Whole sources.  format text or raw; header NULL means defaults
// (dns_master_initrawheader) with the dump time now.
kel_result_t dns_master_dumpsourcetostream(kel_mem_t *mctx, dns_dumpsource_t *source,
                                           const dns_master_style_t *style,
                                           dns_masterformat_t format,
                                           const dns_masterrawheader_t *header, FILE *f);
// To a file: written under a temporary name in the same directory, then
// renamed over filename, so a failed dump leaves the old file intact.
kel_result_t dns_master_dumpsource(kel_mem_t *mctx, dns_dumpsource_t *source,
                                   const dns_master_style_t *style, const char *filename,
                                   dns_masterformat_t format,
                                   const dns_masterrawheader_t *header);

// ---------------------------------------------------------------------
// Databases (through dns_db_dumpsource).  version NULL: current.

kel_result_t dns_master_dumptostream(kel_mem_t *mctx, dns_db_t *db,
                                     dns_dbversion_t *version,
                                     const dns_master_style_t *style, FILE *f);
kel_result_t dns_master_dumptostream2(kel_mem_t *mctx, dns_db_t *db,
                                      dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format, FILE *f);
kel_result_t dns_master_dumptostream3(kel_mem_t *mctx, dns_db_t *db,
                                      dns_dbversion_t *version,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f);
kel_result_t dns_master_dump(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                             const dns_master_style_t *style, const char *filename);
kel_result_t dns_master_dump2(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format);
kel_result_t dns_master_dump3(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                              const dns_master_style_t *style, const char *filename,
                              dns_masterformat_t format,
                              const dns_masterrawheader_t *header);
// One node, self-contained: absolute owner (the text needs no $ORIGIN),
// so nodes may be written in any order.
kel_result_t dns_master_dumpnodetostream(kel_mem_t *mctx, dns_db_t *db,
                                         dns_dbversion_t *version, dns_dbnode_t *node,
                                         const dns_name_t *name,
                                         const dns_master_style_t *style, FILE *f);
kel_result_t dns_master_dumpnode(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 dns_dbnode_t *node, const dns_name_t *name,
                                 const dns_master_style_t *style, const char *filename);

// ---------------------------------------------------------------------
// Incremental dumps on a task: DNS_R_CONTINUE, then done(arg, result)
// once, later, on task (KEL_R_CANCELED after dns_dumpctx_cancel).
// *dctxp is the caller's reference (dns_dumpctx_detach); the dump keeps its
// own until done has run.  dns_master_dumpsourceinc takes over the source
// (also when it fails) and destroys it before done runs.  The file forms write a temporary file and
// rename it when the dump succeeded.

using dns_dumpdonefunc_t = void (*)(void *arg, kel_result_t result);

// Nodes written per event.
inline constexpr unsigned int DNS_MASTER_DUMPQUANTUM = 100;

kel_result_t dns_master_dumpsourceinc(kel_mem_t *mctx, dns_dumpsource_t *source,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f,
                                      const char *filename, kel_task_t *task,
                                      dns_dumpdonefunc_t done, void *done_arg,
                                      dns_dumpctx_t **dctxp);
kel_result_t dns_master_dumptostreaminc(kel_mem_t *mctx, dns_db_t *db,
                                        dns_dbversion_t *version,
                                        const dns_master_style_t *style, FILE *f,
                                        kel_task_t *task, dns_dumpdonefunc_t done,
                                        void *done_arg, dns_dumpctx_t **dctxp);
kel_result_t dns_master_dumpinc(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                const dns_master_style_t *style, const char *filename,
                                kel_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                dns_dumpctx_t **dctxp);
kel_result_t dns_master_dumpinc3(kel_mem_t *mctx, dns_db_t *db, dns_dbversion_t *version,
                                 const dns_master_style_t *style, const char *filename,
                                 kel_task_t *task, dns_dumpdonefunc_t done, void *done_arg,
                                 dns_dumpctx_t **dctxp, dns_masterformat_t format,
                                 const dns_masterrawheader_t *header);

void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target);
void dns_dumpctx_detach(dns_dumpctx_t **dctxp);
void dns_dumpctx_cancel(dns_dumpctx_t *dctx);

// Event type of the dump quanta (class 4, the DNS library).
inline constexpr unsigned int DNS_EVENT_DUMPQUANTUM = (4u << 16) | 0x61;
