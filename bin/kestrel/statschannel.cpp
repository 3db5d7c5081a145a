// The statistics channel: HTTP listeners from the statistics-channels
// statements, serving the XML document and its stylesheet.
#include <kestrel/statschannel.h>

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <libxml/xmlmemory.h>

#include <dns/acl.h>
#include <kel/assertions.h>
#include <kel/httpd.h>
#include <kel/internal/httprequest.h>
#include <kel/log.h>
#include <kel/mem.h>
#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/socket.h>
#include <kel/task.h>
#include <kelcfg/aclconf.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>
#include <kestrel/statsdesc.h>
#include <kestrel/statsxml.h>

// Serves the server's statistics over HTTP, with one listener per configured address.
// ns_statschannels_configure works through the statements, taking a running listener over from the
// server's list when the address matches and creating one otherwise, and collects both in a new
// list; whatever remains in the old list is shut down. client_ok decides which connections are
// admitted, and the render functions answer the requests. Replacing the access list and matching
// against it both take the listener's lock. A listener must leave its list before it is shut down,
// because destroy_listener insists on that.
extern const char ns_statschannel_xsl[];

struct ns_statschannel {
  kel_httpdmgr_t *httpdmgr = nullptr;
  // The key by which update_listener recognises a running listener; a port of 0 has already been
  // turned into 80 here.
  kel_sockaddr_t address;
  // An attached reference, released last by destroy_listener, after the access list and the
  // listener itself.
  kel_mem_t *mctx = nullptr;
  std::mutex lock;  // guards acl: replaced by loads, read by connection checks
  dns_acl_t *acl = nullptr;
  ns_statschannel *prev = nullptr;
  ns_statschannel *next = nullptr;
  // Set while the listener is in a list. The links can't tell this: a sole element has null prev
  // and next too.
  bool linked = false;
};

namespace {

void list_append(ns_list<ns_statschannel_t> &list, ns_statschannel_t *l) {
  l->prev = list.tail;
  l->next = nullptr;
  if (list.tail != nullptr) {
    list.tail->next = l;
  } else {
    list.head = l;
  }
  list.tail = l;
  l->linked = true;
}

// A missing neighbour means that the list's own head or tail is the pointer to move. Only a linked
// element may be passed: an unlinked one has two null links, so head and tail would both become
// null and the list's elements would be lost.
void list_unlink(ns_list<ns_statschannel_t> &list, ns_statschannel_t *l) {
  (l->prev != nullptr ? l->prev->next : list.head) = l->next;
  (l->next != nullptr ? l->next->prev : list.tail) = l->prev;
  l->prev = l->next = nullptr;
  l->linked = false;
}

void log_server(int level, const char *fmt, const char *a, const char *b = nullptr) {
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, level, fmt, a, b);
}

// Admits a connection only on a positive match. A failed lookup, no match (0) or a negative match
// refuses it and logs the peer's address.
bool client_ok(const kel_sockaddr_t *address, void *arg) {
  auto *listener = static_cast<ns_statschannel_t *>(arg);
  kel_netaddr_t netaddr;
  kel_netaddr_fromsockaddr(&netaddr, address);
  int match = 0;
  kel_result_t result;
  {
    // update_listener may detach this access list at the same moment, so the match runs under the
    // lock; formatting and logging wait until it is released.
    std::lock_guard<std::mutex> guard(listener->lock);
    result = dns_acl_match(&netaddr, nullptr, listener->acl, &ns_g_server->acl_environment,
                           &match, nullptr);
  }
  if (result == KEL_R_SUCCESS && match > 0) return true;
  char text[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(address, text, sizeof(text));
  log_server(KEL_LOG_WARNING, "rejected statistics connection from %s", text);
  return false;
}

void destroy_listener(void *arg) {
  auto *listener = static_cast<ns_statschannel_t *>(arg);
  REQUIRE(!listener->linked);
  if (listener->acl != nullptr) dns_acl_detach(&listener->acl);
  kel_mem_t *mctx = listener->mctx;
  delete listener;
  kel_mem_detach(&mctx);
}

void wrap_xmlfree(kel_buffer_t *buffer, void *) {
  xmlFree(buffer->base);
}

kel_result_t render_index(const char *, const kel_httpdurl_t *, const char *, const char *,
                          void *arg, unsigned int *retcode, const char **retmsg,
                          const char **mimetype, kel_buffer_t *b, kel_httpdfree_t **freecb,
                          void **freecb_args) {
  auto *server = static_cast<ns_server_t *>(arg);
  xmlChar *text = nullptr;
  int length = 0;
  kel_result_t result = generatexml(server, &length, &text);
  if (result != KEL_R_SUCCESS) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                  "failed at rendering XML()");
    return result;
  }
  *retcode = 200;
  *retmsg = "OK";
  *mimetype = "text/xml";
  // The buffer takes over libxml's own memory instead of a copy, so the text must stay until
  // wrap_xmlfree releases it through the buffer's base.
  kel_buffer_reinit(b, text, static_cast<unsigned int>(length));
  kel_buffer_add(b, static_cast<unsigned int>(length));
  *freecb = wrap_xmlfree;
  *freecb_args = nullptr;
  return KEL_R_SUCCESS;
}

