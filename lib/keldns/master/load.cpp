// The master-file reader: text (RFC 1035 §5 and the usual directives) and
// the raw format, synchronously or a quantum at a time on a task.
//
// Records are gathered per owner into rdatasets and handed to
// callbacks->add when the owner changes (or a batch grows large), so the
// database sees each rdataset whole in the common case and merges the
// rest.  Each $INCLUDE level has a lexer of its own: the end of a file is
// then always seen, whoever read its last token, and the origin and owner
// of the including file come back exactly.
//
// Relative $INCLUDE paths are taken from the working directory (the
// server's directory), as zone file paths are.
#include <dns/master.h>

#include <arpa/inet.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/lex.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stdtime.h>
#include <kel/task.h>

#include <dns/callbacks.h>
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rawformat.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatalist.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

#include "../rdata/plain_p.h"
#include "handoff_p.h"
#include "ttl_p.h"

namespace {

using namespace dns_master_internal;

// Stamped into every load context. Attach, detach and cancel check it before they touch anything
// else, and detach zeroes it just before the context is deleted.
constexpr std::uint32_t LCTX_MAGIC = KEL_MAGIC('L', 'c', 't', 'x');
// Counts open sources, the first one included: with 20 frames open the next $INCLUDE is refused,
// so includes nest 19 deep. This is also what ends a file that includes itself.
constexpr std::size_t MAXINCLUDEDEPTH = 20;
// Counted over all the types of one owner. When 4096 records are held and a further one comes, the
// batch is delivered first, so a larger rdataset reaches the add callback in pieces, and a repeat
// is looked for only within its piece.
constexpr unsigned int BATCHLIMIT = 4096;  // records held before a flush
// A text file this large is read on one thread while the rdatasets read
// before go to the add callback on another; below it a thread would cost
// more than it saves.
constexpr off_t HANDOFFBYTES = 1 << 20;
// A threshold, not a cap: it is checked after a whole batch has been copied in. A block holding
// 2047 records can still take a batch of 4096, so 6143 is the most, and even at 65535 bytes each
// the offsets fit the block's 32-bit fields.
constexpr std::size_t HANDOFFRECORDS = 2048;  // records in a handed-over block
// The largest 31-bit value. TTLs above it become 0, and $GENERATE bounds and steps above it are
// refused, which keeps the sums made from them far inside a long long.
constexpr std::uint32_t MAXTTL = 0x7fffffff;
// Record data carries a 16-bit length on the wire, so no record can be longer. It is also the size
// of rdbuf, where each record is built.
constexpr unsigned int MAXRDATA = 65535;
// The dumper writes the hex of unknown-type data as one token: room for
// the largest rdata so that every dumped zone reads back.
constexpr std::size_t TOKENSIZE = 2 * std::size_t{MAXRDATA};
// $GENERATE field widths beyond this are refused (no name is that long).
constexpr long long MAXGENWIDTH = 255;
// Lines of more tokens are read by the general reader.
constexpr std::size_t MAXPLAINTOKENS = 32;

// What a byte is to a plain line: part of a token, a blank between
// tokens, or a reason to leave the line to the lexer (a quote is one
// except where a token starts).
enum : unsigned char { PLAIN_TEXT, PLAIN_BLANK, PLAIN_STOP };
// A lookup table filled at compile time, one class per byte value. Control bytes, DEL and
// everything from 0x80 up stop a plain line, as do the characters that mean something to the
// lexer.
struct PlainBytes {
  unsigned char cls[256];
  constexpr PlainBytes() : cls() {
    for (int c = 0; c < 256; c++) {
      const bool stop = c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || c == '(' ||
                        c == ')' || c == ';';
      cls[c] = stop ? PLAIN_STOP : PLAIN_TEXT;
    }
    // Must come after the loop: tab and carriage return lie below 0x20 and were just classed as
    // stops, and space was classed as text.
    cls[int{' '}] = cls[int{'\t'}] = cls[int{'\r'}] = PLAIN_BLANK;
  }
};
constexpr PlainBytes kPlainBytes;

// For the first token of a line, where leading blanks matter because they mean "same owner as
// before". Line ends and the end of the source come back as tokens, so the callers can tell a
// short line from a finished file.
constexpr unsigned int LINEOPTS = KEL_LEXOPT_INITIALWS | KEL_LEXOPT_DNSMULTILINE |
                                  KEL_LEXOPT_ESCAPE | KEL_LEXOPT_EOL | KEL_LEXOPT_EOF |
                                  KEL_LEXOPT_QSTRING;
// For the tokens after the first, where blanks only separate fields and must not come back as a
// token.
constexpr unsigned int FIELDOPTS = LINEOPTS & ~KEL_LEXOPT_INITIALWS;

// One open source: the first file, stream or buffer, or an $INCLUDE inside it. Origin and owner
// belong to the frame, so popping it restores the includer's. The TTL defaults live in the load
// context instead and carry on across both the start and the end of an include. The lexer is not
// freed with the frame: whoever drops a frame must destroy it first.
struct Frame {
  kel_lex_t *lex = nullptr;
  std::string name;  // for messages
  const char *stable = nullptr;  // the name's copy that outlives the frame
  dns_fixedname_t origin;
  dns_fixedname_t owner;
  bool have_owner = false;
};

// One rdataset being gathered, identified within the batch by type and covered type. Records are
// kept as offsets, not pointers, because the arena may move as it grows. The TTL and the source
// line are those of its first record.
struct Set {
  dns_rdatatype_t type;
  dns_rdatatype_t covers;
  dns_ttl_t ttl;
  const char *source;  // where the first record was read, for the add callback
  unsigned long line;
  std::vector<std::pair<std::size_t, unsigned int>> records;  // arena offset, length
  std::unordered_set<std::string> seen;  // exact bytes, once the set is large
};

// The $GENERATE in progress. It is kept as state, not run in a loop, so that each value is one
// step of the load and an incremental load can pause between two values.
struct Generate {
  bool active = false;
  long long current = 0, stop = 0, step = 1;
  std::string lhs, rhs;
  dns_rdatatype_t type = 0;
  bool have_ttl = false;
  std::uint32_t ttl = 0;
  unsigned long line = 0;
  kel_lex_t *lex = nullptr;  // reads each expanded rdata
};

// Plain text (labels without escapes, below an absolute origin or ending
// in a dot) made wire data directly: false for anything else, which the
// full text parser then reads (and reports).
bool plain_name(std::string_view text, const dns_name_t *origin, dns_fixedname_t *out) {
  // A wire name has at least one byte (the root), so length 0 is free to mean that the text could
  // not be read this way.
  unsigned char wire[DNS_NAME_MAXWIRE];
  const unsigned int len = dns_plaintext::name_towire(text, origin, wire);
  if (len == 0) return false;
  kel_region_t r{wire, len};
  dns_name_fromregion(dns_fixedname_initname(out), &r);
  return true;
}

// `out` is written only when the text is a name.
kel_result_t parse_name(std::string_view text, const dns_name_t *origin,
                        dns_fixedname_t *out) {
  // A quoted empty string reaches this from an owner field or a directive's argument, and is
  // refused before either parser sees it.
  if (text.empty()) return DNS_R_EMPTYLABEL;
  if (plain_name(text, origin, out)) return KEL_R_SUCCESS;
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(text.data()), unsigned(text.size()));
  kel_buffer_add(&b, unsigned(text.size()));
  // Parsed into a local name and copied on success alone. The caller may pass the frame's current
  // owner as `out`, and a bad name has to leave that owner in place.
  dns_fixedname_t fn;
  kel_result_t r = dns_name_fromtext(dns_fixedname_initname(&fn), &b, origin, 0, nullptr);
  if (r == KEL_R_SUCCESS) dns_name_copy(dns_fixedname_name(&fn), dns_fixedname_initname(out), nullptr);
  return r;
}

