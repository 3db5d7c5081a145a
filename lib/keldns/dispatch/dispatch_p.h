// Inside of the dispatch manager and dispatches.
//
// Locking: the manager's lock guards its dispatch list and the
// dispatches' external reference counts, its port lock the port lists;
// a dispatch's lock guards everything else of it and of its entries,
// but an exclusive query's entry (one with a socket of its own) keeps its
// own fields under its own lock: only joining and leaving the dispatch's
// list take the dispatch's (every worker's queries would queue on it).
// Order: manager, then dispatch, then entry; never the other way.
//
// Lifetime: a dispatch lives while `irefs` is above zero: one for the
// external references together, one per entry not yet freed, one per
// read pending on its socket.  An entry lives until it is removed, its
// events are back and its own socket's read (exclusive) has completed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include <kel/magic.h>
#include <kel/socket.h>

#include <dns/dispatch.h>
#include <dns/tcpmsg.h>

inline constexpr std::uint32_t DNS_DISPATCHMGR_MAGIC = KEL_MAGIC('D', 'M', 'g', 'r');
inline constexpr std::uint32_t DNS_DISPATCH_MAGIC = KEL_MAGIC('D', 'i', 's', 'p');
inline constexpr std::uint32_t DNS_DISPENTRY_MAGIC = KEL_MAGIC('D', 'r', 's', 'p');

struct dns_dispatchmgr {
  std::uint32_t magic = DNS_DISPATCHMGR_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::mutex lock;
  std::vector<dns_dispatch_t *> shared;  // dispatches getudp may hand out again
  unsigned int ndispatches = 0;          // alive, shared or not
  bool destroyed = false;
  // Set from any thread while replies come in on the workers: a reply
  // looks at the pointer alone and, when one is set, takes a reference
  // under blackholelock (a leaf lock: dispatch locks are held around it).
  std::atomic<dns_acl_t *> blackhole{nullptr};
  std::mutex blackholelock;
  kel_stats_t *stats = nullptr;
  std::shared_mutex portlock;
  std::vector<in_port_t> ports4, ports6;
  bool ports4set = false, ports6set = false;
};

struct dns_dispentry {
  std::uint32_t magic = DNS_DISPENTRY_MAGIC;
  dns_dispatch_t *disp = nullptr;
  dns_messageid_t id = 0;
  kel_sockaddr_t peer{};
  kel_task_t *task = nullptr;
  kel_taskaction_t action = nullptr;
  void *arg = nullptr;
  bool removed = false;
  bool intable = false;
  unsigned int refs = 0;  // events out
  dns_dispentry *prev = nullptr, *next = nullptr;
  // Exclusive: the query's own socket, its read and the lock of this
  // entry's fields.  A reply read into `recvbuf` is handed over in `reply`
  // (the buffer itself, no copy); the next read waits until it is back.
  kel_socket_t *sock = nullptr;
  std::mutex lock;
  kel_socketevent_t recvev{};
  unsigned char *recvbuf = nullptr;
  bool recv_pending = false;
  dns_dispatchevent_t reply{};
  bool reply_out = false;
  bool freeing = false;  // the one who found it done frees it
  // The one event without a message (cancel, end of stream, error).
  dns_dispatchevent_t ctl{};
  bool ctl_used = false;
};

struct dns_dispatch {
  std::uint32_t magic = DNS_DISPATCH_MAGIC;
  dns_dispatchmgr_t *mgr = nullptr;
  kel_mem_t *mctx = nullptr;
  kel_socketmgr_t *sockmgr = nullptr;
  kel_task_t *task = nullptr;  // reads complete here
  kel_socket_t *sock = nullptr;
  kel_sockaddr_t local{};  // as asked
  kel_sockaddr_t bound{};  // as bound (UDP) / our end (TCP)
  kel_sockaddr_t peer{};   // TCP
  unsigned int attributes = 0;
  unsigned int buffersize = 0, maxbuffers = 0, maxrequests = 0;
  unsigned int external = 0;  // under the manager's lock

  std::mutex lock;
  unsigned int irefs = 0;
  // Set under the lock; read under an exclusive entry's lock too.
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> canceled{false};
  bool recv_pending = false;
  kel_socketevent_t recvev{};
  unsigned char *recvbuf = nullptr;
  // TCP.
  dns_tcpmsg_t tcpmsg{};
  kel_result_t tcp_end = KEL_R_SUCCESS;  // why the stream ended

  std::unordered_multimap<std::uint32_t, dns_dispentry_t *> table;  // id | port << 16
  dns_dispentry_t *entries = nullptr;  // all not yet freed
  std::atomic<unsigned int> nrequests{0};
  dns_dispatchevent_t *freeevents = nullptr;
  unsigned int nevents = 0;  // allocated
};

namespace dns_disp {

bool mgr_valid(const dns_dispatchmgr_t *m);
bool disp_valid(const dns_dispatch_t *d);
// Called as a dispatch is freed (after the manager's last one, the
// destroyed manager goes too).
void mgr_release(dns_dispatchmgr_t *mgr);
// A random available port of the family, or 0 when there is none.
in_port_t mgr_randomport(dns_dispatchmgr_t *mgr, int pf);
// The blackhole ACL, attached (the caller detaches it), or none.
dns_acl_t *mgr_blackhole(dns_dispatchmgr_t *mgr);

}  // namespace dns_disp
