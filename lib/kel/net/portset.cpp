/*
 * Keeps a set of port numbers as one bit for each possible 16-bit port, together with a count of
 * the set bits. Single-port and range updates go through the same add and remove functions, which
 * change the count only when a bit really flips, so the count can be read without a scan. Each set
 * is built in place in memory taken from the caller's context, and that context has to be passed
 * again to destroy it.
 */
#include <kel/portset.h>

#include <bitset>
#include <new>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {
constexpr std::uint32_t PORTSET_MAGIC = KEL_MAGIC('P', 'S', 'E', 'T');
}

struct kel_portset {
  std::uint32_t magic = PORTSET_MAGIC;
  // Equals the number of set bits whenever add or remove returns.
  unsigned int nports = 0;
  std::bitset<65536> bits;
};

#define VALID_PORTSET(p) KEL_MAGIC_VALID(p, PORTSET_MAGIC)

kel_result_t kel_portset_create(kel_mem_t *mctx, kel_portset_t **portsetp) {
  REQUIRE(mctx != nullptr && portsetp != nullptr && *portsetp == nullptr);
  void *mem = kel_mem_get(mctx, sizeof(kel_portset));
  *portsetp = new (mem) kel_portset;
  return KEL_R_SUCCESS;
}

void kel_portset_destroy(kel_mem_t *mctx, kel_portset_t **portsetp) {
  REQUIRE(portsetp != nullptr && VALID_PORTSET(*portsetp));
  kel_portset *ps = *portsetp;
  *portsetp = nullptr;
  ps->magic = 0;
  ps->~kel_portset();
  kel_mem_put(mctx, ps, sizeof(kel_portset));
}

bool kel_portset_isset(const kel_portset_t *portset, in_port_t port) {
  REQUIRE(VALID_PORTSET(portset));
  return portset->bits.test(port);
}

unsigned int kel_portset_nports(const kel_portset_t *portset) {
  REQUIRE(VALID_PORTSET(portset));
  return portset->nports;
}

void kel_portset_add(kel_portset_t *portset, in_port_t port) {
  REQUIRE(VALID_PORTSET(portset));
  // Adding port 53 twice leaves nports at 1, because the second call finds the bit already set.
  if (!portset->bits.test(port)) {
    portset->bits.set(port);
    portset->nports++;
  }
}

void kel_portset_remove(kel_portset_t *portset, in_port_t port) {
  REQUIRE(VALID_PORTSET(portset));
  if (portset->bits.test(port)) {
    portset->bits.reset(port);
    portset->nports--;
  }
}

void kel_portset_addrange(kel_portset_t *portset, in_port_t low, in_port_t high) {
  REQUIRE(VALID_PORTSET(portset) && low <= high);
  // An int loop: a range ending at 65535 must not wrap.
  for (unsigned int p = low; p <= high; p++) kel_portset_add(portset, static_cast<in_port_t>(p));
}

void kel_portset_removerange(kel_portset_t *portset, in_port_t low, in_port_t high) {
  REQUIRE(VALID_PORTSET(portset) && low <= high);
  // Counts in unsigned int for the same reason as addrange.
  for (unsigned int p = low; p <= high; p++)
    kel_portset_remove(portset, static_cast<in_port_t>(p));
}