// Whether an absolute name is at or below an absolute top: its wire
// form ends in the top's at a label boundary (letters in either case).
bool at_or_below(const dns_name_t *name, const dns_name_t *top) {
  // The byte comparison below relies on both names ending in the root label, so relative names go
  // to the library's own test.
  if (!dns_name_isabsolute(name) || !dns_name_isabsolute(top))
    return dns_name_issubdomain(name, top);
  if (name->length < top->length) return false;
  const unsigned int start = name->length - top->length;
  unsigned int o = 0;
  while (o < start) o += name->ndata[o] + 1u;
  if (o != start) return false;
  // Mostly written as the origin is: no case to fold.
  if (std::memcmp(name->ndata + start, top->ndata, top->length) == 0) return true;
  // Folding every byte, length bytes included, is correct: a label length is at most 63, below 'A'
  // (65), so only letters are changed.
  for (unsigned int i = 0; i < top->length; i++) {
    unsigned char a = name->ndata[start + i], b = top->ndata[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<unsigned char>(a + 32);
    if (b >= 'A' && b <= 'Z') b = static_cast<unsigned char>(b + 32);
    if (a != b) return false;
  }
  return true;
}

std::string name_text(const dns_name_t *name) {
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(name, buf, sizeof(buf));
  return buf;
}

std::string type_text(dns_rdatatype_t type) {
  char buf[64];
  dns_rdatatype_format(type, buf, sizeof(buf));
  return buf;
}

// Equal names; the same bytes (the usual case here) need no case folding.
bool same_name(const dns_name_t *a, const dns_name_t *b) {
  // Names of other lengths differ (the usual case: the next owner).
  if (a->length != b->length) return false;
  if (std::memcmp(a->ndata, b->ndata, a->length) == 0 &&
      dns_name_isabsolute(a) == dns_name_isabsolute(b))
    return true;
  return dns_name_equal(a, b);
}

// Errors that end the load even under DNS_MASTER_MANYERRORS, since reading on after them makes no
// sense. step_text also uses this to send such an error from the rdata parser to lex_error, which
// does not let the load continue.
bool is_fatal(kel_result_t r) {
  return r == KEL_R_IOERROR || r == KEL_R_NOMEMORY || r == KEL_R_UNBALANCED ||
         r == KEL_R_UNBALANCEDQUOTES;
}

// Big-endian, put together byte by byte so that p need not be aligned: 00 00 0e 10 gives 3600.
std::uint32_t get32(const unsigned char *p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) |
         (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t get16(const unsigned char *p) { return std::uint16_t((p[0] << 8) | p[1]); }

// Whether the text of a name (as written, without the origin) is an
// address: an MX or NS target that was meant as one.
bool looks_like_address(const dns_name_t *target, const dns_name_t *origin) {
  dns_fixedname_t fn;
  dns_name_t *rel = dns_fixedname_initname(&fn);
  unsigned int labels = dns_name_countlabels(target);
  if (origin != nullptr && dns_name_issubdomain(target, origin) &&
      !dns_name_equal(target, origin)) {
    dns_name_getlabelsequence(target, 0, labels - dns_name_countlabels(origin), rel);
  } else if (labels > 1) {
    // The target is not below the origin, as when it was written with a final dot. Only the root
    // label is dropped, so "192.0.2.1." is found too. The bare root has nothing left to test.
    dns_name_getlabelsequence(target, 0, labels - 1, rel);
  } else {
    return false;
  }
  char buf[DNS_NAME_FORMATSIZE];
  dns_name_format(rel, buf, sizeof(buf));
  unsigned char addr[16];
  return inet_pton(AF_INET, buf, addr) == 1 || inet_pton(AF_INET6, buf, addr) == 1;
}

}  // namespace

// The whole state of one load. run() repeats step(), which takes one line, one $GENERATE value or
// one raw rdataset. Text records pass through record() for TTL and checks, then add_to_batch(),
// and flush() turns the batch into rdatasets for callbacks->add, directly or by way of the
// handoff's thread. Raw rdatasets are whole already and skip the batch. finish() flushes what is
// left and settles the result.
struct dns_loadctx {
  std::uint32_t magic = LCTX_MAGIC;
  kel_mem_t *mctx = nullptr;
  // The creator's reference is the first. A synchronous load drops it at the end; an incremental
  // one keeps it for its queued event and takes a second for the caller.
  std::atomic<unsigned int> refs{1};
  unsigned int options = 0;
  dns_rdataclass_t zclass = 0;
  std::uint32_t resign = 0;
  dns_fixedname_t top;
  bool have_top = false;
  dns_rdatacallbacks_t *callbacks = nullptr;
  dns_masterincludecb_t include_cb = nullptr;
  void *include_arg = nullptr;
  dns_masterformat_t format = dns_masterformat_text;
  dns_masterrawheader_t rawheader{};
  // Belongs to the caller and is written in finish() only when the load succeeded, so it must stay
  // valid until then.
  dns_masterrawheader_t *header_out = nullptr;

  // Innermost source last. Held by pointer, so that a reference to a frame survives the vector
  // growing. The first frame stays until the context is destroyed, which keeps current_name()
  // usable for late messages.
  std::vector<std::unique_ptr<Frame>> frames;
  // Set by $TTL, wherever it stands: a $TTL in an included file also applies to the including file
  // afterwards. It wins over last_ttl, which follows the last TTL written on a record.
  bool default_ttl_known = false;
  std::uint32_t default_ttl = 0;
  bool last_ttl_known = false;
  std::uint32_t last_ttl = 0;
  bool warned_rfc1035 = false;
  bool seen_include = false;
  // The first error reported, even if the load went on after it; finish() returns it when nothing
  // else failed, so a load with skipped records does not count as a success.
  kel_result_t first_error = KEL_R_SUCCESS;
  bool finished = false;
  kel_result_t final_result = KEL_R_SUCCESS;

  // The batch of the current owner.
  dns_fixedname_t batch_owner;
  bool batch_have_owner = false;
  // sets[0, nsets) are the batch's; the rest wait for reuse, keeping
  // their vectors' memory.
  std::vector<Set> sets;
  std::size_t nsets = 0;
  std::vector<dns_rdata_t> rdatas;  // a set's records as it is handed over
  std::vector<unsigned char> arena;
  unsigned int batch_records = 0;

  // A record's data is built here before it is copied out; not
  // zero-filled (only what a record wrote is read).
  std::unique_ptr<unsigned char[]> rdbuf{new unsigned char[MAXRDATA]};
  Generate gen;

  // Raw input.
  std::vector<unsigned char> raw;
  // Where the next raw rdataset begins. It moves only once an rdataset has been read completely,
  // so a damage report names the start of the rdataset, not the byte inside it.
  std::size_t rawpos = 0;
  kel_stdtime_t now = 0;

  // Incremental loads.
  kel_task_t *task = nullptr;
  dns_loaddonefunc_t done = nullptr;
  void *done_arg = nullptr;
  // May be set from another thread, hence atomic. It is looked at when a quantum starts and not in
  // between.
  std::atomic<bool> canceled{false};

  // Large text files: the add callback's thread (nullptr: this one).
  std::unique_ptr<Handoff> handoff;
  std::vector<dns_rdata_t> handoff_rdatas;  // the callback thread's

  ~dns_loadctx() {
    // First of all: the handoff's work calls deliver_block() on this object, so its thread has to
    // be gone before the rest is taken down. The memory context goes last, as the lexers were
    // created from it.
    handoff.reset();
    for (auto &f : frames)
      if (f->lex != nullptr) kel_lex_destroy(&f->lex);
    if (gen.lex != nullptr) kel_lex_destroy(&gen.lex);
    if (task != nullptr) kel_task_detach(&task);
    if (mctx != nullptr) kel_mem_detach(&mctx);
  }

  // ---- messages ----
  void vmsg(bool error, const char *file, unsigned long line, const char *fmt, va_list ap) {
    // What was read before is added before the message is told, as on one
    // thread; once an add failed the load ends there, and this line would
    // not have been read.
    if (!settle()) return;
    // Longer messages are cut at 2047 characters by vsnprintf.
    char text[2048];
    std::vsnprintf(text, sizeof(text), fmt, ap);
    dns_rdatacallback_msg_t fn = error ? callbacks->error : callbacks->warn;
    if (fn == nullptr) return;
    if (file != nullptr)
      fn(callbacks, "%s:%lu: %s", file, line, text);
    else
      fn(callbacks, "%s", text);
  }
  void warn(unsigned long line, const char *fmt, ...) __attribute__((format(printf, 3, 4))) {
    va_list ap;
    va_start(ap, fmt);
    vmsg(false, current_name(), line, fmt, ap);
    va_end(ap);
  }
  // Reports an error; the result says whether to go on (MANYERRORS and
  // not fatal: success) or stop (the error).
  kel_result_t error(unsigned long line, kel_result_t result, const char *fmt, ...)
      __attribute__((format(printf, 4, 5))) {
    va_list ap;
    va_start(ap, fmt);
    vmsg(true, current_name(), line, fmt, ap);
    va_end(ap);
    // Noted even when vmsg held the message back because an add had failed; in that case finish()
    // puts the add's failure ahead of this one.
    if (first_error == KEL_R_SUCCESS) first_error = result;
    // With MANYERRORS, three bad records give three reports and the load runs to the end, where
    // finish() returns the first of the three results.
    if ((options & DNS_MASTER_MANYERRORS) != 0 && !is_fatal(result)) return KEL_R_SUCCESS;
    return result;
  }
  const char *current_name() const {
    return frames.empty() ? nullptr : frames.back()->name.c_str();
  }
  // The current source's name as a batch may keep it: a set can be
  // delivered after its $INCLUDE frame is gone.
  std::deque<std::string> sources;
  const char *stable_name() {
    if (frames.empty()) return nullptr;
    Frame &f = *frames.back();
    // One copy per frame, made when first needed. A deque does not move its elements when it grows
    // at the end, so pointers already stored in sets and queued blocks stay valid until the
    // context goes.
    if (f.stable == nullptr) f.stable = sources.emplace_back(f.name).c_str();
    return f.stable;
  }

  // ---- batches ----
  // Everything read so far is added (true), or an add failed (false).
  bool settle() { return handoff == nullptr || handoff->drain() == KEL_R_SUCCESS; }

  // Hands the owner's sets over in the order in which their first records were read, and stops at
  // the first add that fails. The batch is emptied either way, so nothing in it can be delivered
  // twice.
  kel_result_t flush() {
    if (handoff != nullptr) return flush_handoff();
    kel_result_t result = KEL_R_SUCCESS;
    for (std::size_t k = 0; k < nsets && result == KEL_R_SUCCESS; k++) {
      const Set &s = sets[k];
      result = deliver_spans(dns_fixedname_name(&batch_owner), s.type, s.covers, s.ttl, s.source,
                             s.line, arena.data(), s.records.data(), s.records.size(), rdatas);
    }
    nsets = 0;
    arena.clear();
    batch_records = 0;
    batch_have_owner = false;
    return result;
  }

  // The batch goes into the block being filled; a full one is handed over.
  kel_result_t flush_handoff() {
    // The batch is copied, not lent, because the reader goes on to refill the arena while the
    // other thread works. All sets of the batch point at one copy of the owner's name.
    Block &b = handoff->current();
    if (nsets > 0) {
      const dns_name_t *owner = dns_fixedname_name(&batch_owner);
      const auto at = static_cast<std::uint32_t>(b.bytes.size());
      b.bytes.insert(b.bytes.end(), owner->ndata, owner->ndata + owner->length);
      for (std::size_t k = 0; k < nsets; k++) {
        const Set &set = sets[k];
        b.items.push_back(Block::Item{at, owner->length, set.type, set.covers, set.ttl,
                                      set.source, set.line,
                                      static_cast<std::uint32_t>(b.records.size()),
                                      static_cast<std::uint32_t>(set.records.size())});
        for (const auto &rec : set.records) {
          // Offsets into the arena become offsets into the block: with 1000 bytes in the block, a
          // record at (40, 4) in the arena is noted as (1000, 4). The offset has to be taken
          // before the bytes are appended.
          b.records.emplace_back(static_cast<std::uint32_t>(b.bytes.size()), rec.second);
          b.bytes.insert(b.bytes.end(), arena.data() + rec.first,
                         arena.data() + rec.first + rec.second);
        }
      }
    }
    nsets = 0;
    arena.clear();
    batch_records = 0;
    batch_have_owner = false;
    // A partly filled block stays with the reader until later batches fill it or drain() sends it
    // on. submit() returns the first failure so far, which may belong to an older block, so an add
    // error can surface some records after the one that caused it.
    if (b.records.size() < HANDOFFRECORDS) return KEL_R_SUCCESS;
    return handoff->submit();
  }

  // On the callback's thread: a block's rdatasets, in order.
  kel_result_t deliver_block(const Block &b) {
    // Runs beside the reader, so it may touch only the block, handoff_rdatas and settings that do
    // not change during the load, and never the batch, the arena or the frames. callbacks->source
    // and line are written on this side too, which is why the reader drains before it uses them.
    for (const Block::Item &it : b.items) {
      dns_name_t owner;
      // The name gets no buffer of its own and refers to the owner's bytes inside the block, which
      // therefore must not change until the adds have returned.
      dns_name_init(&owner, nullptr);
      kel_region_t or_{const_cast<unsigned char *>(b.bytes.data()) + it.owner, it.ownerlen};
      dns_name_fromregion(&owner, &or_);
      kel_result_t result =
          deliver_spans(&owner, it.type, it.covers, it.ttl, it.source, it.line, b.bytes.data(),
                        b.records.data() + it.first, it.count, handoff_rdatas);
      // The rest of the block is dropped, as later records would not have been read on one thread.
      if (result != KEL_R_SUCCESS) return result;
    }
    return KEL_R_SUCCESS;
  }

  // An rdataset of records that lie at (offset, length) spans of base;
  // rdatas holds the records while the callback runs.
  template <typename Span>
  kel_result_t deliver_spans(const dns_name_t *owner, dns_rdatatype_t type, dns_rdatatype_t covers,
                             dns_ttl_t ttl, const char *source, unsigned long line,
                             const unsigned char *base, const Span *spans, std::size_t n,
                             std::vector<dns_rdata_t> &rdatas) {
    // Sized before the list links its elements.
    if (rdatas.size() < n) rdatas.resize(n);
    // The list and the rdataset made from it last only for this call, and the record bytes are
    // reused after it; an add callback has to copy what it wants to keep.
    dns_rdatalist_t list;
    dns_rdatalist_init(&list);
    list.rdclass = zclass;
    list.type = type;
    list.covers = covers;
    list.ttl = ttl;
    for (std::size_t i = 0; i < n; i++) {
      dns_rdata_init(&rdatas[i]);
      kel_region_t r{const_cast<unsigned char *>(base) + spans[i].first,
                     static_cast<unsigned int>(spans[i].second)};
      dns_rdata_fromregion(&rdatas[i], zclass, type, &r);
      dns_rdatalist_append(&list, &rdatas[i]);
    }
    return deliver(owner, &list, source, line);
  }

  // The one place that calls callbacks->add, for text and raw input and on either thread.
  kel_result_t deliver(const dns_name_t *owner, dns_rdatalist_t *list, const char *source,
                       unsigned long line) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatalist_tordataset(list, &rdataset);
    if ((options & DNS_MASTER_RESIGN) != 0 && list->type == dns_rdatatype_rrsig) {
      // Due for re-signing `resign` seconds before the first expiry.
      std::uint32_t expire = 0xffffffffU;
      // In RRSIG data the expiry is the 32-bit field at offset 8, after type covered (2),
      // algorithm (1), labels (1) and original TTL (4), so 12 bytes are needed to read it. The
      // earliest expiry decides for the whole set.
      for (dns_rdata_t *rd = list->rdata.head; rd != nullptr; rd = rd->link.next)
        if (rd->length >= 12) expire = std::min(expire, get32(rd->data + 8));
      rdataset.attributes |= DNS_RDATASETATTR_RESIGN;
      // With expiries 1000000 and 900000 and resign 86400 the result is 813600. An expiry at or
      // before `resign` gives 0, where the unsigned subtraction could otherwise wrap to a far
      // future time.
      rdataset.resign = expire > resign ? expire - resign : 0;
    }
    callbacks->source = source;
    callbacks->line = line;
    kel_result_t result = callbacks->add(callbacks->add_private, owner, &rdataset);
    dns_rdataset_disassociate(&rdataset);
    return result;
  }

  kel_result_t add_to_batch(const dns_name_t *owner, dns_ttl_t ttl, const dns_rdata_t *rdata,
                            unsigned long line) {
    kel_result_t result;
    // The batch belongs to one owner. A new owner, or a full batch, delivers it first; flush()
    // clears batch_have_owner, so the code below then starts afresh with this record's owner.
    // Records of an owner that returns later in the file form another rdataset.
    if (batch_have_owner && (!same_name(owner, dns_fixedname_name(&batch_owner)) ||
                             batch_records >= BATCHLIMIT)) {
      if ((result = flush()) != KEL_R_SUCCESS) return result;
    }
    if (!batch_have_owner) {
      dns_name_copy(owner, dns_fixedname_initname(&batch_owner), nullptr);
      batch_have_owner = true;
    }
    // Signatures over different types are separate rdatasets: RRSIG records covering A and
    // covering MX at one owner must not share a set.
    dns_rdatatype_t covers = dns_rdata_covers(rdata);
    Set *set = nullptr;
    for (std::size_t k = 0; k < nsets; k++)
      if (sets[k].type == rdata->type && sets[k].covers == covers) set = &sets[k];
    if (set == nullptr) {
      // A Set left from an earlier batch is taken again with its memory, so each of its fields has
      // to be reset below. A stale `seen` would make new records look like repeats.
      if (nsets == sets.size()) sets.emplace_back();
      set = &sets[nsets++];
      set->type = rdata->type;
      set->covers = covers;
      set->ttl = ttl;
      set->source = stable_name();
      set->line = line;
      set->records.clear();
      if (!set->seen.empty()) set->seen.clear();
    } else {
      // An rdataset has a single TTL, and the first record's stands: 3600 followed by 300 gives a
      // warning, and both records are kept under 3600.
      if (set->ttl != ttl)
        warn(line, "%s/%s: TTL set to prior TTL (%u)", name_text(owner).c_str(),
             type_text(rdata->type).c_str(), set->ttl);
      // A repeated record is the same record: keep one.
      if (set->records.size() < 32) {
        // A small set is searched record by record with the library's comparison. That grows with
        // the square of the set's size, so from 32 records on the hashed set below takes over.
        for (auto &rec : set->records) {
          dns_rdata_t other;
          dns_rdata_init(&other);
          kel_region_t r{arena.data() + rec.first, rec.second};
          dns_rdata_fromregion(&other, zclass, rdata->type, &r);
          if (dns_rdata_compare(&other, rdata) == 0) return repeated(owner, ttl, rdata, line);
        }
      } else {
        // Filled once, when the 33rd record arrives, from the 32 already stored. After that every
        // new record is entered by the emplace below, which keeps it in step with `records`. It
        // matches exact bytes only.
        if (set->seen.empty())
          for (auto &rec : set->records)
            set->seen.emplace(reinterpret_cast<const char *>(arena.data() + rec.first),
                              rec.second);
        if (!set->seen.emplace(reinterpret_cast<const char *>(rdata->data), rdata->length)
                 .second)
          return repeated(owner, ttl, rdata, line);
      }
    }
    // The offset is the arena's size before the bytes go in: with 12 bytes held, a 4-byte record
    // is stored as (12, 4) and the arena grows to 16. Swapping the two lines would make the record
    // point past its data.
    set->records.emplace_back(arena.size(), rdata->length);
    arena.insert(arena.end(), rdata->data, rdata->data + rdata->length);
    batch_records++;
    return KEL_R_SUCCESS;
  }

  // A record already in the set being gathered: kept once, and told to
  // whoever asked to hear of repeats.
  kel_result_t repeated(const dns_name_t *owner, dns_ttl_t ttl, const dns_rdata_t *rdata,
                        unsigned long line) {
    if (callbacks->dup == nullptr) return KEL_R_SUCCESS;
    // The dup callback must see the earlier records added already, and the other thread must no
    // longer be writing callbacks->source and line. settle() is false only when a handoff exists,
    // so failure() can be asked without a check.
    if (!settle()) return handoff->failure();
    callbacks->source = stable_name();
    callbacks->line = line;
    return callbacks->dup(callbacks, owner, ttl, rdata);
  }

  // ---- records ----
  // check-names verdicts on the last owner, by type (an owner's records
  // usually follow one another).
  struct OwnerChecks {
    unsigned char nd[DNS_NAME_MAXWIRE];
    unsigned int len = 0;
    unsigned int n = 0;
    dns_rdatatype_t types[4];
    bool ok[4];
    int wildcard = -1;  // whether a wildcard label is inside: unknown yet
  } ownerchecks;
  // The verdicts kept, of this owner.
  OwnerChecks &owner_checks(const dns_name_t *owner) {
    // Compared byte for byte, so the same owner in other letter case merely loses its cached
    // verdicts and is checked again.
    OwnerChecks &c = ownerchecks;
    if (c.len != owner->length || std::memcmp(c.nd, owner->ndata, c.len) != 0) {
      std::memcpy(c.nd, owner->ndata, owner->length);
      c.len = owner->length;
      c.n = 0;
      c.wildcard = -1;
    }
    return c;
  }
  static bool owner_internalwildcard(OwnerChecks &c, const dns_name_t *owner) {
    if (c.wildcard < 0) c.wildcard = dns_name_internalwildcard(owner) ? 1 : 0;
    return c.wildcard != 0;
  }
  bool owner_ok(OwnerChecks &c, const dns_name_t *owner, dns_rdatatype_t type) {
    for (unsigned int i = 0; i < c.n; i++)
      if (c.types[i] == type) return c.ok[i];
    bool ok = dns_rdata_checkowner(owner, zclass, type, true);
    // From the fifth type at one owner on, the verdict is worked out again for each record instead
    // of evicting an older one.
    if (c.n < 4) {
      c.types[c.n] = type;
      c.ok[c.n++] = ok;
    }
    return ok;
  }

  // The checks every record passes, then the batch.  The record's text
  // is consumed already.
  kel_result_t record(const dns_name_t *owner, const dns_name_t *origin, bool have_ttl,
                      std::uint32_t ttl, dns_rdata_t *rdata, unsigned long line) {
    // The TTL is settled before any check, so a record that is then ignored or refused still sets
    // the TTL that later records inherit.
    dns_rdatatype_t type = rdata->type;
    // Only messages need the owner's text.
    struct LazyText {
      const dns_name_t *name;
      std::string text;
      const char *c_str() {
        if (text.empty()) text = name_text(name);
        return text.c_str();
      }
    } owner_text{owner, {}};
    bool lenient = (options & DNS_MASTER_HINT) != 0;

    // Where the TTL comes from, in order: the record itself, $TTL, the last TTL used, the minimum
    // of an SOA, and 0 if DNS_MASTER_NOTTL allows it. After "$TTL 3600", a line "a 60 A ..." gets
    // 60, and a following line without a TTL gets 3600 again, not 60.
    if (have_ttl) {
      // Too large becomes 0, not the maximum: 2147483648 is loaded as 0, and 0 is also what later
      // records may inherit.
      if (ttl > MAXTTL) {
        warn(line, "%s/%s: TTL %u > MAXTTL, setting TTL to 0", owner_text.c_str(),
             type_text(type).c_str(), ttl);
        ttl = 0;
      }
      last_ttl = ttl;
      last_ttl_known = true;
    } else if (default_ttl_known) {
      ttl = default_ttl;
    } else if (last_ttl_known) {
      ttl = last_ttl;
      // Said once per load, however many records depend on the previous TTL.
      if (!warned_rfc1035 && (options & DNS_MASTER_NOTTL) == 0) {
        warn(line, "using RFC1035 TTL semantics");
        warned_rfc1035 = true;
      }
    } else if (type == dns_rdatatype_soa && rdata->length >= 22) {
      // Reached when an SOA comes before any TTL was given. 22 bytes is the least an SOA can have:
      // two root names of one byte each and five 32-bit numbers. The minimum then counts as the
      // last TTL for the records after it.
      ttl = dns_soa_getminimum(rdata);
      if (ttl > MAXTTL) ttl = 0;
      warn(line, "no TTL specified; using SOA MINTTL instead");
      last_ttl = ttl;
      last_ttl_known = true;
    } else if ((options & DNS_MASTER_NOTTL) != 0) {
      // This 0 is not remembered as the last TTL, so an SOA further on can still supply one.
      ttl = 0;
    } else {
      return error(line, DNS_R_NOTTL, "no TTL specified");
    }

    // Hint data names servers outside its top, so with DNS_MASTER_HINT both the out-of-zone test
    // and the place of the SOA are left unchecked.
    if (have_top && !lenient) {
      const dns_name_t *top_name = dns_fixedname_name(&top);
      // Out-of-zone data is dropped with a warning and counts as success; it neither stops the
      // load nor changes its result.
      if (!at_or_below(owner, top_name)) {
        warn(line, "ignoring out-of-zone data (%s)", owner_text.c_str());
        return KEL_R_SUCCESS;
      }
      if (type == dns_rdatatype_soa && (options & DNS_MASTER_ZONE) != 0 &&
          !dns_name_equal(owner, top_name))
        return error(line, DNS_R_NOTZONETOP, "SOA record not at top of zone (%s)",
                     owner_text.c_str());
    }
    if ((options & DNS_MASTER_KEY) != 0 && type != dns_rdatatype_key &&
        type != dns_rdatatype_dnskey)
      return error(line, DNS_R_SYNTAX, "%s/%s: not a key record", owner_text.c_str(),
                   type_text(type).c_str());

    OwnerChecks &checks = owner_checks(owner);
    if ((options & DNS_MASTER_CHECKNAMES) != 0 && !owner_ok(checks, owner, type)) {
      // Failing needs CHECKNAMESFAIL set and SLAVE clear. With both set the bad name is only
      // warned about and the record is loaded.
      bool fail = (options & (DNS_MASTER_CHECKNAMESFAIL | DNS_MASTER_SLAVE)) ==
                  DNS_MASTER_CHECKNAMESFAIL;
      if (fail)
        return error(line, DNS_R_BADOWNERNAME, "%s/%s: bad owner name (check-names)",
                     owner_text.c_str(), type_text(type).c_str());
      warn(line, "%s/%s: bad owner name (check-names)", owner_text.c_str(),
           type_text(type).c_str());
    }
    if ((options & DNS_MASTER_CHECKWILDCARD) != 0 && owner_internalwildcard(checks, owner))
      warn(line, "warning: ownername '%s' contains a non-terminal wildcard",
           owner_text.c_str());

    // MX data is a 16-bit preference followed by the target name, so the name starts at byte 2.
    if (type == dns_rdatatype_mx && (options & DNS_MASTER_CHECKMX) != 0 &&
        rdata->length > 2) {
      dns_name_t target;
      dns_name_init(&target, nullptr);
      kel_region_t r{rdata->data + 2, rdata->length - 2};
      dns_name_fromregion(&target, &r);
      // Tested against the origin in force on this line, not the zone's top, because it is the
      // origin that was appended to the text.
      if (looks_like_address(&target, origin)) {
        if ((options & DNS_MASTER_CHECKMXFAIL) != 0)
          return error(line, DNS_R_MXISADDRESS, "%s/MX '%s': %s", owner_text.c_str(),
                       name_text(&target).c_str(), dns_result_totext(DNS_R_MXISADDRESS));
        warn(line, "%s/MX '%s': %s", owner_text.c_str(), name_text(&target).c_str(),
             dns_result_totext(DNS_R_MXISADDRESS));
      }
    }
    if (type == dns_rdatatype_ns && (options & DNS_MASTER_CHECKNS) != 0 &&
        rdata->length > 0) {
      dns_name_t target;
      dns_name_init(&target, nullptr);
      kel_region_t r{rdata->data, rdata->length};
      dns_name_fromregion(&target, &r);
      if (looks_like_address(&target, origin)) {
        if ((options & DNS_MASTER_FATALNS) != 0)
          return error(line, DNS_R_NSISADDRESS, "%s/NS '%s': %s", owner_text.c_str(),
                       name_text(&target).c_str(), dns_result_totext(DNS_R_NSISADDRESS));
        warn(line, "%s/NS '%s': %s", owner_text.c_str(), name_text(&target).c_str(),
             dns_result_totext(DNS_R_NSISADDRESS));
      }
    }
    return add_to_batch(owner, ttl, rdata, line);
  }

  // Passes the check-names choice on to the rdata parser, with the same rule as in record(): SLAVE
  // turns a failure into a warning.
  unsigned int rdata_options() const {
    unsigned int o = 0;
    if ((options & DNS_MASTER_CHECKNAMES) != 0) {
      o |= DNS_RDATA_CHECKNAMES;
      if ((options & (DNS_MASTER_CHECKNAMESFAIL | DNS_MASTER_SLAVE)) ==
          DNS_MASTER_CHECKNAMESFAIL)
        o |= DNS_RDATA_CHECKNAMESFAIL;
    }
    return o;
  }

  // ---- text ----
  kel_result_t gettoken(Frame &f, unsigned int opts, kel_token_t *tok) {
    return kel_lex_gettoken(f.lex, opts, tok);
  }

  // Consumes the rest of a line after an error (the end of the source is
  // left for the main loop).
  kel_result_t skip_line(Frame &f) {
    kel_token_t tok;
    for (;;) {
      kel_result_t r = gettoken(f, FIELDOPTS, &tok);
      if (r == KEL_R_EOF || r == KEL_R_NOMORE) return KEL_R_SUCCESS;
      if (r != KEL_R_SUCCESS) return r;
      if (tok.type == kel_tokentype_eol) return KEL_R_SUCCESS;
      // Given back so that the next step sees the end and closes the frame; swallowed here, it
      // would be missed.
      if (tok.type == kel_tokentype_eof) {
        kel_lex_ungettoken(f.lex, &tok);
        return KEL_R_SUCCESS;
      }
    }
  }

  // An error in the middle of a line: report, then skip what is left.
  // `tok` is pushed back first when it ended the line.
  kel_result_t line_error(Frame &f, kel_token_t *tok, unsigned long line,
                          kel_result_t result, const std::string &text) {
    // skip_line reads up to the next line end. If the bad line's own end was already taken, as in
    // a line that stops after the TTL, skip_line would swallow the following good line unless the
    // token goes back first.
    if (tok != nullptr &&
        (tok->type == kel_tokentype_eol || tok->type == kel_tokentype_eof))
      kel_lex_ungettoken(f.lex, tok);
    kel_result_t r = error(line, result, "%s", text.c_str());
    if (r != KEL_R_SUCCESS) return r;
    return skip_line(f);
  }

  static std::string tok_text(const kel_token_t &tok) {
    return std::string(tok_view(tok));
  }
  // The token's text where the lexer keeps it (until its next token).
  static std::string_view tok_view(const kel_token_t &tok) {
    return std::string_view(tok.value.as_textregion.base, tok.value.as_textregion.length);
  }
  static bool is_text(const kel_token_t &tok) {
    return tok.type == kel_tokentype_string || tok.type == kel_tokentype_qstring;
  }

  // Optional TTL and class, then the type.  On failure the line is
  // handled (reported and skipped) and *ok is false.
  kel_result_t fields(Frame &f, kel_token_t *tok, unsigned long line, bool *have_ttl,
                      std::uint32_t *ttl, dns_rdatatype_t *type, bool *ok) {
    // Enters with the first token after the owner in `tok` and leaves once the type is read, with
    // the lexer standing before the data. TTL and class may each come once, in either order: "3600
    // IN A" and "IN 3600 A" read alike. In "300 300 A" the second number is tried as a class, then
    // as a type, and refused.
    bool have_class = false;
    *ok = false;
    *have_ttl = false;
    for (;;) {
      if (tok->type == kel_tokentype_eol || tok->type == kel_tokentype_eof)
        return line_error(f, tok, line, KEL_R_UNEXPECTEDEND, "unexpected end of input");
      if (!is_text(*tok))
        return line_error(f, tok, line, DNS_R_SYNTAX, "syntax error");
      // The view dies with the next token read, so the messages below are built as strings before
      // line_error skips ahead.
      const std::string_view text = tok_view(*tok);
      kel_result_t r;
      if (!*have_ttl && !text.empty() && text[0] >= '0' && text[0] <= '9') {
        r = ttl_fromtext(text, ttl);
        if (r != KEL_R_SUCCESS)
          return line_error(f, tok, line, DNS_R_BADTTL, "bad TTL '" + std::string(text) + "'");
        *have_ttl = true;
      } else {
        kel_textregion_t tr{const_cast<char *>(text.data()), unsigned(text.size())};
        dns_rdataclass_t rdclass;
        if (!have_class && dns_rdataclass_fromtext(&rdclass, &tr) == KEL_R_SUCCESS) {
          have_class = true;
          // One load handles one class. The null token tells line_error that the line's end is
          // still to be read.
          if (rdclass != zclass) {
            char a[32], b[32];
            dns_rdataclass_format(rdclass, a, sizeof(a));
            dns_rdataclass_format(zclass, b, sizeof(b));
            return line_error(f, nullptr, line, DNS_R_BADCLASS,
                              std::string("class '") + a + "' != '" + b + "'");
          }
        } else {
          tr = kel_textregion_t{const_cast<char *>(text.data()), unsigned(text.size())};
          if (!type_fromtext(text, type))
            return line_error(f, nullptr, line, DNS_R_UNKNOWN,
                              "unknown RR type '" + std::string(text) + "'");
          // Meta types exist in queries, not as stored data. Type 0 is also what an empty quoted
          // string yields from the memo, and it is refused here too.
          if (dns_rdatatype_ismeta(*type) || *type == 0)
            return line_error(f, nullptr, line, DNS_R_METATYPE,
                              "meta RR type '" + std::string(text) + "' not allowed");
          *ok = true;
          return KEL_R_SUCCESS;
        }
      }
      r = gettoken(f, FIELDOPTS, tok);
      if (r != KEL_R_SUCCESS) return lex_error(line, r);
    }
  }

  // Type names as written, recently seen: a file repeats a few of them.
  struct TypeMemo {
    char text[16];
    std::size_t len = 0;
    dns_rdatatype_t type = 0;
  };
  TypeMemo typememo[4];
  unsigned int typememo_next = 0;
  bool type_fromtext(std::string_view text, dns_rdatatype_t *type) {
    for (const TypeMemo &m : typememo) {
      // Matches the exact spelling, so "a" and "A" take a slot each. An unused slot has length 0
      // and can match only empty text, with type 0, which both callers refuse.
      if (m.len == text.size() && std::memcmp(m.text, text.data(), m.len) == 0) {
        *type = m.type;
        return true;
      }
    }
    kel_textregion_t tr{const_cast<char *>(text.data()), unsigned(text.size())};
    if (dns_rdatatype_fromtext(type, &tr) != KEL_R_SUCCESS) return false;
    if (!text.empty() && text.size() <= sizeof(TypeMemo::text)) {
      // The four slots are overwritten in turn; names longer than 16 characters are looked up each
      // time.
      TypeMemo &m = typememo[typememo_next++ % 4];
      std::memcpy(m.text, text.data(), text.size());
      m.len = text.size();
      m.type = *type;
    }
    return true;
  }

  kel_result_t lex_error(unsigned long line, kel_result_t r) {
    // Called for the report and for first_error; the permission to go on that it gives under
    // MANYERRORS is ignored here.
    error(line, r, "%s", kel_result_totext(r));
    return r;  // the lexer's state is unknown: stop
  }

  kel_result_t parse_rdata(kel_lex_t *lex, dns_rdatatype_t type, const dns_name_t *origin,
                           dns_rdata_t *rdata) {
    // Every record is built in the one rdbuf, and rdata points into it. It holds until the next
    // record is parsed, so record() has to copy the bytes into the arena before the next step.
    kel_buffer_t target;
    kel_buffer_init(&target, rdbuf.get(), MAXRDATA);
    dns_rdata_init(rdata);
    return dns_rdata_fromtext(rdata, zclass, type, lex, origin, rdata_options(), &target,
                              callbacks);
  }

  kel_result_t end_frame() {
    // Returns to the includer, whose lexer stands just after the $INCLUDE line. The batch is not
    // flushed: records of the same owner on both sides of the boundary still make one rdataset.
    // References to the popped frame are dead, so callers return at once.
    if (frames.size() > 1) {
      kel_lex_destroy(&frames.back()->lex);
      frames.pop_back();
      return KEL_R_SUCCESS;
    }
    return KEL_R_NOMORE;
  }

  // A plain line (see plain_tokens) whose every part reads without a
  // word to say is taken whole: the same record as the general reader
  // below would make of it, in one pass.  Anything else is left to that
  // reader, which reads the line again (and reports what it finds).
  bool plain_line(Frame &f, kel_result_t *result) {
    const char *text;
    std::size_t len;
    // Peeking consumes nothing, and neither the frame nor the lexer changes until the data has
    // been read in full. That is what lets any test below return false and leave the general
    // reader to start from the same place.
    if (!kel_lex_peekline(f.lex, &text, &len)) return false;
    dns_plaintext::token toks[MAXPLAINTOKENS];
    const std::size_t n = plain_tokens(text, len, toks);
    if (n == 0) return false;
    const dns_name_t *origin = dns_fixedname_name(&f.origin);
    // The owner's wire form (none: the origin), made the current owner
    // only when the whole line reads.
    unsigned char ownerwire[DNS_NAME_MAXWIRE];
    unsigned int ownerlen = 0;
    std::size_t k = 0;
    const bool initialws = kPlainBytes.cls[static_cast<unsigned char>(text[0])] == PLAIN_BLANK;
    if (initialws) {
      if (!f.have_owner) return false;
    } else {
      const std::string_view name = toks[k++].text();
      // `quoted` has to be tested first, since a quoted token may be empty and then has no
      // name[0]. An unquoted one has at least one character. Directives go to the general reader.
      if (toks[0].quoted || name[0] == '$') return false;
      // "@" leaves ownerlen at 0, which further down means the origin itself.
      if (name != "@" && (ownerlen = dns_plaintext::name_towire(name, origin, ownerwire)) == 0)
        return false;
    }
    // [TTL] [class] type, in either order, as fields() reads them.
    bool have_ttl = false, have_class = false;
    std::uint32_t ttl = 0;
    dns_rdatatype_t type = 0;
    for (;; k++) {
      if (k == n || toks[k].quoted) return false;
      const std::string_view t = toks[k].text();
      if (!have_ttl && t[0] >= '0' && t[0] <= '9') {
        if (ttl_fromtext(t, &ttl) != KEL_R_SUCCESS) return false;
        have_ttl = true;
        continue;
      }
      kel_textregion_t tr{const_cast<char *>(t.data()), unsigned(t.size())};
      dns_rdataclass_t rdclass;
      if (!have_class && dns_rdataclass_fromtext(&rdclass, &tr) == KEL_R_SUCCESS) {
        if (rdclass != zclass) return false;
        have_class = true;
        continue;
      }
      // Stops at the type and steps past it, so toks + k is the first data token and n - k,
      // possibly 0, their number.
      if (!type_fromtext(t, &type) || dns_rdatatype_ismeta(type) || type == 0) return false;
      k++;
      break;
    }
    kel_buffer_t target;
    kel_buffer_init(&target, rdbuf.get(), MAXRDATA);
    if (!dns_plaintext::rdata_fromtokens(zclass, type, toks + k, n - k, origin,
                                         rdata_options(), &target))
      return false;
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    kel_region_t r{rdbuf.get(), kel_buffer_usedlength(&target)};
    dns_rdata_fromregion(&rdata, zclass, type, &r);
    // Taken while the lexer still stands on this line; skipping it moves the count on.
    const unsigned long line = kel_lex_getsourceline(f.lex);
    if (!initialws) {
      const dns_name_t *current = dns_fixedname_name(&f.owner);
      // An owner written again (its next record) is the owner already.
      const bool same = f.have_owner && ownerlen != 0 && current->length == ownerlen &&
                        std::memcmp(current->ndata, ownerwire, ownerlen) == 0;
      if (!same) {
        dns_name_t *owner = dns_fixedname_initname(&f.owner);
        if (ownerlen == 0) {
          dns_name_copy(origin, owner, nullptr);
        } else {
          kel_region_t or_{ownerwire, ownerlen};
          dns_name_fromregion(owner, &or_);
        }
      }
      f.have_owner = true;
    }
    // From here the line is used up. The peeked text and its tokens are no longer needed, as the
    // owner is in the frame and the data in rdbuf.
    kel_lex_skipline(f.lex);
    *result = record(dns_fixedname_name(&f.owner), origin, have_ttl, ttl, &rdata, line);
    return true;
  }

  // Splits a line at blanks when the lexer's rules would read the same
  // tokens from it: printable text without escapes, parentheses or
  // comments, quotes only around a whole token with nothing inside to
  // undo.  The number of tokens, 0 for a line that is not plain.
  static std::size_t plain_tokens(const char *text, std::size_t len,
                                  dns_plaintext::token *toks) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
    const unsigned char *cls = kPlainBytes.cls;
    std::size_t n = 0, i = 0;
    for (;;) {
      while (i < len && cls[p[i]] == PLAIN_BLANK) i++;
      if (i == len) return n;
      if (n == MAXPLAINTOKENS) return 0;
      const std::size_t start = i;
      if (p[i] == '"') {
        // Inside quotes a space is allowed but a tab is not; an unclosed quote falls out below as
        // well. The token is the text between the quotes and may be empty.
        for (i++; i < len && p[i] != '"'; i++)
          if (cls[p[i]] != PLAIN_TEXT && p[i] != ' ') return 0;
        if (i == len) return 0;
        toks[n++] = {text + start + 1, i - start - 1, true};
        i++;
      } else {
        while (i < len && cls[p[i]] == PLAIN_TEXT) i++;
        toks[n++] = {text + start, i - start, false};
      }
      // A token must end at a blank or at the end of the line. This turns away a quote in the
      // middle of a word (ab"c"), text right after a closing quote ("a"b) and each stop byte.
      if (i < len && cls[p[i]] != PLAIN_BLANK) return 0;
    }
  }

  kel_result_t step_text() {
    // An active $GENERATE comes before the next line of the file, one value per step.
    if (gen.active) return gen_step();
    Frame &f = *frames.back();
    kel_result_t plain;
    // The quick reader gets the first try at each line; when it declines, the code below reads the
    // same line through the lexer.
    if (plain_line(f, &plain)) return plain;
    kel_token_t tok;
    kel_result_t r = gettoken(f, LINEOPTS, &tok);
    if (r == KEL_R_NOMORE || r == KEL_R_EOF ||
        (r == KEL_R_SUCCESS && tok.type == kel_tokentype_eof))
      return end_frame();
    // Read after the first token, so a record spread over several lines by parentheses is reported
    // at the line where it starts.
    unsigned long line = kel_lex_getsourceline(f.lex);
    if (r != KEL_R_SUCCESS) return lex_error(line, r);
    if (tok.type == kel_tokentype_eol) return KEL_R_SUCCESS;
    const dns_name_t *origin = dns_fixedname_name(&f.origin);

    // A line that begins with blanks continues the last owner. If nothing follows the blanks it is
    // an empty line, and an end of source found there is given back for the next step to handle.
    if (tok.type == kel_tokentype_initialws) {
      r = gettoken(f, FIELDOPTS, &tok);
      if (r != KEL_R_SUCCESS) return lex_error(line, r);
      if (tok.type == kel_tokentype_eol) return KEL_R_SUCCESS;
      if (tok.type == kel_tokentype_eof) {
        kel_lex_ungettoken(f.lex, &tok);
        return KEL_R_SUCCESS;
      }
      if (!f.have_owner)
        return line_error(f, &tok, line, DNS_R_NOOWNER, "no current owner name");
    } else if (is_text(tok)) {
      const std::string_view text = tok_view(tok);
      // Only unquoted text can be a directive; "$x" in quotes is read as an owner name.
      if (tok.type == kel_tokentype_string && !text.empty() && text[0] == '$')
        return directive(f, std::string(text), line);
      // A bad name leaves the current owner as it was.
      if (text == "@") {
        dns_name_copy(origin, dns_fixedname_initname(&f.owner), nullptr);
      } else if ((r = parse_name(text, origin, &f.owner)) != KEL_R_SUCCESS) {
        return line_error(f, nullptr, line, r,
                          "'" + std::string(text) + "': " + dns_result_totext(r));
      }
      f.have_owner = true;
      r = gettoken(f, FIELDOPTS, &tok);
      if (r != KEL_R_SUCCESS) return lex_error(line, r);
    } else {
      return line_error(f, &tok, line, DNS_R_SYNTAX, "syntax error");
    }

    bool have_ttl, ok;
    std::uint32_t ttl = 0;
    dns_rdatatype_t type = 0;
    r = fields(f, &tok, line, &have_ttl, &ttl, &type, &ok);
    if (!ok) return r;
    dns_rdata_t rdata;
    r = parse_rdata(f.lex, type, origin, &rdata);
    if (r != KEL_R_SUCCESS) {
      // A fatal error ends the load here; others are reported with owner and type, and under
      // MANYERRORS the next step goes on.
      if (is_fatal(r)) return lex_error(line, r);
      return error(line, r, "%s/%s: %s", name_text(dns_fixedname_name(&f.owner)).c_str(),
                   type_text(type).c_str(), dns_result_totext(r));
    }
    return record(dns_fixedname_name(&f.owner), origin, have_ttl, ttl, &rdata, line);
  }

  // Reads the rest of a directive's line: the tokens (strings) up to the
  // end of line.
  kel_result_t directive_args(Frame &f, unsigned long line, std::vector<std::string> *args,
                              bool keep_quotes = false) {
    kel_token_t tok;
    for (;;) {
      kel_result_t r = gettoken(f, FIELDOPTS, &tok);
      if (r != KEL_R_SUCCESS) return lex_error(line, r);
      if (tok.type == kel_tokentype_eol) return KEL_R_SUCCESS;
      if (tok.type == kel_tokentype_eof) {
        kel_lex_ungettoken(f.lex, &tok);
        return KEL_R_SUCCESS;
      }
      if (!is_text(tok)) return lex_error(line, DNS_R_SYNTAX);
      // A $GENERATE template is read by a lexer a second time after expansion, so a string such as
      // "host $" must still have its quotes or it would fall into two.
      if (keep_quotes && tok.type == kel_tokentype_qstring)
        args->push_back("\"" + tok_text(tok) + "\"");
      else
        args->push_back(tok_text(tok));
    }
  }

  kel_result_t directive(Frame &f, const std::string &name, unsigned long line) {
    std::string upper = name;
    for (char &c : upper) c = char(std::toupper((unsigned char)c));
    std::vector<std::string> args;
    // Taken before the arguments are gathered, because it reads its own line: it holds a TTL,
    // class and type in the middle and needs the quotes kept.
    if (upper == "$GENERATE") return generate(f, line);
    // The whole line is read before it is judged, so the errors below can return without skipping
    // anything.
    kel_result_t r = directive_args(f, line, &args);
    if (r != KEL_R_SUCCESS) return r;
    const dns_name_t *origin = dns_fixedname_name(&f.origin);
    if (upper == "$ORIGIN") {
      if (args.size() != 1)
        return error(line, DNS_R_SYNTAX, "$ORIGIN takes one name");
      // Read relative to the old origin, which it replaces only when complete: "$ORIGIN sub" under
      // example.com. gives sub.example.com., and a bad name leaves the origin alone. Only this
      // frame's origin changes.
      dns_fixedname_t fn;
      if ((r = parse_name(args[0], origin, &fn)) != KEL_R_SUCCESS)
        return error(line, r, "$ORIGIN '%s': %s", args[0].c_str(), dns_result_totext(r));
      dns_name_copy(dns_fixedname_name(&fn), dns_fixedname_initname(&f.origin), nullptr);
      return KEL_R_SUCCESS;
    }
    if (upper == "$TTL") {
      if (args.size() != 1) return error(line, DNS_R_SYNTAX, "$TTL takes one TTL");
      std::uint32_t ttl;
      if (ttl_fromtext(args[0], &ttl) != KEL_R_SUCCESS)
        return error(line, DNS_R_BADTTL, "bad TTL '%s'", args[0].c_str());
      if (ttl > MAXTTL) {
        warn(line, "$TTL %u > MAXTTL, setting $TTL to 0", ttl);
        ttl = 0;
      }
      default_ttl = ttl;
      default_ttl_known = true;
      return KEL_R_SUCCESS;
    }
    if (upper == "$INCLUDE") {
      if (args.empty() || args.size() > 2)
        return error(line, DNS_R_SYNTAX, "$INCLUDE takes a file name and an optional origin");
      // No file name holds a NUL: cut at it, it would name another file.
      if (args[0].find('\0') != std::string::npos)
        return error(line, DNS_R_SYNTAX, "$INCLUDE file name holds a NUL byte");
      if ((options & DNS_MASTER_NOINCLUDE) != 0)
        return error(line, DNS_R_REFUSED, "$INCLUDE not allowed");
      if (frames.size() >= MAXINCLUDEDEPTH)
        return error(line, KEL_R_RANGE, "$INCLUDE nesting too deep");
      auto nf = std::make_unique<Frame>();
      if (args.size() == 2) {
        if ((r = parse_name(args[1], origin, &nf->origin)) != KEL_R_SUCCESS)
          return error(line, r, "$INCLUDE origin '%s': %s", args[1].c_str(),
                       dns_result_totext(r));
      } else {
        dns_name_copy(origin, dns_fixedname_initname(&nf->origin), nullptr);
      }
      // The included file starts with the includer's owner, so its first line may begin with
      // blanks. Changes it makes stay in its own frame.
      if (f.have_owner) {
        dns_name_copy(dns_fixedname_name(&f.owner), dns_fixedname_initname(&nf->owner),
                      nullptr);
        nf->have_owner = true;
      }
      nf->name = args[0];
      // The new frame is not on the stack yet, so a failure is reported against the $INCLUDE line
      // of the including file. open_file has then destroyed the lexer, and the frame can simply be
      // dropped.
      if ((r = open_file(nf.get(), args[0].c_str())) != KEL_R_SUCCESS)
        return error(line, r, "$INCLUDE %s: %s", args[0].c_str(), kel_result_totext(r));
      seen_include = true;
      // The callback gets the name as written, once the file has opened and everything read before
      // it has been added; it is not called after an add has failed.
      if (include_cb != nullptr && settle()) include_cb(args[0].c_str(), include_arg);
      frames.push_back(std::move(nf));
      return KEL_R_SUCCESS;
    }
    return error(line, DNS_R_SYNTAX, "unknown $ directive '%s'", name.c_str());
  }

  kel_result_t open_file(Frame *fr, const char *filename) {
    kel_result_t r = kel_lex_create(mctx, TOKENSIZE, &fr->lex);
    if (r != KEL_R_SUCCESS) return r;
    kel_lex_setcomments(fr->lex, KEL_LEXCOMMENT_DNSMASTERFILE);
    r = kel_lex_openfile(fr->lex, filename);
    // On failure no lexer is left behind, which the caller relies on when it discards the frame.
    if (r != KEL_R_SUCCESS) kel_lex_destroy(&fr->lex);
    return r;
  }

  // ---- $GENERATE ----
  static bool parse_range(const std::string &s, long long *start, long long *stop,
                          long long *step) {
    unsigned long long a, b, c = 1;
    char extra;
    // Accepts "1-10" (step 1) and "1-10/2", which gives 1, 3, 5, 7, 9. The final %c is there to
    // catch trailing text, as it makes n 4. "1-10/" also yields 2 fields and is told apart by its
    // slash.
    int n = std::sscanf(s.c_str(), "%llu-%llu/%llu%c", &a, &b, &c, &extra);
    if (n == 2 && s.find('/') != std::string::npos) return false;
    if (n != 2 && n != 3) return false;
    // sscanf would also take blanks and plus signs before the numbers; this allows only digits and
    // the two separators. "1--5" passes it, but the negative number reads as a huge unsigned one
    // and fails the limit below.
    for (char ch : s)
      if (!(std::isdigit((unsigned char)ch) || ch == '-' || ch == '/')) return false;
    if (a > MAXTTL || b > MAXTTL || c == 0 || c > MAXTTL || a > b) return false;
    *start = (long long)a;
    *stop = (long long)b;
    *step = (long long)c;
    return true;
  }

  // "$" is the value, "${offset[,width[,base]]}" a modified one (base d,
  // o, x, X, or n/N for reversed nibbles joined by dots), "\$" a dollar.
  static kel_result_t expand(const std::string &in, long long value, std::string *out) {
    out->clear();
    for (std::size_t i = 0; i < in.size(); i++) {
      char c = in[i];
      // "\$" becomes a plain dollar. Any other escape is copied with its backslash, for the name
      // or data parser that reads the result.
      if (c == '\\' && i + 1 < in.size()) {
        if (in[i + 1] == '$') {
          *out += '$';
        } else {
          *out += c;
          *out += in[i + 1];
        }
        i++;
        continue;
      }
      if (c != '$') {
        *out += c;
        continue;
      }
      long long offset = 0, width = 0;
      char base = 'd';
      if (i + 1 < in.size() && in[i + 1] == '{') {
        std::size_t close = in.find('}', i + 2);
        if (close == std::string::npos) return DNS_R_SYNTAX;
        std::string mod = in.substr(i + 2, close - i - 2);
        char b = 0, extra = 0;
        // Parts may be left off from the right. For value 7, "${0,3}" gives 007; for value 26,
        // "${-10,2,x}" gives 16 in hex, which is 10. Anything after the base makes n 4 and is
        // refused.
        int n = std::sscanf(mod.c_str(), "%lld,%lld,%c%c", &offset, &width, &b, &extra);
        if (n < 1 || n > 3) return DNS_R_SYNTAX;
        if (n == 3) base = b;
        if (std::strchr("doxXnN", base) == nullptr) return DNS_R_SYNTAX;
        if (width < 0 || width > MAXGENWIDTH) return DNS_R_SYNTAX;
        // Together with the limit on the range this keeps value + offset from overflowing. A
        // negative sum is refused below, as with value 0 and offset -1.
        if (offset < -(1LL << 32) || offset > (1LL << 32)) return KEL_R_RANGE;
        i = close;
      }
      long long v = value + offset;
      if (v < 0) return KEL_R_RANGE;
      char buf[300];
      if (base == 'n' || base == 'N') {
        const char *digits = base == 'n' ? "0123456789abcdef" : "0123456789ABCDEF";
        std::string nib;
        unsigned long long u = (unsigned long long)v;
        long long count = 0;
        // Lowest nibble first, as in ip6.arpa names. The width counts nibbles, not characters:
        // value 10 with width 4 gives a.0.0.0. The loop runs at least once, so 0 gives "0".
        do {
          if (!nib.empty()) nib += '.';
          nib += digits[u & 0xf];
          u >>= 4;
          count++;
        } while (u != 0 || count < width);
        *out += nib;
      } else {
        const char *fmt = base == 'd' ? "%0*lld" : base == 'o' ? "%0*llo"
                          : base == 'x' ? "%0*llx" : "%0*llX";
        // The width is at most 255 and the numbers are far shorter, so buf holds the text in full.
        std::snprintf(buf, sizeof(buf), fmt, int(width), v);
        *out += buf;
      }
      if (out->size() > TOKENSIZE) return KEL_R_NOSPACE;
    }
    return KEL_R_SUCCESS;
  }

  kel_result_t generate(Frame &f, unsigned long line) {
    kel_token_t tok;
    std::vector<std::string> words;
    // range and lhs, then [ttl] [class] type, then rhs
    for (int i = 0; i < 2; i++) {
      kel_result_t r = gettoken(f, FIELDOPTS, &tok);
      if (r != KEL_R_SUCCESS) return lex_error(line, r);
      if (!is_text(tok))
        return line_error(f, &tok, line, DNS_R_SYNTAX, "$GENERATE: syntax error");
      words.push_back(tok_text(tok));
    }
    long long start, stop, step;
    if (!parse_range(words[0], &start, &stop, &step))
      return line_error(f, nullptr, line, DNS_R_SYNTAX,
                        "$GENERATE: bad range '" + words[0] + "'");
    kel_result_t r = gettoken(f, FIELDOPTS, &tok);
    if (r != KEL_R_SUCCESS) return lex_error(line, r);
    bool have_ttl, ok;
    std::uint32_t ttl = 0;
    dns_rdatatype_t type = 0;
    r = fields(f, &tok, line, &have_ttl, &ttl, &type, &ok);
    if (!ok) return r;
    std::vector<std::string> rest;
    // Comes after fields(), so what remains on the line is the data template. It has to be a
    // single word or quoted string.
    if ((r = directive_args(f, line, &rest, true)) != KEL_R_SUCCESS) return r;
    if (rest.size() != 1)
      return error(line, DNS_R_SYNTAX, "$GENERATE: one rdata template expected");
    // The state is filled only after the whole line has proved good; the first record is made by
    // the next step.
    gen.lhs = words[1];
    gen.rhs = rest[0];
    gen.current = start;
    gen.stop = stop;
    gen.step = step;
    gen.type = type;
    gen.have_ttl = have_ttl;
    gen.ttl = ttl;
    gen.line = line;
    if (gen.lex == nullptr) {
      if ((r = kel_lex_create(mctx, TOKENSIZE, &gen.lex)) != KEL_R_SUCCESS) return r;
    }
    gen.active = true;
    return KEL_R_SUCCESS;
  }

  kel_result_t gen_step() {
    Frame &f = *frames.back();
    // Switched off one step after the last value; the step after that reads the next line of the
    // file.
    if (gen.current > gen.stop) {
      gen.active = false;
      return KEL_R_SUCCESS;
    }
    long long value = gen.current;
    gen.current += gen.step;
    const dns_name_t *origin = dns_fixedname_name(&f.origin);
    std::string lhs, rhs;
    kel_result_t r = expand(gen.lhs, value, &lhs);
    if (r == KEL_R_SUCCESS) r = expand(gen.rhs, value, &rhs);
    if (r != KEL_R_SUCCESS) {
      gen.active = false;
      return error(gen.line, r, "$GENERATE: bad template: %s", dns_result_totext(r));
    }
    // A local name: the frame's owner stays as it was, so a line with leading blanks after the
    // directive continues the owner from before it.
    dns_fixedname_t owner;
    if (lhs == "@")
      dns_name_copy(origin, dns_fixedname_initname(&owner), nullptr);
    else if ((r = parse_name(lhs, origin, &owner)) != KEL_R_SUCCESS)
      return gen_error(r, "'" + lhs + "': " + dns_result_totext(r));
    // Gives the data parser the line end it would meet in a file. The message below cuts it off
    // again. rhs must stay unchanged while the lexer reads from it.
    rhs += "\n";
    kel_buffer_t src;
    kel_buffer_init(&src, rhs.data(), unsigned(rhs.size()));
    kel_buffer_add(&src, unsigned(rhs.size()));
    if ((r = kel_lex_openbuffer(gen.lex, &src)) != KEL_R_SUCCESS) return r;
    kel_lex_setsourcename(gen.lex, f.name.c_str());
    kel_lex_setsourceline(gen.lex, gen.line);
    dns_rdata_t rdata;
    r = parse_rdata(gen.lex, gen.type, origin, &rdata);
    // Closes whatever is open, whether the parse succeeded or not, so the lexer is ready for the
    // next value. The record is in rdbuf and does not need the source any more.
    while (kel_lex_close(gen.lex) == KEL_R_SUCCESS) {
    }
    if (r != KEL_R_SUCCESS)
      return gen_error(r, "$GENERATE: '" + rhs.substr(0, rhs.size() - 1) +
                              "': " + dns_result_totext(r));
    return record(dns_fixedname_name(&owner), origin, gen.have_ttl, gen.ttl, &rdata,
                  gen.line);
  }

  // A $GENERATE stops at its first bad record: one report, not one per value.
  kel_result_t gen_error(kel_result_t r, const std::string &text) {
    gen.active = false;
    return error(gen.line, r, "%s", text.c_str());
  }

  // ---- raw ----
  kel_result_t raw_error(kel_result_t result, const char *what) {
    // Reports straight to the error callback. Raw loads have no handoff to wait for, and
    // MANYERRORS is not consulted: damage always ends the load, since the next rdataset can no
    // longer be found reliably.
    char text[512];
    std::snprintf(text, sizeof(text), "%s: raw data damaged at offset %zu: %s",
                  current_name(), rawpos, what);
    if (callbacks->error != nullptr) callbacks->error(callbacks, "%s", text);
    return result;
  }

  kel_result_t raw_header() {
    const unsigned char *p = raw.data();
    std::size_t n = raw.size();
    if (n < DNS_RAWFORMAT_HEADERLEN0 || std::memcmp(p, DNS_RAWFORMAT_MAGIC, 8) != 0)
      return raw_error(DNS_R_FORMERR, "not a raw master file");
    std::uint32_t format = get32(p + 8), version = get32(p + 12), hlen = get32(p + 16);
    if (format != dns_masterformat_raw) return raw_error(DNS_R_FORMERR, "bad format");
    if (version > DNS_RAWFORMAT_VERSION) return raw_error(DNS_R_FORMERR, "unknown version");
    // The length field must match its version exactly. Version 0 has the shorter header, without
    // flags, source serial and transfer time, and is marked with the COMPAT flag instead. The size
    // is compared again because the first check covered only the shorter form.
    std::uint32_t want = version == 0 ? DNS_RAWFORMAT_HEADERLEN0 : DNS_RAWFORMAT_HEADERLEN1;
    if (hlen != want || n < hlen) return raw_error(DNS_R_FORMERR, "bad header length");
    rawheader.format = format;
    rawheader.version = version;
    rawheader.dumptime = get32(p + 20);
    if (version >= 1) {
      rawheader.flags = get32(p + 24);
      rawheader.sourceserial = get32(p + 28);
      rawheader.lastxfrin = get32(p + 32);
    } else {
      rawheader.flags = DNS_MASTERRAW_COMPAT;
    }
    // Set last, so that a bad header is reported at offset 0.
    rawpos = hlen;
    return KEL_R_SUCCESS;
  }

  kel_result_t step_raw() {
    if (rawpos == raw.size()) return KEL_R_NOMORE;
    // An rdataset is a 32-bit total length that counts itself, an owner length byte and the owner,
    // then type, class, covered type (2 bytes each), TTL (4) and record count (2), and for each
    // record a 16-bit length and its data.
    std::size_t left = raw.size() - rawpos;
    const unsigned char *p = raw.data() + rawpos;
    if (left < 4) return raw_error(KEL_R_UNEXPECTEDEND, "truncated");
    std::uint32_t blen = get32(p);
    if (blen > left) return raw_error(KEL_R_UNEXPECTEDEND, "truncated rdataset");
    // The least that can be valid is 20 bytes: the length (4), the owner length (1), the root name
    // (1), 12 fixed bytes and one record's length (2).
    if (blen < 4 + 1 + 1 + 14) return raw_error(DNS_R_FORMERR, "rdataset too short");
    const unsigned char *end = p + blen;
    const unsigned char *q = p + 4;
    unsigned int olen = *q++;
    if (olen == 0 || q + olen + 14 > end) return raw_error(DNS_R_FORMERR, "bad owner length");
    dns_fixedname_t owner;
    dns_name_t *oname = dns_fixedname_initname(&owner);
    {
      kel_buffer_t src;
      kel_buffer_init(&src, const_cast<unsigned char *>(q), olen);
      kel_buffer_add(&src, olen);
      kel_buffer_setactive(&src, olen);
      dns_decompress_t dctx;
      dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
      kel_result_t r = dns_name_fromwire(oname, &src, &dctx, 0, nullptr);
      dns_decompress_invalidate(&dctx);
      // The name must fill its announced length exactly; leftover bytes mean that the two
      // disagree.
      if (r != KEL_R_SUCCESS || src.current != olen)
        return raw_error(DNS_R_FORMERR, "bad owner name");
    }
    q += olen;
    dns_rdatatype_t type = get16(q), covers = get16(q + 4);
    dns_rdataclass_t rdclass = get16(q + 2);
    std::uint32_t ttl = get32(q + 6);
    unsigned int count = get16(q + 10);
    q += 12;
    if (count == 0) return raw_error(DNS_R_FORMERR, "empty rdataset");
    if (rdclass != zclass) return raw_error(DNS_R_BADCLASS, "class differs from the zone's");
    if (dns_rdatatype_ismeta(type) || type == 0)
      return raw_error(DNS_R_FORMERR, "meta type");
    std::vector<dns_rdata_t> rdatas(count);
    // rdbuf is overwritten by each record, so the data is gathered here and handed over as spans.
    // Offsets are used for the same reason as in the batch.
    std::vector<unsigned char> store;
    store.reserve(blen);
    std::vector<std::pair<std::size_t, unsigned int>> spans;
    for (unsigned int i = 0; i < count; i++) {
      if (end - q < 2) return raw_error(KEL_R_UNEXPECTEDEND, "truncated record");
      unsigned int rlen = get16(q);
      q += 2;
      if (unsigned(end - q) < rlen) return raw_error(KEL_R_UNEXPECTEDEND, "truncated record");
      kel_buffer_t src, target;
      kel_buffer_init(&src, const_cast<unsigned char *>(q), rlen);
      kel_buffer_add(&src, rlen);
      kel_buffer_setactive(&src, rlen);
      kel_buffer_init(&target, rdbuf.get(), MAXRDATA);
      dns_decompress_t dctx;
      dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
      dns_rdata_t rd;
      dns_rdata_init(&rd);
      // Each record is parsed again from its wire form instead of being taken as it stands, so
      // malformed data is refused here and does not reach the add callback.
      kel_result_t r = dns_rdata_fromwire(&rd, rdclass, type, &src, &dctx, 0, &target);
      dns_decompress_invalidate(&dctx);
      if (r != KEL_R_SUCCESS) return raw_error(r, dns_result_totext(r));
      if ((type == dns_rdatatype_rrsig || type == dns_rdatatype_sig) &&
          dns_rdata_covers(&rd) != covers)
        return raw_error(DNS_R_FORMERR, "covered type differs");
      spans.emplace_back(store.size(), rd.length);
      store.insert(store.end(), rd.data, rd.data + rd.length);
      q += rlen;
    }
    // The records must use up the announced length to the byte, or the next rdataset would start
    // at the wrong place.
    if (q != end) return raw_error(DNS_R_EXTRADATA, "bytes after the records");
    // Moved before the zone test, so that an ignored rdataset is passed over and the next step
    // does not read it again.
    rawpos += blen;

    if (have_top && (options & DNS_MASTER_HINT) == 0 &&
        !dns_name_issubdomain(oname, dns_fixedname_name(&top))) {
      if (callbacks->warn != nullptr)
        callbacks->warn(callbacks, "%s: ignoring out-of-zone data (%s)", current_name(),
                        name_text(oname).c_str());
      return KEL_R_SUCCESS;
    }
    // Takes off the time since the dump: dumped at 1000 and loaded at 1600, a TTL of 3600 becomes
    // 3000 and one of 300 becomes 0. A dump time in the future changes nothing.
    if ((options & DNS_MASTER_AGETTL) != 0 && now > rawheader.dumptime) {
      std::uint32_t age = now - rawheader.dumptime;
      ttl = ttl > age ? ttl - age : 0;
    }
    // (The class is the zone's: checked above.)
    return deliver_spans(oname, type, covers, ttl, nullptr, 0, store.data(), spans.data(), count,
                         rdatas);
  }

  // ---- driving ----
  // One step: SUCCESS to go on, NOMORE when the input is done, an error
  // to stop.
  kel_result_t step() {
    return format == dns_masterformat_raw ? step_raw() : step_text();
  }

  kel_result_t finish(kel_result_t result) {
    // Only input read to its end delivers the last batch; after an error or a cancel the records
    // still being gathered are not added.
    if (result == KEL_R_NOMORE || result == KEL_R_SUCCESS) result = flush();
    if (handoff != nullptr) {
      // An add that failed ended the load where it was read, whatever
      // was read after it.
      kel_result_t added = handoff->drain();
      handoff.reset();
      if (added != KEL_R_SUCCESS) result = added;
    }
    // The order decides which result wins: a failed add, then the error that stopped the load,
    // then the first error passed over, and only then the note that an $INCLUDE was seen.
    if (result == KEL_R_SUCCESS && first_error != KEL_R_SUCCESS) result = first_error;
    if (result == KEL_R_SUCCESS && seen_include) result = DNS_R_SEENINCLUDE;
    if (header_out != nullptr && (result == KEL_R_SUCCESS || result == DNS_R_SEENINCLUDE))
      *header_out = rawheader;
    finished = true;
    final_result = result;
    return result;
  }

  // Runs up to `quantum` steps (0: all).  Returns DNS_R_CONTINUE when
  // input is left.
  kel_result_t run(unsigned int quantum) {
    // Each step counts, including those for blank lines and directives, so a quantum limits work
    // done, not records loaded.
    for (unsigned int i = 0; quantum == 0 || i < quantum; i++) {
      kel_result_t r = step();
      if (r != KEL_R_SUCCESS) return finish(r);
    }
    return DNS_R_CONTINUE;
  }
};

