// Journals.
//
// File layout (all integers big-endian):
//
//   0     header slot A (512 bytes)
//   512   header slot B (512 bytes)
//   1024  transactions, back to back
//
// Header slot:
//   0   magic "KELJRNL1" (8)
//   8   u32 format version (1)
//   12  u32 sequence number: the slot with the higher valid one is current
//   16  u32 serial before the first transaction
//   20  u32 serial after the last transaction
//   24  u32 number of transactions
//   28  u32 entries used in the index
//   32  u64 offset of the first transaction
//   40  u64 offset just after the last transaction (the committed end)
//   48  u64 offset of the last transaction
//   56  index: 36 entries of (u32 start serial, u64 offset), in file order
//   488 zero
//   504 u64 checksum (FNV-1a 64) of bytes 0-503
//
// Transaction:
//   0   magic "KJTX"
//   4   u32 body length
//   8   u32 start serial, 12 u32 end serial
//   16  u32 number of records
//   20  u32 zero
//   24  u64 checksum (FNV-1a 64) of bytes 0-23 and the body
//   32  body: records in IXFR order (old SOA, deletions, new SOA, additions),
//       each u16 name length, owner in uncompressed wire form, u16 type,
//       u16 class, u32 TTL, u16 rdata length, rdata.
//
// Appending writes the transaction at the committed end, syncs it, then
// writes the header into the slot not holding the current one and syncs
// again.  A crash before the second sync leaves the old header current and
// the new bytes past the committed end, where nothing reads them; a torn
// header write fails its checksum and the other slot stays current.  On
// open the last transaction is verified against the file; if the file was
// cut short, the transactions are walked from the start and the readable
// prefix is kept.  Opening for writing truncates the file to the committed
// end.  A file cut short while it was being made (at most 1024 bytes, all
// zero or none) holds nothing yet and opens as an empty journal.
//
// The index holds every transaction until it is full, then every other
// entry is dropped; so it is densest near the end, where incremental
// transfers start.  The checksums detect damage; they are no protection
// against anyone who can write the file.
#include <dns/journal.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/serial.h>

#include <dns/compress.h>
#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/log.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/soa.h>

#include "../diff/rrtext_p.h"
#include "journal_p.h"

void (*dns_internal::journal_compact_before_rename)() = nullptr;

