// The dumper: styles, rdataset text, and whole sources to streams and
// files in text or raw form, at once or a quantum at a time on a task.
#include <dns/masterdump.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/file.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdio.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rawformat.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "dump_p.h"
#include "ttl_p.h"

using namespace dns_master_internal;

// columns: ttl, class, type, rdata; line length; tab width; split width
const dns_master_style_t dns_master_style_default = {
    DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_REL_OWNER |
        DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_OMIT_TTL | DNS_STYLEFLAG_COMMENT |
        DNS_STYLEFLAG_MULTILINE,
    24, 24, 24, 32, 80, 8, 0};
const dns_master_style_t dns_master_style_full = {DNS_STYLEFLAG_COMMENT, 46, 46, 46, 64,
                                                  120, 8, DNS_RDATA_NOSPLIT};
// Differs from the default in leaving out DNS_STYLEFLAG_OMIT_TTL: records carry their TTL, no $TTL
// line is written, and the class, type and rdata columns move 8 to the right to make room.
const dns_master_style_t dns_master_style_explicitttl = {
    DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_REL_OWNER |
        DNS_STYLEFLAG_REL_DATA | DNS_STYLEFLAG_COMMENT | DNS_STYLEFLAG_MULTILINE,
    24, 32, 32, 40, 80, 8, 0};
// With neither relative flag, names are absolute and begin writes no $ORIGIN. The last flag prints
// the negative entries that the other styles here pass over.
const dns_master_style_t dns_master_style_cache = {
    DNS_STYLEFLAG_OMIT_OWNER | DNS_STYLEFLAG_OMIT_CLASS | DNS_STYLEFLAG_MULTILINE |
        DNS_STYLEFLAG_TRUST | DNS_STYLEFLAG_NCACHE,
    24, 32, 32, 40, 80, 8, 0};
const dns_master_style_t dns_master_style_simple = {0, 24, 32, 32, 40, 80, 8,
                                                    DNS_RDATA_NOSPLIT};
const dns_master_style_t dns_master_style_debug = {DNS_STYLEFLAG_REL_OWNER |
                                                       DNS_STYLEFLAG_COMMENT,
                                                   24, 32, 40, 48, 80, 8, DNS_RDATA_NOSPLIT};

kel_result_t dns_master_stylecreate(dns_master_style_t **style, unsigned int flags,
                                    unsigned int ttl_column, unsigned int class_column,
                                    unsigned int type_column, unsigned int rdata_column,
                                    unsigned int line_length, unsigned int tab_width,
                                    kel_mem_t *mctx) {
  return dns_master_stylecreate2(style, flags, ttl_column, class_column, type_column,
                                 rdata_column, line_length, tab_width, 0, mctx);
}

// The values land by position in dns_master_style_t, so their order must match its fields. The
// style comes from mctx and has to go back through dns_master_styledestroy with the same context;
// a dump keeps only a pointer to it, so it must outlive the dump.
kel_result_t dns_master_stylecreate2(dns_master_style_t **style, unsigned int flags,
                                     unsigned int ttl_column, unsigned int class_column,
                                     unsigned int type_column, unsigned int rdata_column,
                                     unsigned int line_length, unsigned int tab_width,
                                     unsigned int split_width, kel_mem_t *mctx) {
  REQUIRE(style != nullptr && *style == nullptr && mctx != nullptr);
  auto *s = static_cast<dns_master_style_t *>(kel_mem_get(mctx, sizeof(dns_master_style_t)));
  *s = dns_master_style_t{flags,       ttl_column, class_column, type_column, rdata_column,
                          line_length, tab_width,  split_width};
  *style = s;
  return KEL_R_SUCCESS;
}

void dns_master_styledestroy(dns_master_style_t **style, kel_mem_t *mctx) {
  REQUIRE(style != nullptr && *style != nullptr && mctx != nullptr);
  kel_mem_put(mctx, *style, sizeof(dns_master_style_t));
  *style = nullptr;
}

unsigned int dns_master_styleflags(const dns_master_style_t *style) {
  REQUIRE(style != nullptr);
  return style->flags;
}

