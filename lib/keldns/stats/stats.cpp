// DNS counter sets over the base counters.  Typed sets map a type to a
// counter index: rdata types 0-255 directly and "others" after them;
// cached rdatasets the same twice (positive, negative) plus NXDOMAIN.
#include <dns/stats.h>

#include <atomic>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/stats.h>

// Counts DNS events in reference-counted sets, each with a kind fixed at creation. On typed sets
// an increment checks the kind, turns the type, rdataset key or opcode into an index and hands it
// to the base counters. A dump runs the other way: a callback turns each index back into its key
// before the caller's function sees it, so the index and key functions must change together. A set
// starts with one reference and is freed by the last detach.
std::atomic<std::uint32_t> dns_pps{0};

namespace {

constexpr std::uint32_t STATS_MAGIC = KEL_MAGIC('D', 's', 't', 't');

enum class Kind { general, rdtype, rdataset, opcode };

constexpr int RDTYPE_DIRECT = 256;           // types counted one by one
constexpr int RDTYPE_OTHER = RDTYPE_DIRECT;  // the rest
constexpr int RDTYPE_COUNT = RDTYPE_DIRECT + 1;
// Cached rdatasets: positive block, negative block, NXDOMAIN.
constexpr int RDSET_NEG = RDTYPE_COUNT;
// With RDTYPE_COUNT at 257, positive types take 0-255 and their others 256, negative types 257-512
// and their others 513, and NXDOMAIN 514, which makes 515 counters.
constexpr int RDSET_NXDOMAIN = 2 * RDTYPE_COUNT;
constexpr int RDSET_COUNT = 2 * RDTYPE_COUNT + 1;
constexpr int OPCODE_COUNT = 16;

}  // namespace

struct dns_stats {
  std::uint32_t magic = STATS_MAGIC;
  // Set by create() and checked by the calls because an index means different things in each kind:
  // 5 is a type in one set and an opcode in another.
  Kind kind = Kind::general;
  std::atomic<unsigned int> references{1};
  // Null when the creator passed no memory context; otherwise a reference that the last detach
  // gives back.
  kel_mem_t *mctx = nullptr;
  kel_stats_t *counters = nullptr;
};