namespace {

// Where to read from. Each public entry point sets exactly one of the three.
struct Source {
  const char *file = nullptr;
  FILE *stream = nullptr;
  kel_buffer_t *buffer = nullptr;
};

kel_result_t lctx_create(const Source &src, const dns_name_t *top, const dns_name_t *origin,
                         dns_rdataclass_t zclass, unsigned int options, std::uint32_t resign,
                         dns_rdatacallbacks_t *callbacks, dns_masterincludecb_t include_cb,
                         void *include_arg, kel_mem_t *mctx, dns_masterformat_t format,
                         dns_masterrawheader_t *header, dns_loadctx_t **lctxp) {
  REQUIRE(callbacks != nullptr && callbacks->add != nullptr);
  REQUIRE(origin != nullptr && dns_name_isabsolute(origin));
  REQUIRE(mctx != nullptr && lctxp != nullptr && *lctxp == nullptr);
  // Held by a unique_ptr until the very end, so every early return below also frees the context
  // and what it owns.
  auto lctx = std::make_unique<dns_loadctx>();
  kel_mem_attach(mctx, &lctx->mctx);
  lctx->options = options;
  lctx->zclass = zclass;
  lctx->resign = resign;
  if (top != nullptr) {
    // Top and origin are copied and need not outlive this call. The callbacks, the include
    // argument and the header are kept as pointers and must last as long as the load.
    dns_name_copy(top, dns_fixedname_initname(&lctx->top), nullptr);
    lctx->have_top = true;
  }
  lctx->callbacks = callbacks;
  lctx->include_cb = include_cb;
  lctx->include_arg = include_arg;
  lctx->format = format == dns_masterformat_none ? dns_masterformat_text : format;
  dns_master_initrawheader(&lctx->rawheader);
  lctx->header_out = header;
  kel_stdtime_get(&lctx->now);

  auto frame = std::make_unique<Frame>();
  dns_name_copy(origin, dns_fixedname_initname(&frame->origin), nullptr);
  kel_result_t r = KEL_R_SUCCESS;
  if (lctx->format == dns_masterformat_raw) {
    FILE *fp = src.stream;
    bool opened = false;
    if (src.file != nullptr) {
      fp = std::fopen(src.file, "rb");
      if (fp == nullptr) return errno == ENOENT ? KEL_R_FILENOTFOUND
                                : errno == EACCES ? KEL_R_NOPERM : KEL_R_IOERROR;
      opened = true;
      frame->name = src.file;
    } else {
      frame->name = "stream";
    }
    if (fp != nullptr) {
      unsigned char chunk[65536];
      std::size_t n;
      // Raw input is read into memory in full before the first step, so the bounds checks can work
      // on one block. A short read is told from a read error afterwards with ferror; a stream
      // passed in by the caller is left open.
      while ((n = std::fread(chunk, 1, sizeof(chunk), fp)) > 0)
        lctx->raw.insert(lctx->raw.end(), chunk, chunk + n);
      if (std::ferror(fp)) r = KEL_R_IOERROR;
      if (opened) std::fclose(fp);
    } else if (src.buffer != nullptr) {
      kel_region_t rem;
      kel_buffer_remainingregion(src.buffer, &rem);
      lctx->raw.assign(rem.base, rem.base + rem.length);
      frame->name = "buffer";
    }
    // Pushed before the result is looked at, so that raw_header's messages can name the source.
    lctx->frames.push_back(std::move(frame));
    if (r != KEL_R_SUCCESS) return r;
    if ((r = lctx->raw_header()) != KEL_R_SUCCESS) return r;
  } else {
    if ((r = kel_lex_create(mctx, TOKENSIZE, &frame->lex)) != KEL_R_SUCCESS) return r;
    kel_lex_setcomments(frame->lex, KEL_LEXCOMMENT_DNSMASTERFILE);
    if (src.file != nullptr) {
      frame->name = src.file;
      r = kel_lex_openfile(frame->lex, src.file);
    } else if (src.stream != nullptr) {
      frame->name = "stream";
      if ((r = kel_lex_openstream(frame->lex, src.stream)) == KEL_R_SUCCESS)
        kel_lex_setsourcename(frame->lex, "stream");
    } else {
      frame->name = "buffer";
      if ((r = kel_lex_openbuffer(frame->lex, src.buffer)) == KEL_R_SUCCESS)
        kel_lex_setsourcename(frame->lex, "buffer");
    }
    // Pushed even if the open failed: the frame does not free its lexer, but the context's
    // destructor does so for every frame on the stack.
    lctx->frames.push_back(std::move(frame));
    if (r != KEL_R_SUCCESS) return r;
  }
  *lctxp = lctx.release();
  return KEL_R_SUCCESS;
}

kel_result_t load_sync(const Source &src, const dns_name_t *top, const dns_name_t *origin,
                       dns_rdataclass_t zclass, unsigned int options, std::uint32_t resign,
                       dns_rdatacallbacks_t *callbacks, dns_masterincludecb_t include_cb,
                       void *include_arg, kel_mem_t *mctx, dns_masterformat_t format,
                       dns_masterrawheader_t *header) {
  dns_loadctx_t *lctx = nullptr;
  kel_result_t r = lctx_create(src, top, origin, zclass, options, resign, callbacks,
                               include_cb, include_arg, mctx, format, header, &lctx);
  if (r != KEL_R_SUCCESS) return r;
  struct stat st;
  // Only the first file's size counts, not that of its includes. Streams, buffers and files that
  // cannot be examined are read on one thread.
  if (lctx->format == dns_masterformat_text && src.file != nullptr &&
      stat(src.file, &st) == 0 && st.st_size >= HANDOFFBYTES) {
    dns_loadctx_t *l = lctx;
    // The work uses the context by pointer; finish() ends the handoff before the reference below
    // is dropped, so the pointer stays good for the thread's whole life.
    lctx->handoff = std::make_unique<Handoff>([l](const Block &b) { return l->deliver_block(b); });
  }
  r = lctx->run(0);
  dns_loadctx_detach(&lctx);
  return r;
}

void load_quantum(kel_task_t *task, kel_event_t *event) {
  auto *lctx = static_cast<dns_loadctx_t *>(event->ev_arg);
  kel_event_free(&event);
  kel_result_t r;
  // Cancelling goes through finish() as well, so the caller's done function is still called, with
  // KEL_R_CANCELED.
  if (lctx->canceled.load())
    r = lctx->finish(KEL_R_CANCELED);
  else
    r = lctx->run(DNS_MASTER_LOADQUANTUM);
  // Queues itself again instead of looping, which lets the task's other events run in between. The
  // load's reference passes on to the next event.
  if (r == DNS_R_CONTINUE) {
    kel_event_t *ev = kel_event_allocate(lctx->mctx, lctx, DNS_EVENT_MASTERQUANTUM,
                                         load_quantum, lctx, sizeof(kel_event_t));
    kel_task_send(task, &ev);
    return;
  }
  // Reached once per load. The reference is dropped after the call, so the context is still alive
  // while `done` runs.
  if (lctx->done != nullptr) lctx->done(lctx->done_arg, r);
  dns_loadctx_detach(&lctx);
}

kel_result_t load_inc(const Source &src, const dns_name_t *top, const dns_name_t *origin,
                      dns_rdataclass_t zclass, unsigned int options, std::uint32_t resign,
                      dns_rdatacallbacks_t *callbacks, kel_task_t *task,
                      dns_loaddonefunc_t done, void *done_arg, dns_loadctx_t **lctxp,
                      dns_masterincludecb_t include_cb, void *include_arg, kel_mem_t *mctx,
                      dns_masterformat_t format, dns_masterrawheader_t *header) {
  // The source is opened here, and raw input read, before anything is queued. If that fails the
  // error is returned, `done` is not called and *lctxp stays null; DNS_R_CONTINUE means the result
  // will come through `done`.
  REQUIRE(task != nullptr && done != nullptr && lctxp != nullptr && *lctxp == nullptr);
  dns_loadctx_t *lctx = nullptr;
  kel_result_t r = lctx_create(src, top, origin, zclass, options, resign, callbacks,
                               include_cb, include_arg, mctx, format, header, &lctx);
  if (r != KEL_R_SUCCESS) return r;
  kel_task_attach(task, &lctx->task);
  lctx->done = done;
  lctx->done_arg = done_arg;
  // Must precede the send: the quantum may run, finish and drop the load's own reference before
  // this function returns.
  dns_loadctx_attach(lctx, lctxp);  // the caller's; the first is the load's own
  kel_event_t *ev = kel_event_allocate(mctx, lctx, DNS_EVENT_MASTERQUANTUM, load_quantum,
                                       lctx, sizeof(kel_event_t));
  kel_task_send(task, &ev);
  return DNS_R_CONTINUE;
}

}  // namespace