namespace dns_master_internal {

namespace {

// All or nothing: without room for n bytes neither the buffer nor col changes. A tab counts as one
// column here, so callers that go on after a tab set col themselves.
kel_result_t puts_(kel_buffer_t *b, const char *s, std::size_t n, unsigned int *col) {
  if (kel_buffer_availablelength(b) < n) return KEL_R_NOSPACE;
  kel_buffer_putmem(b, s, unsigned(n));
  for (std::size_t i = 0; i < n; i++) {
    if (s[i] == '\n')
      *col = 0;
    else
      (*col)++;
  }
  return KEL_R_SUCCESS;
}

kel_result_t puts_(kel_buffer_t *b, const std::string &s, unsigned int *col) {
  return puts_(b, s.data(), s.size(), col);
}

// White space up to column `to`: tabs while a whole tab fits, then
// blanks; at least one blank when the column is passed already.
kel_result_t indent(kel_buffer_t *b, unsigned int *col, unsigned int to, unsigned int tab) {
  std::string ws;
  unsigned int c = *col;
  if (c >= to) {
    ws = " ";
  } else {
    if (tab > 0) {
      while ((c / tab + 1) * tab <= to) {
        ws += '\t';
        c = (c / tab + 1) * tab;
      }
    }
    while (c < to) {
      ws += ' ';
      c++;
    }
  }
  kel_result_t r = puts_(b, ws, col);
  *col = c >= to ? c : to;
  if (ws == " " && c >= to) *col = c + 1;
  return r;
}

// The text of a name relative to origin (when given): "@" for the origin
// itself, the leading labels for names below it, the absolute name else.
kel_result_t name_text(const dns_name_t *name, const dns_name_t *origin, kel_buffer_t *b,
                       unsigned int *col) {
  unsigned int start = kel_buffer_usedlength(b);
  kel_result_t r;
  if (origin != nullptr && dns_name_issubdomain(name, origin)) {
    unsigned int nl = dns_name_countlabels(name), ol = dns_name_countlabels(origin);
    if (nl == ol) return puts_(b, "@", 1, col);
    dns_name_t prefix;
    dns_name_init(&prefix, nullptr);
    dns_name_getlabelsequence(name, 0, nl - ol, &prefix);
    r = dns_name_totext(&prefix, false, b);
  } else {
    r = dns_name_totext(name, false, b);
  }
  if (r == KEL_R_SUCCESS) *col += kel_buffer_usedlength(b) - start;
  return r;
}

}  // namespace

// prev_owner holds the wire form of the last owner written, and empty means there is none; it
// cannot be taken for the root name, whose wire form is one byte. The const_cast is there for the
// region type, and the bytes are only read.
bool TextWriter::same_owner(const dns_name_t *owner) const {
  if (prev_owner.empty()) return false;
  dns_name_t prev;
  dns_name_init(&prev, nullptr);
  kel_region_t r{reinterpret_cast<unsigned char *>(const_cast<char *>(prev_owner.data())),
                 unsigned(prev_owner.size())};
  dns_name_fromregion(&prev, &r);
  return dns_name_equal(owner, &prev);
}

// Keeps a copy of the bytes, not the pointer, because a dump reuses one name for the owners of all
// its nodes.
void TextWriter::set_owner(const dns_name_t *owner) {
  kel_region_t r;
  dns_name_toregion(owner, &r);
  prev_owner.assign(reinterpret_cast<const char *>(r.base), r.length);
}

kel_result_t TextWriter::question(const dns_name_t *owner, dns_rdataset_t *rdataset,
                                  kel_buffer_t *b) {
  unsigned int col = 0;
  const dns_master_style_t *s = style;
  kel_result_t r;
  if ((r = puts_(b, ";", 1, &col)) != KEL_R_SUCCESS) return r;
  if ((r = name_text(owner, nullptr, b, &col)) != KEL_R_SUCCESS) return r;
  unsigned int c0 = col;
  if ((s->flags & DNS_STYLEFLAG_NO_CLASS) == 0) {
    if ((r = indent(b, &col, s->class_column, s->tab_width)) != KEL_R_SUCCESS) return r;
    unsigned int before = kel_buffer_usedlength(b);
    if ((r = dns_rdataclass_totext(rdataset->rdclass, b)) != KEL_R_SUCCESS) return r;
    col += kel_buffer_usedlength(b) - before;
  }
  (void)c0;
  if ((r = indent(b, &col, s->type_column, s->tab_width)) != KEL_R_SUCCESS) return r;
  unsigned int before = kel_buffer_usedlength(b);
  if ((r = dns_rdatatype_totext(rdataset->type, b)) != KEL_R_SUCCESS) return r;
  col += kel_buffer_usedlength(b) - before;
  return puts_(b, "\n", 1, &col);
}

// Renders one piece; when it does not fit and a sink can make room, the
// piece is taken back (text and memory of the previous line) and tried
// again.
template <typename Render>
kel_result_t TextWriter::fitted(kel_buffer_t *b, Sink *sink, Render render) {
  // The copy of the writer matters as much as the buffer: record notes owner, TTL and class before
  // the line is complete, and a retry with those notes kept would omit fields that were taken
  // back. The loop ends because make_room empties the buffer or enlarges it, and fails at its size
  // limit. Without a sink the partial text is left for the caller to remove.
  for (;;) {
    const unsigned int used = kel_buffer_usedlength(b);
    TextWriter saved = *this;
    kel_result_t r = render();
    if (r != KEL_R_NOSPACE || sink == nullptr) return r;
    *this = saved;
    kel_buffer_subtract(b, kel_buffer_usedlength(b) - used);
    if ((r = sink->make_room(b)) != KEL_R_SUCCESS) return r;
  }
}

// Writes the lines that go before the records, then each record through fitted. Only the records
// can call on the sink; the lines before them need room in the buffer as it is, which a dump
// provides by starting each rdataset with an empty buffer.
kel_result_t TextWriter::rdataset(const dns_name_t *owner, dns_rdataset_t *rds,
                                  kel_buffer_t *b, Sink *sink) {
  const dns_master_style_t *s = style;
  unsigned int col = 0;
  kel_result_t r;
  if ((rds->attributes & DNS_RDATASETATTR_NEGATIVE) != 0 || rds->type == 0) {
    // A negative entry has no records to print, so it is passed over with success, or put in one
    // comment line that gives the covered type after \-.
    if ((s->flags & DNS_STYLEFLAG_NCACHE) == 0) return KEL_R_SUCCESS;
    std::string line = ";";
    char buf[DNS_NAME_FORMATSIZE];
    dns_name_format(owner, buf, sizeof(buf));
    line += buf;
    line += ".\t" + std::to_string(rds->ttl) + "\t";
    dns_rdataclass_format(rds->rdclass, buf, sizeof(buf));
    line += buf;
    line += "\t\\-";
    dns_rdatatype_format(rds->covers, buf, sizeof(buf));
    line += buf;
    line += (rds->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0 ? "\t;-$NXDOMAIN\n"
                                                               : "\t;-$NXRRSET\n";
    prev_owner.clear();
    return puts_(b, line, &col);
  }
  if ((s->flags & DNS_STYLEFLAG_TRUST) != 0) {
    std::string line = "; ";
    line += dns_trust_totext(rds->trust);
    line += "\n";
    if ((r = puts_(b, line, &col)) != KEL_R_SUCCESS) return r;
  }
  bool omit_ttl = (s->flags & DNS_STYLEFLAG_OMIT_TTL) != 0;
  // In a file the TTL stands in a $TTL line, written only when it changes: TTLs 3600, 3600, 300
  // give $TTL 3600 before the first rdataset, nothing before the second and $TTL 300 before the
  // third. record relies on this when it leaves the TTL out in file mode.
  if (omit_ttl && file_mode && (!default_ttl_valid || default_ttl != rds->ttl)) {
    std::string line = "$TTL " + std::to_string(rds->ttl);
    if ((s->flags & DNS_STYLEFLAG_COMMENT) != 0 && rds->ttl >= 60)
      line += "\t; " + ttl_totext_units(rds->ttl);
    line += "\n";
    if ((r = puts_(b, line, &col)) != KEL_R_SUCCESS) return r;
    default_ttl = rds->ttl;
    default_ttl_valid = true;
    prev_owner.clear();  // the next line names its owner again
  }
  // What dns_rdata_tofmttext puts between the lines of split rdata: a newline and white space to
  // the rdata column, four tabs for column 32 with tabs of 8.
  std::string linebreak = "\n";
  {
    unsigned int c = 0;
    if (s->tab_width > 0)
      while ((c / s->tab_width + 1) * s->tab_width <= s->rdata_column) {
        linebreak += '\t';
        c = (c / s->tab_width + 1) * s->tab_width;
      }
    while (c < s->rdata_column) {
      linebreak += ' ';
      c++;
    }
    if (c == 0) linebreak += '\t';
  }
  // KEL_R_NOMORE is the normal end, so an rdataset without records succeeds. The cursor moves
  // outside fitted, so a retry renders the same record.
  for (r = dns_rdataset_first(rds); r == KEL_R_SUCCESS; r = dns_rdataset_next(rds)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &rdata);
    kel_result_t w =
        fitted(b, sink, [&] { return record(owner, rds, &rdata, linebreak, b); });
    if (w != KEL_R_SUCCESS) return w;
  }
  return r == KEL_R_NOMORE ? KEL_R_SUCCESS : r;
}

// One record's line; what it changes of the writer's memory of the
// previous line is undone by the caller when the line does not fit.
kel_result_t TextWriter::record(const dns_name_t *owner, dns_rdataset_t *rds,
                                dns_rdata_t *rdata, const std::string &linebreak,
                                kel_buffer_t *b) {
  const dns_master_style_t *s = style;
  const dns_name_t *owner_origin =
      (s->flags & DNS_STYLEFLAG_REL_OWNER) != 0 ? origin : nullptr;
  const dns_name_t *data_origin = (s->flags & DNS_STYLEFLAG_REL_DATA) != 0 ? origin : nullptr;
  const bool omit_ttl = (s->flags & DNS_STYLEFLAG_OMIT_TTL) != 0;
  // Width left for rdata, at least 16: the default style gives 80 - 32 = 48. The sum in the test
  // keeps the unsigned subtraction from wrapping when the rdata column lies beyond the line
  // length.
  const unsigned int width =
      s->line_length > s->rdata_column + 16 ? s->line_length - s->rdata_column : 16;
  const unsigned int rdflags = s->flags & (DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_COMMENT |
                                           DNS_STYLEFLAG_RRCOMMENT);
  unsigned int col = 0;
  kel_result_t w;
  // In a master file a line that starts with white space belongs to the owner before it, so the
  // owner may be left out when it is the same.
  if (!((s->flags & DNS_STYLEFLAG_OMIT_OWNER) != 0 && same_owner(owner))) {
    if ((w = name_text(owner, owner_origin, b, &col)) != KEL_R_SUCCESS) return w;
    set_owner(owner);
  }
  if ((s->flags & DNS_STYLEFLAG_NO_TTL) == 0) {
    bool show = true;
    // In a file the last $TTL line speaks for the record; elsewhere the TTL is left out only when
    // the line before had the same.
    if (omit_ttl) {
      if (file_mode)
        show = false;
      else
        show = !(prev_ttl_valid && prev_ttl == rds->ttl);
    }
    if (show) {
      if ((w = indent(b, &col, s->ttl_column, s->tab_width)) != KEL_R_SUCCESS) return w;
      std::string t = (s->flags & DNS_STYLEFLAG_TTL_UNITS) != 0
                          ? ttl_totext_units(rds->ttl)
                          : std::to_string(rds->ttl);
      if ((w = puts_(b, t, &col)) != KEL_R_SUCCESS) return w;
    }
    prev_ttl = rds->ttl;
    prev_ttl_valid = true;
  }
  if ((s->flags & DNS_STYLEFLAG_NO_CLASS) == 0) {
    bool show = true;
    // In a file the class is compared with the class of the whole source, elsewhere with that of
    // the line before.
    if ((s->flags & DNS_STYLEFLAG_OMIT_CLASS) != 0) {
      if (file_mode)
        show = rds->rdclass != zclass;
      else
        show = !(prev_class_valid && prev_class == rds->rdclass);
    }
    if (show) {
      if ((w = indent(b, &col, s->class_column, s->tab_width)) != KEL_R_SUCCESS) return w;
      unsigned int before = kel_buffer_usedlength(b);
      if ((w = dns_rdataclass_totext(rds->rdclass, b)) != KEL_R_SUCCESS) return w;
      col += kel_buffer_usedlength(b) - before;
    }
    prev_class = rds->rdclass;
    prev_class_valid = true;
  }
  // Owner, TTL and class were all left out. The tab marks the line as belonging to the last owner,
  // and col is set to where the tab leads: in the default style column 8, from where indent needs
  // two more tabs to reach 24.
  if (col == 0) {
    if ((w = puts_(b, "\t", 1, &col)) != KEL_R_SUCCESS) return w;
    col = s->tab_width > 0 ? s->tab_width : 1;
  }
  if ((w = indent(b, &col, s->type_column, s->tab_width)) != KEL_R_SUCCESS) return w;
  unsigned int before = kel_buffer_usedlength(b);
  if ((w = dns_rdatatype_totext(rds->type, b)) != KEL_R_SUCCESS) return w;
  col += kel_buffer_usedlength(b) - before;
  if ((w = indent(b, &col, s->rdata_column, s->tab_width)) != KEL_R_SUCCESS) return w;
  w = dns_rdata_tofmttext(rdata, data_origin, rdflags, width, s->split_width,
                          linebreak.c_str(), b);
  if (w != KEL_R_SUCCESS) return w;
  return puts_(b, "\n", 1, &col);
}

}  // namespace dns_master_internal