namespace {

bool valid(const dns_stats_t *s) { return s != nullptr && s->magic == STATS_MAGIC; }

// Shared by the creators. The base counters are made first, so a failure there returns with
// *statsp still null and nothing to undo.
kel_result_t create(kel_mem_t *mctx, dns_stats_t **statsp, Kind kind, int n) {
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  REQUIRE(n > 0);
  kel_stats_t *counters = nullptr;
  kel_result_t r = kel_stats_create(mctx, &counters, n);
  if (r != KEL_R_SUCCESS) return r;
  auto *s = new dns_stats;
  s->kind = kind;
  s->counters = counters;
  if (mctx != nullptr) kel_mem_attach(mctx, &s->mctx);
  *statsp = s;
  return KEL_R_SUCCESS;
}

unsigned int kel_options(unsigned int options) {
  return (options & DNS_STATSDUMP_VERBOSE) != 0 ? static_cast<unsigned int>(KEL_STATSDUMP_VERBOSE)
                                                : 0u;
}

// Type 255 has its own counter, while 256 and above share index 256.
int rdtype_index(dns_rdatatype_t type) {
  return type < RDTYPE_DIRECT ? static_cast<int>(type) : RDTYPE_OTHER;
}

int rdataset_index(dns_rdatastatstype_t key) {
  // NXDOMAIN concerns the whole name, so it has one counter, whatever type or other attribute the
  // key also carries.
  if ((key & DNS_RDATASTATSTYPE_ATTR_NXDOMAIN) != 0) return RDSET_NXDOMAIN;
  int base = (key & DNS_RDATASTATSTYPE_ATTR_NXRRSET) != 0 ? RDSET_NEG : 0;
  // OTHERTYPE wins over the type bits, so a key made by rdataset_key leads back to its index. Type
  // 1 with NXRRSET gives 257 + 1 = 258; type 300 with it gives 257 + 256 = 513.
  int t = (key & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0
              ? RDTYPE_OTHER
              : rdtype_index(static_cast<dns_rdatatype_t>(key & 0xffff));
  return base + t;
}

// Reports index i of a typed set as its type key.
dns_rdatastatstype_t rdtype_key(int i) {
  if (i == RDTYPE_OTHER) return DNS_RDATASTATSTYPE_ATTR_OTHERTYPE;
  return static_cast<dns_rdatastatstype_t>(i);
}

dns_rdatastatstype_t rdataset_key(int i) {
  // Tested first, because 514 would also pass the test for the negative block.
  if (i == RDSET_NXDOMAIN) return DNS_RDATASTATSTYPE_ATTR_NXDOMAIN;
  // Index 258 becomes type 1 with NXRRSET; 513 becomes 256 and so carries both OTHERTYPE and
  // NXRRSET.
  if (i >= RDSET_NEG) return rdtype_key(i - RDSET_NEG) | DNS_RDATASTATSTYPE_ATTR_NXRRSET;
  return rdtype_key(i);
}

}  // namespace

kel_result_t dns_generalstats_create(kel_mem_t *mctx, dns_stats_t **statsp, int ncounters) {
  return create(mctx, statsp, Kind::general, ncounters);
}

kel_result_t dns_stats_create(kel_mem_t *mctx, dns_stats_t **statsp, int ncounters) {
  return create(mctx, statsp, Kind::general, ncounters);
}

kel_result_t dns_rdatatypestats_create(kel_mem_t *mctx, dns_stats_t **statsp) {
  return create(mctx, statsp, Kind::rdtype, RDTYPE_COUNT);
}

kel_result_t dns_opcodestats_create(kel_mem_t *mctx, dns_stats_t **statsp) {
  return create(mctx, statsp, Kind::opcode, OPCODE_COUNT);
}

kel_result_t dns_rdatasetstats_create(kel_mem_t *mctx, dns_stats_t **statsp) {
  return create(mctx, statsp, Kind::rdataset, RDSET_COUNT);
}

void dns_stats_attach(dns_stats_t *stats, dns_stats_t **statsp) {
  REQUIRE(valid(stats));
  REQUIRE(statsp != nullptr && *statsp == nullptr);
  // The caller already holds a reference, so the count cannot reach zero meanwhile and relaxed
  // order is enough.
  stats->references.fetch_add(1, std::memory_order_relaxed);
  *statsp = stats;
}

void dns_stats_detach(dns_stats_t **statsp) {
  REQUIRE(statsp != nullptr && valid(*statsp));
  dns_stats_t *s = *statsp;
  *statsp = nullptr;
  // Acquire-release makes what other holders wrote before their detach visible to the thread that
  // tears the set down.
  if (s->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  kel_stats_detach(&s->counters);
  s->magic = 0;
  // Read out before the delete, since the pointer lives in the set; the context is released last.
  kel_mem_t *mctx = s->mctx;
  delete s;
  if (mctx != nullptr) kel_mem_detach(&mctx);
}

// Adds no reference: the pointer is good while the caller keeps the set attached.
kel_stats_t *dns_stats_getcounters(dns_stats_t *stats) {
  REQUIRE(valid(stats));
  return stats->counters;
}

// The counter number is the index itself, so it must lie below the ncounters given at creation.
void dns_stats_increment(dns_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  kel_stats_increment(stats->counters, counter);
}

void dns_generalstats_increment(dns_stats_t *stats, kel_statscounter_t counter) {
  dns_stats_increment(stats, counter);
}

void dns_generalstats_incrementset(dns_stats_t *stats, const kel_statscounter_t *counters,
                                   unsigned int n) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  kel_stats_incrementset(stats->counters, counters, n);
}

bool dns_generalstats_keephot(dns_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  return kel_stats_keephot(stats->counters, counter);
}

bool dns_rdatatypestats_keephot(dns_stats_t *stats, dns_rdatatype_t type) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdtype);
  // Uses the same mapping as the increment, so type 300 acts on the shared others counter.
  return kel_stats_keephot(stats->counters, rdtype_index(type));
}

