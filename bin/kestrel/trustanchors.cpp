// A view's trust anchors (see kestrel/trustanchors.h).
#include <kestrel/trustanchors.h>

#include <strings.h>

#include <cstring>

#include <kel/base64.h>
#include <kel/buffer.h>
#include <kel/file.h>
#include <kel/log.h>
#include <kel/result.h>

#include <dns/fixedname.h>
#include <dns/keytable.h>
#include <dns/log.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/resolver.h>
#include <dns/view.h>
#include <dst/result.h>

#include <kestrel/config.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// Loads a view's DNSSEC trust anchors from configuration and sets its lookaside domain and the
// resolver's must-be-secure names. configure_view_dnsseckeys creates the view's key table and
// passes each source of key statements to load_view_keys, which has dstkey_fromconfig turn every
// statement into a key and adds the result to the table. configure_view_lookaside has to run
// first, because the key loading reads the view->dlv it sets and takes its auto_dlv answer as an
// argument. Unsupported keys are skipped with a warning, while other errors stop the loading.
constexpr std::size_t kMaxKeyData = 4096;

// Class and name must both match, so a view called "_wren" in another class still gets its trust
// anchors.
bool is_chaos_builtin(const dns_view_t *view) {
  return view->rdclass == dns_rdataclass_chaos && strcmp(view->name, "_wren") == 0;
}

// Missing support in the cryptography for this key: skipped, not fatal.
bool unusable(kel_result_t r) {
  return r == DST_R_UNSUPPORTEDALG || r == DST_R_NOTSUPPORTED || r == DST_R_NOENGINE;
}

// Accepts a null map, which lets callers look into an optional section without testing it first.
const cfg_obj_t *map_get(const cfg_obj_t *map, const char *name) {
  const cfg_obj_t *obj = nullptr;
  if (map == nullptr) return nullptr;
  return cfg_map_get(map, name, &obj) == KEL_R_SUCCESS ? obj : nullptr;
}

// Parses and checks one key statement into its DNSKEY wire form.
kel_result_t key_wire(const cfg_obj_t *key, const char *kind, kel_buffer_t *wire) {
  // The row order matters: values[0], values[1] and values[2] are used below as flags, protocol
  // and algorithm.
  struct {
    const char *field;
    const char *what;
    std::uint32_t max;
  } ranges[] = {{"flags", "key flags", 0xffff},
                {"protocol", "key protocol", 0xff},
                {"algorithm", "key algorithm", 0xff}};
  std::uint32_t values[3];
  for (int i = 0; i < 3; i++) {
    values[i] = cfg_obj_asuint32(cfg_tuple_get(key, ranges[i].field));
    // The configuration value has 32 bits and the wire field 16 or 8. Without this check an
    // algorithm of 261 would be cut down to 5 and be taken for a different one.
    if (values[i] > ranges[i].max) {
      kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                    "%s: %s", ranges[i].what, kel_result_totext(KEL_R_RANGE));
      return KEL_R_RANGE;
    }
  }
  // These four bytes open the DNSKEY data: flags 257, protocol 3 and algorithm 8 give 01 01 03 08.
  // The decoded key follows them.
  kel_buffer_putuint16(wire, static_cast<std::uint16_t>(values[0]));
  kel_buffer_putuint8(wire, static_cast<std::uint8_t>(values[1]));
  kel_buffer_putuint8(wire, static_cast<std::uint8_t>(values[2]));
  unsigned char *data = static_cast<unsigned char *>(kel_buffer_used(wire)) + 4;
  kel_result_t r = kel_base64_decodestring(cfg_obj_asstring(cfg_tuple_get(key, "key")), wire);
  if (r != KEL_R_SUCCESS) return r;
  std::size_t datalen = kel_buffer_usedlength(wire) - 4;
  // RSA/MD5 and RSA/SHA-1 keys with a one-byte exponent of 3.
  if ((values[2] == 1 || values[2] == 5) && datalen > 1 && data[0] == 1 && data[1] == 3) {
    cfg_obj_log(key, ns_g_lctx, KEL_LOG_WARNING, "%s key '%s' has a weak exponent", kind,
                cfg_obj_asstring(cfg_tuple_get(key, "name")));
  }
  return KEL_R_SUCCESS;
}

}  // namespace

