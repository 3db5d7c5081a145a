// Cost of one ACL match for the lists servers carry most: "any", "none",
// one prefix of each family, a short list, a list reached by name (nested),
// localhost/localnets from the environment, and a long list of prefixes.
//   bench_acl [seconds]          nanoseconds per match for every list
//   bench_acl COUNT LIST         exactly COUNT matches of one list (for
//                                callgrind: instructions per match)
#include <arpa/inet.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <dns/iptable.h>

namespace {

// Tries the text as IPv4 first and as IPv6 only when that fails. Text that is neither ends the
// process with status 2, so callers use the result unchecked.
kel_netaddr_t addr(const char *text) {
  kel_netaddr_t na;
  struct in_addr in4;
  struct in6_addr in6;
  if (inet_pton(AF_INET, text, &in4) == 1) {
    kel_netaddr_fromin(&na, &in4);
  } else if (inet_pton(AF_INET6, text, &in6) == 1) {
    kel_netaddr_fromin6(&na, &in6);
  } else {
    std::fprintf(stderr, "bad address %s\n", text);
    std::exit(2);
  }
  return na;
}

// len counts bits of the address's own family, so 32 is one IPv4 host but a wide IPv6 net. A
// failed insert exits at once, because a list missing an entry would still run and give a figure
// for the wrong list.
void prefix(dns_acl_t *acl, const char *a, unsigned int len, bool neg = false) {
  kel_netaddr_t na = addr(a);
  if (dns_acl_addprefix(acl, &na, len, neg) != KEL_R_SUCCESS) std::exit(2);
}

// One row of the benchmark: the label that is both printed and matched against LIST, the list, and
// the client looked up in it. The acl reference is held until the detach loop at the end of main.
struct Case {
  const char *name;
  dns_acl_t *acl;
  kel_netaddr_t client;
};

// The counted loop: callgrind collects inside it only.
__attribute__((noinline)) long bench_matches(const Case &c, const dns_aclenv_t *env, long n) {
  // The sum depends on each match, and the COUNT mode prints it, so the results of the loop are
  // used.
  long sum = 0;
  for (long i = 0; i < n; i++) {
    int match = 0;
    (void)dns_acl_match(&c.client, nullptr, c.acl, env, &match, nullptr);
    sum += match;
  }
  return sum;
}

}  // namespace

int main(int argc, char **argv) {
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  dns_aclenv_t env;
  dns_aclenv_init(mctx, &env);
  // As an interface scan leaves them: addresses straight in the tables.
  for (const char *h : {"127.0.0.1", "192.0.2.1", "::1"}) {
    kel_netaddr_t na = addr(h);
    // The full address width makes each entry cover a single host: 32 bits for the two IPv4
    // addresses, 128 for ::1.
    dns_iptable_addprefix(env.localhost->iptable, &na, na.family == AF_INET ? 32 : 128, true);
  }
  struct {
    const char *a;
    unsigned int len;
  } nets[] = {{"127.0.0.0", 8}, {"192.0.2.0", 24}, {"::1", 128}};
  for (const auto &n : nets) {
    kel_netaddr_t na = addr(n.a);
    dns_iptable_addprefix(env.localnets->iptable, &na, static_cast<std::uint16_t>(n.len), true);
  }

  std::vector<Case> cases;
  // The case and the caller share one list pointer, so entries added after make() returns are part
  // of the case. Growth of the vector moves the Case, not the list.
  auto make = [&](const char *name, const char *client) -> dns_acl_t * {
    dns_acl_t *acl = nullptr;
    dns_acl_create(mctx, 0, &acl);
    cases.push_back({name, acl, addr(client)});
    return acl;
  };
  {
    dns_acl_t *any = nullptr;
    dns_acl_any(mctx, &any);
    cases.push_back({"any", any, addr("192.0.2.77")});
    dns_acl_t *none = nullptr;
    dns_acl_none(mctx, &none);
    cases.push_back({"none", none, addr("192.0.2.77")});
  }
  prefix(make("prefix4", "192.0.2.77"), "192.0.2.0", 24);
  prefix(make("prefix6", "2001:db8::53"), "2001:db8::", 32);
  dns_acl_t *list = make("list5", "127.0.0.1");
  prefix(list, "10.1.0.0", 16, true);
  prefix(list, "10.0.0.0", 8);
  prefix(list, "172.16.0.0", 12);
  prefix(list, "192.168.0.0", 16);
  prefix(list, "127.0.0.1", 32);
  // Same client and same prefixes as list5, reached through one more level, so the difference
  // between the two figures is the nesting.
  dns_acl_addnested(make("named", "127.0.0.1"), list, false);
  dns_acl_t *local = make("localnets", "192.0.2.9");
  dns_acl_addspecial(local, dns_aclelementtype_localhost, false);
  dns_acl_addspecial(local, dns_aclelementtype_localnets, false);
  dns_acl_t *longlist = make("long64", "203.0.113.9");
  for (int i = 0; i < 64; i++) {
    std::string net = "198.18." + std::to_string(i) + ".0";
    prefix(longlist, net.c_str(), 24);
  }

  int status = 0;
  if (argc > 2) {
    long n = std::atol(argv[1]);
    bool found = false;
    for (const auto &c : cases) {
      if (std::strcmp(c.name, argv[2]) != 0) continue;
      found = true;
      std::printf("%s: sum %ld\n", c.name, bench_matches(c, &env, n));
    }
    if (!found) {
      std::fprintf(stderr, "no list %s\n", argv[2]);
      status = 2;
    }
  } else {
    double seconds = argc > 1 ? std::atof(argv[1]) : 0.2;
    for (const auto &c : cases) {
      using clock = std::chrono::steady_clock;
      auto start = clock::now();
      long n = 0;
      double elapsed = 0;
      do {
        // The clock is read once per 100000 matches, which keeps its cost out of the figure. One
        // batch runs even when seconds is 0, so n is not 0 in the division below.
        bench_matches(c, &env, 100000);
        n += 100000;
        elapsed = std::chrono::duration<double>(clock::now() - start).count();
      } while (elapsed < seconds);
      std::printf("RESULT acl %s: %.1f ns per match\n", c.name, elapsed * 1e9 / double(n));
    }
  }
  // Lists and environment were made from mctx, so they go before it.
  for (auto &c : cases) dns_acl_detach(&c.acl);
  dns_aclenv_destroy(&env);
  kel_mem_destroy(&mctx);
  return status;
}