// A zeroed header of the current raw version. Every load starts from it, so a caller that asked
// for the header of a text load gets these values.
void dns_master_initrawheader(dns_masterrawheader_t *header) {
  REQUIRE(header != nullptr);
  *header = dns_masterrawheader_t{};
  header->format = dns_masterformat_raw;
  header->version = DNS_RAWFORMAT_VERSION;
}

// This and the next three are shorthands for dns_master_loadfile5 and differ only in the arguments
// they fix: here text format, no re-signing lead time, no include callback and no header.
kel_result_t dns_master_loadfile(const char *master_file, const dns_name_t *top,
                                 const dns_name_t *origin, dns_rdataclass_t zclass,
                                 unsigned int options, dns_rdatacallbacks_t *callbacks,
                                 kel_mem_t *mctx) {
  return dns_master_loadfile5(master_file, top, origin, zclass, options, 0, callbacks,
                              nullptr, nullptr, mctx, dns_masterformat_text, nullptr);
}

kel_result_t dns_master_loadfile2(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, dns_rdatacallbacks_t *callbacks,
                                  kel_mem_t *mctx, dns_masterformat_t format) {
  return dns_master_loadfile5(master_file, top, origin, zclass, options, 0, callbacks,
                              nullptr, nullptr, mctx, format, nullptr);
}