// Each call starts a writer with no memory of earlier lines, so the omit flags work only between
// records of this rdataset. On failure the text is taken back and target is as long as it was
// before.
kel_result_t dns_master_rdatasettotext(const dns_name_t *owner_name,
                                       dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style,
                                       kel_buffer_t *target) {
  REQUIRE(owner_name != nullptr && rdataset != nullptr && style != nullptr);
  REQUIRE(KEL_BUFFER_VALID(target));
  TextWriter w(style, nullptr, rdataset->rdclass, false);
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t r = w.rdataset(owner_name, rdataset, target);
  if (r != KEL_R_SUCCESS) kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return r;
}

kel_result_t dns_master_questiontotext(const dns_name_t *owner_name,
                                       dns_rdataset_t *rdataset,
                                       const dns_master_style_t *style,
                                       kel_buffer_t *target) {
  REQUIRE(owner_name != nullptr && rdataset != nullptr && style != nullptr);
  REQUIRE(KEL_BUFFER_VALID(target));
  TextWriter w(style, nullptr, rdataset->rdclass, false);
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t r = w.question(owner_name, rdataset, target);
  if (r != KEL_R_SUCCESS) kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return r;
}

// ---------------------------------------------------------------------
// Whole sources.

namespace {

constexpr std::uint32_t DCTX_MAGIC = KEL_MAGIC('D', 'c', 't', 'x');

// Big-endian whatever the host: 3600 is 0x0E10 and goes out as 00 00 0E 10.
void put32(std::vector<unsigned char> &v, std::uint32_t x) {
  v.push_back((unsigned char)(x >> 24));
  v.push_back((unsigned char)(x >> 16));
  v.push_back((unsigned char)(x >> 8));
  v.push_back((unsigned char)x);
}
void put16(std::vector<unsigned char> &v, std::uint16_t x) {
  v.push_back((unsigned char)(x >> 8));
  v.push_back((unsigned char)x);
}
// Overwrites four bytes that must exist already; raw_rdataset uses it for a length known only at
// the end.
void set32(std::vector<unsigned char> &v, std::size_t at, std::uint32_t x) {
  v[at] = (unsigned char)(x >> 24);
  v[at + 1] = (unsigned char)(x >> 16);
  v[at + 2] = (unsigned char)(x >> 8);
  v[at + 3] = (unsigned char)x;
}

// The context and text buffer of the last dump this thread finished, for
// the next one: the signer dumps every node apart, and a block this large
// taken from the allocator makes it sweep its lists of small free blocks
// each time (a tenth of the signing thread's time went to malloc).
constexpr std::size_t TEXT_SIZE = 65536;
thread_local std::unique_ptr<char[]> spare_text;

// Moving the spare out leaves null behind, so two contexts alive on one thread do not share a
// buffer: the second gets a new one.
std::unique_ptr<char[]> take_text() {
  if (spare_text != nullptr) return std::move(spare_text);
  return std::make_unique_for_overwrite<char[]>(TEXT_SIZE);
}

// Holds bare memory, not a context: the destructor of dns_dumpctx has run before a block gets
// here. What is left is freed when the thread ends.
struct SpareContext {
  void *block = nullptr;
  ~SpareContext() { ::operator delete(block); }
};
thread_local SpareContext spare_context;

}  // namespace