// On success the new key is in *keyp and belongs to the caller. The codes that unusable() accepts
// are returned unchanged after a warning, so that the caller can skip the key; every other failure
// is logged as an error and returned as KEL_R_FAILURE. Each step runs only while result is still
// success, which brings all failures to the shared logging at the end.
kel_result_t dstkey_fromconfig(const cfg_obj_t *vconfig, const cfg_obj_t *key, bool managed,
                               dst_key_t **keyp, kel_mem_t *mctx) {
  const char *kind = managed ? "managed" : "trusted";
  const char *owner = cfg_obj_asstring(cfg_tuple_get(key, "name"));
  kel_result_t result = KEL_R_SUCCESS;
  dns_rdataclass_t rdclass = dns_rdataclass_in;
  // Four bytes of flags, protocol and algorithm, then up to 4096 bytes of decoded key data.
  unsigned char wiredata[4 + kMaxKeyData];
  kel_buffer_t wire;
  kel_buffer_init(&wire, wiredata, sizeof(wiredata));
  dns_fixedname_t fname;
  dns_name_t *name = dns_fixedname_initname(&fname);

  if (managed) {
    const char *init = cfg_obj_asstring(cfg_tuple_get(key, "init"));
    // "initial-key", in any letter case, is the one accepted method. A failure here skips the
    // steps below but still reaches the general error message, so two lines are logged.
    if (strcasecmp(init, "initial-key") != 0) {
      cfg_obj_log(key, ns_g_lctx, KEL_LOG_ERROR,
                  "managed key '%s': invalid initialization method '%s'", owner, init);
      result = KEL_R_FAILURE;
    }
  }
  if (result == KEL_R_SUCCESS) {
    // Without a view statement the class stays IN.
    const cfg_obj_t *classobj = vconfig != nullptr ? cfg_tuple_get(vconfig, "class") : nullptr;
    result = ns_config_getclass(classobj, dns_rdataclass_in, &rdclass);
  }
  if (result == KEL_R_SUCCESS) result = key_wire(key, kind, &wire);
  // Byte 3 is the algorithm, and it is filled in only once key_wire has succeeded. Testing it
  // before the key is built gives an unsupported algorithm a result that counts as unusable, not
  // fatal.
  if (result == KEL_R_SUCCESS && !dst_algorithm_supported(wiredata[3])) {
    result = DST_R_UNSUPPORTEDALG;
  }
  if (result == KEL_R_SUCCESS) result = dns_name_fromstring(name, owner, 0, nullptr);
  if (result == KEL_R_SUCCESS) result = dst_key_fromdns(name, rdclass, &wire, mctx, keyp);
  if (result == KEL_R_SUCCESS) return KEL_R_SUCCESS;

  if (unusable(result)) {
    cfg_obj_log(key, ns_g_lctx, KEL_LOG_WARNING, "skipping %s key for '%s': %s", kind, owner,
                kel_result_totext(result));
    return result;
  }
  cfg_obj_log(key, ns_g_lctx, KEL_LOG_ERROR, "configuring %s key for '%s': %s", kind, owner,
              kel_result_totext(result));
  return KEL_R_FAILURE;
}

// keylists is an array ended by a null pointer. With onlyname set, only keys of that name are
// added; null adds them all. A fatal error leaves the keys added before it in the view's table.
kel_result_t load_view_keys(const cfg_obj_t **keylists, const cfg_obj_t *vconfig,
                            dns_view_t *view, bool managed, const dns_name_t *onlyname,
                            kel_mem_t *mctx) {
  dns_keytable_t *table = nullptr;
  kel_result_t result = dns_view_getsecroots(view, &table);
  if (result != KEL_R_SUCCESS) return result;
  for (const cfg_obj_t **lists = keylists; result == KEL_R_SUCCESS && *lists != nullptr;
       lists++) {
    // Each statement of the kind is one list of keys.
    for (const cfg_listelt_t *l = cfg_list_first(*lists); result == KEL_R_SUCCESS && l != nullptr;
         l = cfg_list_next(l)) {
      const cfg_obj_t *keylist = cfg_listelt_value(l);
      // This loop has no result test of its own: it leaves by break, and the two outer loops then
      // stop on their conditions.
      for (const cfg_listelt_t *e = cfg_list_first(keylist); e != nullptr; e = cfg_list_next(e)) {
        dst_key_t *key = nullptr;
        result = dstkey_fromconfig(vconfig, cfg_listelt_value(e), managed, &key, mctx);
        // A key the cryptography cannot use is only that key's loss: the
        // anchors after it still load (dstkey_fromconfig said why).
        if (unusable(result)) {
          result = KEL_R_SUCCESS;
          continue;
        }
        if (result != KEL_R_SUCCESS) break;
        // The name is compared after the key has been built, so a malformed key ends the loading
        // even if its name would have been filtered out. A key that does not match was never
        // handed to the table and is freed here.
        if (onlyname != nullptr && !dns_name_equal(onlyname, dst_key_name(key))) {
          dst_key_free(&key);
          continue;
        }
        result = dns_keytable_add(table, managed, &key);
        if (result != KEL_R_SUCCESS) break;
      }
    }
  }
  // Gives back the reference taken by dns_view_getsecroots, on success and failure alike.
  dns_keytable_detach(&table);
  return result;
}