// `resign` is a number of seconds and matters only for RRSIG sets when the options include
// DNS_MASTER_RESIGN.
kel_result_t dns_master_loadfile3(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks, kel_mem_t *mctx,
                                  dns_masterformat_t format) {
  return dns_master_loadfile5(master_file, top, origin, zclass, options, resign, callbacks,
                              nullptr, nullptr, mctx, format, nullptr);
}

kel_result_t dns_master_loadfile4(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks,
                                  dns_masterincludecb_t include_cb, void *include_arg,
                                  kel_mem_t *mctx, dns_masterformat_t format) {
  return dns_master_loadfile5(master_file, top, origin, zclass, options, resign, callbacks,
                              include_cb, include_arg, mctx, format, nullptr);
}

// Blocks until the load is over. DNS_R_SEENINCLUDE is also a good result: everything was loaded,
// and at least one $INCLUDE was opened on the way.
kel_result_t dns_master_loadfile5(const char *master_file, const dns_name_t *top,
                                  const dns_name_t *origin, dns_rdataclass_t zclass,
                                  unsigned int options, std::uint32_t resign,
                                  dns_rdatacallbacks_t *callbacks,
                                  dns_masterincludecb_t include_cb, void *include_arg,
                                  kel_mem_t *mctx, dns_masterformat_t format,
                                  dns_masterrawheader_t *header) {
  REQUIRE(master_file != nullptr);
  Source src;
  src.file = master_file;
  return load_sync(src, top, origin, zclass, options, resign, callbacks, include_cb,
                   include_arg, mctx, format, header);
}

