// The per-thread memo of rendered answers (see kestrel/answermemo.h).
#include <kestrel/answermemo.h>

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <new>

#include <sys/mman.h>

namespace ns_memo {

// A slot is whole cache lines: the first holds the key but for its name,
// the second the rest of what a hit reads and the response's start, whose
// question (the key's name) follows its header.
struct alignas(64) Table::Slot {
  std::uint64_t hash;
  const void *view;
  std::uint64_t ztstamp;
  const void *db;
  std::uint64_t epoch;
  std::uint64_t bits;
  std::uint32_t serial;
  std::uint32_t ednsttl;
  std::uint16_t qtype, qclass, udpsize, ednssize;
  std::uint16_t namelen, length;  // length 0: empty
  std::int16_t authcounter, counter;
  std::uint8_t variant, orders;
  bool recent;  // the way of its set used last
  bool rrlasked;
  unsigned char wire[kMaxWire];
  // Read only in a view with rate limiting.
  std::uint8_t rrlfirst;
  std::uint32_t rrlkind;
  std::uint16_t sliplength;  // 0: no slip kept
  std::int16_t slipauthcounter, slipcounter;
  unsigned char sliphead[12];
};

static_assert(offsetof(Table::Slot, namelen) == 64, "the key's first line");
static_assert(sizeof(Table::Slot) == 512, "the default table is one huge page");
static_assert(offsetof(Table::Slot, wire) + 12 + 32 <= 128, "a short name in the second line");

namespace {

inline std::uint64_t mix(std::uint64_t h, std::uint64_t v) {
  h ^= v;
  h *= 0x9e3779b97f4a7c15ULL;
  return h ^ (h >> 29);
}

bool matches(const Table::Slot *s, const Key &k, std::uint64_t h);

}  // namespace

// What tells a server's answers apart most: the name, the type, the
// request bits, the view.  All of it is known before the zone is found,
// so that the request can fetch its set early.  The rest of the key (the
// zone version, which rarely differs between the answers a thread keeps)
// is compared, not hashed.
std::uint64_t hash(const Key &key) {
  std::uint64_t h = 0x6a09e667f3bcc909ULL;
  h = mix(h, key.bits ^ (std::uint64_t(key.qtype) << 50) ^ (std::uint64_t(key.udpsize) << 34) ^
                 reinterpret_cast<std::uintptr_t>(key.view));
  h = mix(h, std::uint64_t(key.variant) << 32);
  const unsigned char *p = key.name;
  const unsigned int len = key.namelen;
  if (len < 8) {
    std::uint64_t w = len;
    for (unsigned int i = 0; i < len; i++) w = (w << 8) | p[i];
    return mix(h, w);
  }
  // Words, the last one ending with the name (it may take in bytes of the
  // word before it again).
  unsigned int n = len;
  for (; n > 8; n -= 8, p += 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = mix(h, w);
  }
  std::uint64_t w;
  std::memcpy(&w, key.name + len - 8, 8);
  return mix(h, w + len);
}

namespace {

bool matches(const Table::Slot *s, const Key &k, std::uint64_t h) {
  return s->length != 0 && s->hash == h && s->view == k.view && s->db == k.db &&
         s->serial == k.serial && s->variant == k.variant && s->epoch == k.epoch && s->ztstamp == k.ztstamp &&
         s->bits == k.bits && s->qtype == k.qtype && s->qclass == k.qclass &&
         s->udpsize == k.udpsize && s->ednssize == k.ednssize && s->ednsttl == k.ednsttl && s->namelen == k.namelen &&
         std::memcmp(s->wire + 12, k.name, k.namelen) == 0;
}

}  // namespace

namespace {

// A table of a huge page or more lies in huge pages where the system
// gives them: its slots are read all over, and with small pages nearly
// every lookup would wait for a page walk first.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::size_t table_alignment(std::size_t bytes) {
  return bytes >= kHugePage ? kHugePage : alignof(Table::Slot);
}

std::size_t table_bytes(std::size_t bytes) {
  const std::size_t a = table_alignment(bytes);
  return (bytes + a - 1) / a * a;
}

}  // namespace

Table::Table(unsigned int sets) : sets_(sets) {
  const std::size_t n = std::size_t(sets) * 2;
  const std::size_t bytes = table_bytes(n * sizeof(Slot));
  void *p = ::operator new(bytes, std::align_val_t(table_alignment(bytes)));
  if (bytes >= kHugePage) (void)madvise(p, bytes, MADV_HUGEPAGE);
  slots_ = static_cast<Slot *>(p);
  std::uninitialized_default_construct_n(slots_, n);
  for (std::size_t i = 0; i < n; i++) {
    slots_[i].length = 0;
    slots_[i].recent = false;
  }
}

Table::~Table() {
  const std::size_t bytes = table_bytes(std::size_t(sets_) * 2 * sizeof(Slot));
  ::operator delete(slots_, std::align_val_t(table_alignment(bytes)));
}