// Null means that no string value was found; configure_view_dnsseckeys then leaves out its
// directory check.
const char *managed_keys_directory(const cfg_obj_t *vconfig, const cfg_obj_t *config) {
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  const cfg_obj_t *maps[] = {voptions, map_get(config, "options"), ns_g_defaults, nullptr};
  const cfg_obj_t *const *m = voptions != nullptr ? maps : maps + 1;
  const cfg_obj_t *dirobj = nullptr;
  if (ns_config_get(const_cast<const cfg_obj_t **>(m), "managed-keys-directory", &dirobj) !=
          KEL_R_SUCCESS ||
      dirobj == nullptr || !cfg_obj_isstring(dirobj))
    return nullptr;
  return cfg_obj_asstring(dirobj);
}

// An entry without a trust anchor is a keyword in the domain field, and only the first entry is
// examined for it. "auto" sets *auto_dlv and switches to the list in ns_g_defaults; any other
// keyword leaves no list, so the view ends up without a lookaside domain.
kel_result_t configure_view_lookaside(dns_view_t *view, const cfg_obj_t *vconfig,
                                      const cfg_obj_t *config, bool *auto_dlv) {
  *auto_dlv = false;
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;
  const cfg_obj_t *maps[] = {voptions, map_get(config, "options"), nullptr};
  // Null ends the array, so a null voptions in the first slot would hide the global options behind
  // it. The search then starts one slot later.
  const cfg_obj_t *const *m = voptions != nullptr ? maps : maps + 1;
  const cfg_obj_t *list = nullptr;
  if (ns_config_get(const_cast<const cfg_obj_t **>(m), "dnssec-lookaside", &list) !=
      KEL_R_SUCCESS)
    list = nullptr;
  if (list != nullptr) {
    const cfg_listelt_t *first = cfg_list_first(list);
    const cfg_obj_t *e = first != nullptr ? cfg_listelt_value(first) : nullptr;
    if (e != nullptr && cfg_obj_isvoid(cfg_tuple_get(e, "trust-anchor"))) {
      const char *domain = cfg_obj_asstring(cfg_tuple_get(e, "domain"));
      list = nullptr;
      if (strcasecmp(domain, "auto") == 0) {
        *auto_dlv = true;
        const cfg_obj_t *dmaps[] = {ns_g_defaults, nullptr};
        if (ns_g_defaults == nullptr ||
            ns_config_get(dmaps, "dnssec-lookaside", &list) != KEL_R_SUCCESS)
          list = nullptr;
      }
    }
  }
  // Cleared first, so that a name from an earlier configuration does not survive when no list
  // applies.
  dns_view_setdlv(view, nullptr);
  for (const cfg_listelt_t *e = list != nullptr ? cfg_list_first(list) : nullptr; e != nullptr;
       e = cfg_list_next(e)) {
    const cfg_obj_t *anchor = cfg_tuple_get(cfg_listelt_value(e), "trust-anchor");
    if (cfg_obj_isvoid(anchor)) continue;
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    // The root is the origin for names written without a final dot, and letters are lowered, so
    // "DLV.Example" becomes "dlv.example.".
    kel_result_t result = dns_name_fromstring2(name, cfg_obj_asstring(anchor), dns_rootname,
                                               DNS_NAME_DOWNCASE, nullptr);
    if (result != KEL_R_SUCCESS) return result;
    // Each anchor replaces the one before, so the last one in the list remains.
    dns_view_setdlv(view, name);
  }
  return KEL_R_SUCCESS;
}