// Text only. With no file name to examine, the add callback always runs on the calling thread.
kel_result_t dns_master_loadstream(FILE *stream, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   kel_mem_t *mctx) {
  REQUIRE(stream != nullptr);
  Source src;
  src.stream = stream;
  return load_sync(src, top, origin, zclass, options, 0, callbacks, nullptr, nullptr, mctx,
                   dns_masterformat_text, nullptr);
}

// Reads from the caller's buffer, which must stay unchanged until this returns.
kel_result_t dns_master_loadbuffer(kel_buffer_t *buffer, const dns_name_t *top,
                                   const dns_name_t *origin, dns_rdataclass_t zclass,
                                   unsigned int options, dns_rdatacallbacks_t *callbacks,
                                   kel_mem_t *mctx) {
  REQUIRE(buffer != nullptr);
  Source src;
  src.buffer = buffer;
  return load_sync(src, top, origin, zclass, options, 0, callbacks, nullptr, nullptr, mctx,
                   dns_masterformat_text, nullptr);
}

kel_result_t dns_master_loadfileinc(const char *master_file, const dns_name_t *top,
                                    const dns_name_t *origin, dns_rdataclass_t zclass,
                                    unsigned int options, dns_rdatacallbacks_t *callbacks,
                                    kel_task_t *task, dns_loaddonefunc_t done,
                                    void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx) {
  return dns_master_loadfileinc4(master_file, top, origin, zclass, options, 0, callbacks, task,
                                 done, done_arg, lctxp, nullptr, nullptr, mctx,
                                 dns_masterformat_text, nullptr);
}

