// The control channel's own records, shared by its modules: the listeners
// (controlconf.cpp) and the connections they accept (controlconn.cpp).
// Everything here lives on the server task.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/types.h>

#include <dns/acl.h>

#include <kelcc/ccmsg.h>
#include <kelcc/symtab.h>

#include <kestrel/control.h>
#include <kestrel/server.h>

// The most connections one listener holds at a time.  Every connection is
// bounded to a minute, but any local user can open connections to the
// loopback listener; past the cap the oldest connection that has not yet
// sent an authenticated message is dropped to make room, so a flood of
// idle connections cannot lock the operator out.
inline constexpr unsigned int NS_CONTROL_MAXCONNS = 64;
inline constexpr unsigned int NS_CONTROL_MAXMSG = 2048;
inline constexpr unsigned int NS_CONTROL_LIFETIME = 60;
inline constexpr unsigned int NS_CONTROL_REPLYTEXT = 1024;

struct controllistener;

struct controlkey {
  std::string keyname;
  std::vector<unsigned char> secret;
};

struct controlconnection {
  kel_socket_t *sock = nullptr;
  kelcc_ccmsg_t ccmsg{};
  bool ccmsg_valid = false;
  bool sending = false;
  bool expired = false;     // the timer fired: close when the send completes
  bool processing = false;  // inside its message's handling: closing waits
  // A read was started and its completion not handled yet (it may be
  // queued on the task already): closing waits for it.
  bool awaiting = false;
  bool closing = false;
  kel_timer_t *timer = nullptr;
  unsigned char buffer[NS_CONTROL_MAXMSG];
  controllistener *listener = nullptr;
  std::uint32_t nonce = 0;
  controlconnection *prev = nullptr;
  controlconnection *next = nullptr;
};

struct controllistener {
  ns_controls_t *controls = nullptr;
  kel_mem_t *mctx = nullptr;
  kel_task_t *task = nullptr;
  kel_sockaddr_t address{};
  std::string text;
  kel_socket_t *sock = nullptr;
  dns_acl_t *acl = nullptr;
  bool listening = false;
  bool exiting = false;
  std::vector<controlkey> keys;
  ns_list<controlconnection> connections;
  unsigned int nconnections = 0;
  kel_sockettype_t type = kel_sockettype_tcp;
  std::uint32_t perm = 0, owner = 0, group = 0;
  controllistener *prev = nullptr;
  controllistener *next = nullptr;
};

struct ns_controls {
  ns_server_t *server = nullptr;
  ns_list<controllistener> listeners;
  bool shuttingdown = false;
  kelcc_symtab_t *symtab = nullptr;
  // Messages sent before this were made before the replay table began.
  kel_stdtime_t starttime = 0;
};

// Intrusive lists of the records above.
template <typename T>
void ns_list_append(ns_list<T> *list, T *elt) {
  elt->prev = list->tail;
  elt->next = nullptr;
  if (list->tail != nullptr) {
    list->tail->next = elt;
  } else {
    list->head = elt;
  }
  list->tail = elt;
}

template <typename T>
void ns_list_unlink(ns_list<T> *list, T *elt) {
  if (elt->prev != nullptr) {
    elt->prev->next = elt->next;
  } else {
    list->head = elt->next;
  }
  if (elt->next != nullptr) {
    elt->next->prev = elt->prev;
  } else {
    list->tail = elt->prev;
  }
  elt->prev = elt->next = nullptr;
}

// controlconn.cpp: the accept completion, and one closing step.
void control_newconn(kel_task_t *task, kel_event_t *event);
void control_closeconnection(controlconnection *conn);
// controlconf.cpp: arm the next accept; free a listener that is done.
void control_next(controllistener *listener);
void control_maybe_free_listener(controllistener *listener);
