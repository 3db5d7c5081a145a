// The TSIG key commands: listing the views' keys and deleting keys made
// by TKEY (keys from the configuration are never deleted).
#include <cstdio>
#include <cstring>

#include <kel/error.h>
#include <kel/result.h>
#include <kel/task.h>

#include <dns/name.h>
#include <dns/tsig.h>
#include <dns/view.h>

#include <kestrel/controlcmd.h>
#include <kestrel/server.h>

namespace {

// Carries state through a keyring walk: the view to name in each line, the reply buffer, and how
// many keys were seen. Both pointers are borrowed.
struct listing {
  dns_view_t *view;
  kel_buffer_t *text;
  unsigned int count = 0;
};

kel_result_t list_key(void *arg, dns_tsigkey_t *key) {
  auto *l = static_cast<listing *>(arg);
  l->count++;
  char name[DNS_NAME_FORMATSIZE];
  dns_name_format(&key->name, name, sizeof(name));
  char line[3 * DNS_NAME_FORMATSIZE + 128];
  // Both tests must hold before the creator is formatted, since that form dereferences it. A
  // generated key without a creator is listed by the second form.
  if (key->generated && key->creator != nullptr) {
    char creator[DNS_NAME_FORMATSIZE];
    dns_name_format(key->creator, creator, sizeof(creator));
    std::snprintf(line, sizeof(line),
                  "view \"%s\"; type \"dynamic\"; key \"%s\"; creator \"%s\";\n",
                  l->view->name, name, creator);
  } else {
    std::snprintf(line, sizeof(line), "view \"%s\"; type \"static\"; key \"%s\";\n",
                  l->view->name, name);
  }
  return ns_control_putstr(l->text, line);
}

}  // namespace

// Walks each view's configured and dynamic rings with list_key as the callback. The first failure
// ends both loops, but the return waits until exclusive mode has been left, so add no early return
// between the two calls.
kel_result_t ns_server_tsiglist(ns_server_t *server, kel_buffer_t *text) {
  unsigned int found = 0;
  kel_result_t result = KEL_R_SUCCESS;
  RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
  for (dns_view_t *v = server->viewlist.head; v != nullptr && result == KEL_R_SUCCESS;
       v = v->link_next) {
    for (dns_tsig_keyring_t *ring : {v->statickeys, v->dynamickeys}) {
      if (ring == nullptr || result != KEL_R_SUCCESS) continue;
      // A fresh listing per ring starts its count at zero: rings of 2 and 1 keys bring found to 3.
      listing l{v, text};
      result = dns_tsigkeyring_walk(ring, list_key, &l);
      found += l.count;
    }
  }
  kel__task_endexclusive(server->task);
  if (result != KEL_R_SUCCESS) return result;
  if (found == 0) return ns_control_putstr(text, "no tsig keys found.\n");
  return KEL_R_SUCCESS;
}

kel_result_t ns_server_tsigdelete(ns_server_t *server, char *command, kel_buffer_t *text) {
  char *cursor = command;
  (void)ns_control_nexttoken(&cursor);
  const char *keyname = ns_control_nexttoken(&cursor);
  if (keyname == nullptr) return KEL_R_UNEXPECTEDEND;
  // The view word is optional. Without it every view is searched; with it the name must match
  // exactly, case included. If no view matches, the reply counts 0 keys and the command still
  // succeeds.
  const char *viewname = ns_control_nexttoken(&cursor);
  unsigned int deleted = 0;
  kel_result_t result = KEL_R_SUCCESS;
  RUNTIME_CHECK(kel__task_beginexclusive(server->task) == KEL_R_SUCCESS);
  for (dns_view_t *v = server->viewlist.head; v != nullptr && result == KEL_R_SUCCESS;
       v = v->link_next) {
    if (viewname != nullptr && std::strcmp(v->name, viewname) != 0) continue;
    // Only the dynamic ring is ever passed on for deletion.
    if (v->dynamickeys == nullptr) continue;
    unsigned int count = 0;
    result = dns_tsigkeyring_deletegenerated(v->dynamickeys, keyname, &count);
    deleted += count;
  }
  kel__task_endexclusive(server->task);
  if (result != KEL_R_SUCCESS) return result;
  char line[64];
  std::snprintf(line, sizeof(line), "%u tsig keys deleted.\n", deleted);
  return ns_control_putstr(text, line);
}