kel_result_t dns_master_loadfileinc2(const char *master_file, const dns_name_t *top,
                                     const dns_name_t *origin, dns_rdataclass_t zclass,
                                     unsigned int options, dns_rdatacallbacks_t *callbacks,
                                     kel_task_t *task, dns_loaddonefunc_t done,
                                     void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx,
                                     dns_masterformat_t format) {
  return dns_master_loadfileinc4(master_file, top, origin, zclass, options, 0, callbacks, task,
                                 done, done_arg, lctxp, nullptr, nullptr, mctx, format,
                                 nullptr);
}

// The other file-based incremental loaders end here. The caller owns the reference in *lctxp and
// has to detach it, whether or not the load has finished.
kel_result_t dns_master_loadfileinc4(const char *master_file, const dns_name_t *top,
                                     const dns_name_t *origin, dns_rdataclass_t zclass,
                                     unsigned int options, std::uint32_t resign,
                                     dns_rdatacallbacks_t *callbacks, kel_task_t *task,
                                     dns_loaddonefunc_t done, void *done_arg,
                                     dns_loadctx_t **lctxp, dns_masterincludecb_t include_cb,
                                     void *include_arg, kel_mem_t *mctx,
                                     dns_masterformat_t format, dns_masterrawheader_t *header) {
  REQUIRE(master_file != nullptr);
  Source src;
  src.file = master_file;
  return load_inc(src, top, origin, zclass, options, resign, callbacks, task, done, done_arg,
                  lctxp, include_cb, include_arg, mctx, format, header);
}