namespace {

constexpr char kMagic[8] = {'K', 'E', 'L', 'J', 'R', 'N', 'L', '1'};
constexpr std::uint32_t kVersion = 1;
constexpr std::uint32_t kTxMagic = 0x4b4a5458;  // "KJTX"
constexpr std::size_t kSlotSize = 512;
constexpr std::uint64_t kDataStart = 2 * kSlotSize;
constexpr std::size_t kTxHeaderSize = 32;
constexpr unsigned int kIndexMax = 36;
// Bodies larger than this are damage, not data: a transaction of a whole
// large zone stays far below it.
constexpr std::uint32_t kMaxBody = 1u << 30;

std::uint64_t fnv1a(std::uint64_t h, const unsigned char *p, std::size_t n) {
  for (std::size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 0x100000001b3ULL;
  }
  return h;
}
constexpr std::uint64_t kFnvBasis = 0xcbf29ce484222325ULL;

void put16(unsigned char *p, std::uint16_t v) {
  p[0] = static_cast<unsigned char>(v >> 8);
  p[1] = static_cast<unsigned char>(v);
}
void put32(unsigned char *p, std::uint32_t v) {
  for (int i = 3; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
void put64(unsigned char *p, std::uint64_t v) {
  for (int i = 7; i >= 0; i--, v >>= 8) p[i] = static_cast<unsigned char>(v);
}
std::uint16_t get16(const unsigned char *p) {
  return static_cast<std::uint16_t>((p[0] << 8) | p[1]);
}
std::uint32_t get32(const unsigned char *p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
         (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint64_t get64(const unsigned char *p) {
  return (std::uint64_t{get32(p)} << 32) | get32(p + 4);
}

struct IndexEntry {
  std::uint32_t serial;
  std::uint64_t offset;
};

struct Header {
  std::uint32_t seq = 0;
  std::uint32_t begin_serial = 0;
  std::uint32_t end_serial = 0;
  std::uint32_t count = 0;
  std::uint64_t begin_offset = kDataStart;
  std::uint64_t end_offset = kDataStart;
  std::uint64_t last_offset = kDataStart;
  std::vector<IndexEntry> index;
};

void encode_header(const Header &h, unsigned char *out) {
  std::memset(out, 0, kSlotSize);
  std::memcpy(out, kMagic, 8);
  put32(out + 8, kVersion);
  put32(out + 12, h.seq);
  put32(out + 16, h.begin_serial);
  put32(out + 20, h.end_serial);
  put32(out + 24, h.count);
  put32(out + 28, static_cast<std::uint32_t>(h.index.size()));
  put64(out + 32, h.begin_offset);
  put64(out + 40, h.end_offset);
  put64(out + 48, h.last_offset);
  unsigned char *p = out + 56;
  for (const IndexEntry &e : h.index) {
    put32(p, e.serial);
    put64(p + 4, e.offset);
    p += 12;
  }
  put64(out + 504, fnv1a(kFnvBasis, out, 504));
}

enum class SlotState { nomagic, bad, good };

SlotState decode_header(const unsigned char *in, Header *h) {
  if (std::memcmp(in, kMagic, 8) != 0) return SlotState::nomagic;
  if (get64(in + 504) != fnv1a(kFnvBasis, in, 504)) return SlotState::bad;
  if (get32(in + 8) != kVersion) return SlotState::bad;
  Header r;
  r.seq = get32(in + 12);
  r.begin_serial = get32(in + 16);
  r.end_serial = get32(in + 20);
  r.count = get32(in + 24);
  const std::uint32_t nindex = get32(in + 28);
  r.begin_offset = get64(in + 32);
  r.end_offset = get64(in + 40);
  r.last_offset = get64(in + 48);
  if (nindex > kIndexMax || r.begin_offset < kDataStart || r.end_offset < r.begin_offset)
    return SlotState::bad;
  if (r.count == 0 && (r.end_offset != r.begin_offset || nindex != 0)) return SlotState::bad;
  if (r.count != 0 && (r.last_offset < r.begin_offset ||
                       r.last_offset + kTxHeaderSize > r.end_offset))
    return SlotState::bad;
  const unsigned char *p = in + 56;
  for (std::uint32_t i = 0; i < nindex; i++, p += 12) {
    IndexEntry e{get32(p), get64(p + 4)};
    if (e.offset < r.begin_offset || e.offset >= r.end_offset) return SlotState::bad;
    r.index.push_back(e);
  }
  *h = std::move(r);
  return SlotState::good;
}

struct TxHeader {
  std::uint32_t body_len = 0;
  std::uint32_t from = 0;
  std::uint32_t to = 0;
  std::uint32_t count = 0;
  std::uint64_t checksum = 0;
  std::uint64_t size() const { return kTxHeaderSize + body_len; }
};

void encode_txheader(const TxHeader &t, unsigned char *out) {
  put32(out, kTxMagic);
  put32(out + 4, t.body_len);
  put32(out + 8, t.from);
  put32(out + 12, t.to);
  put32(out + 16, t.count);
  put32(out + 20, 0);
  put64(out + 24, t.checksum);
}

bool decode_txheader(const unsigned char *in, TxHeader *t) {
  if (get32(in) != kTxMagic || get32(in + 20) != 0) return false;
  t->body_len = get32(in + 4);
  t->from = get32(in + 8);
  t->to = get32(in + 12);
  t->count = get32(in + 16);
  t->checksum = get64(in + 24);
  return t->body_len <= kMaxBody && t->count >= 2;
}

std::uint64_t tx_checksum(const unsigned char *hdr, const unsigned char *body,
                          std::size_t len) {
  return fnv1a(fnv1a(kFnvBasis, hdr, 24), body, len);
}

// One record parsed out of a body.
struct Record {
  static constexpr unsigned int kMaxRdata = 65535;
  dns_fixedname_t name;
  dns_ttl_t ttl = 0;
  dns_rdata_t rdata = DNS_RDATA_INIT;
  // Made at the first parse, uncleared: a zone load opens its journal
  // (most often to find none), and a zeroed 64 KB was most of addzone.
  std::unique_ptr<unsigned char[]> rdatabuf;
};

// Parses the record at body[*pos]; the rdata is validated through the
// type's wire parser, so a damaged journal never reaches code that
// trusts its input.
kel_result_t parse_record(const unsigned char *body, std::size_t len, std::size_t *pos,
                          Record *rec) {
  std::size_t p = *pos;
  if (len - p < 2) return DNS_R_BADJOURNAL;
  const std::size_t namelen = get16(body + p);
  p += 2;
  if (namelen == 0 || len - p < namelen + 10) return DNS_R_BADJOURNAL;
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_NONE);
  kel_buffer_t src;
  kel_buffer_init(&src, const_cast<unsigned char *>(body + p),
                  static_cast<unsigned int>(namelen));
  kel_buffer_add(&src, static_cast<unsigned int>(namelen));
  kel_buffer_setactive(&src, static_cast<unsigned int>(namelen));
  dns_name_t *name = dns_fixedname_initname(&rec->name);
  if (dns_name_fromwire(name, &src, &dctx, 0, nullptr) != KEL_R_SUCCESS ||
      src.current != namelen || !dns_name_isabsolute(name))
    return DNS_R_BADJOURNAL;
  p += namelen;
  const dns_rdatatype_t type = get16(body + p);
  const dns_rdataclass_t rdclass = get16(body + p + 2);
  rec->ttl = get32(body + p + 4);
  const std::size_t rdlen = get16(body + p + 8);
  p += 10;
  if (len - p < rdlen || type == 0 || dns_rdatatype_ismeta(type)) return DNS_R_BADJOURNAL;
  kel_buffer_init(&src, const_cast<unsigned char *>(body + p), static_cast<unsigned int>(rdlen));
  kel_buffer_add(&src, static_cast<unsigned int>(rdlen));
  kel_buffer_setactive(&src, static_cast<unsigned int>(rdlen));
  if (rec->rdatabuf == nullptr)
    rec->rdatabuf = std::make_unique_for_overwrite<unsigned char[]>(Record::kMaxRdata);
  kel_buffer_t target;
  kel_buffer_init(&target, rec->rdatabuf.get(), Record::kMaxRdata);
  dns_rdata_init(&rec->rdata);
  if (dns_rdata_fromwire(&rec->rdata, rdclass, type, &src, &dctx, 0, &target) !=
          KEL_R_SUCCESS ||
      src.current != rdlen)
    return DNS_R_BADJOURNAL;
  p += rdlen;
  *pos = p;
  return KEL_R_SUCCESS;
}

void logj(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void logj(int level, const char *fmt, ...) {
  if (dns_lctx == nullptr) return;
  va_list ap;
  va_start(ap, fmt);
  kel_log_vwrite(dns_lctx, DNS_LOGCATEGORY_GENERAL, DNS_LOGMODULE_JOURNAL, level, fmt, ap);
  va_end(ap);
}

kel_result_t errno_result(int err) {
  switch (err) {
    case ENOENT:
      return KEL_R_NOTFOUND;
    case EACCES:
    case EPERM:
      return KEL_R_NOPERM;
    case ENOSPC:
      return KEL_R_NOSPACE;
    default:
      return KEL_R_IOERROR;
  }
}

bool pread_all(int fd, void *buf, std::size_t n, std::uint64_t off) {
  auto *p = static_cast<unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return true;
}

kel_result_t pwrite_all(int fd, const void *buf, std::size_t n, std::uint64_t off) {
  const auto *p = static_cast<const unsigned char *>(buf);
  while (n > 0) {
    ssize_t r = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return errno_result(errno);
    if (r == 0) return KEL_R_IOERROR;
    p += r;
    n -= static_cast<std::size_t>(r);
    off += static_cast<std::uint64_t>(r);
  }
  return KEL_R_SUCCESS;
}

kel_result_t sync_fd(int fd) {
  if (::fdatasync(fd) != 0) return errno_result(errno);
  return KEL_R_SUCCESS;
}

}  // namespace

struct dns_journal {
  kel_mem_t *mctx = nullptr;
  std::string filename;
  int fd = -1;
  bool writable = false;
  Header header;
  char damaged_copy = 0;  // 'A' or 'B': a header copy that failed its checks
  // Printing: the load takes the header as it is, and with both copies
  // damaged the whole file is scanned (headers_lost).
  bool salvage = false;
  bool headers_lost = false;
  std::uint64_t filesize = 0;

  // Transaction being built (begin_transaction .. commit).
  bool in_transaction = false;
  std::vector<dns_difftuple_t *> pending;

  // Iteration.
  std::uint64_t it_start = 0; // offset of the range's first transaction
  std::uint64_t it_next = 0;  // offset of the next transaction to read
  std::uint64_t it_end = 0;   // offset after the last one of the range
  std::vector<unsigned char> it_body;
  TxHeader it_tx;
  std::uint32_t it_rr = 0;    // records of it_body read so far
  unsigned int it_soas = 0;   // SOA records among them (1: deletions, 2: additions)
  std::size_t it_pos = 0;     // position in it_body
  bool it_valid = false;
  Record it_rec;

  ~dns_journal() {
    for (dns_difftuple_t *t : pending) dns_difftuple_free(&t);
    if (fd >= 0) ::close(fd);
    if (mctx != nullptr) kel_mem_detach(&mctx);
  }

  // What is wrong with the transaction header at off, or null.
  const char *txheader_fault(std::uint64_t off, std::uint64_t limit, TxHeader *t) const {
    unsigned char buf[kTxHeaderSize];
    if (off + kTxHeaderSize > limit) return "its header runs past the end";
    if (!pread_all(fd, buf, sizeof(buf), off)) return "read error";
    if (!decode_txheader(buf, t)) return "no transaction header";
    if (off + t->size() > limit) return "its size runs past the end";
    return nullptr;
  }

  kel_result_t read_txheader(std::uint64_t off, std::uint64_t limit, TxHeader *t) const {
    if (txheader_fault(off, limit, t) != nullptr) return DNS_R_BADJOURNAL;
    return KEL_R_SUCCESS;
  }

  // What is wrong with the whole transaction at off (header fields and
  // checksum), or null.
  const char *tx_fault(std::uint64_t off, std::uint64_t limit, TxHeader *t,
                       std::vector<unsigned char> *body) const {
    const char *fault = txheader_fault(off, limit, t);
    if (fault != nullptr) return fault;
    unsigned char hdr[kTxHeaderSize];
    body->resize(t->body_len);
    if (!pread_all(fd, hdr, sizeof(hdr), off) ||
        (t->body_len != 0 && !pread_all(fd, body->data(), t->body_len, off + kTxHeaderSize)))
      return "read error";
    if (tx_checksum(hdr, body->data(), body->size()) != t->checksum) return "checksum mismatch";
    return nullptr;
  }

  kel_result_t read_tx(std::uint64_t off, std::uint64_t limit, TxHeader *t,
                       std::vector<unsigned char> *body) const {
    if (tx_fault(off, limit, t, body) != nullptr) return DNS_R_BADJOURNAL;
    return KEL_R_SUCCESS;
  }

  kel_result_t write_header(Header &h) {
    h.seq = header.seq + 1;
    unsigned char buf[kSlotSize];
    encode_header(h, buf);
    kel_result_t r = pwrite_all(fd, buf, sizeof(buf), (h.seq % 2) * kSlotSize);
    if (r == KEL_R_SUCCESS) r = sync_fd(fd);
    if (r == KEL_R_SUCCESS) header = h;
    return r;
  }

  // Walks the transactions from the first, keeping those that read back
  // whole and continue the serial chain; the rest is a torn tail.
  Header scan(std::uint64_t filesize) const {
    Header h;
    h.seq = header.seq;
    h.begin_offset = header.begin_offset;
    h.end_offset = h.last_offset = h.begin_offset;
    h.begin_serial = h.end_serial = header.begin_serial;
    const std::uint64_t limit = std::min(filesize, header.end_offset);
    std::uint64_t off = header.begin_offset;
    TxHeader t;
    std::vector<unsigned char> body;
    while (off < limit && read_tx(off, limit, &t, &body) == KEL_R_SUCCESS) {
      if (t.from != h.end_serial) break;
      add_to_index(h, t.from, off);
      h.count++;
      h.end_serial = t.to;
      h.last_offset = off;
      off += t.size();
      h.end_offset = off;
    }
    if (h.count == 0) h.begin_serial = h.end_serial = 0;
    return h;
  }

  static void add_to_index(Header &h, std::uint32_t serial, std::uint64_t off) {
    if (h.index.size() == kIndexMax) {
      std::vector<IndexEntry> thin;
      for (std::size_t i = 0; i < h.index.size(); i += 2) thin.push_back(h.index[i]);
      h.index = std::move(thin);
    }
    h.index.push_back(IndexEntry{serial, off});
  }

  // Finds the transaction starting at serial: its offset, or 0.
  std::uint64_t find_start(std::uint32_t serial) const {
    if (header.count == 0) return 0;
    // Start from the last index entry not after the serial; fall back to
    // the beginning when serial arithmetic gives no such entry.
    std::uint64_t starts[2] = {header.begin_offset, 0};
    for (const IndexEntry &e : header.index) {
      if (e.serial == serial) return e.offset;
      if (kel_serial_lt(e.serial, serial)) starts[1] = e.offset;
    }
    for (std::uint64_t off : {starts[1], starts[0]}) {
      if (off == 0) continue;
      TxHeader t;
      while (off < header.end_offset &&
             read_txheader(off, header.end_offset, &t) == KEL_R_SUCCESS) {
        if (t.from == serial) return off;
        off += t.size();
      }
    }
    return 0;
  }
};

namespace {

// Makes a new directory entry durable: without it a crash could lose a
// freshly created journal along with the transactions synced into it.
kel_result_t sync_directory(const std::string &filename) {
  const std::size_t slash = filename.rfind('/');
  const std::string dir = slash == std::string::npos ? "."
                          : slash == 0                ? "/"
                                                      : filename.substr(0, slash);
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno_result(errno);
  kel_result_t r = ::fsync(fd) == 0 ? KEL_R_SUCCESS : errno_result(errno);
  ::close(fd);
  return r;
}

kel_result_t init_empty(dns_journal_t *j) {
  Header h;
  h.seq = 1;
  unsigned char buf[2 * kSlotSize];
  encode_header(h, buf + kSlotSize);  // slot B: sequence 1 is odd
  Header h0 = h;
  h0.seq = 0;
  encode_header(h0, buf);
  kel_result_t r = pwrite_all(j->fd, buf, sizeof(buf), 0);
  if (r == KEL_R_SUCCESS && ::ftruncate(j->fd, static_cast<off_t>(kDataStart)) != 0)
    r = errno_result(errno);
  if (r == KEL_R_SUCCESS) r = sync_fd(j->fd);
  if (r == KEL_R_SUCCESS) r = sync_directory(j->filename);
  if (r == KEL_R_SUCCESS) j->header = h;
  return r;
}

// Reads the header and checks the end of the committed data against the
// file; repairs what a crash left when writable.
kel_result_t load(dns_journal_t *j) {
  struct stat st;
  if (::fstat(j->fd, &st) != 0) return errno_result(errno);
  if (!S_ISREG(st.st_mode)) return DNS_R_BADJOURNAL;
  const auto filesize = static_cast<std::uint64_t>(st.st_size);
  unsigned char buf[2 * kSlotSize];
  const auto head = static_cast<std::size_t>(std::min<std::uint64_t>(filesize, sizeof(buf)));
  if (!pread_all(j->fd, buf, head, 0)) return DNS_R_BADJOURNAL;
  // What a crash leaves of a journal being made: no header yet, nothing
  // or zeros where the headers go.  Nothing was committed to it.
  if (filesize <= kDataStart && std::all_of(buf, buf + head, [](unsigned char c) { return c == 0; }))
    return j->writable ? init_empty(j) : KEL_R_SUCCESS;
  if (filesize < kDataStart) {
    if (head >= sizeof(kMagic) && std::memcmp(buf, kMagic, sizeof(kMagic)) == 0)
      logj(KEL_LOG_ERROR, "journal %s: cut short inside its header (%llu bytes)",
           j->filename.c_str(), static_cast<unsigned long long>(filesize));
    return DNS_R_BADJOURNAL;
  }
  Header a, b;
  SlotState sa = decode_header(buf, &a);
  SlotState sb = decode_header(buf + kSlotSize, &b);
  j->filesize = filesize;
  if (sa != SlotState::good && sb != SlotState::good) {
    if (j->salvage) {
      // A journal by a header's magic or by a first transaction that
      // reads whole: its transactions are found by a scan.
      TxHeader t;
      std::vector<unsigned char> body;
      if (sa == SlotState::bad || sb == SlotState::bad ||
          j->tx_fault(kDataStart, filesize, &t, &body) == nullptr) {
        j->headers_lost = true;
        j->header = Header{};
        j->header.end_offset = filesize;
        return KEL_R_SUCCESS;
      }
      return DNS_R_BADJOURNAL;
    }
    if (sa == SlotState::bad || sb == SlotState::bad)
      logj(KEL_LOG_ERROR, "journal %s: damaged header", j->filename.c_str());
    return DNS_R_BADJOURNAL;
  }
  if (sa == SlotState::good && sb == SlotState::good)
    j->header = kel_serial_gt(b.seq, a.seq) ? b : a;
  else
    j->header = sa == SlotState::good ? a : b;
  // Both copies are written from the start: one that is not good is a torn
  // write or damage, and the other may be a transaction behind.
  if (sa != SlotState::good || sb != SlotState::good)
    j->damaged_copy = sa != SlotState::good ? 'A' : 'B';
  // The print walks the transactions itself and says what it meets.
  if (j->salvage) return KEL_R_SUCCESS;

  bool intact = j->header.end_offset <= filesize;
  if (intact && j->header.count > 0) {
    TxHeader t;
    std::vector<unsigned char> body;
    intact = j->read_tx(j->header.last_offset, j->header.end_offset, &t, &body) ==
                 KEL_R_SUCCESS &&
             t.to == j->header.end_serial &&
             j->header.last_offset + t.size() == j->header.end_offset;
  }
  if (!intact) {
    Header h = j->scan(filesize);
    logj(KEL_LOG_WARNING,
         "journal %s: damaged or cut short; keeping %u of %u transactions", j->filename.c_str(),
         h.count, j->header.count);
    if (!j->writable) {
      j->header = h;
      return KEL_R_SUCCESS;
    }
    kel_result_t r = j->write_header(h);
    if (r != KEL_R_SUCCESS) return r;
  }
  if (j->writable && filesize > j->header.end_offset) {
    // Bytes past the committed end were never part of the journal.
    if (::ftruncate(j->fd, static_cast<off_t>(j->header.end_offset)) != 0)
      return errno_result(errno);
  }
  return KEL_R_SUCCESS;
}

// Whether a tuple's record can be written: checked for every tuple
// before the first byte of a transaction goes to the file.
kel_result_t record_ok(const dns_difftuple_t *t) {
  if (t->name.length == 0 || t->name.length > 255 || t->rdata.length > 65535)
    return KEL_R_RANGE;
  if (!dns_name_isabsolute(&t->name)) return DNS_R_NOTZONE;
  return KEL_R_SUCCESS;
}

std::size_t record_size(const dns_difftuple_t *t) {
  return 2 + t->name.length + 10 + t->rdata.length;
}

// Serialises one tuple's record (record_ok) at p; the end of it back.
unsigned char *put_record(const dns_difftuple_t *t, unsigned char *p) {
  put16(p, static_cast<std::uint16_t>(t->name.length));
  std::memcpy(p + 2, t->name.ndata, t->name.length);
  p += 2 + t->name.length;
  put16(p, t->rdata.type);
  put16(p + 2, t->rdata.rdclass);
  put32(p + 4, t->ttl);
  put16(p + 8, static_cast<std::uint16_t>(t->rdata.length));
  if (t->rdata.length != 0) std::memcpy(p + 10, t->rdata.data, t->rdata.length);
  return p + 10 + t->rdata.length;
}

kel_result_t open_journal(kel_mem_t *mctx, const char *filename, unsigned int mode, bool salvage,
                          dns_journal_t **journalp) {
  auto j = std::make_unique<dns_journal>();
  kel_mem_attach(mctx, &j->mctx);
  j->filename = filename;
  j->salvage = salvage;
  j->writable = (mode & (DNS_JOURNAL_CREATE | DNS_JOURNAL_WRITE)) != 0;
  int flags = j->writable ? O_RDWR : O_RDONLY;
  if ((mode & DNS_JOURNAL_CREATE) != 0) flags |= O_CREAT;
  // The print only reads: a journal reached through a link is printed.
  if (!salvage) flags |= O_NOFOLLOW;
  j->fd = ::open(filename, flags | O_CLOEXEC, 0644);
  if (j->fd < 0) {
    const int err = errno;
    kel_result_t r = err == ELOOP ? KEL_R_INVALIDFILE : errno_result(err);
    if (r != KEL_R_NOTFOUND)
      logj(KEL_LOG_ERROR, "journal %s: open: %s", filename, std::strerror(err));
    return r;
  }
  kel_result_t r = load(j.get());
  if (r != KEL_R_SUCCESS) return r;
  *journalp = j.release();
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_journal_open(kel_mem_t *mctx, const char *filename, unsigned int mode,
                              dns_journal_t **journalp) {
  REQUIRE(mctx != nullptr && filename != nullptr);
  REQUIRE(journalp != nullptr && *journalp == nullptr);
  return open_journal(mctx, filename, mode, false, journalp);
}

void dns_journal_destroy(dns_journal_t **journalp) {
  REQUIRE(journalp != nullptr && *journalp != nullptr);
  delete *journalp;
  *journalp = nullptr;
}

bool dns_journal_isempty(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  return j->header.count == 0;
}
std::uint32_t dns_journal_first_serial(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  return j->header.begin_serial;
}
std::uint32_t dns_journal_last_serial(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  return j->header.end_serial;
}
unsigned int dns_journal_transactions(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  return j->header.count;
}

kel_result_t dns_journal_begin_transaction(dns_journal_t *j) {
  REQUIRE(j != nullptr && j->writable && !j->in_transaction);
  j->in_transaction = true;
  return KEL_R_SUCCESS;
}

kel_result_t dns_journal_writediff(dns_journal_t *j, dns_diff_t *diff) {
  REQUIRE(j != nullptr && j->in_transaction);
  REQUIRE(DNS_DIFF_VALID(diff));
  for (dns_difftuple_t *t = diff->tuples.head; t != nullptr; t = t->link.next) {
    dns_difftuple_t *copy = nullptr;
    dns_difftuple_copy(t, &copy);
    j->pending.push_back(copy);
  }
  return KEL_R_SUCCESS;
}

namespace {

// A transaction's body on its way to the file: records are put into a
// buffer of a few megabytes, and a full buffer is checksummed and written
// by a helper thread while the next one is filled.  So a whole-zone
// signing of hundreds of megabytes is never held twice in memory, the
// checksum (one byte at a time) costs no time of its own, and the disk
// takes the first parts while the rest is encoded.
class BodyWriter {
 public:
  BodyWriter(int fd, std::uint64_t at, std::uint64_t checksum)
      : fd_(fd), at_(at), checksum_(checksum) {
    for (auto &b : bufs_) b.reset(new unsigned char[kSize + kMaxRecord]);
  }
  ~BodyWriter() { (void)wait(); }
  BodyWriter(const BodyWriter &) = delete;
  BodyWriter &operator=(const BodyWriter &) = delete;

  kel_result_t put(const dns_difftuple_t *t) {
    unsigned char *buf = bufs_[cur_].get();
    used_ = static_cast<std::size_t>(put_record(t, buf + used_) - buf);
    return used_ >= kSize ? flush() : KEL_R_SUCCESS;
  }
  // Hands the current buffer to the helper (after the one before it).
  kel_result_t flush() {
    kel_result_t r = wait();
    if (r != KEL_R_SUCCESS || used_ == 0) return r;
    const unsigned char *buf = bufs_[cur_].get();
    const std::size_t n = used_;
    const std::uint64_t at = at_;
    pending_ = std::async(std::launch::async, [this, buf, n, at] {
      checksum_ = fnv1a(checksum_, buf, n);
      kel_result_t wr = pwrite_all(fd_, buf, n, at);
#ifdef SYNC_FILE_RANGE_WRITE
      // Only a start of the write-back; the sync after the body waits for it.
      if (wr == KEL_R_SUCCESS)
        (void)::sync_file_range(fd_, static_cast<off_t>(at), static_cast<off_t>(n),
                                SYNC_FILE_RANGE_WRITE);
#endif
      return wr;
    });
    at_ += n;
    written_ += n;
    used_ = 0;
    cur_ ^= 1;
    return KEL_R_SUCCESS;
  }
  // The last buffer written and checksummed.
  kel_result_t finish() {
    kel_result_t r = flush();
    kel_result_t w = wait();
    return r != KEL_R_SUCCESS ? r : w;
  }
  std::uint64_t checksum() const { return checksum_; }
  std::uint64_t written() const { return written_; }

 private:
  kel_result_t wait() {
    if (!pending_.valid()) return KEL_R_SUCCESS;
    return pending_.get();
  }
  static constexpr std::size_t kSize = 4u << 20;
  static constexpr std::size_t kMaxRecord = 2 + 255 + 10 + 65535;
  int fd_;
  std::uint64_t at_;
  std::uint64_t checksum_;  // the helper's while a buffer is out
  std::unique_ptr<unsigned char[]> bufs_[2];
  unsigned int cur_ = 0;
  std::size_t used_ = 0;
  std::uint64_t written_ = 0;
  std::future<kel_result_t> pending_;
};

// One transaction of the tuples (which stay the caller's) written past
// the end that `h` describes, and `h` moved past it.  Only the journal's
// own header, written by the caller, makes it count: until then a
// transaction cut short by a failure or a crash lies past the journal's
// end and is never read.
template <typename Tuples>
kel_result_t append_tx(dns_journal_t *j, const Tuples &tuples, Header &h) {
  // IXFR order: the SOA deletion, the other deletions, the SOA addition,
  // the other additions.
  const dns_difftuple_t *oldsoa = nullptr, *newsoa = nullptr;
  std::vector<const dns_difftuple_t *> dels, adds;
  std::uint64_t body = 0;
  for (const dns_difftuple_t *t : tuples) {
    if (kel_result_t r = record_ok(t); r != KEL_R_SUCCESS) return r;
    body += record_size(t);
    const bool soa = t->rdata.type == dns_rdatatype_soa;
    if (t->op == DNS_DIFFOP_DEL) {
      if (soa) {
        if (oldsoa != nullptr) return KEL_R_UNEXPECTED;
        oldsoa = t;
      } else {
        dels.push_back(t);
      }
    } else if (t->op == DNS_DIFFOP_ADD) {
      if (soa) {
        if (newsoa != nullptr) return KEL_R_UNEXPECTED;
        newsoa = t;
      } else {
        adds.push_back(t);
      }
    } else {
      return KEL_R_UNEXPECTED;
    }
  }
  if (oldsoa == nullptr || newsoa == nullptr || oldsoa->rdata.length < 20 ||
      newsoa->rdata.length < 20) {
    logj(KEL_LOG_ERROR, "journal %s: transaction without its SOA pair", j->filename.c_str());
    return KEL_R_UNEXPECTED;
  }
  TxHeader tx;
  tx.from = dns_soa_getserial(&oldsoa->rdata);
  tx.to = dns_soa_getserial(&newsoa->rdata);
  if (h.count != 0 && tx.from != h.end_serial) {
    logj(KEL_LOG_ERROR, "journal %s: transaction starts at serial %u, journal ends at %u",
         j->filename.c_str(), tx.from, h.end_serial);
    return KEL_R_RANGE;
  }
  if (!kel_serial_gt(tx.to, tx.from)) {
    logj(KEL_LOG_ERROR, "journal %s: serial %u does not follow %u", j->filename.c_str(),
         tx.to, tx.from);
    return KEL_R_RANGE;
  }
  if (body > kMaxBody) return KEL_R_NOSPACE;
  tx.body_len = static_cast<std::uint32_t>(body);
  tx.count = static_cast<std::uint32_t>(2 + dels.size() + adds.size());

  // The checksum covers the header's first fields, then the body.
  unsigned char hdr[kTxHeaderSize];
  encode_txheader(tx, hdr);
  const std::uint64_t off = h.end_offset;
  BodyWriter out(j->fd, off + kTxHeaderSize, fnv1a(kFnvBasis, hdr, 24));
  kel_result_t r = out.put(oldsoa);
  for (const dns_difftuple_t *t : dels)
    if (r == KEL_R_SUCCESS) r = out.put(t);
  if (r == KEL_R_SUCCESS) r = out.put(newsoa);
  for (const dns_difftuple_t *t : adds)
    if (r == KEL_R_SUCCESS) r = out.put(t);
  if (r == KEL_R_SUCCESS) r = out.finish();
  if (r == KEL_R_SUCCESS && out.written() != body) r = KEL_R_UNEXPECTED;
  if (r == KEL_R_SUCCESS) {
    tx.checksum = out.checksum();
    encode_txheader(tx, hdr);
    r = pwrite_all(j->fd, hdr, sizeof(hdr), off);
  }
  if (r == KEL_R_SUCCESS) r = sync_fd(j->fd);
  if (r != KEL_R_SUCCESS) {
    logj(KEL_LOG_ERROR, "journal %s: write failed: %s", j->filename.c_str(),
         kel_result_totext(r));
    return r;
  }
  if (h.count == 0) {
    h.begin_serial = tx.from;
    h.begin_offset = off;
  }
  dns_journal::add_to_index(h, tx.from, off);
  h.count++;
  h.end_serial = tx.to;
  h.last_offset = off;
  h.end_offset = off + kTxHeaderSize + body;
  return KEL_R_SUCCESS;
}

kel_result_t commit_header(dns_journal_t *j, Header &h) {
  kel_result_t r = j->write_header(h);
  if (r != KEL_R_SUCCESS)
    logj(KEL_LOG_ERROR, "journal %s: header write failed: %s", j->filename.c_str(),
         kel_result_totext(r));
  return r;
}

template <typename Tuples>
kel_result_t write_tx(dns_journal_t *j, const Tuples &tuples) {
  Header h = j->header;
  kel_result_t r = append_tx(j, tuples, h);
  return r == KEL_R_SUCCESS ? commit_header(j, h) : r;
}

// A diff's tuples in their order, without copying them.
struct DiffTuples {
  const dns_diff_t *diff;
  struct iterator {
    const dns_difftuple_t *t;
    const dns_difftuple_t *operator*() const { return t; }
    iterator &operator++() {
      t = t->link.next;
      return *this;
    }
    bool operator!=(const iterator &o) const { return t != o.t; }
  };
  iterator begin() const { return {diff->tuples.head}; }
  iterator end() const { return {nullptr}; }
};

}  // namespace

kel_result_t dns_journal_commit(dns_journal_t *j) {
  REQUIRE(j != nullptr && j->in_transaction);
  std::vector<dns_difftuple_t *> tuples;
  tuples.swap(j->pending);
  j->in_transaction = false;
  kel_result_t r = write_tx(j, tuples);
  for (dns_difftuple_t *t : tuples) dns_difftuple_free(&t);
  return r;
}

// The diff is written as it is: a whole-zone signing pass is hundreds of
// thousands of tuples, and copying each into the pending list first
// doubles the allocations of the journal write.
kel_result_t dns_journal_write_transaction(dns_journal_t *j, dns_diff_t *diff) {
  REQUIRE(j != nullptr && j->writable && !j->in_transaction);
  REQUIRE(DNS_DIFF_VALID(diff));
  return write_tx(j, DiffTuples{diff});
}

kel_result_t dns_journal_write_transactions(dns_journal_t *j, dns_diff_t *diffs,
                                            std::size_t n) {
  REQUIRE(j != nullptr && j->writable && !j->in_transaction);
  REQUIRE(n == 0 || diffs != nullptr);
  Header h = j->header;
  for (std::size_t i = 0; i < n; ++i) {
    REQUIRE(DNS_DIFF_VALID(&diffs[i]));
    kel_result_t r = append_tx(j, DiffTuples{&diffs[i]}, h);
    if (r != KEL_R_SUCCESS) return r;
  }
  return n == 0 ? KEL_R_SUCCESS : commit_header(j, h);
}

kel_result_t dns_journal_iter_init(dns_journal_t *j, std::uint32_t begin_serial,
                                   std::uint32_t end_serial) {
  REQUIRE(j != nullptr);
  j->it_valid = false;
  const std::uint64_t start = j->find_start(begin_serial);
  if (start == 0) return KEL_R_RANGE;
  std::uint64_t off = start;
  TxHeader t;
  for (;;) {
    if (off >= j->header.end_offset) return KEL_R_RANGE;
    if (j->read_txheader(off, j->header.end_offset, &t) != KEL_R_SUCCESS)
      return DNS_R_BADJOURNAL;
    off += t.size();
    if (t.to == end_serial) break;
  }
  j->it_start = j->it_next = start;
  j->it_end = off;
  return KEL_R_SUCCESS;
}

namespace {

kel_result_t load_next_tx(dns_journal_t *j) {
  if (j->it_next >= j->it_end) return KEL_R_NOMORE;
  kel_result_t r = j->read_tx(j->it_next, j->it_end, &j->it_tx, &j->it_body);
  if (r != KEL_R_SUCCESS) {
    logj(KEL_LOG_ERROR, "journal %s: damaged transaction at offset %llu",
         j->filename.c_str(), static_cast<unsigned long long>(j->it_next));
    return r;
  }
  j->it_next += j->it_tx.size();
  j->it_rr = 0;
  j->it_soas = 0;
  j->it_pos = 0;
  return KEL_R_SUCCESS;
}

// Reads the next record of the current transaction and checks that the
// SOA records sit where the transaction's serials say.
kel_result_t read_rr(dns_journal_t *j) {
  j->it_valid = false;
  const TxHeader &t = j->it_tx;
  kel_result_t r = parse_record(j->it_body.data(), j->it_body.size(), &j->it_pos, &j->it_rec);
  if (r != KEL_R_SUCCESS) {
    logj(KEL_LOG_ERROR, "journal %s: damaged record in transaction %u -> %u",
         j->filename.c_str(), t.from, t.to);
    return r;
  }
  const bool soa = j->it_rec.rdata.type == dns_rdatatype_soa;
  if (soa) {
    j->it_soas++;
    const std::uint32_t want = j->it_soas == 1 ? t.from : t.to;
    if (j->it_soas > 2 || j->it_rec.rdata.length < 20 ||
        dns_soa_getserial(&j->it_rec.rdata) != want)
      return DNS_R_BADJOURNAL;
  } else if (j->it_rr == 0) {
    return DNS_R_BADJOURNAL;
  }
  j->it_rr++;
  if (j->it_rr == t.count && (j->it_pos != j->it_body.size() || j->it_soas != 2))
    return DNS_R_BADJOURNAL;
  j->it_valid = true;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_journal_first_rr(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  j->it_valid = false;
  j->it_next = j->it_start;
  kel_result_t r = load_next_tx(j);
  if (r != KEL_R_SUCCESS) return r;
  return read_rr(j);
}

kel_result_t dns_journal_next_rr(dns_journal_t *j) {
  REQUIRE(j != nullptr);
  if (j->it_rr >= j->it_tx.count) {
    kel_result_t r = load_next_tx(j);
    if (r != KEL_R_SUCCESS) {
      j->it_valid = false;
      return r;
    }
  }
  return read_rr(j);
}

void dns_journal_current_rr(dns_journal_t *j, dns_name_t **name, std::uint32_t *ttl,
                            dns_rdata_t **rdata) {
  REQUIRE(j != nullptr && j->it_valid);
  *name = dns_fixedname_name(&j->it_rec.name);
  *ttl = j->it_rec.ttl;
  *rdata = &j->it_rec.rdata;
}

namespace {

// The serial of the version's apex SOA.
kel_result_t soa_serial(dns_db_t *db, dns_dbversion_t *ver, std::uint32_t *serial) {
  dns_dbnode_t *node = nullptr;
  kel_result_t r = dns_db_findnode(db, dns_db_origin(db), false, &node);
  if (r != KEL_R_SUCCESS) return r;
  dns_rdataset_t rds;
  dns_rdataset_init(&rds);
  r = dns_db_findrdataset(db, node, ver, dns_rdatatype_soa, 0, 0, &rds, nullptr);
  dns_db_detachnode(db, &node);
  if (r != KEL_R_SUCCESS) return r;
  r = dns_rdataset_first(&rds);
  if (r == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(&rds, &rdata);
    if (rdata.length < 20) r = DNS_R_BADZONE;
    else *serial = dns_soa_getserial(&rdata);
  }
  dns_rdataset_disassociate(&rds);
  return r;
}

// The records of the transaction just loaded, as a diff.
kel_result_t tx_diff(dns_journal_t *j, dns_diff_t *diff) {
  kel_result_t r = KEL_R_SUCCESS;
  while (r == KEL_R_SUCCESS && j->it_rr < j->it_tx.count) {
    r = read_rr(j);
    if (r != KEL_R_SUCCESS) break;
    dns_difftuple_t *t = nullptr;
    dns_difftuple_create(j->mctx, j->it_soas == 1 ? DNS_DIFFOP_DEL : DNS_DIFFOP_ADD,
                         dns_fixedname_name(&j->it_rec.name), j->it_rec.ttl,
                         &j->it_rec.rdata, &t);
    dns_diff_append(diff, &t);
  }
  return r;
}

}  // namespace

kel_result_t dns_journal_rollforward(kel_mem_t *mctx, dns_db_t *db, unsigned int options,
                                     const char *filename) {
  REQUIRE(DNS_DB_VALID(db));
  (void)options;
  dns_journal_t *j = nullptr;
  kel_result_t r = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (r != KEL_R_SUCCESS) return r;
  struct Closer {
    dns_journal_t *&j;
    ~Closer() { dns_journal_destroy(&j); }
  } closer{j};
  if (j->header.count == 0) return DNS_R_UPTODATE;

  dns_dbversion_t *cur = nullptr;
  dns_db_currentversion(db, &cur);
  std::uint32_t serial = 0;
  r = soa_serial(db, cur, &serial);
  dns_db_closeversion(db, &cur, false);
  if (r != KEL_R_SUCCESS) return r;
  if (serial == j->header.end_serial) return DNS_R_UPTODATE;
  r = dns_journal_iter_init(j, serial, j->header.end_serial);
  if (r == KEL_R_RANGE) {
    logj(KEL_LOG_ERROR, "journal %s: covers serials %u to %u, the zone has %u",
         filename, j->header.begin_serial, j->header.end_serial, serial);
    return r;
  }
  if (r != KEL_R_SUCCESS) return r;

  dns_dbversion_t *ver = nullptr;
  r = dns_db_newversion(db, &ver);
  if (r != KEL_R_SUCCESS) return r;
  dns_diff_t diff;
  dns_diff_init(j->mctx, &diff);
  unsigned int applied = 0;
  j->it_next = j->it_start;
  while ((r = load_next_tx(j)) == KEL_R_SUCCESS) {
    const TxHeader tx = j->it_tx;
    r = tx_diff(j, &diff);
    if (r == KEL_R_SUCCESS) r = dns_diff_apply(&diff, db, ver);
    dns_diff_clear(&diff);
    if (r != KEL_R_SUCCESS) {
      logj(KEL_LOG_ERROR, "journal %s: applying transaction %u -> %u failed: %s", filename,
           tx.from, tx.to, kel_result_totext(r));
      break;
    }
    applied++;
  }
  if (r == KEL_R_NOMORE) r = KEL_R_SUCCESS;
  std::uint32_t now = 0;
  if (r == KEL_R_SUCCESS) {
    r = soa_serial(db, ver, &now);
    if (r == KEL_R_SUCCESS && now != j->header.end_serial) r = DNS_R_BADJOURNAL;
  }
  dns_db_closeversion(db, &ver, r == KEL_R_SUCCESS);
  if (r == KEL_R_SUCCESS)
    logj(KEL_LOG_DEBUG(1), "journal %s: applied %u transactions, serial %u -> %u", filename,
         applied, serial, now);
  return r;
}

kel_result_t dns_journal_compact(kel_mem_t *mctx, const char *filename, std::uint32_t serial,
                                 std::uint32_t target_size) {
  dns_journal_t *j = nullptr;
  kel_result_t r = dns_journal_open(mctx, filename, DNS_JOURNAL_READ, &j);
  if (r == KEL_R_NOTFOUND) return KEL_R_SUCCESS;
  if (r != KEL_R_SUCCESS) return r;
  struct Closer {
    dns_journal_t *&j;
    ~Closer() { dns_journal_destroy(&j); }
  } closer{j};

  struct Tx {
    std::uint64_t off, size;
    std::uint32_t from, to;
  };
  std::vector<Tx> all;
  std::uint64_t off = j->header.begin_offset;
  while (off < j->header.end_offset) {
    TxHeader t;
    r = j->read_txheader(off, j->header.end_offset, &t);
    if (r != KEL_R_SUCCESS) return r;
    all.push_back(Tx{off, t.size(), t.from, t.to});
    off += t.size();
  }
  // Transactions past the zone's serial describe changes the zone does not
  // have; keep those up to it, then the newest that fit.
  std::size_t keep_end = 0;
  while (keep_end < all.size() && kel_serial_le(all[keep_end].to, serial) &&
         kel_serial_gt(all[keep_end].to, all[keep_end].from))
    keep_end++;
  std::size_t keep_begin = 0;
  std::uint64_t size = kDataStart;
  for (std::size_t i = 0; i < keep_end; i++) size += all[i].size;
  while (keep_begin < keep_end && size > target_size) size -= all[keep_begin++].size;
  if (keep_begin == 0 && keep_end == all.size()) return KEL_R_SUCCESS;

  char templ[4096];
  r = kel_file_mktemplate(filename, templ, sizeof(templ));
  if (r != KEL_R_SUCCESS) return r;
  FILE *fp = nullptr;
  r = kel_file_openunique(templ, &fp);
  if (r != KEL_R_SUCCESS) return r;
  const int fd = fileno(fp);
  Header h;
  h.seq = 1;
  std::uint64_t woff = kDataStart;
  std::vector<unsigned char> buf;
  for (std::size_t i = keep_begin; i < keep_end && r == KEL_R_SUCCESS; i++) {
    TxHeader t;
    std::vector<unsigned char> body;
    r = j->read_tx(all[i].off, j->header.end_offset, &t, &body);
    if (r != KEL_R_SUCCESS) break;
    buf.assign(kTxHeaderSize, 0);
    encode_txheader(t, buf.data());
    buf.insert(buf.end(), body.begin(), body.end());
    r = pwrite_all(fd, buf.data(), buf.size(), woff);
    if (h.count == 0) h.begin_serial = t.from;
    dns_journal::add_to_index(h, t.from, woff);
    h.count++;
    h.end_serial = t.to;
    h.last_offset = woff;
    woff += buf.size();
  }
  h.end_offset = woff;
  if (h.count == 0) h.last_offset = kDataStart;
  unsigned char hb[2 * kSlotSize];
  Header h0 = h;
  h0.seq = 0;
  encode_header(h0, hb);
  encode_header(h, hb + kSlotSize);
  if (r == KEL_R_SUCCESS) r = pwrite_all(fd, hb, sizeof(hb), 0);
  if (r == KEL_R_SUCCESS) r = sync_fd(fd);
  kel_result_t cr = std::fclose(fp) == 0 ? KEL_R_SUCCESS : KEL_R_IOERROR;
  if (r == KEL_R_SUCCESS) r = cr;
  if (r == KEL_R_SUCCESS && dns_internal::journal_compact_before_rename != nullptr)
    dns_internal::journal_compact_before_rename();
  if (r == KEL_R_SUCCESS) r = kel_file_safemovefile(templ, filename);
  if (r != KEL_R_SUCCESS) {
    (void)kel_file_remove(templ);
    logj(KEL_LOG_ERROR, "journal %s: compaction failed: %s", filename, kel_result_totext(r));
    return r;
  }
  logj(KEL_LOG_INFO, "journal %s: compacted to %u transactions (%llu bytes)", filename,
       h.count, static_cast<unsigned long long>(woff));
  return KEL_R_SUCCESS;
}

namespace {

// The text of the transaction just loaded into it_tx and it_body; false
// when a record is damaged or the SOA serials are not where they belong.
bool tx_text(dns_journal_t *j, std::string *text) {
  j->it_rr = 0;
  j->it_soas = 0;
  j->it_pos = 0;
  char head[64];
  std::snprintf(head, sizeof(head), "transaction %u -> %u\n", j->it_tx.from, j->it_tx.to);
  *text = head;
  std::string line;
  while (j->it_rr < j->it_tx.count) {
    if (read_rr(j) != KEL_R_SUCCESS) return false;
    line = j->it_soas == 1 ? "del " : "add ";
    dns_internal::rr_totext(dns_fixedname_name(&j->it_rec.name), j->it_rec.ttl,
                            &j->it_rec.rdata, line);
    *text += line;
    *text += '\n';
  }
  return true;
}

// The first offset in [from, limit) where a whole transaction starts, or 0.
std::uint64_t next_whole_tx(const dns_journal_t *j, std::uint64_t from, std::uint64_t limit) {
  constexpr std::size_t kChunk = 64 * 1024;
  constexpr unsigned char kTxMagicBytes[4] = {'K', 'J', 'T', 'X'};
  std::vector<unsigned char> buf(kChunk);
  TxHeader t;
  std::vector<unsigned char> body;
  for (std::uint64_t pos = from; pos + kTxHeaderSize <= limit;) {
    const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kChunk, limit - pos));
    if (!pread_all(j->fd, buf.data(), n, pos)) return 0;
    for (std::size_t i = 0; i + sizeof(kTxMagicBytes) <= n; i++) {
      if (std::memcmp(&buf[i], kTxMagicBytes, sizeof(kTxMagicBytes)) == 0 &&
          j->tx_fault(pos + i, limit, &t, &body) == nullptr)
        return pos + i;
    }
    // A magic across the chunk's end is looked at in the next one.
    if (n < kChunk) break;
    pos += n - (sizeof(kTxMagicBytes) - 1);
  }
  return 0;
}

}  // namespace

// Prints every transaction that reads whole, going on past a damaged one
// to the next that does; the damage is logged where it lies.
kel_result_t dns_journal_print(kel_mem_t *mctx, const char *filename, FILE *file) {
  REQUIRE(filename != nullptr && file != nullptr);
  dns_journal_t *j = nullptr;
  kel_result_t r = open_journal(mctx, filename, DNS_JOURNAL_READ, true, &j);
  if (r == KEL_R_NOTFOUND) {
    logj(KEL_LOG_ERROR, "journal %s: not found", filename);
    return r;
  }
  if (r != KEL_R_SUCCESS) return r;
  struct Closer {
    dns_journal_t *&j;
    ~Closer() { dns_journal_destroy(&j); }
  } closer{j};
  bool damaged = false;
  if (j->headers_lost) {
    logj(KEL_LOG_ERROR, "journal %s: both header copies damaged; printing the transactions found",
         filename);
    damaged = true;
  } else if (j->damaged_copy != 0) {
    logj(KEL_LOG_ERROR, "journal %s: header copy %c damaged; printing what the other holds",
         filename, j->damaged_copy);
    damaged = true;
  }
  std::uint64_t limit = j->header.end_offset;
  if (limit > j->filesize) {
    logj(KEL_LOG_ERROR, "journal %s: cut short: %llu bytes, its transactions end at %llu",
         filename, static_cast<unsigned long long>(j->filesize),
         static_cast<unsigned long long>(limit));
    limit = j->filesize;
    damaged = true;
  }
  std::uint64_t off = j->header.begin_offset;
  unsigned int printed = 0;
  std::string text;
  auto write_error = [&] {
    logj(KEL_LOG_ERROR, "journal %s: write error", filename);
    return KEL_R_IOERROR;
  };
  while (off < limit) {
    const char *fault = j->tx_fault(off, limit, &j->it_tx, &j->it_body);
    if (fault == nullptr && !tx_text(j, &text)) fault = "damaged records";
    if (fault == nullptr) {
      if (std::fwrite(text.data(), 1, text.size(), file) != text.size()) return write_error();
      printed++;
      off += j->it_tx.size();
      continue;
    }
    damaged = true;
    logj(KEL_LOG_ERROR, "journal %s: damaged transaction at offset %llu: %s", filename,
         static_cast<unsigned long long>(off), fault);
    const std::uint64_t next = next_whole_tx(j, off + 1, limit);
    if (next == 0) {
      logj(KEL_LOG_ERROR, "journal %s: no whole transaction in the %llu bytes from there",
           filename, static_cast<unsigned long long>(limit - off));
      break;
    }
    logj(KEL_LOG_ERROR, "journal %s: skipped %llu bytes to the transaction at offset %llu",
         filename, static_cast<unsigned long long>(next - off),
         static_cast<unsigned long long>(next));
    off = next;
  }
  if (std::fflush(file) != 0 || std::ferror(file) != 0) return write_error();
  if (!damaged) return KEL_R_SUCCESS;
  if (j->headers_lost)
    logj(KEL_LOG_ERROR, "journal %s: printed %u transactions", filename, printed);
  else
    logj(KEL_LOG_ERROR, "journal %s: printed %u of %u transactions", filename, printed,
         j->header.count);
  // The file is still a journal: not DNS_R_BADJOURNAL.
  return KEL_R_INVALIDFILE;
}
