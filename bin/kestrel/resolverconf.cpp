// The view's resolver: where its queries leave from, the resolver and
// its settings, and the root hints it starts from.
#include "resolverconf.h"

#include <algorithm>
#include <cstring>

#include <kel/error.h>
#include <kel/net.h>
#include <kel/parse.h>
#include <kel/region.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/stats.h>

#include <dns/db.h>
#include <dns/dispatch.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/resolver.h>
#include <dns/secalg.h>
#include <dns/stats.h>
#include <dns/view.h>
#include <dns/zone.h>

#include <kelcfg/cfg.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>
#include <kestrel/server.h>

namespace {

// Builds a view's resolver from its configuration maps and applies the settings that depend on it.
// configure_resolver obtains a UDP dispatch for each address family, creates the resolver from
// whichever it got, then sets its counters, limits, disabled algorithms and root hints. Settings
// are looked up through this helper, which returns null for an option that is not found, so
// callers either assert a value or fall back. configure_clientsperquery works on the resolver made
// here and so has to run after it.
const cfg_obj_t *option(const cfg_obj_t **maps, const char *name) {
  const cfg_obj_t *obj = nullptr;
  (void)ns_config_get(maps, name, &obj);
  return obj;
}

// The dispatch outgoing queries of one family leave on, or none when the
// host lacks the family (or the wildcard address cannot be had).
kel_result_t querysource_dispatch(const cfg_obj_t **maps, int af, dns_dispatch_t **dispatchp) {
  const cfg_obj_t *obj = option(maps, af == AF_INET ? "query-source" : "query-source-v6");
  // The maps must supply a query-source value for both families, if only as a default; a missing
  // one stops the server here.
  INSIST(obj != nullptr);
  kel_sockaddr_t sa = *cfg_obj_assockaddr(obj);
  INSIST(kel_sockaddr_pf(&sa) == af);
  // Success with *dispatchp left as it was means the family is unavailable. The caller starts from
  // null pointers and tells the cases apart that way.
  if ((af == AF_INET ? kel_net_probeipv4() : kel_net_probeipv6()) != KEL_R_SUCCESS)
    return KEL_R_SUCCESS;
  unsigned int attrs = DNS_DISPATCHATTR_UDP | DNS_DISPATCHATTR_MAKEQUERY |
                       (af == AF_INET ? DNS_DISPATCHATTR_IPV4 : DNS_DISPATCHATTR_IPV6);
  unsigned int maxbuffers = 1000;
  // Port 0 means no fixed port was configured. Only then is the dispatch requested as exclusive
  // and given the larger buffer limit, 4096 instead of 1000.
  if (kel_sockaddr_getport(&sa) == 0) {
    attrs |= DNS_DISPATCHATTR_EXCLUSIVE;
    maxbuffers = 4096;
  } else {
    ns_log_server(KEL_LOG_INFO,
                  "using specific query-source port suppresses port randomization and can be "
                  "insecure.");
  }
  kel_result_t result = dns_dispatch_getudp(ns_g_dispatchmgr, ns_g_socketmgr, ns_g_taskmgr, &sa,
                                            4096, maxbuffers, 32768, 16411, 16433, attrs, 0x1e,
                                            dispatchp);
  if (result == KEL_R_SUCCESS) return result;
  kel_sockaddr_t any;
  if (af == AF_INET) kel_sockaddr_any(&any);
  else kel_sockaddr_any6(&any);
  // Failing to get the wildcard address only costs this family, so it counts as success without a
  // dispatch. Failing on an address the operator chose is logged and returned, which makes
  // configure_resolver fail.
  if (kel_sockaddr_equal(&sa, &any)) return KEL_R_SUCCESS;
  char buf[KEL_SOCKADDR_FORMATSIZE];
  kel_sockaddr_format(&sa, buf, sizeof(buf));
  ns_log_server(KEL_LOG_ERROR, "could not get query source dispatcher (%s)", buf);
  return result;
}

// One disable-algorithms entry: its algorithms, by mnemonic or number,
// are not used for data at or below its name.
kel_result_t disable_algorithms(const cfg_obj_t *entry, dns_resolver_t *res) {
  dns_fixedname_t fixed;
  dns_name_t *name = dns_fixedname_initname(&fixed);
  const char *text = cfg_obj_asstring(cfg_tuple_get(entry, "name"));
  kel_result_t result = dns_name_fromstring(name, text, 0, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  // Stops at the first bad entry; algorithms before it have already been disabled on the resolver
  // by then.
  for (const cfg_listelt_t *e = cfg_list_first(cfg_tuple_get(entry, "algorithms")); e != nullptr;
       e = cfg_list_next(e)) {
    const cfg_obj_t *obj = cfg_listelt_value(e);
    const char *algtext = cfg_obj_asstring(obj);
    kel_textregion_t r{const_cast<char *>(algtext), static_cast<unsigned int>(std::strlen(algtext))};
    dns_secalg_t alg = 0;
    // The text is tried as a mnemonic first and then as a decimal number that must fit in eight
    // bits, so 300 is refused as invalid.
    result = dns_secalg_fromtext(&alg, &r);
    if (result != KEL_R_SUCCESS) {
      std::uint8_t number = 0;
      result = kel_parse_uint8(&number, algtext, 10);
      if (result != KEL_R_SUCCESS) {
        cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "invalid algorithm");
        return result;
      }
      alg = number;
    }
    result = dns_resolver_disable_algorithm(res, name, alg);
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t configure_resolver(dns_view_t *view, const cfg_obj_t **maps,
                                std::uint64_t max_cache_size, bool need_hints) {
  (void)max_cache_size;
  if (ns_g_dispatchmgr == nullptr) return KEL_R_SUCCESS;  // no networking (tests)
  dns_dispatch_t *disp4 = nullptr, *disp6 = nullptr;
  kel_result_t result = querysource_dispatch(maps, AF_INET, &disp4);
  // IPv6 is tried only if IPv4 did not report an error. An absent IPv4 is not an error, so an
  // IPv6-only host still gets here and goes on with disp4 null.
  if (result == KEL_R_SUCCESS) result = querysource_dispatch(maps, AF_INET6, &disp6);
  if (result == KEL_R_SUCCESS && disp4 == nullptr && disp6 == nullptr) {
    UNEXPECTED_ERROR("unable to obtain neither an IPv4 nor an IPv6 dispatch");
    result = KEL_R_UNEXPECTED;
  }
  if (result == KEL_R_SUCCESS) {
    // Four dispatches per configured UDP dispatch, with the setting capped at 128: a value of 8
    // gives 32, and 200 gives 512.
    unsigned int ndisp = 4 * std::min(ns_g_udpdisp, 128u);
    result = dns_view_createresolver(view, ns_g_taskmgr, 31, ndisp, ns_g_socketmgr,
                                     ns_g_timermgr, 0, ns_g_dispatchmgr, disp4, disp6);
  }
  // These references belong to this function and are dropped whether or not the resolver was
  // created, so this must stay ahead of the return below.
  if (disp4 != nullptr) dns_dispatch_detach(&disp4);
  if (disp6 != nullptr) dns_dispatch_detach(&disp6);
  // Everything after this point dereferences the resolver, so a view without one returns here even
  // when the result is success.
  if (result != KEL_R_SUCCESS || view->resolver == nullptr) return result;

  dns_resolver_t *res = view->resolver;
  // The view's resolver counters (carried over from the previous view of
  // the name when it had them).
  if (view->resstats == nullptr) {
    kel_stats_t *stats = nullptr;
    result = kel_stats_create(ns_g_mctx, &stats, dns_resstatscounter_max);
    if (result != KEL_R_SUCCESS) return result;
    dns_view_setresstats(view, stats);
    // Drops the local reference once the view has been given the counters.
    kel_stats_detach(&stats);
  }
  const cfg_obj_t *obj = option(maps, "lame-ttl");
  // Capped at 1800 seconds: a configured 3600 becomes 1800, while 600 is kept.
  if (obj != nullptr) dns_resolver_setlamettl(res, std::min(cfg_obj_asuint32(obj), 1800u));
  obj = option(maps, "resolver-query-timeout");
  if (obj != nullptr) dns_resolver_settimeout(res, cfg_obj_asuint32(obj));
  dns_resolver_setzeronosoattl(res, view->zeronosoattl_cache);
  obj = option(maps, "edns-udp-size");
  if (obj != nullptr) {
    // Values outside the range are pulled to its nearest end, 100 to 512 and 8192 to 4096, so the
    // narrowing cast below cannot lose bits.
    std::uint32_t size = std::clamp(cfg_obj_asuint32(obj), 512u, 4096u);
    dns_resolver_setudpsize(res, static_cast<std::uint16_t>(size));
  }
  // The reset has to come before the loop, which adds the entries of the current configuration one
  // by one.
  dns_resolver_reset_algorithms(res);
  obj = option(maps, "disable-algorithms");
  for (const cfg_listelt_t *e = obj != nullptr ? cfg_list_first(obj) : nullptr; e != nullptr;
       e = cfg_list_next(e)) {
    result = disable_algorithms(cfg_listelt_value(e), res);
    if (result != KEL_R_SUCCESS) return result;
  }

  // The built-in root servers, unless a hint zone set others.
  if (view->rdclass == dns_rdataclass_in && view->hints == nullptr && ns_g_server != nullptr &&
      ns_g_server->root_hints != nullptr)
    dns_view_sethints(view, ns_g_server->root_hints);
  // Without hints the view can still recurse from a root zone of its own.
  if (view->hints == nullptr && need_hints) {
    dns_zone_t *zone = nullptr;
    // Only the existence of a root zone matters, so the reference the lookup returns is released
    // at once. Finding none is a warning and does not fail the configuration.
    if (dns_view_findzone(view, dns_rootname, &zone) == KEL_R_SUCCESS) {
      dns_zone_detach(&zone);
    } else {
      ns_log_server(KEL_LOG_WARNING, "no root hints for view '%s'", view->name);
    }
  }
  return KEL_R_SUCCESS;
}

void configure_clientsperquery(dns_view_t *view, const cfg_obj_t **maps) {
  // configure_resolver can succeed without creating a resolver, for instance when there is no
  // dispatch manager.
  if (view->resolver == nullptr) return;
  const cfg_obj_t *lo = option(maps, "clients-per-query");
  const cfg_obj_t *hi = option(maps, "max-clients-per-query");
  // Each limit falls back on its own, to 10 and 100, when its option is absent.
  dns_resolver_setclientsperquery(view->resolver, lo != nullptr ? cfg_obj_asuint32(lo) : 10,
                                  hi != nullptr ? cfg_obj_asuint32(hi) : 100);
}
