// The keys of a view (see kestrel/viewkeys.h).
#include <kestrel/viewkeys.h>

#include <dns/tsig.h>
#include <dns/view.h>

#include <kestrel/globals.h>
#include <kestrel/server.h>
#include <kestrel/tsigconf.h>

// Gives a view its two sets of TSIG keys. The ring built from the configuration, with the server's
// session key added if there is one, goes to the view first, and the local reference is then
// dropped. Negotiated keys come over from the view of the same name and class in the server's
// current list, or through dns_view_restorekeyring when that list has none.
kel_result_t configure_view_keys(dns_view_t *view, const cfg_obj_t *config,
                                 const cfg_obj_t *vconfig, kel_mem_t *mctx) {
  dns_tsig_keyring_t *ring = nullptr;
  kel_result_t result = ns_tsigkeyring_fromconfig(config, vconfig, mctx, &ring);
  if (result != KEL_R_SUCCESS) return result;
  if (ns_g_server != nullptr && ns_g_server->sessionkey != nullptr) {
    result = dns_tsigkeyring_add(ring, ns_g_server->session_keyname, ns_g_server->sessionkey);
    if (result != KEL_R_SUCCESS) {
      dns_tsigkeyring_detach(&ring);
      return result;
    }
  }
  dns_view_setkeyring(view, ring);
  dns_tsigkeyring_detach(&ring);

  // Negotiated keys live as long as their view keeps its name and class.
  if (ns_g_server == nullptr) return KEL_R_SUCCESS;
  dns_view_t *previous = nullptr;
  result = dns_viewlist_find(&ns_g_server->viewlist, view->name, view->rdclass, &previous);
  if (result == KEL_R_NOTFOUND) {
    dns_view_restorekeyring(view);
    return KEL_R_SUCCESS;
  }
  if (result != KEL_R_SUCCESS) return result;
  dns_tsig_keyring_t *dynamic = nullptr;
  dns_view_getdynamickeyring(previous, &dynamic);
  // A null ring means the old view had none to pass on.
  if (dynamic != nullptr) {
    dns_view_setdynamickeyring(view, dynamic);
    dns_tsigkeyring_detach(&dynamic);
  }
  dns_view_detach(&previous);
  return KEL_R_SUCCESS;
}