// One dump and its state. A synchronous dump lives in a unique_ptr and leaves refs alone; an
// incremental one is shared between its event chain and the caller. An empty filename means that
// the stream belongs to the caller, and style is a borrowed pointer.
struct dns_dumpctx {
  std::uint32_t magic = DCTX_MAGIC;
  std::atomic<unsigned int> refs{1};
  kel_mem_t *mctx = nullptr;
  dns_dumpsource_t *source = nullptr;
  bool own_source = false;
  const dns_master_style_t *style = nullptr;
  dns_masterformat_t format = dns_masterformat_text;
  dns_masterrawheader_t header{};
  FILE *f = nullptr;
  std::string filename, tempname;  // file dumps
  std::unique_ptr<TextWriter> writer;
  dns_fixedname_t origin;
  bool started = false;
  // Not zeroed: a dump of one node (the signer writes every node apart)
  // would otherwise clear 64 KB each time.
  std::size_t text_size = TEXT_SIZE;
  std::unique_ptr<char[]> text = take_text();
  std::vector<unsigned char> raw;
  dns_fixedname_t owner;
  kel_task_t *task = nullptr;
  dns_dumpdonefunc_t done = nullptr;
  void *done_arg = nullptr;
  std::atomic<bool> canceled{false};

  // The size need not be compared, since nothing derives from this struct and the blocks kept are
  // all of its size. The exchange empties the slot, so a second context on the thread takes fresh
  // memory.
  static void *operator new(std::size_t size) {
    if (spare_context.block != nullptr) return std::exchange(spare_context.block, nullptr);
    return ::operator new(size);
  }
  // The block goes to the slot of the thread that deletes, which for a dump on a task may not be
  // the one that allocated it.
  static void operator delete(void *p) {
    if (spare_context.block == nullptr) {
      spare_context.block = p;
    } else {
      ::operator delete(p);
    }
  }

