// Query answering benchmark: one client answers a mix of questions from a
// generated zone, on one thread.  The client's send operation renders the
// response into a stack buffer as the daemon does (compression, sections,
// end) and drops it, so the figure is the answering path without sockets:
// parse, view's zone choice, lookup, answer, authority and additional data,
// render.  QUERY_BENCH_NORENDER=1 leaves the response unrendered.
//   bench_query NAMES SECONDS [THREADS]
// With THREADS, that many clients answer at once, each on its own thread
// with its own memory context, all from the same view and zone.
#include <arpa/inet.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/acl.h>
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/message.h>
#include <dns/name.h>
#include <dns/rdatatype.h>
#include <dns/result.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <kestrel/client.h>
#include <kestrel/query.h>
#include <kestrel/server.h>

// Heap allocations, counted when no sanitizer owns malloc.
#if !defined(__SANITIZE_ADDRESS__)
extern "C" void *__libc_malloc(size_t);
static std::atomic<unsigned long> mallocs{0};
extern "C" void *malloc(size_t n) {
  mallocs.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(n);
}
#define COUNTING_MALLOC 1
#endif

// The client operations query answering calls: sending renders the
// response as the daemon's client does, into a buffer nobody sends.
static thread_local unsigned long sent = 0;
static bool render = std::getenv("QUERY_BENCH_NORENDER") == nullptr;
void ns_client_send(ns_client_t *client) {
  sent++;
  if (!render) return;
  dns_message_t *msg = client->message;
  unsigned char wire[4096];
  kel_buffer_t b;
  kel_buffer_init(&b, wire, sizeof(wire));
  dns_compress_t cctx;
  if (dns_compress_init(&cctx, -1, client->mctx) != KEL_R_SUCCESS) std::abort();
  dns_compress_setsensitive(&cctx, true);
  unsigned int opts = DNS_MESSAGERENDER_OMITDNSSEC;
  if (dns_message_renderbegin(msg, &cctx, &b) != KEL_R_SUCCESS) std::abort();
  kel_result_t r = dns_message_rendersection(msg, DNS_SECTION_QUESTION, 0);
  if (r == KEL_R_SUCCESS)
    r = dns_message_rendersection(msg, DNS_SECTION_ANSWER, DNS_MESSAGERENDER_PARTIAL | opts);
  if (r == KEL_R_SUCCESS)
    r = dns_message_rendersection(msg, DNS_SECTION_AUTHORITY, DNS_MESSAGERENDER_PARTIAL | opts);
  if (r == KEL_R_SUCCESS) r = dns_message_rendersection(msg, DNS_SECTION_ADDITIONAL, opts);
  if (r != KEL_R_SUCCESS && r != KEL_R_NOSPACE) std::abort();
  if (dns_message_renderend(msg) != KEL_R_SUCCESS) std::abort();
  dns_compress_invalidate(&cctx);
}
void ns_client_error(ns_client_t *client, kel_result_t result) {
  client->message->rcode = dns_result_torcode(result);
  sent++;
}
// Nothing is kept for the memo (the send above hands it nothing): every
// request here is a miss.
void ns_client_sendwire(ns_client_t *, const unsigned char *, unsigned int) { sent++; }
// No server counters here: the pending ones are let go.
void ns_client_flushstats(ns_client_t *client) { client->npendingstats = 0; }
void ns_client_next(ns_client_t *, kel_result_t) {}
void ns_client_attach(ns_client_t *source, ns_client_t **targetp) { *targetp = source; }
void ns_client_detach(ns_client_t **clientp) { *clientp = nullptr; }
kel_result_t ns_client_replace(ns_client_t *) { return KEL_R_SUCCESS; }
// Recursion is not exercised here: a fetch never starts.
void ns_client_recursing(ns_client_t *) {}
void ns_client_killoldestquery(ns_client_t *) {}
void ns_client_settimeout(ns_client_t *, unsigned int) {}
bool ns_client_shuttingdown(ns_client_t *) { return false; }
void ns_client_qnamereplace(ns_client_t *client, dns_name_t *name) {
  if (client->query.restarts > 0) dns_message_puttempname(client->message, &client->query.qname);
  client->query.qname = name;
}
kel_result_t ns_client_sourceip(dns_clientinfo_t *ci, kel_sockaddr_t **addrp) {
  *addrp = &static_cast<ns_client_t *>(ci->data)->peeraddr;
  return KEL_R_SUCCESS;
}
kel_result_t ns_client_checkaclsilent(ns_client_t *, const kel_netaddr_t *, dns_acl_t *acl,
                                      bool default_allow) {
  if (acl == nullptr && default_allow) return KEL_R_SUCCESS;
  return DNS_R_REFUSED;
}
void ns_client_aclmsg(const char *msg, const dns_name_t *, dns_rdatatype_t, dns_rdataclass_t,
                      char *buf, unsigned int len) {
  std::snprintf(buf, len, "%s", msg);
}
void ns_client_log(ns_client_t *, kel_logcategory_t *, kel_logmodule_t *, int, const char *, ...) {}
void ns_xfr_start(ns_client_t *client, dns_rdatatype_t) { ns_client_error(client, DNS_R_REFUSED); }