kel_result_t render_xsl(const char *, const kel_httpdurl_t *urlinfo, const char *,
                        const char *headers, void *, unsigned int *retcode,
                        const char **retmsg, const char **mimetype, kel_buffer_t *b,
                        kel_httpdfree_t **freecb, void **freecb_args) {
  *freecb = nullptr;
  *freecb_args = nullptr;
  *mimetype = "text/xslt+xml";
  if (urlinfo->isstatic) {
    // The header by its name: the text inside another header's value is no date.
    if (std::optional<std::string_view> value =
            kel::httpd::header_value(headers, "If-Modified-Since")) {
      // The header value is a view with no terminating zero, while the date parser takes a C
      // string.
      const std::string date(*value);
      kel_time_t when;
      std::time_t since, loaded;
      // Any step that fails, such as an unreadable date, falls through to the full 200 answer. A
      // date equal to the load time already counts as current.
      if (kel_time_parsehttptimestamp(date.c_str(), &when) == KEL_R_SUCCESS &&
          kel_time_secondsastimet(&when, &since) == KEL_R_SUCCESS &&
          kel_time_secondsastimet(&urlinfo->loadtime, &loaded) == KEL_R_SUCCESS &&
          since >= loaded) {
        *retcode = 304;
        *retmsg = "Not modified";
        return KEL_R_SUCCESS;
      }
    }
  }
  *retcode = 200;
  *retmsg = "OK";
  unsigned int length = static_cast<unsigned int>(std::strlen(ns_statschannel_xsl));
  // The stylesheet is a constant array, so it is served in place and the free callback stays null.
  // The cast only satisfies the buffer's type; nothing may write through it.
  kel_buffer_reinit(b, const_cast<char *>(ns_statschannel_xsl), length);
  kel_buffer_add(b, length);
  return KEL_R_SUCCESS;
}

// The element's "allow", or every address when it has none.
kel_result_t build_acl(const cfg_obj_t *element, const cfg_obj_t *config,
                       cfg_aclconfctx_t *aclconfctx, kel_mem_t *mctx, dns_acl_t **aclp) {
  const cfg_obj_t *allow = cfg_tuple_get(element, "allow");
  if (allow != nullptr && cfg_obj_islist(allow)) {
    return cfg_acl_fromconfig(allow, config, ns_g_lctx, aclconfctx, mctx, 0, aclp);
  }
  return dns_acl_any(mctx, aclp);
}

// The address is turned into text first, since the listener may already be gone when the manager's
// shutdown returns.
void shutdown_listener(ns_statschannel_t *listener) {
  char text[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&listener->address, text, sizeof(text));
  log_server(KEL_LOG_NOTICE, "stopping statistics channel on %s", text);
  kel_httpdmgr_shutdown(&listener->httpdmgr);  // destroy_listener follows
}

kel_result_t add_listener(ns_server_t *server, ns_statschannel_t **listenerp,
                          const cfg_obj_t *element, const cfg_obj_t *config,
                          const kel_sockaddr_t *address, cfg_aclconfctx_t *aclconfctx,
                          const char *text) {
  auto *listener = new ns_statschannel;
  listener->address = *address;
  kel_mem_attach(server->mctx, &listener->mctx);
  // Each step below runs only while result is still success, and a null task or socket tells the
  // clean-up that it was not created.
  kel_task_t *task = nullptr;
  kel_socket_t *sock = nullptr;
  kel_result_t result = build_acl(element, config, aclconfctx, listener->mctx, &listener->acl);
  if (result == KEL_R_SUCCESS) result = kel_task_create(ns_g_taskmgr, 0, &task);
  if (result == KEL_R_SUCCESS) {
    kel_task_setname(task, "statchannel", nullptr);
    result = kel_socket_create(ns_g_socketmgr, kel_sockaddr_pf(address), kel_sockettype_tcp,
                               &sock);
  }
  if (result == KEL_R_SUCCESS) {
    kel_socket_setname(sock, "statchannel", nullptr);
    // Without this an IPv6 wildcard socket could also claim the port for IPv4 and collide with an
    // IPv4 listener.
    if (kel_sockaddr_pf(address) == PF_INET6) kel_socket_ipv6only(sock, true);
    result = kel_socket_bind(sock, address, KEL_SOCKET_REUSEADDRESS);
  }
  if (result == KEL_R_SUCCESS) {
    result = kel_httpdmgr_create(server->mctx, sock, task, client_ok, destroy_listener,
                                 listener, ns_g_timermgr, &listener->httpdmgr);
  }
  if (sock != nullptr) kel_socket_detach(&sock);
  if (task != nullptr) kel_task_detach(&task);
  if (result != KEL_R_SUCCESS) {
    // The listener was never put in a list, so the check in destroy_listener holds.
    destroy_listener(listener);
    return result;
  }
  for (const char *url : {"/", "/xml", "/xml/v2"}) {
    kel_httpdmgr_addurl(listener->httpdmgr, url, render_index, server);
  }
  kel_httpdmgr_addurl2(listener->httpdmgr, "/wren9.xsl", true, render_xsl, server);
  log_server(KEL_LOG_NOTICE, "statistics channel listening on %s", text);
  *listenerp = listener;
  return KEL_R_SUCCESS;
}