  ~dns_dumpctx() {
    // A text buffer that grew is not kept, because take_text has to hand out blocks of TEXT_SIZE.
    if (text_size == TEXT_SIZE) spare_text = std::move(text);
    if (own_source && source != nullptr) dns_dumpsource_destroy(&source);
    if (task != nullptr) kel_task_detach(&task);
    if (mctx != nullptr) kel_mem_detach(&mctx);
  }

  kel_result_t write(const void *p, std::size_t n) {
    if (n == 0) return KEL_R_SUCCESS;
    return kel_stdio_write(p, 1, n, f, nullptr);
  }

  // Lines that no longer fit go out to the file; a buffer too small for
  // one line (a record of 64 KB printed in hex) doubles.
  struct Drain final : TextWriter::Sink {
    dns_dumpctx *d;
    explicit Drain(dns_dumpctx *dctx) : d(dctx) {}
    // On the first call for a line, the text before it is written out and the buffer is empty. If
    // the line still does not fit, the next call finds nothing to write and doubles the buffer,
    // from 64 KB by at most ten doublings to 64 MB, where it gives up with KEL_R_NOSPACE.
    kel_result_t make_room(kel_buffer_t *b) override {
      if (kel_buffer_usedlength(b) > 0) {
        kel_result_t r = d->write(d->text.get(), kel_buffer_usedlength(b));
        kel_buffer_clear(b);
        return r;
      }
      if (d->text_size >= (64u << 20)) return KEL_R_NOSPACE;
      d->text_size *= 2;
      // Nothing is copied over, as the buffer is empty at this point, but b must be set on the new
      // block because the old one is gone.
      d->text = std::make_unique_for_overwrite<char[]>(d->text_size);
      kel_buffer_init(b, d->text.get(), unsigned(d->text_size));
      return KEL_R_SUCCESS;
    }
  };