kel_result_t configure_view_dnsseckeys(dns_view_t *view, const cfg_obj_t *vconfig,
                                       const cfg_obj_t *config, const cfg_obj_t *wrenkeys,
                                       bool auto_dlv, bool auto_root, kel_mem_t *mctx) {
  // The built-in CHAOS view gets no key table at all.
  if (is_chaos_builtin(view)) return KEL_R_SUCCESS;
  const cfg_obj_t *voptions = vconfig != nullptr ? cfg_tuple_get(vconfig, "options") : nullptr;

  kel_result_t result = dns_view_initsecroots(view, mctx);
  if (result != KEL_R_SUCCESS) {
    kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                  "couldn't create keytable");
    return KEL_R_UNEXPECTED;
  }

  bool in = view->rdclass == dns_rdataclass_in;
  // Key statements supplied by the caller take the place of those in ns_g_config.
  const cfg_obj_t *builtin = wrenkeys != nullptr ? wrenkeys : ns_g_config;
  // Built-in keys are filtered by name: the lookaside pass takes just the keys at view->dlv, the
  // root pass just those at the root. A pass is dropped for a view outside class IN, or when its
  // name is null because no lookaside domain was set.
  struct Auto {
    bool wanted;
    const char *what;
    const dns_name_t *name;
  } autos[] = {{auto_dlv, "DLV", view->dlv}, {auto_root, "root", dns_rootname}};
  for (const Auto &a : autos) {
    if (!in || !a.wanted || a.name == nullptr || builtin == nullptr) continue;
    kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, KEL_LOG_WARNING,
                  "using built-in %s key for view %s", a.what, view->name);
    const cfg_obj_t *trusted[] = {map_get(builtin, "trusted-keys"), nullptr};
    const cfg_obj_t *managedl[] = {map_get(builtin, "managed-keys"), nullptr};
    if (trusted[0] != nullptr) {
      result = load_view_keys(trusted, vconfig, view, false, a.name, mctx);
      if (result != KEL_R_SUCCESS) return result;
    }
    if (managedl[0] != nullptr) {
      result = load_view_keys(managedl, vconfig, view, true, a.name, mctx);
      if (result != KEL_R_SUCCESS) return result;
    }
  }

  // The view's own statements count in every class, the top-level ones only in class IN. A view of
  // another class therefore has to carry its own keys. Both sources load unfiltered and add to the
  // built-in keys already in the table.
  struct Source {
    const cfg_obj_t *map;
    bool only_in;
  } sources[] = {{voptions, false}, {config, true}};
  for (const Source &s : sources) {
    if (s.map == nullptr || (s.only_in && !in)) continue;
    const cfg_obj_t *trusted[] = {map_get(s.map, "trusted-keys"), nullptr};
    const cfg_obj_t *managedl[] = {map_get(s.map, "managed-keys"), nullptr};
    if (trusted[0] != nullptr) {
      result = load_view_keys(trusted, vconfig, view, false, nullptr, mctx);
      if (result != KEL_R_SUCCESS) return result;
    }
    if (managedl[0] != nullptr) {
      result = load_view_keys(managedl, vconfig, view, true, nullptr, mctx);
      if (result != KEL_R_SUCCESS) return result;
    }
  }

  const char *dir = managed_keys_directory(vconfig, config);
  if (dir != nullptr) {
    result = kel_file_isdirectory(dir);
    // A configured path that fails this test fails the whole function, even for a view without
    // managed keys. The table is already filled by then.
    if (result != KEL_R_SUCCESS) {
      kel_log_write(ns_g_lctx, DNS_LOGCATEGORY_SECURITY, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                    "invalid managed-keys-directory %s: %s", dir, kel_result_totext(result));
      return result;
    }
  }
  return KEL_R_SUCCESS;
}

// Stops at the first bad name or refused setting; the entries before it have already been applied
// to the resolver.
kel_result_t mustbesecure(const cfg_obj_t *list, dns_resolver_t *resolver) {
  // Each statement of the kind is one (name, value) entry.
  for (const cfg_listelt_t *e = cfg_list_first(list); e != nullptr; e = cfg_list_next(e)) {
    const cfg_obj_t *entry = cfg_listelt_value(e);
    dns_fixedname_t fname;
    dns_name_t *name = dns_fixedname_initname(&fname);
    kel_result_t result =
        dns_name_fromstring(name, cfg_obj_asstring(cfg_tuple_get(entry, "name")), 0, nullptr);
    if (result == KEL_R_SUCCESS) {
      result = dns_resolver_setmustbesecure(resolver, name,
                                            cfg_obj_asboolean(cfg_tuple_get(entry, "value")));
    }
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}