// Keeps a listener of the same address, with the new access list.
ns_statschannel_t *update_listener(ns_server_t *server, const cfg_obj_t *element,
                                   const cfg_obj_t *config, const kel_sockaddr_t *address,
                                   cfg_aclconfctx_t *aclconfctx, const char *text) {
  for (ns_statschannel_t *l = server->statschannels.head; l != nullptr; l = l->next) {
    if (!kel_sockaddr_equal(&l->address, address)) continue;
    dns_acl_t *acl = nullptr;
    kel_result_t result = build_acl(element, config, aclconfctx, l->mctx, &acl);
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(element, ns_g_lctx, KEL_LOG_WARNING,
                  "couldn't install new acl for statistics channel %s: %s", text,
                  kel_result_totext(result));
    } else {
      // The old and new lists change places under the lock, so client_ok never matches against a
      // detached one. When building the new list fails, the old one stays in force.
      std::lock_guard<std::mutex> guard(l->lock);
      dns_acl_detach(&l->acl);
      l->acl = acl;
    }
    // Taken out of the server's list so that the shutdown in ns_statschannels_configure spares it.
    // The loop must end here, because unlinking has cleared l->next.
    list_unlink(server->statschannels, l);
    return l;
  }
  return nullptr;
}

}  // namespace

// The result is always success: a channel that can't be set up costs a warning and is left out.
kel_result_t ns_statschannels_configure(ns_server_t *server, const cfg_obj_t *config,
                                        cfg_aclconfctx_t *aclconfctx) {
  REQUIRE(server != nullptr);
  ns_statsdesc_init();
  ns_list<ns_statschannel_t> kept;
  const cfg_obj_t *statements = nullptr;
  if (config != nullptr && cfg_map_get(config, "statistics-channels", &statements) == KEL_R_SUCCESS) {
    for (const cfg_listelt_t *s = cfg_list_first(statements); s != nullptr; s = cfg_list_next(s)) {
      const cfg_obj_t *inets = nullptr;
      if (cfg_map_get(cfg_listelt_value(s), "inet", &inets) != KEL_R_SUCCESS) continue;
      for (const cfg_listelt_t *e = cfg_list_first(inets); e != nullptr; e = cfg_list_next(e)) {
        const cfg_obj_t *element = cfg_listelt_value(e);
        kel_sockaddr_t address = *cfg_obj_assockaddr(cfg_tuple_get(element, "address"));
        // Done before the lookup, so an address given with port 0 finds the running listener that
        // was stored with port 80.
        if (kel_sockaddr_getport(&address) == 0) kel_sockaddr_setport(&address, 80);
        char text[KEL_SOCKADDR_FORMATSIZE];
        kel_sockaddr_format(&address, text, sizeof(text));
        kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_DEBUG(9),
                      "processing statistics channel %s", text);
        ns_statschannel_t *listener =
            update_listener(server, element, config, &address, aclconfctx, text);
        if (listener == nullptr) {
          kel_result_t result =
              add_listener(server, &listener, element, config, &address, aclconfctx, text);
          if (result != KEL_R_SUCCESS) {
            cfg_obj_log(element, ns_g_lctx, KEL_LOG_WARNING,
                        "couldn't allocate statistics channel %s: %s", text,
                        kel_result_totext(result));
            listener = nullptr;
          }
        }
        if (listener != nullptr) list_append(kept, listener);
      }
    }
  }
  // Only listeners that no statement claimed are still in this list; with a null config that is
  // all of them. It must be emptied before kept replaces it, or they would be lost while running.
  ns_statschannels_shutdown(server);
  server->statschannels = kept;
  return KEL_R_SUCCESS;
}

void ns_statschannels_shutdown(ns_server_t *server) {
  REQUIRE(server != nullptr);
  while (ns_statschannel_t *l = server->statschannels.head) {
    list_unlink(server->statschannels, l);
    shutdown_listener(l);
  }
}