  // Sets up the writer and puts out what must come before the first node: the raw header, or an
  // $ORIGIN line when names will be relative to it. A source without an origin is taken to have
  // the root.
  kel_result_t begin() {
    const dns_name_t *o = source->origin != nullptr ? source->origin : dns_rootname;
    dns_name_copy(o, dns_fixedname_initname(&origin), nullptr);
    writer = std::make_unique<TextWriter>(style, dns_fixedname_name(&origin), source->rdclass,
                                          true);
    if (format == dns_masterformat_raw) {
      std::vector<unsigned char> h(DNS_RAWFORMAT_MAGIC, DNS_RAWFORMAT_MAGIC + 8);
      // Version 0 is written for a header that names it or asks for compatibility. After the 8
      // magic bytes it has five 32-bit fields, 28 bytes in all; version 1 has seven, 36 bytes,
      // since it adds sourceserial and lastxfrin.
      bool v0 = header.version == 0 || (header.flags & DNS_MASTERRAW_COMPAT) != 0;
      put32(h, dns_masterformat_raw);
      put32(h, v0 ? 0 : 1);
      put32(h, v0 ? DNS_RAWFORMAT_HEADERLEN0 : DNS_RAWFORMAT_HEADERLEN1);
      put32(h, header.dumptime);
      if (v0) {
        put32(h, DNS_MASTERRAW_COMPAT);
      } else {
        put32(h, header.flags & ~DNS_MASTERRAW_COMPAT);
        put32(h, (header.flags & DNS_MASTERRAW_SOURCESERIALSET) != 0 ? header.sourceserial : 0);
        put32(h, header.lastxfrin);
      }
      return write(h.data(), h.size());
    }
    if ((style->flags & (DNS_STYLEFLAG_REL_OWNER | DNS_STYLEFLAG_REL_DATA)) != 0) {
      // The text with its final dot: a last label ending in "\." must not
      // read back as a relative name.
      char buf[DNS_NAME_FORMATSIZE];
      kel_buffer_t b;
      kel_buffer_init(&b, buf, sizeof(buf));
      kel_result_t r = dns_name_totext(dns_fixedname_name(&origin), false, &b);
      if (r != KEL_R_SUCCESS) return r;
      std::string line = "$ORIGIN ";
      line.append(buf, kel_buffer_usedlength(&b));
      line += "\n";
      return write(line.data(), line.size());
    }
    return KEL_R_SUCCESS;
  }

  // Lets the source's rdatasets method, which takes a plain function and an argument, reach the
  // member function; node passes this as arg.
  static kel_result_t one_rdataset(void *arg, dns_rdataset_t *rds) {
    return static_cast<dns_dumpctx *>(arg)->rdataset(rds);
  }

  kel_result_t rdataset(dns_rdataset_t *rds) {
    const dns_name_t *name = dns_fixedname_name(&owner);
    if (format == dns_masterformat_raw) return raw_rdataset(name, rds);
    kel_buffer_t b;
    kel_buffer_init(&b, text.get(), unsigned(text_size));
    Drain drain(this);
    kel_result_t r = writer->rdataset(name, rds, &b, &drain);
    if (r != KEL_R_SUCCESS) return r;
    // text is read again here, since the drain may have replaced the block.
    return write(text.get(), kel_buffer_usedlength(&b));
  }

  // Writes blocks of this form: 32-bit length, one byte of owner length, owner, type, class,
  // covers, TTL, 16-bit record count, then each record after its 16-bit length. One A record at
  // example.com takes 4 + 1 + 13 + 6 + 4 + 2 + 6 = 36 bytes. Negative entries are left out.
  kel_result_t raw_rdataset(const dns_name_t *name, dns_rdataset_t *rds) {
    if ((rds->attributes & DNS_RDATASETATTR_NEGATIVE) != 0 || rds->type == 0)
      return KEL_R_SUCCESS;
    kel_region_t oreg;
    dns_name_toregion(name, &oreg);
    kel_result_t r = dns_rdataset_first(rds);
    while (r == KEL_R_SUCCESS) {
      // Blocks of at most 65535 records (the count is 16 bits).
      raw.clear();
      // Length and count are not known yet: both are written as 0 and filled in below. The length
      // counts its own four bytes.
      put32(raw, 0);
      raw.push_back((unsigned char)oreg.length);
      raw.insert(raw.end(), oreg.base, oreg.base + oreg.length);
      put16(raw, rds->type);
      put16(raw, rds->rdclass);
      put16(raw, rds->covers);
      put32(raw, rds->ttl);
      std::size_t countat = raw.size();
      put16(raw, 0);
      unsigned int count = 0;
      // After 65535 records r already tells whether another follows, so the outer loop goes on
      // from there: 70000 records make blocks of 65535 and 4465.
      for (; r == KEL_R_SUCCESS && count < 65535; r = dns_rdataset_next(rds)) {
        dns_rdata_t rdata = DNS_RDATA_INIT;
        dns_rdataset_current(rds, &rdata);
        put16(raw, std::uint16_t(rdata.length));
        raw.insert(raw.end(), rdata.data, rdata.data + rdata.length);
        count++;
      }
      if (count == 0) break;
      raw[countat] = (unsigned char)(count >> 8);
      raw[countat + 1] = (unsigned char)count;
      set32(raw, 0, std::uint32_t(raw.size()));
      kel_result_t w = write(raw.data(), raw.size());
      if (w != KEL_R_SUCCESS) return w;
    }
    return r == KEL_R_NOMORE ? KEL_R_SUCCESS : r;
  }