// The stream is read later, on the task, so it has to stay open until `done` has been called.
kel_result_t dns_master_loadstreaminc(FILE *stream, const dns_name_t *top,
                                      const dns_name_t *origin, dns_rdataclass_t zclass,
                                      unsigned int options, dns_rdatacallbacks_t *callbacks,
                                      kel_task_t *task, dns_loaddonefunc_t done,
                                      void *done_arg, dns_loadctx_t **lctxp, kel_mem_t *mctx) {
  REQUIRE(stream != nullptr);
  Source src;
  src.stream = stream;
  return load_inc(src, top, origin, zclass, options, 0, callbacks, task, done, done_arg, lctxp,
                  nullptr, nullptr, mctx, dns_masterformat_text, nullptr);
}

// The source must be kept alive by a reference the caller already holds; the target must be null,
// so that no reference is lost by overwriting it.
void dns_loadctx_attach(dns_loadctx_t *source, dns_loadctx_t **target) {
  REQUIRE(source != nullptr && source->magic == LCTX_MAGIC);
  REQUIRE(target != nullptr && *target == nullptr);
  source->refs.fetch_add(1);
  *target = source;
}

void dns_loadctx_detach(dns_loadctx_t **lctxp) {
  REQUIRE(lctxp != nullptr && *lctxp != nullptr && (*lctxp)->magic == LCTX_MAGIC);
  dns_loadctx_t *lctx = *lctxp;
  *lctxp = nullptr;
  // fetch_sub returns the count before the subtraction, so exactly one caller sees 1 and deletes,
  // even when two threads detach together.
  if (lctx->refs.fetch_sub(1) == 1) {
    lctx->magic = 0;
    delete lctx;
  }
}

// Only sets the flag. The next quantum notices it and ends the load; one already running goes to
// its end, and if it finishes the input, `done` gets the ordinary result. A reference is still
// needed and is not released here.
void dns_loadctx_cancel(dns_loadctx_t *lctx) {
  REQUIRE(lctx != nullptr && lctx->magic == LCTX_MAGIC);
  lctx->canceled.store(true);
}
