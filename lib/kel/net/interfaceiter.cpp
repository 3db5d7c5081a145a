/*
 * Takes a snapshot of the host's network interfaces and lets a caller step through it. Creating an
 * iterator runs a provider, either one installed by the program or the built-in one over
 * getifaddrs, and stores the entries it returns; later changes on the host do not show in that
 * iterator. A new iterator stands past the end, so first must be called, and succeed, before
 * current. The provider setting is shared by the whole process under a lock, while an iterator has
 * no lock of its own.
 */
#include <kel/interfaceiter.h>

#include <ifaddrs.h>
#include <net/if.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <new>

#include <kel/assertions.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/sockaddr.h>

namespace {

constexpr std::uint32_t ITER_MAGIC = KEL_MAGIC('I', 'F', 'I', 'G');

// Guards the function and its argument as a pair, so that create never combines one provider with
// another's argument.
std::mutex provider_lock;
kel_interfaceiter_provider_t provider_fn = nullptr;
void *provider_arg = nullptr;

void netaddr_from(kel_netaddr_t *na, const struct sockaddr *sa, unsigned int family) {
  std::memset(na, 0, sizeof(*na));
  na->family = family;
  // A missing netmask or peer address becomes an all-zero address of the entry's family.
  if (sa == nullptr) return;
  kel_sockaddr_t ksa;
  std::memset(&ksa, 0, sizeof(ksa));
  // The size follows from the family because sa points to a generic sockaddr, which is smaller
  // than the IPv6 form.
  std::memcpy(&ksa.type, sa, family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6));
  // Some systems leave the family of a netmask unset.
  ksa.type.sa.sa_family = static_cast<sa_family_t>(family);
  kel_netaddr_fromsockaddr(na, &ksa);
}

// The system's list; interfaces that are down are left out, as nothing
// can be served on them.
kel_result_t system_provider(void *, std::vector<kel_interface_t> *out) {
  struct ifaddrs *list = nullptr;
  if (getifaddrs(&list) != 0) {
    return errno == ENOMEM ? KEL_R_NOMEMORY : KEL_R_UNEXPECTED;
  }
  for (struct ifaddrs *ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    // getifaddrs may list an interface without an address; there is then no family to read.
    if (ifa->ifa_addr == nullptr) continue;
    unsigned int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    if ((ifa->ifa_flags & IFF_UP) == 0) continue;
    kel_interface_t entry;
    std::memset(&entry, 0, sizeof(entry));
    std::snprintf(entry.name, sizeof(entry.name), "%s", ifa->ifa_name);
    entry.af = family;
    netaddr_from(&entry.address, ifa->ifa_addr, family);
    netaddr_from(&entry.netmask, ifa->ifa_netmask, family);
    // A zone belongs to an address, not to a mask, so whatever scope id was copied along with the
    // mask is dropped.
    entry.netmask.zone = 0;
    if (ifa->ifa_flags & IFF_UP) entry.flags |= KEL_INTERFACE_F_UP;
    if (ifa->ifa_flags & IFF_LOOPBACK) entry.flags |= KEL_INTERFACE_F_LOOPBACK;
    // The peer address has meaning only on point-to-point links; for other interfaces dstaddress
    // stays zeroed.
    if (ifa->ifa_flags & IFF_POINTOPOINT) {
      entry.flags |= KEL_INTERFACE_F_POINTTOPOINT;
      netaddr_from(&entry.dstaddress, ifa->ifa_dstaddr, family);
    }
    out->push_back(entry);
  }
  freeifaddrs(list);
  return KEL_R_SUCCESS;
}

}  // namespace

struct kel_interfaceiter {
  std::uint32_t magic = ITER_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::vector<kel_interface_t> entries;
  std::size_t pos = 0;
};

#define VALID_ITER(i) KEL_MAGIC_VALID(i, ITER_MAGIC)

void kel_interfaceiter_setprovider(kel_interfaceiter_provider_t provider, void *arg) {
  std::lock_guard<std::mutex> g(provider_lock);
  // A null provider brings back the system's list. Iterators already created keep their entries.
  provider_fn = provider;
  provider_arg = arg;
}

kel_result_t kel_interfaceiter_create(kel_mem_t *mctx, kel_interfaceiter_t **iterp) {
  REQUIRE(mctx != nullptr && iterp != nullptr && *iterp == nullptr);
  kel_interfaceiter_provider_t fn;
  void *arg;
  {
    std::lock_guard<std::mutex> g(provider_lock);
    fn = provider_fn != nullptr ? provider_fn : system_provider;
    arg = provider_arg;
  }
  std::vector<kel_interface_t> entries;
  // Called without provider_lock, so a provider may itself call setprovider. Nothing has been
  // allocated from mctx yet, so an error needs no cleanup.
  kel_result_t r = fn(arg, &entries);
  if (r != KEL_R_SUCCESS) return r;
  void *mem = kel_mem_get(mctx, sizeof(kel_interfaceiter));
  auto *it = new (mem) kel_interfaceiter;
  kel_mem_attach(mctx, &it->mctx);
  it->entries = std::move(entries);
  // Past the end: until first is called, next reports KEL_R_NOMORE and current fails its REQUIRE.
  it->pos = it->entries.size();
  *iterp = it;
  return KEL_R_SUCCESS;
}

kel_result_t kel_interfaceiter_first(kel_interfaceiter_t *iter) {
  REQUIRE(VALID_ITER(iter));
  iter->pos = 0;
  return iter->entries.empty() ? KEL_R_NOMORE : KEL_R_SUCCESS;
}

kel_result_t kel_interfaceiter_next(kel_interfaceiter_t *iter) {
  REQUIRE(VALID_ITER(iter));
  // pos stops at the entry count, so calling next again after the end keeps returning
  // KEL_R_NOMORE.
  if (iter->pos < iter->entries.size()) iter->pos++;
  return iter->pos < iter->entries.size() ? KEL_R_SUCCESS : KEL_R_NOMORE;
}

kel_result_t kel_interfaceiter_current(kel_interfaceiter_t *iter, kel_interface_t *ifdata) {
  REQUIRE(VALID_ITER(iter) && ifdata != nullptr);
  REQUIRE(iter->pos < iter->entries.size());
  *ifdata = iter->entries[iter->pos];
  return KEL_R_SUCCESS;
}

void kel_interfaceiter_destroy(kel_interfaceiter_t **iterp) {
  REQUIRE(iterp != nullptr && VALID_ITER(*iterp));
  kel_interfaceiter *it = *iterp;
  *iterp = nullptr;
  // The reference is copied out first, because the destructor ends the iterator's life while its
  // memory must still go back to that context.
  kel_mem_t *mctx = it->mctx;
  it->magic = 0;
  it->~kel_interfaceiter();
  kel_mem_putanddetach(&mctx, it, sizeof(kel_interfaceiter));
}