  kel_result_t node() {
    kel_result_t r = source->methods->current(source, dns_fixedname_initname(&owner));
    if (r != KEL_R_SUCCESS) return r;
    return source->methods->rdatasets(source, one_rdataset, this);
  }

  // Up to `quantum` nodes (0: all); DNS_R_CONTINUE when nodes are left.
  kel_result_t run(unsigned int quantum) {
    kel_result_t r;
    if (!started) {
      started = true;
      if ((r = begin()) != KEL_R_SUCCESS) return r;
      r = source->methods->first(source);
    } else {
      // Resumes after the last node written: the source keeps its position between calls.
      r = source->methods->next(source);
    }
    for (unsigned int n = 0;; n++) {
      if (r == KEL_R_NOMORE) break;
      if (r != KEL_R_SUCCESS) return r;
      if ((r = node()) != KEL_R_SUCCESS) return r;
      // Returned without a look at whether more follows: with a quantum of 100 and exactly 100
      // nodes, the next run finds the end at once and only flushes.
      if (quantum != 0 && n + 1 >= quantum) return DNS_R_CONTINUE;
      r = source->methods->next(source);
    }
    return kel_stdio_flush(f);
  }

  // File dumps: the temporary file becomes the file only when all went well.
  kel_result_t open_temp() {
    char templ[4096];
    kel_result_t r = kel_file_mktemplate(filename.c_str(), templ, sizeof(templ));
    if (r != KEL_R_SUCCESS) return r;
    r = kel_file_openunique(templ, &f);
    if (r != KEL_R_SUCCESS) return r;
    tempname = templ;
    return KEL_R_SUCCESS;
  }
  // Takes the result of the dump and gives back the first error, its own included. The file is
  // synced before the move, so that the target name does not come to stand for data not yet on
  // disk, and it is closed whatever came before. On failure the temporary file is removed.
  kel_result_t close_temp(kel_result_t result) {
    if (f == nullptr) return result;
    if (result == KEL_R_SUCCESS) result = kel_stdio_sync(f);
    if (std::fclose(f) != 0 && result == KEL_R_SUCCESS) result = KEL_R_IOERROR;
    f = nullptr;
    if (result == KEL_R_SUCCESS) result = kel_file_safemovefile(tempname.c_str(), filename.c_str());
    if (result != KEL_R_SUCCESS) (void)kel_file_remove(tempname.c_str());
    return result;
  }
};

namespace {

kel_result_t dctx_create(kel_mem_t *mctx, dns_dumpsource_t *source,
                         const dns_master_style_t *style, dns_masterformat_t format,
                         const dns_masterrawheader_t *header, FILE *f,
                         std::unique_ptr<dns_dumpctx> *out) {
  REQUIRE(mctx != nullptr && source != nullptr && source->methods != nullptr);
  REQUIRE(style != nullptr || format == dns_masterformat_raw);
  auto d = std::make_unique<dns_dumpctx>();
  kel_mem_attach(mctx, &d->mctx);
  d->source = source;
  // Raw output may come without a style; the full one then stands in, so the writer is not given
  // null.
  d->style = style != nullptr ? style : &dns_master_style_full;
  d->format = format == dns_masterformat_none ? dns_masterformat_text : format;
  if (header != nullptr) {
    d->header = *header;
  } else {
    dns_master_initrawheader(&d->header);
  }
  // The dump time defaults to now, also for a header that leaves it 0.
  if (header == nullptr || header->dumptime == 0) {
    kel_stdtime_t now;
    kel_stdtime_get(&now);
    d->header.dumptime = now;
  }
  d->f = f;
  *out = std::move(d);
  return KEL_R_SUCCESS;
}

}  // namespace

// Runs the whole dump in the calling thread. Source and stream stay the caller's: neither is
// destroyed or closed, and the stream is flushed once the last node is written.
kel_result_t dns_master_dumpsourcetostream(kel_mem_t *mctx, dns_dumpsource_t *source,
                                           const dns_master_style_t *style,
                                           dns_masterformat_t format,
                                           const dns_masterrawheader_t *header, FILE *f) {
  REQUIRE(f != nullptr);
  std::unique_ptr<dns_dumpctx> d;
  kel_result_t r = dctx_create(mctx, source, style, format, header, f, &d);
  if (r != KEL_R_SUCCESS) return r;
  return d->run(0);
}

