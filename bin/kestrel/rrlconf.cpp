// Rate limiter configuration (see kestrel/rrlconf.h).
#include <kestrel/rrlconf.h>

#include <algorithm>
#include <cstdint>

#include <kel/log.h>
#include <kel/result.h>

#include <dns/rrl.h>
#include <dns/view.h>

#include <kelcfg/aclconf.h>

#include <kestrel/globals.h>

namespace {

// These ceilings are inclusive: a rate of 1000 passes and 1001 is refused. The values are
// unsigned, so rates and slip need no lower check.
constexpr std::uint32_t kMaxRate = 1000;
constexpr std::uint32_t kMaxSlip = 10;
constexpr std::uint32_t kMaxWindow = 3600;

// The lookup status is dropped, so callers see an absent option only as null; they depend on obj
// staying null when nothing is found.
const cfg_obj_t *option(const cfg_obj_t *map, const char *name) {
  const cfg_obj_t *obj = nullptr;
  (void)cfg_map_get(map, name, &obj);
  return obj;
}

std::uint32_t uint_or(const cfg_obj_t *obj, std::uint32_t fallback) {
  return obj != nullptr ? cfg_obj_asuint32(obj) : fallback;
}

// The limiter is torn down through the view, so a caller must not touch its own rrl pointer
// afterwards. The result is KEL_R_RANGE whatever the cause.
kel_result_t refuse(dns_view_t *view) {
  dns_rrl_view_destroy(view);
  return KEL_R_RANGE;
}

// Only the text pointer is stored, so it must outlive the limiter; the callers here pass string
// literals.
void set_rate(dns_rrl_rate_t *rate, std::uint32_t value, const char *text) {
  rate->r = value;
  rate->scaled.store(value, std::memory_order_relaxed);
  rate->str = text;
}

}  // namespace

// Settings are written straight into the limiter as they are read. Once dns_rrl_init has
// succeeded, each failing check logs and leaves through refuse, so the view does not keep a
// half-configured limiter.
kel_result_t configure_rrl(dns_view_t *view, const cfg_obj_t *config, const cfg_obj_t *map,
                           cfg_aclconfctx_t *actx) {
  std::uint32_t min_entries = uint_or(option(map, "min-table-size"), 500);
  if (min_entries == 0) min_entries = 1;
  dns_rrl_t *rrl = nullptr;
  kel_result_t result = dns_rrl_init(&rrl, view, min_entries);
  if (result != KEL_R_SUCCESS) return result;

  const cfg_obj_t *obj = option(map, "max-table-size");
  // The default rises with the minimum: with min-table-size 30000 and no maximum given, both
  // become 30000. The check below can therefore fail only for a configured value, which gives the
  // log call a real obj.
  std::uint32_t max_entries = uint_or(obj, std::max<std::uint32_t>(20000, min_entries));
  if (max_entries < min_entries) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "max-table-size %d < min-table-size %d",
                static_cast<int>(max_entries), static_cast<int>(min_entries));
    return refuse(view);
  }
  rrl->max_entries = max_entries;

  obj = option(map, "responses-per-second");
  // Read ahead of the table because four rates inherit it: with 5 here and no
  // nxdomains-per-second, that rate is 5 too. An unset all-per-second stays 0 instead.
  std::uint32_t responses = uint_or(obj, 0);
  struct {
    const char *name;
    dns_rrl_rate_t *rate;
    std::uint32_t fallback;
  } rates[] = {
      {"responses-per-second", &rrl->responses_per_second, 0},
      {"referrals-per-second", &rrl->referrals_per_second, responses},
      {"nodata-per-second", &rrl->nodata_per_second, responses},
      {"nxdomains-per-second", &rrl->nxdomains_per_second, responses},
      {"errors-per-second", &rrl->errors_per_second, responses},
      {"all-per-second", &rrl->all_per_second, 0},
  };
  // The responses-per-second row must come first: an excessive value is then refused under its own
  // name, before a row that inherits it could fail with a null obj.
  for (const auto &r : rates) {
    obj = option(map, r.name);
    std::uint32_t value = uint_or(obj, r.fallback);
    if (value > kMaxRate) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "%s %d > %d", r.name, static_cast<int>(value),
                  static_cast<int>(kMaxRate));
      return refuse(view);
    }
    set_rate(r.rate, value, r.name);
  }

  obj = option(map, "slip");
  std::uint32_t slip = uint_or(obj, 2);
  if (slip > kMaxSlip) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "slip %d > %d", static_cast<int>(slip),
                static_cast<int>(kMaxSlip));
    return refuse(view);
  }
  set_rate(&rrl->slip, slip, "slip");

  obj = option(map, "window");
  std::uint32_t window = uint_or(obj, 15);
  if (window < 1 || window > kMaxWindow) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "window %d < 1 or > %d", static_cast<int>(window),
                static_cast<int>(kMaxWindow));
    return refuse(view);
  }
  rrl->window = window;

  obj = option(map, "qps-scale");
  // Without this option qps_scale is left as dns_rrl_init set it.
  if (obj != nullptr) {
    std::uint32_t scale = cfg_obj_asuint32(obj);
    if (scale < 1) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "invalid 'qps-scale %d'%s",
                  static_cast<int>(scale), "");
      return refuse(view);
    }
    rrl->qps_scale = scale;
  }
  rrl->qps.store(1.0, std::memory_order_relaxed);

  obj = option(map, "ipv4-prefix-length");
  std::uint32_t v4 = uint_or(obj, 24);
  // The lower bound also keeps the mask shift below to at most 24 bits.
  if (v4 < 8 || v4 > 32) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "invalid 'ipv4-prefix-length %d'%s",
                static_cast<int>(v4), "");
    return refuse(view);
  }
  rrl->ipv4_prefixlen = v4;
  rrl->ipv4_mask = v4 == 32 ? 0xffffffffu : 0xffffffffu << (32 - v4);

  obj = option(map, "ipv6-prefix-length");
  std::uint32_t v6 = uint_or(obj, 56);
  if (v6 < 16 || v6 > 64) {
    cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "ipv6-prefix-length %d < 16 or > %d",
                static_cast<int>(v6), 64);
    return refuse(view);
  }
  rrl->ipv6_prefixlen = v6;
  // Counts the prefix bits still to be placed, going 56, 24, -8 for the default length.
  int remaining = static_cast<int>(v6);
  for (std::uint32_t &word : rrl->ipv6_mask) {
    // Zero or fewer bits left needs its own branch, as shifting a 32-bit value by 32 or more is
    // undefined.
    word = remaining <= 0 ? 0 : remaining < 32 ? 0xffffffffu << (32 - remaining) : 0xffffffffu;
    remaining -= 32;
  }

  obj = option(map, "exempt-clients");
  if (obj != nullptr) {
    result = cfg_acl_fromconfig(obj, config, ns_g_lctx, actx, ns_g_mctx, 0,
                                &rrl->exempt);
    // The ACL parser's own result is not passed on; the caller gets KEL_R_RANGE from refuse.
    if (result != KEL_R_SUCCESS) {
      cfg_obj_log(obj, ns_g_lctx, KEL_LOG_ERROR, "invalid %s%s", "address match list", "");
      return refuse(view);
    }
  }

  obj = option(map, "log-only");
  rrl->log_only = obj != nullptr && cfg_obj_asboolean(obj);
  return KEL_R_SUCCESS;
}