bool dns_opcodestats_keephot(dns_stats_t *stats, dns_opcode_t code) {
  REQUIRE(valid(stats) && stats->kind == Kind::opcode);
  return kel_stats_keephot(stats->counters, static_cast<int>(code & 0xf));
}

void dns_stats_decrement(dns_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  kel_stats_decrement(stats->counters, counter);
}

std::uint64_t dns_stats_get(dns_stats_t *stats, kel_statscounter_t counter) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  return kel_stats_get(stats->counters, counter);
}

void dns_generalstats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump, void *arg,
                           unsigned int options) {
  REQUIRE(valid(stats) && stats->kind == Kind::general);
  kel_stats_dump(stats->counters, dump, arg,
                 kel_options(options));
}

void dns_stats_dump(dns_stats_t *stats, dns_generalstats_dumper_t dump, void *arg,
                    unsigned int options) {
  dns_generalstats_dump(stats, dump, arg, options);
}

void dns_rdatatypestats_increment(dns_stats_t *stats, dns_rdatatype_t type) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdtype);
  kel_stats_increment(stats->counters, rdtype_index(type));
}

void dns_opcodestats_increment(dns_stats_t *stats, dns_opcode_t code) {
  REQUIRE(valid(stats) && stats->kind == Kind::opcode);
  // The mask keeps the index within the sixteen counters: 0x15 counts as 5.
  kel_stats_increment(stats->counters, static_cast<int>(code & 0xf));
}

void dns_rdatasetstats_increment(dns_stats_t *stats, dns_rdatastatstype_t rrsettype) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdataset);
  kel_stats_increment(stats->counters, rdataset_index(rrsettype));
}

// Must be given the same type and attributes as the increment it undoes, or a different counter
// goes down.
void dns_rdatasetstats_decrement(dns_stats_t *stats, dns_rdatastatstype_t rrsettype) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdataset);
  kel_stats_decrement(stats->counters, rdataset_index(rrsettype));
}

namespace {

// Takes the caller's function and argument through the base dump's single void pointer, with a
// flag for which index layout to undo.
struct TypedDump {
  dns_rdatatypestats_dumper_t fn;
  void *arg;
  bool rdataset;
};

void typed_dumper(kel_statscounter_t counter, std::uint64_t value, void *arg) {
  auto *d = static_cast<TypedDump *>(arg);
  d->fn(d->rdataset ? rdataset_key(counter) : rdtype_key(counter), value, d->arg);
}

struct OpcodeDump {
  dns_opcodestats_dumper_t fn;
  void *arg;
};

void opcode_dumper(kel_statscounter_t counter, std::uint64_t value, void *arg) {
  auto *d = static_cast<OpcodeDump *>(arg);
  d->fn(static_cast<dns_opcode_t>(counter), value, d->arg);
}

}  // namespace

void dns_rdatatypestats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump,
                             void *arg, unsigned int options) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdtype);
  // Lives on the stack, which relies on kel_stats_dump making its callbacks before it returns.
  TypedDump d{dump, arg, false};
  kel_stats_dump(stats->counters, typed_dumper, &d, kel_options(options));
}

void dns_rdatasetstats_dump(dns_stats_t *stats, dns_rdatatypestats_dumper_t dump, void *arg,
                            unsigned int options) {
  REQUIRE(valid(stats) && stats->kind == Kind::rdataset);
  TypedDump d{dump, arg, true};
  kel_stats_dump(stats->counters, typed_dumper, &d, kel_options(options));
}

void dns_opcodestats_dump(dns_stats_t *stats, dns_opcodestats_dumper_t dump, void *arg,
                          unsigned int options) {
  REQUIRE(valid(stats) && stats->kind == Kind::opcode);
  OpcodeDump d{dump, arg};
  kel_stats_dump(stats->counters, opcode_dumper, &d, kel_options(options));
}