kel_result_t dns_master_dumpsource(kel_mem_t *mctx, dns_dumpsource_t *source,
                                   const dns_master_style_t *style, const char *filename,
                                   dns_masterformat_t format,
                                   const dns_masterrawheader_t *header) {
  REQUIRE(filename != nullptr);
  std::unique_ptr<dns_dumpctx> d;
  kel_result_t r = dctx_create(mctx, source, style, format, header, nullptr, &d);
  if (r != KEL_R_SUCCESS) return r;
  d->filename = filename;
  if ((r = d->open_temp()) != KEL_R_SUCCESS) return r;
  return d->close_temp(d->run(0));
}

namespace {

// One slice of an incremental dump. While nodes may be left it sends itself a new event, so other
// events of the task get their turn, and the reference the chain holds passes on to that event.
void dump_quantum(kel_task_t *task, kel_event_t *event) {
  auto *d = static_cast<dns_dumpctx_t *>(event->ev_arg);
  kel_event_free(&event);
  // A cancel counts from the next quantum; close_temp then gets KEL_R_CANCELED and removes the
  // temporary file.
  kel_result_t r = d->canceled.load() ? KEL_R_CANCELED : d->run(DNS_MASTER_DUMPQUANTUM);
  if (r == DNS_R_CONTINUE) {
    kel_event_t *ev = kel_event_allocate(d->mctx, d, DNS_EVENT_DUMPQUANTUM, dump_quantum, d,
                                         sizeof(kel_event_t));
    kel_task_send(task, &ev);
    return;
  }
  if (!d->filename.empty()) r = d->close_temp(r);
  // The source goes before done is called, and the chain's reference after it, so the context is
  // still valid inside the callback.
  if (d->own_source && d->source != nullptr) dns_dumpsource_destroy(&d->source);
  if (d->done != nullptr) d->done(d->done_arg, r);
  dns_dumpctx_detach(&d);
}

}  // namespace

// Either f or filename is given, not both. The source belongs to the dump from the call on, so the
// failure paths destroy it too; on those done is not called and *dctxp stays null. DNS_R_CONTINUE
// is the answer for a dump that has started.
kel_result_t dns_master_dumpsourceinc(kel_mem_t *mctx, dns_dumpsource_t *source,
                                      const dns_master_style_t *style,
                                      dns_masterformat_t format,
                                      const dns_masterrawheader_t *header, FILE *f,
                                      const char *filename, kel_task_t *task,
                                      dns_dumpdonefunc_t done, void *done_arg,
                                      dns_dumpctx_t **dctxp) {
  REQUIRE((f != nullptr) != (filename != nullptr));
  REQUIRE(task != nullptr && done != nullptr && dctxp != nullptr && *dctxp == nullptr);
  std::unique_ptr<dns_dumpctx> d;
  kel_result_t r = dctx_create(mctx, source, style, format, header, f, &d);
  if (r != KEL_R_SUCCESS) {
    dns_dumpsource_destroy(&source);
    return r;
  }
  d->own_source = true;
  if (filename != nullptr) {
    d->filename = filename;
    if ((r = d->open_temp()) != KEL_R_SUCCESS) return r;  // d destroys the source
  }
  kel_task_attach(task, &d->task);
  d->done = done;
  d->done_arg = done_arg;
  // The count of 1 from construction becomes the reference of the event chain, and the caller gets
  // a second. It is taken before the event is sent, since the dump might end on another thread and
  // drop the first before this function returns.
  dns_dumpctx_t *dctx = d.release();
  dns_dumpctx_attach(dctx, dctxp);
  kel_event_t *ev = kel_event_allocate(mctx, dctx, DNS_EVENT_DUMPQUANTUM, dump_quantum, dctx,
                                       sizeof(kel_event_t));
  kel_task_send(task, &ev);
  return DNS_R_CONTINUE;
}

void dns_dumpctx_attach(dns_dumpctx_t *source, dns_dumpctx_t **target) {
  REQUIRE(source != nullptr && source->magic == DCTX_MAGIC);
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1);
  *target = source;
}

void dns_dumpctx_detach(dns_dumpctx_t **dctxp) {
  REQUIRE(dctxp != nullptr && *dctxp != nullptr && (*dctxp)->magic == DCTX_MAGIC);
  dns_dumpctx_t *d = *dctxp;
  *dctxp = nullptr;
  // fetch_sub gives the count before the subtraction, so 1 means this was the last reference.
  if (d->refs.fetch_sub(1) == 1) {
    d->magic = 0;
    delete d;
  }
}

// Only raises a flag: done is still called, with KEL_R_CANCELED when dump_quantum sees the flag at
// the start of a quantum.
void dns_dumpctx_cancel(dns_dumpctx_t *dctx) {
  REQUIRE(dctx != nullptr && dctx->magic == DCTX_MAGIC);
  dctx->canceled.store(true);
}