void Table::prefetch(std::uint64_t h) const {
  const char *set = reinterpret_cast<const char *>(&slots_[(h & (sets_ - 1)) * 2]);
  for (const char *way : {set, set + sizeof(Slot)}) {
    __builtin_prefetch(way);
    __builtin_prefetch(way + 64);
  }
}

bool Table::lookup(const Key &key, std::uint64_t h, Answer *answer) {
  Slot *set = &slots_[(h & (sets_ - 1)) * 2];
  for (int way = 0; way < 2; way++) {
    Slot *s = &set[way];
    if (!matches(s, key, h)) continue;
    s->recent = true;
    set[1 - way].recent = false;
    answer->wire = s->wire;
    answer->length = s->length;
    answer->authcounter = s->authcounter;
    answer->counter = s->counter;
    answer->orders = s->orders;
    answer->rrlasked = s->rrlasked;
    if (!s->rrlasked) return true;
    answer->rrlfirst = s->rrlfirst;
    answer->rrlkind = s->rrlkind;
    answer->sliplength = s->sliplength;
    answer->sliphead = s->sliphead;
    answer->slipauthcounter = s->slipauthcounter;
    answer->slipcounter = s->slipcounter;
    return true;
  }
  return false;
}

bool Table::store(const Key &key, std::uint64_t h, const Answer &answer) {
  // Room for the header, the question as keyed and its type and class.
  if (answer.length > kMaxWire || answer.length < 12 + key.namelen + 4) return false;
  if (std::memcmp(answer.wire + 12, key.name, key.namelen) != 0) return false;
  Slot *set = &slots_[(h & (sets_ - 1)) * 2];
  // The same key again takes its own slot; else an empty way, else the
  // one not used last.
  int way = matches(&set[0], key, h) ? 0 : matches(&set[1], key, h) ? 1 : -1;
  if (way < 0) way = set[0].length == 0 ? 0 : set[1].length == 0 ? 1 : set[0].recent ? 1 : 0;
  Slot *s = &set[way];
  s->hash = h;
  s->view = key.view;
  s->ztstamp = key.ztstamp;
  s->db = key.db;
  s->epoch = key.epoch;
  s->serial = key.serial;
  s->variant = key.variant;
  s->orders = answer.orders;
  s->bits = key.bits;
  s->qtype = key.qtype;
  s->qclass = key.qclass;
  s->udpsize = key.udpsize;
  s->ednssize = key.ednssize;
  s->ednsttl = key.ednsttl;
  s->namelen = static_cast<std::uint16_t>(key.namelen);
  s->authcounter = answer.authcounter;
  s->counter = answer.counter;
  s->rrlasked = answer.rrlasked;
  s->rrlfirst = answer.rrlfirst;
  s->rrlkind = answer.rrlkind;
  s->sliplength = 0;
  std::memcpy(s->wire, answer.wire, answer.length);
  s->length = static_cast<std::uint16_t>(answer.length);
  s->recent = true;
  set[1 - way].recent = false;
  return true;
}

bool Table::storeslip(const Key &key, std::uint64_t h, const unsigned char *wire,
                      unsigned int length, std::int16_t authcounter, std::int16_t counter) {
  Slot *set = &slots_[(h & (sets_ - 1)) * 2];
  Slot *s = matches(&set[0], key, h) ? &set[0] : matches(&set[1], key, h) ? &set[1] : nullptr;
  const unsigned int question = 12 + key.namelen + 4;
  if (s == nullptr || length < question || length > s->length) return false;
  // Beyond the header, a slip is the question and what follows the
  // sections it leaves out (the OPT record): both taken from the answer.
  const unsigned int tail = length - question;
  if (tail > s->length - question || std::memcmp(wire + 12, s->wire + 12, question - 12) != 0 ||
      std::memcmp(wire + question, s->wire + s->length - tail, tail) != 0)
    return false;
  std::memcpy(s->sliphead, wire, 12);
  s->slipauthcounter = authcounter;
  s->slipcounter = counter;
  s->sliplength = static_cast<std::uint16_t>(length);
  return true;
}

unsigned int slipwire(const Answer &answer, unsigned int namelen, unsigned char *out) {
  if (answer.sliplength == 0) return 0;
  const unsigned int question = 12 + namelen + 4;
  const unsigned int tail = answer.sliplength - question;
  std::memcpy(out, answer.sliphead, 12);
  std::memcpy(out + 12, answer.wire + 12, question - 12);
  std::memcpy(out + question, answer.wire + answer.length - tail, tail);
  return answer.sliplength;
}

namespace detail {

constinit thread_local Gate this_thread_gate;

constinit thread_local Table *this_thread_table = nullptr;

namespace {

// Owns the thread's table until the thread ends.
struct Owner {
  std::unique_ptr<Table> table;
  ~Owner() { this_thread_table = nullptr; }
};

}  // namespace

Table &make_table() {
  thread_local Owner owner;
  if (!owner.table) owner.table = std::make_unique<Table>();
  this_thread_table = owner.table.get();
  return *owner.table;
}

}  // namespace detail

}  // namespace ns_memo
