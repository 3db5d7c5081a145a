// An address's names in a view: the PTR records of its reverse name,
// asked through the view's lookup, handed back as a list of names.
#include <dns/byaddr.h>

#include <memory>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/task.h>

#include <dns/fixedname.h>
#include <dns/lookup.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

// Turns an address into its reverse name, looks up that name's PTR records through dns_lookup and
// sends the caller one event with the names or an error. Creation makes the event and starts the
// lookup; lookup_done, on the caller's task, copies the names, destroys the lookup and sends the
// event. The list in that event links names stored in this object, so the receiver must be
// finished with it before dns_byaddr_destroy. Destroying is allowed only after the event was sent,
// also when the query was canceled.
struct dns_byaddr {
  kel_mem_t *mctx = nullptr;
  kel_task_t *task = nullptr;
  dns_lookup_t *lookup = nullptr;
  dns_byaddrevent_t *event = nullptr;  // allocated at create, sent once
  std::unique_ptr<dns_fixedname_t[]> names;
};

namespace {

// The PTR targets into the byaddr's own names, linked in record order.
kel_result_t copy_names(dns_byaddr_t *b, dns_rdataset_t *rdataset) {
  unsigned int count = dns_rdataset_count(rdataset);
  b->names = std::make_unique<dns_fixedname_t[]>(count);
  dns_namelist_t *list = &b->event->names;
  unsigned int i = 0;
  // The test on i guards the array, which was sized from the count taken before the loop.
  for (kel_result_t r = dns_rdataset_first(rdataset); r == KEL_R_SUCCESS && i < count;
       r = dns_rdataset_next(rdataset), ++i) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_ptr_t ptr;
    kel_result_t result = dns_rdata_tostruct(&rdata, &ptr, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    dns_name_t *name = dns_fixedname_initname(&b->names[i]);
    result = dns_name_copy(&ptr.ptr, name, nullptr);
    dns_rdata_freestruct(&ptr);
    if (result != KEL_R_SUCCESS) return result;
    // Linked only after a good copy. On a failure midway the list holds the names before it, which
    // lookup_done then drops.
    name->link.prev = list->tail;
    name->link.next = nullptr;
    if (list->tail != nullptr) {
      list->tail->link.next = name;
    } else {
      list->head = name;
    }
    list->tail = name;
  }
  return list->head != nullptr ? KEL_R_SUCCESS : kel_result_t(DNS_R_NXRRSET);
}

void lookup_done(kel_task_t *, kel_event_t *event) {
  auto *ev = static_cast<dns_lookupevent_t *>(event);
  auto *b = static_cast<dns_byaddr_t *>(event->ev_arg);
  kel_result_t result = ev->result;
  if (result == KEL_R_SUCCESS) {
    result = ev->rdataset != nullptr ? copy_names(b, ev->rdataset) : kel_result_t(DNS_R_NXRRSET);
  }
  kel_event_free(&event);
  // The rdataset belongs to the lookup, so this has to come after copy_names; it also leaves
  // b->lookup null, as dns_byaddr_destroy requires.
  dns_lookup_destroy(&b->lookup);
  if (result != KEL_R_SUCCESS) b->event->names = dns_namelist_t{};
  dns_byaddrevent_t *done = b->event;
  // Cleared before the send, since the receiver may destroy b at once and the check there wants no
  // event.
  b->event = nullptr;
  done->result = result;
  kel_event_t *e = done;
  kel_task_send(b->task, &e);
}

void free_byaddr(dns_byaddr_t *b) {
  kel__task_detach(&b->task);
  // The context is read out before the delete, because b holds the pointer.
  kel_mem_t *mctx = b->mctx;
  delete b;
  kel_mem_detach(&mctx);
}

}  // namespace

kel_result_t dns_byaddr_create(kel_mem_t *mctx, const kel_netaddr_t *address, dns_view_t *view,
                               unsigned int options, kel_task_t *task, kel_taskaction_t action,
                               void *arg, dns_byaddr_t **byaddrp) {
  REQUIRE(mctx != nullptr && address != nullptr && view != nullptr && task != nullptr);
  REQUIRE(byaddrp != nullptr && *byaddrp == nullptr);
  dns_fixedname_t fn;
  dns_name_t *ptrname = dns_fixedname_initname(&fn);
  kel_result_t result = dns_byaddr_createptrname2(address, options, ptrname);
  if (result != KEL_R_SUCCESS) return result;
  auto *b = new dns_byaddr;
  kel_mem_attach(mctx, &b->mctx);
  kel__task_attach(task, &b->task);
  b->event = static_cast<dns_byaddrevent_t *>(
      kel_event_allocate(mctx, b, DNS_EVENT_BYADDRDONE, action, arg, sizeof(dns_byaddrevent_t)));
  b->event->result = KEL_R_FAILURE;
  b->event->names = dns_namelist_t{};
  // The caller's pointer first: the done event may run on another thread
  // before dns_lookup_create returns.
  *byaddrp = b;
  unsigned int lookopts = (options & DNS_BYADDROPT_NORECURSE) != 0 ? DNS_LOOKUPOPT_NORECURSE : 0u;
  result = dns_lookup_create(mctx, ptrname, dns_rdatatype_ptr, view, lookopts, task, lookup_done,
                             b, &b->lookup);
  // dns_lookup_create fails before it sends anything, so lookup_done will not run and both the
  // event and b are freed here.
  if (result != KEL_R_SUCCESS) {
    *byaddrp = nullptr;
    kel_event_t *e = b->event;
    kel_event_free(&e);
    free_byaddr(b);
  }
  return result;
}

void dns_byaddr_cancel(dns_byaddr_t *byaddr) {
  REQUIRE(byaddr != nullptr);
  // A null lookup means that lookup_done has run already and nothing is left to cancel.
  if (byaddr->lookup != nullptr) dns_lookup_cancel(byaddr->lookup);
}

void dns_byaddr_destroy(dns_byaddr_t **byaddrp) {
  REQUIRE(byaddrp != nullptr && *byaddrp != nullptr);
  dns_byaddr_t *b = *byaddrp;
  *byaddrp = nullptr;
  REQUIRE(b->event == nullptr && b->lookup == nullptr);
  free_byaddr(b);
}