ns_server *ns_g_server = nullptr;
bool ns_g_clienttest = false;
bool ns_g_nosoa = false;
bool ns_g_noaa = false;
bool ns_g_nonearest = false;
kel_logcategory_t *ns_g_categories = nullptr;
kel_logmodule_t *ns_g_modules = nullptr;

namespace {

using Clock = std::chrono::steady_clock;

void gen(const std::string &file, long names) {
  FILE *f = std::fopen(file.c_str(), "w");
  std::fprintf(f, "$ORIGIN bench.\n$TTL 3600\n@ SOA ns1 hostmaster 1 3600 600 864000 300\n");
  std::fprintf(f, "@ NS ns1\n@ NS ns2\nns1 A 192.0.2.1\nns1 AAAA 2001:db8::1\nns2 A 192.0.2.2\n");
  for (long i = 0; i < names; i++) {
    std::fprintf(f, "h%ld A 10.%ld.%ld.%ld\n", i, (i >> 16) & 255, (i >> 8) & 255, i & 255);
    if (i % 25 == 0) std::fprintf(f, "h%ld MX 10 h%ld\n", i, i + 1);
    if (i % 10 == 0) std::fprintf(f, "c%ld CNAME h%ld\n", i, i);
    if (i % 50 == 0) std::fprintf(f, "d%ld NS ns.d%ld\nns.d%ld A 10.200.%ld.%ld\n", i, i, i,
                                  (i >> 8) & 255, i & 255);
  }
  std::fclose(f);
}

std::vector<unsigned char> question(const std::string &name, dns_rdatatype_t type) {
  std::vector<unsigned char> wire = {0x12, 0x34, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    wire.push_back(static_cast<unsigned char>(dot - start));
    wire.insert(wire.end(), name.begin() + start, name.begin() + dot);
    start = dot + 1;
  }
  wire.push_back(0);
  wire.push_back(type >> 8);
  wire.push_back(type & 255);
  wire.push_back(0);
  wire.push_back(1);
  return wire;
}

}  // namespace

