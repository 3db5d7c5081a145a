// Signing the zone node by node on worker tasks.  One master task walks
// the database and writes every node; a node that needs signing goes to a
// worker, which signs all its RRsets and sends it back.  Each worker holds
// at most one node, so the expensive part runs on every worker while one
// task does all the writing.
#include <cstdio>
#include <string>
#include <vector>

#include <kel/app.h>
#include <kel/event.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/db.h>
#include <dns/dbiterator.h>
#include <dns/diff.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "dnssectool.h"
#include "heron.h"
#include "verify.h"

namespace heron {
namespace {

constexpr kel_eventtype_t SIGNER_EVENT_WRITE = 0x44530000;
constexpr kel_eventtype_t SIGNER_EVENT_SIGN = 0x44530001;

// A few consecutive names to sign, handed to a worker in one event and
// back with their text: one round trip per name made the writing task the
// limit long before the workers were busy.
struct Item {
  dns_fixedname_t *fname;
  dns_dbnode_t *node;
  std::string text;
  bool rendered = false;
};
constexpr std::size_t BATCH = 16;

struct sign_event_t : kel_event_t {
  std::vector<Item> *items;
};

dns_dbiterator_t *gdbiter = nullptr;
std::mutex namelock;
unsigned int workers_done = 0;
dns_fixedname_t walk_cut_storage;
dns_name_t *walk_zonecut = nullptr;

void current(dns_dbnode_t **node, dns_name_t *name) {
  kel_result_t result = dns_dbiterator_current(gdbiter, node, name);
  if (result != DNS_R_NEWORIGIN) check_result(result, "dns_dbiterator_current()");
}

void advance() {
  kel_result_t result = dns_dbiterator_next(gdbiter);
  if (result == KEL_R_NOMORE) {
    finished = true;
  } else if (result != KEL_R_SUCCESS && result != DNS_R_NEWORIGIN) {
    fatal("failure iterating database: %s", kel_result_totext(result));
  }
}

void signname(dns_dbnode_t *node, dns_name_t *name) {
  // The name's text is for errors only.
  char namestr[DNS_NAME_FORMATSIZE];
  auto text = [&] {
    dns_name_format(name, namestr, sizeof(namestr));
    return namestr;
  };
  bool delegation = is_delegation(gdb, gversion, gorigin, name, node, nullptr);

  dns_diff_t del, add;
  dns_diff_init(mctx, &del);
  dns_diff_init(mctx, &add);
  dns_rdatasetiter_t *rdsiter = nullptr;
  check_result(dns_db_allrdatasets(gdb, node, gversion, 0, &rdsiter), "dns_db_allrdatasets()");
  kel_result_t result;
  for (result = dns_rdatasetiter_first(rdsiter); result == KEL_R_SUCCESS;
       result = dns_rdatasetiter_next(rdsiter)) {
    dns_rdataset_t rdataset;
    dns_rdataset_init(&rdataset);
    dns_rdatasetiter_current(rdsiter, &rdataset);
    dns_rdatatype_t type = rdataset.type;
    bool sign = true;
    if (type == dns_rdatatype_rrsig) {
      sign = false;
    } else if (delegation) {
      sign = type == nsec_datatype || type == dns_rdatatype_ds;
    } else if (type == dns_rdatatype_ds) {
      fatal("'%s': found DS RRset without NS RRset\n", text());
    }
    if (sign) signset(&del, &add, node, name, &rdataset);
    dns_rdataset_disassociate(&rdataset);
  }
  if (result != KEL_R_NOMORE) {
    fatal("rdataset iteration for name '%s' failed: %s", text(), kel_result_totext(result));
  }
  dns_rdatasetiter_destroy(&rdsiter);

  result = dns_diff_applysilently(&del, gdb, gversion);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to delete SIGs at node '%s': %s", text(), kel_result_totext(result));
  }
  result = dns_diff_applysilently(&add, gdb, gversion);
  if (result != KEL_R_SUCCESS) {
    fatal("failed to add SIGs at node '%s': %s", text(), kel_result_totext(result));
  }
  dns_diff_clear(&del);
  dns_diff_clear(&add);
}

bool has_type(dns_dbnode_t *node, dns_rdatatype_t type) {
  dns_rdataset_t rdataset;
  dns_rdataset_init(&rdataset);
  bool found =
      dns_db_findrdataset(gdb, node, gversion, type, 0, 0, &rdataset, nullptr) == KEL_R_SUCCESS;
  if (dns_rdataset_isassociated(&rdataset)) dns_rdataset_disassociate(&rdataset);
  return found;
}

// Whether the walk's current node is one to sign.
bool needs_signing(dns_dbnode_t *node, const dns_name_t *name) {
  if (has_type(node, nsec_datatype)) return true;
  if (nsec_datatype != dns_rdatatype_nsec3 || !dns_name_issubdomain(name, gorigin) ||
      (walk_zonecut != nullptr && dns_name_issubdomain(name, walk_zonecut))) {
    return false;
  }
  if (is_delegation(gdb, gversion, gorigin, name, node, nullptr)) {
    walk_zonecut = dns_fixedname_initname(&walk_cut_storage);
    dns_name_copy(name, walk_zonecut, nullptr);
    return (nsec3flags & 1) == 0 || secure(name, node);
  }
  return true;
}

// The run ends when every worker has asked for work after the walk's end.
void worker_done() {
  if (++workers_done == ntasks) kel__app_shutdown();
}

void assignwork(kel_task_t *task, kel_task_t *worker);

// On the master: a worker's names come back signed.
void writenode(kel_task_t *task, kel_event_t *event) {
  auto *wev = static_cast<sign_event_t *>(event);
  auto *worker = static_cast<kel_task_t *>(event->ev_sender);
  std::vector<Item> *items = wev->items;
  kel_event_free(&event);
  for (Item &item : *items) {
    if (item.rendered) {
      writetext(item.text);
    } else {
      dumpnode(dns_fixedname_name(item.fname), item.node);
      cleannode(gdb, gversion, item.node);
    }
    dns_db_detachnode(gdb, &item.node);
    kel_mem_put(mctx, item.fname, sizeof(dns_fixedname_t));
  }
  delete items;
  assignwork(task, worker);
}

void sign(kel_task_t *task, kel_event_t *event) {
  std::vector<Item> *items = static_cast<sign_event_t *>(event)->items;
  kel_event_free(&event);
  for (Item &item : *items) {
    signname(item.node, dns_fixedname_name(item.fname));
    // The text is made here, on every worker, rather than by the one
    // task that writes: rendering the signatures is a share of the work.
    item.rendered = rendernode(dns_fixedname_name(item.fname), item.node, &item.text);
    if (item.rendered) cleannode(gdb, gversion, item.node);
  }
  kel_event_t *wev =
      kel_event_allocate(mctx, task, SIGNER_EVENT_WRITE, writenode, nullptr, sizeof(sign_event_t));
  static_cast<sign_event_t *>(wev)->items = items;
  kel__task_send(master, &wev);
}

void assignwork(kel_task_t *task, kel_task_t *worker) {
  if (shuttingdown) return;
  std::lock_guard<std::mutex> guard(namelock);
  if (finished) {
    worker_done();
    return;
  }
  auto *items = new std::vector<Item>;
  dns_fixedname_t scratch;
  dns_name_t *name = dns_fixedname_initname(&scratch);
  while (!finished && items->size() < BATCH) {
    dns_dbnode_t *node = nullptr;
    current(&node, name);
    if (dns_name_equal(name, gorigin)) {
      dns_db_detachnode(gdb, &node);  // signed first, by signapex
    } else if (needs_signing(node, name)) {
      auto *fname = static_cast<dns_fixedname_t *>(kel_mem_get(mctx, sizeof(dns_fixedname_t)));
      dns_name_copy(name, dns_fixedname_initname(fname), nullptr);
      items->push_back({fname, node, std::string(), false});
    } else if (items->empty()) {
      dumpnode(name, node);
      dns_db_detachnode(gdb, &node);
    } else {
      // Written after this batch, so that one worker writes in walk order.
      dns_db_detachnode(gdb, &node);
      break;
    }
    advance();
  }
  if (items->empty()) {
    delete items;
    worker_done();
    return;
  }
  dns_dbiterator_pause(gdbiter);
  kel_event_t *event =
      kel_event_allocate(mctx, task, SIGNER_EVENT_SIGN, sign, nullptr, sizeof(sign_event_t));
  static_cast<sign_event_t *>(event)->items = items;
  kel__task_send(worker, &event);
}

}  // namespace

void presign() {
  check_result(dns_db_createiterator(gdb, 0, &gdbiter), "dns_db_createiterator()");
}

void postsign() { dns_dbiterator_destroy(&gdbiter); }

void signapex() {
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);
  check_result(dns_dbiterator_seek(gdbiter, gorigin), "dns_dbiterator_seek()");
  dns_dbnode_t *node = nullptr;
  current(&node, name);
  signname(node, name);
  dumpnode(name, node);
  cleannode(gdb, gversion, node);
  dns_db_detachnode(gdb, &node);
  kel_result_t result = dns_dbiterator_first(gdbiter);
  if (result == KEL_R_NOMORE) {
    finished = true;
  } else if (result != KEL_R_SUCCESS && result != DNS_R_NEWORIGIN) {
    fatal("failure iterating database: %s", kel_result_totext(result));
  }
}

void startworker(kel_task_t *task, kel_event_t *event) {
  auto *worker = static_cast<kel_task_t *>(event->ev_arg);
  kel_event_free(&event);
  assignwork(task, worker);
}

}  // namespace heron