// One answer, from the request's wire form to the rendered response.
static inline void answer(ns_client_t *client, std::vector<unsigned char> &wire) {
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  client->attributes = NS_CLIENTATTR_TCP;
  kel_buffer_t b;
  kel_buffer_init(&b, wire.data(), static_cast<unsigned int>(wire.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(wire.size()));
  if (dns_message_parse(client->message, &b, 0) != KEL_R_SUCCESS) std::abort();
  ns_query_start(client);
  // Ends the request as the client does: the message before the query.
  dns_message_reset(client->message, DNS_MESSAGE_INTENTPARSE);
  if (client->next != nullptr) {
    client->next(client);
    client->next = nullptr;
  }
}

// The measured answers and the warm-up ones, kept out of line so that
// callgrind can count the measured ones alone
// (--collect-atstart=no --toggle-collect='bench_answer*', see callgrind.sh).
__attribute__((noinline)) void bench_answer(ns_client_t *client, std::vector<unsigned char> &wire) {
  answer(client, wire);
}
__attribute__((noinline)) void warm_answer(ns_client_t *client, std::vector<unsigned char> &wire) {
  answer(client, wire);
}

int main(int argc, char **argv) {
  long names = argc > 1 ? std::atol(argv[1]) : 100000;
  double seconds = argc > 2 ? std::atof(argv[2]) : 5;
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 1;

  std::string file = std::filesystem::temp_directory_path() /
                     ("query_bench." + std::to_string(getpid()) + ".zone");
  gen(file, names);
  dns_view_t *view = nullptr;
  dns_zone_t *zone = nullptr;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  if (dns_view_create(mctx, dns_rdataclass_in, "bench", &view) != KEL_R_SUCCESS ||
      dns_zone_create(&zone, mctx) != KEL_R_SUCCESS ||
      dns_name_fromstring(origin, "bench.", 0, nullptr) != KEL_R_SUCCESS ||
      dns_zone_setorigin(zone, origin) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "set-up failed\n");
    return 1;
  }
  dns_zone_setclass(zone, dns_rdataclass_in);
  dns_zone_settype(zone, dns_zone_master);
  dns_zone_setfile(zone, file.c_str());
  if (dns_view_addzone(view, zone) != KEL_R_SUCCESS || dns_zone_load(zone) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "zone load failed\n");
    return 1;
  }
  std::filesystem::remove(file);
  dns_view_freeze(view);

  // The mix: existing names, NXDOMAIN, referrals, MX with additional
  // data, no-data, an alias to an existing name.
  std::vector<std::vector<unsigned char>> mix;
  for (long i = 0; i < 1000; i++) {
    long k = (i * 7919) % names;
    mix.push_back(question("h" + std::to_string(k) + ".bench", dns_rdatatype_a));
    mix.push_back(question("x" + std::to_string(k) + ".bench", dns_rdatatype_a));
    mix.push_back(question("www.d" + std::to_string(k / 50 * 50) + ".bench", dns_rdatatype_a));
    mix.push_back(question("h" + std::to_string(k / 25 * 25) + ".bench", dns_rdatatype_mx));
    mix.push_back(question("h" + std::to_string(k) + ".bench", dns_rdatatype_aaaa));
    mix.push_back(question("c" + std::to_string(k / 10 * 10) + ".bench", dns_rdatatype_a));
  }
  const size_t kinds = 6;

  unsigned int threads = argc > 3 ? static_cast<unsigned int>(std::atoi(argv[3])) : 0;
  if (threads > 0) {
    std::vector<std::thread> workers;
    std::vector<unsigned long> counts(threads, 0);
    std::atomic<bool> go{false};
    for (unsigned int t = 0; t < threads; t++) {
      workers.emplace_back([&, t] {
        kel_mem_t *tmctx = nullptr;
        if (kel_mem_create(&tmctx) != KEL_R_SUCCESS) std::abort();
        ns_client_t c{};
        c.magic = NS_CLIENT_MAGIC;
        c.mctx = tmctx;
        c.view = view;
        c.udpsize = 4096;
        struct in_addr a;
        inet_pton(AF_INET, "192.0.2.99", &a);
        kel_sockaddr_fromin(&c.peeraddr, &a, 5300);
        kel_netaddr_fromin(&c.destaddr, &a);
        if (dns_message_create(tmctx, DNS_MESSAGE_INTENTPARSE, &c.message) != KEL_R_SUCCESS ||
            ns_query_init(&c) != KEL_R_SUCCESS)
          std::abort();
        std::vector<std::vector<unsigned char>> mine = mix;
        while (!go.load()) std::this_thread::yield();
        auto start = Clock::now();
        unsigned long done = 0;
        while (std::chrono::duration<double>(Clock::now() - start).count() < seconds) {
          for (auto &w : mine) {
            dns_message_reset(c.message, DNS_MESSAGE_INTENTPARSE);
            c.attributes = NS_CLIENTATTR_TCP;
            kel_buffer_t b;
            kel_buffer_init(&b, w.data(), static_cast<unsigned int>(w.size()));
            kel_buffer_add(&b, static_cast<unsigned int>(w.size()));
            if (dns_message_parse(c.message, &b, 0) != KEL_R_SUCCESS) std::abort();
            ns_query_start(&c);
            dns_message_reset(c.message, DNS_MESSAGE_INTENTPARSE);
            if (c.next != nullptr) {
              c.next(&c);
              c.next = nullptr;
            }
          }
          done += mine.size();
        }
        counts[t] = done;
        ns_query_free(&c);
        dns_message_destroy(&c.message);
        kel_mem_detach(&tmctx);
      });
    }
    go.store(true);
    for (auto &w : workers) w.join();
    unsigned long total = 0;
    for (unsigned long n : counts) total += n;
    std::printf("RESULT query answers on %u threads: %.0f per second (%.0f per thread)\n", threads,
                total / seconds, total / seconds / threads);
    dns_zone_detach(&zone);
    dns_view_detach(&view);
    kel_mem_detach(&mctx);
    return 0;
  }

  static ns_client_t client{};
  client.magic = NS_CLIENT_MAGIC;
  client.mctx = mctx;
  client.view = view;
  client.attributes = NS_CLIENTATTR_TCP;
  client.udpsize = 4096;
  struct in_addr peer;
  inet_pton(AF_INET, "192.0.2.99", &peer);
  kel_sockaddr_fromin(&client.peeraddr, &peer, 5300);
  kel_netaddr_fromin(&client.destaddr, &peer);
  if (dns_message_create(mctx, DNS_MESSAGE_INTENTPARSE, &client.message) != KEL_R_SUCCESS ||
      ns_query_init(&client) != KEL_R_SUCCESS)
    return 1;

  auto one = [&](std::vector<unsigned char> &wire) { bench_answer(&client, wire); };

  // QUERY_BENCH_ONLY=k keeps only the k-th kind of question of the mix
  // (0 name, 1 NXDOMAIN, 2 referral, 3 MX, 4 no-data, 5 CNAME).
  if (const char *only = std::getenv("QUERY_BENCH_ONLY")) {
    std::vector<std::vector<unsigned char>> kept;
    for (size_t i = std::atoi(only); i < mix.size(); i += kinds) kept.push_back(mix[i]);
    mix.swap(kept);
  }

  // Warm up: every question once, so pools and buffers reach their size.
  for (auto &w : mix) warm_answer(&client, w);

#ifdef COUNTING_MALLOC
  unsigned long m0 = mallocs.load();
#endif
  unsigned long n = 0;
  auto t0 = Clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (auto &w : mix) one(w);
    n += mix.size();
    elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  }
  std::printf("RESULT query answers %lu in %.2f s: %.0f per second on one thread\n", n, elapsed,
              n / elapsed);
  std::printf("RESULT query answers measured: %lu\n", n);
#ifdef COUNTING_MALLOC
  std::printf("RESULT query heap allocations per answer: %.4f\n",
              static_cast<double>(mallocs.load() - m0) / static_cast<double>(n));
#endif

  ns_query_free(&client);
  dns_message_destroy(&client.message);
  dns_zone_detach(&zone);
  dns_view_detach(&view);
  kel_mem_detach(&mctx);
  return sent > 0 ? 0 : 1;
}
