// The grammars of the configuration files, as tables.
//
// The value types come first, then the one clause table that says, per
// clause, where it may appear (the LEVEL masks below), and last the
// grammar types built on it.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <kel/result.h>

#include "internal.h"

// Describes the configuration files as constant tables that the generic parsers and printers walk.
// A type pairs a parse function with a print function, a storage kind and an argument such as an
// element type, a field list or address flags. Types that choose between forms only select a
// parser: the object they return carries the type of the form found, and that type prints it. Maps
// name a level, and the clause table decides which words are legal at that level. The macro
// declares each type extern first, since a namespace-scope const would otherwise be private to
// this file.
#define TYPE(var, name, parse, print, rep, of) \
  extern const cfg_type_t var;                   \
  const cfg_type_t var = {name, parse, print, rep, of}

// ---------------------------------------------------------------- scalars

TYPE(cfg_type_void, "void", cfg_parse_void, cfg_print_void, cfg_rep_void, nullptr);
TYPE(cfg_type_uint32, "integer", cfg_parse_uint32, cfg_print_uint32, cfg_rep_uint32, nullptr);
// Values of this type live in u64 and those of the 32-bit type in u32, so readers have to go by
// the rep of the object.
TYPE(cfg_type_uint64, "64_bit_integer", cfg_parse_uint64, cfg_print_uint64, cfg_rep_uint64,
     nullptr);
TYPE(cfg_type_boolean, "boolean", cfg_parse_boolean, cfg_print_boolean, cfg_rep_boolean,
     nullptr);
TYPE(cfg_type_qstring, "quoted_string", cfg_parse_qstring, cfg_print_qstring, cfg_rep_string,
     nullptr);
// Takes a bare word or a quoted string but prints through the quoted form, so the text written may
// differ from the text read while the value is the same.
TYPE(cfg_type_astring, "string", cfg_parse_astring, cfg_print_qstring, cfg_rep_string,
     nullptr);
TYPE(cfg_type_ustring, "word", cfg_parse_ustring, cfg_print_ustring, cfg_rep_string, nullptr);
// Reads exactly like cfg_type_astring. It is a type of its own so that printing goes through
// cfg_print_secret and not through the ordinary string printer.
TYPE(cfg_type_sstring, "secret", cfg_parse_astring, cfg_print_secret, cfg_rep_string, nullptr);
TYPE(cfg_type_fixedpoint, "fixedpoint", cfg_parse_fixedpoint, cfg_print_fixedpoint,
     cfg_rep_fixedpoint, nullptr);
TYPE(cfg_type_percentage, "percentage", cfg_parse_percentage, cfg_print_percentage,
     cfg_rep_percentage, nullptr);
TYPE(cfg_type_netprefix, "netprefix", cfg_parse_netprefix, cfg_print_netprefix,
     cfg_rep_netprefix, nullptr);
// There is no parser because cfg_parse_mapbody builds these lists itself when a clause may repeat.
// The element type is null since each value in the list carries its own.
TYPE(cfg_type_multilist, "list", nullptr, cfg_print_spacelist, cfg_rep_list, nullptr);

// Words of an acl reference print bare when they read back the same.
static void print_aclname(cfg_printer *p, const cfg_obj_t *obj) {
  // The test mirrors parse_amlelement. A name starting with a digit or holding a ':' would be read
  // back as an address, and a bare "key" as the start of a key reference, so "10net" and "key" are
  // printed in quotes while "internal-nets" stays bare. An empty name needs quotes to be visible
  // at all.
  const std::string_view s = obj->str;
  bool bare = !s.empty() && std::isalpha(static_cast<unsigned char>(s[0])) &&
              s.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                                  "0123456789-_.") == std::string::npos &&
              s != "key";
  if (bare) {
    cfg_print_ustring(p, obj);
  } else {
    cfg_print_qstring(p, obj);
  }
}
TYPE(cfg_type_aclname, "acl_name", cfg_parse_astring, print_aclname, cfg_rep_string,
     nullptr);

// Domain names are strings checked as names by their users; keeping them
// strings here lets the checker report them with its own messages.
#define cfg_type_domainname cfg_type_astring

// The flags say what the shared address parser accepts: which families, whether a port may follow,
// and whether "*" may stand for the address.
static const cfg_sockaddrdef sa_any = {CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_PORTOK};
static const cfg_sockaddrdef sa_anywild = {CFG_ADDR_V4OK | CFG_ADDR_V6OK | CFG_ADDR_PORTOK |
                                           CFG_ADDR_WILDOK};
// The single-family forms serve clauses that come in pairs, such as transfer-source and
// transfer-source-v6, so that an address of the other family is refused while parsing.
static const cfg_sockaddrdef sa_4wild = {CFG_ADDR_V4OK | CFG_ADDR_PORTOK | CFG_ADDR_WILDOK};
static const cfg_sockaddrdef sa_6wild = {CFG_ADDR_V6OK | CFG_ADDR_PORTOK | CFG_ADDR_WILDOK};
// Without the port flag, only an address is taken; the dns64 suffix uses this form.
static const cfg_sockaddrdef sa_noport = {CFG_ADDR_V4OK | CFG_ADDR_V6OK};
TYPE(cfg_type_sockaddr, "sockaddr", cfg_parse_sockaddr, cfg_print_sockaddr, cfg_rep_sockaddr,
     &sa_any);
// Shares its printed name with the type above. Only the flags differ: this one also allows the
// wildcard, which listening addresses of control and statistics channels need.
TYPE(cfg_type_sockaddrwild, "sockaddr", cfg_parse_sockaddr, cfg_print_sockaddr,
     cfg_rep_sockaddr, &sa_anywild);
TYPE(cfg_type_sockaddr4wild, "sockaddr4wild", cfg_parse_sockaddr, cfg_print_sockaddr,
     cfg_rep_sockaddr, &sa_4wild);
TYPE(cfg_type_sockaddr6wild, "sockaddr6wild", cfg_parse_sockaddr, cfg_print_sockaddr,
     cfg_rep_sockaddr, &sa_6wild);
TYPE(cfg_type_netaddr, "netaddr", cfg_parse_sockaddr, cfg_print_sockaddr, cfg_rep_sockaddr,
     &sa_noport);

// Numbers written C-style (0600 octal, 0x hex), for file permissions.
static kel_result_t parse_cnumber(cfg_parser_t *pctx, const cfg_type_t *type,
                                  cfg_obj_t **ret) {
  // The token has to be peeked before its text is used. The reference t then stays good until
  // cfg_consume, which is why the token is consumed only after the number is stored.
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const std::string &t = pctx->tok.text;
  char *end = nullptr;
  unsigned long long v = 0;
  // Requiring a leading digit shuts out signs and blanks, which strtoull would accept: "-1" would
  // otherwise come back as a huge positive number.
  bool ok = pctx->tok.kind == cfg_token::string && !t.empty() &&
            (t[0] >= '0' && t[0] <= '9');
  if (ok) {
    // strtoull reports overflow through errno and never clears it, so an old error would make a
    // good number fail.
    errno = 0;
    // Base 0 picks the base from the prefix: "0600" gives 384, "0x1f" gives 31 and "10" gives 10.
    v = std::strtoull(t.c_str(), &end, 0);
    // The end pointer has to reach the terminator, so "12abc" fails, and so does "08", where octal
    // reading stops at the 8. The last test keeps the cast to 32 bits below from cutting anything
    // off.
    ok = errno == 0 && *end == '\0' && v <= UINT32_MAX;
  }
  if (!ok) {
    cfg_parser_error(pctx, true, "expected integer");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u32 = static_cast<std::uint32_t>(v);
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}
static void print_octal(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  // The leading 0 makes the output read back as octal: 384 is printed as "0600".
  std::snprintf(buf, sizeof(buf), "0%o", obj->u32);
  cfg_print_cstr(p, buf);
}
TYPE(cfg_type_perm, "permissions", parse_cnumber, print_octal, cfg_rep_uint32, nullptr);
// Accepts the same spellings as permissions but prints in decimal. The owner and group of a unix
// control socket use it.
TYPE(cfg_type_cuint32, "integer", parse_cnumber, cfg_print_uint32, cfg_rep_uint32, nullptr);

// Sizes: a number with an optional K/M/G suffix, "unlimited", and (where
// allowed) "default".  The words are string objects.
static kel_result_t parse_sizeval(cfg_parser_t *pctx, const cfg_type_t *type,
                                  cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const std::string &t = pctx->tok.text;
  std::uint64_t v = 0, unit = 1;
  std::size_t n = t.size();
  // A suffix counts only when something stands before it. A lone "k" keeps its letter and fails
  // the digit check below.
  if (pctx->tok.kind == cfg_token::string && n > 1) {
    switch (t[n - 1]) {
    // Suffixes are powers of 1024 and either case is accepted, so "10M" becomes 10485760. Dropping
    // n by one hides the suffix from the digit loop.
    case 'k': case 'K': unit = 1024ull; n--; break;
    case 'm': case 'M': unit = 1024ull * 1024; n--; break;
    case 'g': case 'G': unit = 1024ull * 1024 * 1024; n--; break;
    default: break;
    }
  }
  // The largest 64-bit value has 20 digits, so a longer run is refused without being read, leading
  // zeros included.
  bool ok = pctx->tok.kind == cfg_token::string && n > 0 && n <= 20;
  for (std::size_t i = 0; ok && i < n; i++) {
    unsigned d = static_cast<unsigned>(t[i] - '0');
    // Tests v * 10 + d for overflow without computing it. With v at 1844674407370955161 a final 5
    // still fits and gives the maximum, while a final 6 lowers the limit to 1844674407370955160
    // and is refused. The character tests come first, so a wrapped d from a non-digit is not
    // relied on.
    if (t[i] < '0' || t[i] > '9' || v > (UINT64_MAX - d) / 10) {
      ok = false;
    } else {
      v = v * 10 + d;
    }
  }
  // Digits that fit can still overflow once scaled: "17179869183G" passes, and "17179869184G"
  // would be exactly 2 to the 64th and is refused.
  if (ok && v > UINT64_MAX / unit) ok = false;
  if (!ok) {
    cfg_parser_error(pctx, true, "expected size value");
    return KEL_R_UNEXPECTEDTOKEN;
  }
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->u64 = v * unit;
  cfg_consume(pctx);
  *ret = obj;
  return KEL_R_SUCCESS;
}
// Uses the largest unit that divides the value exactly, so the output reads back as the same
// number: 1048576 prints as "1M", 1572864 as "1536K" and 1000 as "1000".
static void print_sizeval(cfg_printer *p, const cfg_obj_t *obj) {
  char buf[32];
  std::uint64_t v = obj->u64;
  const char *suffix = "";
  // Zero is divisible by every unit; the test for it makes zero print as a plain "0" and not "0G".
  if (v != 0 && v % (1024ull * 1024 * 1024) == 0) {
    v /= 1024ull * 1024 * 1024;
    suffix = "G";
  } else if (v != 0 && v % (1024ull * 1024) == 0) {
    v /= 1024ull * 1024;
    suffix = "M";
  } else if (v != 0 && v % 1024 == 0) {
    v /= 1024;
    suffix = "K";
  }
  std::snprintf(buf, sizeof(buf), "%llu%s", static_cast<unsigned long long>(v), suffix);
  cfg_print_cstr(p, buf);
}
TYPE(cfg_type_sizeval, "sizeval", parse_sizeval, print_sizeval, cfg_rep_uint64, nullptr);

static kel_result_t parse_size_common(cfg_parser_t *pctx, bool default_ok, cfg_obj_t **ret) {
  // Declared here because the type is defined further down, next to the wrappers that use this
  // function.
  extern const cfg_type_t cfg_type_sizeword;
  // Where "default" is not allowed it falls through to the number parser and is reported as a bad
  // size.
  if (cfg_peek_word(pctx, "unlimited") || (default_ok && cfg_peek_word(pctx, "default"))) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_sizeword);
    // A fixed spelling is stored instead of the token's text, so readers can compare the string
    // directly. The word is looked at again before it is consumed, as nothing is left to test
    // afterwards.
    obj->str = cfg_peek_word(pctx, "unlimited") ? "unlimited" : "default";
    cfg_consume(pctx);
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  return cfg_parse_obj(pctx, &cfg_type_sizeval, ret);
}
// The type argument is ignored: the object is either a size word or a number, and callers have to
// ask which before reading it.
static kel_result_t parse_size(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  return parse_size_common(pctx, true, ret);
}
static kel_result_t parse_sizenodefault(cfg_parser_t *pctx, const cfg_type_t *,
                                        cfg_obj_t **ret) {
  return parse_size_common(pctx, false, ret);
}
TYPE(cfg_type_sizeword, "size_word", cfg_parse_ustring, cfg_print_ustring, cfg_rep_string,
     nullptr);
// A selecting type: parse_size returns an object typed as a size word or a size number, and that
// type prints it. This is why the print function here can be null and the rep void, a pattern
// repeated for the other choosing types below.
TYPE(cfg_type_size, "size", parse_size, nullptr, cfg_rep_void, nullptr);
// For limits where "default" has no meaning to the grammar, such as max-cache-size and
// max-journal-size.
TYPE(cfg_type_sizenodefault, "size_no_default", parse_sizenodefault, nullptr, cfg_rep_void,
     nullptr);

// "none" (a void object) or a quoted string.
static kel_result_t parse_qstringornone(cfg_parser_t *pctx, const cfg_type_t *,
                                        cfg_obj_t **ret) {
  extern const cfg_type_t cfg_type_none;
  // The word is tested first since the quoted-string parser would reject it. Readers tell the two
  // results apart by rep: void for "none", string for anything else.
  if (cfg_peek_word(pctx, "none")) {
    *ret = cfg_obj_new(pctx, &cfg_type_none);
    cfg_consume(pctx);
    return KEL_R_SUCCESS;
  }
  return cfg_parse_obj(pctx, &cfg_type_qstring, ret);
}
static void print_none(cfg_printer *p, const cfg_obj_t *) { cfg_print_cstr(p, "none"); }
// Stored as a void but given its own printer, so that the word is written out again; a clause
// whose value is a true void prints its name alone.
TYPE(cfg_type_none, "none", cfg_parse_void, print_none, cfg_rep_void, nullptr);
TYPE(cfg_type_qstringornone, "quoted_string_or_none", parse_qstringornone, nullptr,
     cfg_rep_void, nullptr);

// server-id: none | hostname (a boolean true) | "text".
static void print_hostname(cfg_printer *p, const cfg_obj_t *) { cfg_print_cstr(p, "hostname"); }
// The boolean rep is what separates this form from "none", a void, and from a literal text, a
// string.
TYPE(cfg_type_hostname, "hostname", cfg_parse_void, print_hostname, cfg_rep_boolean, nullptr);
static kel_result_t parse_serverid(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  if (cfg_peek_word(pctx, "hostname")) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_hostname);
    obj->boolean = true;
    cfg_consume(pctx);
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  // The remaining two forms are shared with the options that take a string or "none". Null is
  // passed for the type because that function does not use it.
  return parse_qstringornone(pctx, nullptr, ret);
}
TYPE(cfg_type_serverid, "server_id", parse_serverid, nullptr, cfg_rep_void, nullptr);

// Enumerations.
#define ENUM(var, name, boolean_too, ...)                                   \
  static const char *const var##_values[] = {__VA_ARGS__, nullptr};         \
  static const cfg_enumdef var##_def = {var##_values, boolean_too};         \
  TYPE(var, name, cfg_parse_enum, cfg_print_ustring, cfg_rep_string, &var##_def)

// The words double as the values: an enumeration is stored as a string, and code using it compares
// the text. The list ends in a null added by the macro, so new words can simply be appended.
ENUM(cfg_type_zonetype, "zonetype", false, "master", "slave", "stub", "static-stub", "hint",
     "forward", "delegation-only", "redirect");
ENUM(cfg_type_checkmode, "checkmode", false, "fail", "warn", "ignore");
ENUM(cfg_type_checkkind, "checkkind", false, "master", "slave", "response");
// The true flag lets a boolean stand in place of the listed words, so a reader has to check
// whether the object is a boolean or a string before using it.
ENUM(cfg_type_dialup, "dialuptype", true, "notify", "notify-passive", "refresh", "passive");
ENUM(cfg_type_notify, "notifytype", true, "explicit", "master-only");
ENUM(cfg_type_zonestat, "zonestat", true, "full", "terse", "none");
ENUM(cfg_type_ixfrdiff, "ixfrdiff", true, "master", "slave");
// With a single word in the list this amounts to yes, no or "auto", the form dnssec-validation
// takes.
ENUM(cfg_type_boolorauto, "boolorauto", true, "auto");
ENUM(cfg_type_filteraaaa, "filter_aaaa", true, "break-dnssec");
ENUM(cfg_type_autodnssec, "autodnssec", false, "allow", "maintain", "off");
ENUM(cfg_type_updatemode, "dnssecupdatemode", false, "maintain", "no-resign");
ENUM(cfg_type_serialmethod, "serialupdatemethod", false, "increment", "unixtime");
ENUM(cfg_type_masterformat, "masterformat", false, "text", "raw");
ENUM(cfg_type_transferformat, "transferformat", false, "many-answers", "one-answer");
ENUM(cfg_type_forwardtype, "forwardtype", false, "first", "only");
ENUM(cfg_type_ordering, "ordering", false, "fixed", "random", "cyclic");
ENUM(cfg_type_grantdeny, "mode", false, "grant", "deny");
// The match type also decides the shape of the rule around it: after "zonesub" parse_updaterule
// expects no name, after the others it does.
ENUM(cfg_type_matchtype, "matchtype", false, "name", "subdomain", "wildcard", "self",
     "selfsub", "selfwild", "krb5-self", "ms-self", "krb5-subdomain", "ms-subdomain",
     "tcp-self", "6to4-self", "zonesub", "external");
// A list of one word makes that word mandatory at its place in a managed key. It is kept as a
// field of its own, so another way of initialising a key could be added here.
ENUM(cfg_type_managedinit, "managedinit", false, "initial-key");
// "cname" is the one policy followed by an argument, which parse_rpzpolicy reads after seeing this
// word.
ENUM(cfg_type_rpzpolicyname, "policy_name", false, "given", "disabled", "passthru",
     "nxdomain", "nodata", "cname");

// ---------------------------------------------------------------- lists

#define LIST(var, name, elt) \
  TYPE(var, name, cfg_parse_bracketed_list, cfg_print_bracketed_list, cfg_rep_list, &elt)
// Elements stand side by side without braces or separators, and the list ends at the first token
// that is no value. It therefore has to be the last part of its clause.
#define SPACELIST(var, name, elt) \
  TYPE(var, name, cfg_parse_spacelist, cfg_print_spacelist, cfg_rep_list, &elt)
// The empty field added at the end has a null name, where the counting and printing loops stop.
// The table is called after the type with "_fields" added, a name that some types below refer to
// directly.
#define TUPLE(var, name, ...)                                         \
  static const cfg_tuplefielddef var##_fields[] = {__VA_ARGS__, {}};  \
  TYPE(var, name, cfg_parse_tuple, cfg_print_tuple, cfg_rep_tuple, var##_fields)

LIST(cfg_type_bracketed_astring, "bracketed_strings", cfg_type_astring);
LIST(cfg_type_bracketed_sockaddr, "bracketed_sockaddrs", cfg_type_sockaddr);
// May be empty: an update rule without record types gives a list of no elements and not a void.
SPACELIST(cfg_type_typelist, "types", cfg_type_ustring);

// ---------------------------------------------------------------- address match lists

static void print_negated(cfg_printer *p, const cfg_obj_t *obj);
// The two types below need these printers before they are defined, and the printers in turn rely
// on how parse_amlelement fills the tuples.
static void print_keyref(cfg_printer *p, const cfg_obj_t *obj);
static const cfg_tuplefielddef keyref_fields[] = {{"name", &cfg_type_astring, CFG_FIELD_PLAIN},
                                                  {}};
// The value has no fixed type, since what follows a '!' can be an address, a key, a name or a
// list. The table exists so that cfg_tuple_get can find the field by its name, as compile_element
// does.
static const cfg_tuplefielddef negated_fields[] = {{"value", nullptr, CFG_FIELD_PLAIN}, {}};
// There is no parser here: parse_amlelement creates these tuples itself after seeing the word
// "key". compile_element recognises them by the address of this type, so it must remain a single
// object.
TYPE(cfg_type_keyref, "key_reference", nullptr, print_keyref, cfg_rep_tuple, keyref_fields);
TYPE(cfg_type_negated, "negated", nullptr, print_negated, cfg_rep_tuple, negated_fields);
TYPE(cfg_type_aml_netprefix, "netprefix", cfg_parse_netprefix, cfg_print_netprefix,
     cfg_rep_netprefix, nullptr);

// Declared ahead to close a circle: an element can be a list, the list type needs the element
// type, and the element type needs this function.
static kel_result_t parse_amlelement(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret);
TYPE(cfg_type_amlelement, "address_match_element", parse_amlelement, nullptr, cfg_rep_void,
     nullptr);
// Elements may be lists of this same type, to any depth the input has. The depth limit is applied
// later, when the list is compiled.
LIST(cfg_type_bracketed_aml, "address_match_list", cfg_type_amlelement);

// Decides by the first token alone, in a fixed order: '!', '{', the word "key", something that
// looks like an address, and last a name. "any" and "none" are not special here; they are kept as
// names and given meaning by compile_element.
static kel_result_t parse_amlelement(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (cfg_peek_special(pctx, '!')) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_negated);
    cfg_consume(pctx);
    // The field is set to null before the recursive call, so that destroying the tuple after a
    // failure finds either nothing or a complete value.
    obj->fields.assign(1, nullptr);
    r = parse_amlelement(pctx, nullptr, &obj->fields[0]);
    // The recursion would accept "!!a" as a negated negation, so an inner object of this same type
    // is refused. The result is tested first because the field is still null after a failure.
    if (r != KEL_R_SUCCESS || obj->fields[0]->type == &cfg_type_negated) {
      // An error from the inner call has already been reported and is passed on without a second
      // message.
      if (r == KEL_R_SUCCESS) {
        cfg_parser_error(pctx, true, "double negation");
        r = KEL_R_FAILURE;
      }
      cfg_obj_destroy(pctx, &obj);
      return r;
    }
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  if (cfg_peek_special(pctx, '{')) return cfg_parse_obj(pctx, &cfg_type_bracketed_aml, ret);
  // A key reference is stored as a tuple of one name, without the word "key", which print_keyref
  // writes back.
  if (cfg_peek_word(pctx, "key")) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_keyref);
    cfg_consume(pctx);
    obj->fields.assign(1, nullptr);
    r = cfg_parse_obj(pctx, &cfg_type_astring, &obj->fields[0]);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_destroy(pctx, &obj);
      return r;
    }
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  if (pctx->tok.kind == cfg_token::string) {
    const std::string &t = pctx->tok.text;
    bool looks_numeric = !t.empty() && (std::isdigit(static_cast<unsigned char>(t[0])) ||
                                        t.find(':') != std::string::npos);
    // Once a word looks numeric there is no way back to a name: "10net" is tried as a prefix. In
    // quotes it is another kind of token and skips this test.
    if (looks_numeric) return cfg_parse_obj(pctx, &cfg_type_aml_netprefix, ret);
  }
  if (pctx->tok.kind == cfg_token::string || pctx->tok.kind == cfg_token::qstring) {
    return cfg_parse_obj(pctx, &cfg_type_aclname, ret);
  }
  cfg_parser_error(pctx, true, "expected address match element");
  return KEL_R_UNEXPECTEDTOKEN;
}

static void print_negated(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_chars(p, "!", 1);
  cfg_print_obj(p, obj->fields[0]);
}
static void print_keyref(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_cstr(p, "key ");
  cfg_print_obj(p, obj->fields[0]);
}

// Ports: N | range lo hi.
static void print_portrange(cfg_printer *p, const cfg_obj_t *obj);
// Both numbers are plain fields and must be present. The word "range" is not part of the tuple.
static const cfg_tuplefielddef portrange_fields[] = {
    {"loport", &cfg_type_uint32, CFG_FIELD_PLAIN},
    {"hiport", &cfg_type_uint32, CFG_FIELD_PLAIN},
    {}};
TYPE(cfg_type_portrange, "port_range", cfg_parse_tuple, print_portrange, cfg_rep_tuple,
     portrange_fields);
static kel_result_t parse_portelt(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  if (cfg_peek_word(pctx, "range")) {
    // The word is consumed before the tuple is parsed and put back by print_portrange. The port
    // list therefore holds two kinds of elements, a bare number or a tuple of two.
    cfg_consume(pctx);
    return cfg_parse_obj(pctx, &cfg_type_portrange, ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_uint32, ret);
}
static void print_portrange(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_cstr(p, "range ");
  cfg_print_tuple(p, obj);
}
TYPE(cfg_type_portelt, "port", parse_portelt, nullptr, cfg_rep_void, nullptr);
// The four avoid and use UDP port clauses share this type, as in { 53; range 1024 2000; }.
LIST(cfg_type_bracketed_portlist, "bracketed_ports", cfg_type_portelt);

// [port N] { addr [port N]; ... }
TUPLE(cfg_type_portiplist, "portiplist", {"port", &cfg_type_uint32, CFG_FIELD_KW},
      {"addresses", &cfg_type_bracketed_sockaddr, CFG_FIELD_PLAIN});

// listen-on [port N] { aml }
TUPLE(cfg_type_listenon, "listenon", {"port", &cfg_type_uint32, CFG_FIELD_KW},
      {"acl", &cfg_type_bracketed_aml, CFG_FIELD_PLAIN});

// Masters lists: [port N] { (addr [port N] | listname) [key k]; ... }
static kel_result_t parse_masterselement(cfg_parser_t *pctx, const cfg_type_t *,
                                         cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  // The text is tested before it is parsed, so the name of another masters list is not reported as
  // a bad address. A quoted string is taken as a name even when it holds an address.
  if (pctx->tok.kind == cfg_token::string && cfg_text_isaddress(pctx, pctx->tok.text)) {
    return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_astring, ret);
}
TYPE(cfg_type_masterselement_value, "masterselement", parse_masterselement, nullptr,
     cfg_rep_void, nullptr);
TUPLE(cfg_type_masterselement, "masters_element",
      {"masterselement", &cfg_type_masterselement_value, CFG_FIELD_PLAIN},
      {"key", &cfg_type_astring, CFG_FIELD_KW});
// Each element is a tuple of the address or list name and an optional key, so readers reach the
// value through its first field.
LIST(cfg_type_bracketed_masters, "bracketed_masters", cfg_type_masterselement);
// The form inside a zone. The port before the braces belongs to the whole list and is stored
// separately; it is not copied into the addresses during parsing.
TUPLE(cfg_type_namesockaddrkeylist, "masters_list", {"port", &cfg_type_uint32, CFG_FIELD_KW},
      {"addresses", &cfg_type_bracketed_masters, CFG_FIELD_PLAIN});
// The top-level statement, which adds a name for other lists to refer to. It shares the clause
// word "masters" with the type above, and the level of the map decides which one is read.
TUPLE(cfg_type_mastersstmt, "masters", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"port", &cfg_type_uint32, CFG_FIELD_KW},
      {"addresses", &cfg_type_bracketed_masters, CFG_FIELD_PLAIN});

// Addresses or names with ports (dual-stack-servers, the control client).
TUPLE(cfg_type_nameport, "name_port", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"port", &cfg_type_uint32, CFG_FIELD_KW});
static kel_result_t parse_sockaddrnameport(cfg_parser_t *pctx, const cfg_type_t *,
                                           cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  // The same test as for masters. An address carries its own port inside the socket address, while
  // a name gets a tuple with a separate port field, so readers have to handle two layouts.
  if (pctx->tok.kind == cfg_token::string && cfg_text_isaddress(pctx, pctx->tok.text)) {
    return cfg_parse_obj(pctx, &cfg_type_sockaddr, ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_nameport, ret);
}
TYPE(cfg_type_sockaddrnameport, "sockaddrnameport", parse_sockaddrnameport, nullptr,
     cfg_rep_void, nullptr);
LIST(cfg_type_bracketed_sockaddrnameport, "bracketed_sockaddrnameports",
     cfg_type_sockaddrnameport);
// As with the masters lists, the port in front is kept apart from the ports of single elements.
TUPLE(cfg_type_dualstack, "dual_stack_servers", {"port", &cfg_type_uint32, CFG_FIELD_KW},
      {"addresses", &cfg_type_bracketed_sockaddrnameport, CFG_FIELD_PLAIN});

// Ports are not accepted by these two, because parse_querysource reads the word "port" itself in
// order to allow "*" and either order.
static const cfg_sockaddrdef a4wild = {CFG_ADDR_V4OK | CFG_ADDR_WILDOK};
static const cfg_sockaddrdef a6wild = {CFG_ADDR_V6OK | CFG_ADDR_WILDOK};
TYPE(cfg_type_addr4wild, "address4wild", cfg_parse_sockaddr, cfg_print_sockaddr,
     cfg_rep_sockaddr, &a4wild);
TYPE(cfg_type_addr6wild, "address6wild", cfg_parse_sockaddr, cfg_print_sockaddr,
     cfg_rep_sockaddr, &a6wild);

// query-source: [address] (addr | *) [port (N | *)], or address and port
// in either order.  The result is one socket address, port 0 for none.
static kel_result_t parse_querysource(cfg_parser_t *pctx, const cfg_type_t *type,
                                      cfg_obj_t **ret) {
  // The definition is used only to choose the family here; the address itself is read by one of
  // the port-less types above.
  const auto *def = static_cast<const cfg_sockaddrdef *>(type->of);
  const cfg_type_t *satype = (def->flags & CFG_ADDR_V4OK) != 0 ? &cfg_type_addr4wild
                                                               : &cfg_type_addr6wild;
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  bool have_addr = false, have_port = false;
  in_port_t port = 0;
  kel_sockaddr_t sa;
  // Each pass takes one part. "port" with its number starts the next pass at once, while "address"
  // falls through to the address read below. The loop ends when nothing is left to take, so "port
  // 53 address *" and "* port 53" give the same object.
  for (;;) {
    if (!have_addr && cfg_peek_word(pctx, "address")) {
      cfg_consume(pctx);
    } else if (!have_port && cfg_peek_word(pctx, "port")) {
      cfg_consume(pctx);
      r = cfg_peek(pctx);
      if (r != KEL_R_SUCCESS) break;
      if (pctx->tok.kind == cfg_token::string && pctx->tok.text == "*") {
        // A port of "*" is stored as 0, the same as no port at all, so a reader cannot tell the
        // two apart.
        port = 0;
        cfg_consume(pctx);
      } else {
        cfg_obj_t *pobj = nullptr;
        r = cfg_parse_obj(pctx, &cfg_type_uint32, &pobj);
        if (r != KEL_R_SUCCESS) break;
        // Checked on the full 32-bit value before the cast: 65536 would be cut to 0 and pass for
        // "no port". The result is kept in a flag because the number object is destroyed before
        // the error is raised.
        bool bad = pobj->u32 > 65535;
        port = static_cast<in_port_t>(pobj->u32);
        cfg_obj_destroy(pctx, &pobj);
        if (bad) {
          cfg_parser_error(pctx, false, "port out of range");
          r = KEL_R_RANGE;
          break;
        }
      }
      // A second "port" is no longer matched after this; it ends the loop and is left for the
      // caller, which expects a ';'.
      have_port = true;
      continue;
    } else if (have_addr || !cfg_peek_value(pctx)) {
      break;
    }
    if (!have_addr) {
      cfg_obj_t *aobj = nullptr;
      r = cfg_parse_obj(pctx, satype, &aobj);
      if (r != KEL_R_SUCCESS) break;
      // Copied out, since the pointer leads into the object destroyed on the next line.
      sa = *cfg_obj_assockaddr(aobj);
      cfg_obj_destroy(pctx, &aobj);
      have_addr = true;
    }
  }
  // A port alone is not enough, so "port 53" is an error: the address has to be written, if only
  // as "*".
  if (r == KEL_R_SUCCESS && !have_addr) {
    cfg_parser_error(pctx, true, "expected address");
    r = KEL_R_UNEXPECTEDTOKEN;
  }
  // The breaks above for failures all lead here with r set, so this is the one place that frees
  // the object.
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  // Set after the loop because the port may be read before the address, which would overwrite it.
  kel_sockaddr_setport(&sa, port);
  obj->address().sa = sa;
  *ret = obj;
  return KEL_R_SUCCESS;
}
static void print_querysource(cfg_printer *p, const cfg_obj_t *obj) {
  // The word is optional when reading but is always written, whichever way the clause was spelled.
  cfg_print_cstr(p, "address ");
  cfg_print_sockaddr(p, obj);
}
// The family flag here steers parse_querysource, which reads it through the type's "of" pointer.
static const cfg_sockaddrdef qs4 = {CFG_ADDR_V4OK | CFG_ADDR_WILDOK};
static const cfg_sockaddrdef qs6 = {CFG_ADDR_V6OK | CFG_ADDR_WILDOK};
TYPE(cfg_type_querysource4, "querysource4", parse_querysource, print_querysource,
     cfg_rep_sockaddr, &qs4);
TYPE(cfg_type_querysource6, "querysource6", parse_querysource, print_querysource,
     cfg_rep_sockaddr, &qs6);

// ---------------------------------------------------------------- option values

// check-names: (kind mode) pairs outside zones, one mode in a zone.
TUPLE(cfg_type_checknames, "checknames", {"type", &cfg_type_checkkind, CFG_FIELD_PLAIN},
      {"mode", &cfg_type_checkmode, CFG_FIELD_PLAIN});

// rrset-order { [class c] [type t] [name "n"] order o; }
TUPLE(cfg_type_rrsetorderingelement, "rrset_ordering_element",
      {"class", &cfg_type_ustring, CFG_FIELD_KW}, {"type", &cfg_type_ustring, CFG_FIELD_KW},
      {"name", &cfg_type_astring, CFG_FIELD_KW},
      {"order", &cfg_type_ordering, CFG_FIELD_KWREQ});
// The fields of an element are all keywords and so may come in any order. Class, type and name
// become voids when left out, while a missing "order" fails the element.
LIST(cfg_type_rrsetorder, "rrset_order", cfg_type_rrsetorderingelement);

// sig-validity-interval N [M]
TUPLE(cfg_type_sigvalidityinterval, "validityinterval",
      {"validity", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"re-sign", &cfg_type_uint32, CFG_FIELD_OPT});

// update-policy local | { grant|deny identity matchtype [name] [types]; }
static kel_result_t parse_updaterule(cfg_parser_t *pctx, const cfg_type_t *type,
                                     cfg_obj_t **ret);
// The fields are marked plain, yet a rule may lack a name. The table serves printing and lookup by
// name, while parse_updaterule does the reading, because whether the name is there depends on the
// field before it.
TUPLE(cfg_type_updaterule_fields, "update_rule", {"mode", &cfg_type_grantdeny, CFG_FIELD_PLAIN},
      {"identity", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"matchtype", &cfg_type_matchtype, CFG_FIELD_PLAIN},
      {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"types", &cfg_type_typelist, CFG_FIELD_PLAIN});
static kel_result_t parse_updaterule(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_updaterule_fields);
  // Five slots in the order of the table above: mode, identity, match type, name, types. The
  // numbers used below must follow any change to that table.
  obj->fields.assign(5, nullptr);
  r = cfg_parse_obj(pctx, &cfg_type_grantdeny, &obj->fields[0]);
  if (r == KEL_R_SUCCESS) r = cfg_parse_obj(pctx, &cfg_type_astring, &obj->fields[1]);
  if (r == KEL_R_SUCCESS) r = cfg_parse_obj(pctx, &cfg_type_matchtype, &obj->fields[2]);
  if (r == KEL_R_SUCCESS) {
    // "grant k zonesub A TXT" has no name, so a void takes its slot and "A TXT" become the types.
    // Without this the "A" would be read as the name.
    if (std::strcmp(obj->fields[2]->str.c_str(), "zonesub") == 0) {
      obj->fields[3] = cfg_obj_new(pctx, &cfg_type_void);
    } else {
      r = cfg_parse_obj(pctx, &cfg_type_astring, &obj->fields[3]);
    }
  }
  if (r == KEL_R_SUCCESS) r = cfg_parse_obj(pctx, &cfg_type_typelist, &obj->fields[4]);
  // Each step runs only if the one before it worked, so a failure at any of them arrives here, and
  // slots not reached are still null.
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
}
// The doubled suffix is the table the macro made for the tuple type above. Finished rules carry
// that tuple type and not this one, which serves as the element type of the list.
TYPE(cfg_type_updaterule, "update_rule", parse_updaterule, cfg_print_tuple, cfg_rep_tuple,
     cfg_type_updaterule_fields_fields);
LIST(cfg_type_updaterules, "update_rules", cfg_type_updaterule);
static kel_result_t parse_updatepolicy(cfg_parser_t *pctx, const cfg_type_t *,
                                       cfg_obj_t **ret) {
  // The word gives a string and the braces a list of rules, so a reader tests the object for one
  // or the other.
  if (cfg_peek_word(pctx, "local")) return cfg_parse_obj(pctx, &cfg_type_ustring, ret);
  return cfg_parse_obj(pctx, &cfg_type_updaterules, ret);
}
TYPE(cfg_type_updatepolicy, "update_policy", parse_updatepolicy, nullptr, cfg_rep_void,
     nullptr);

// dnssec-lookaside no | auto | domain trust-anchor anchor
TUPLE(cfg_type_lookaside_fields, "lookaside", {"domain", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"trust-anchor", &cfg_type_astring, CFG_FIELD_KW});
static kel_result_t parse_lookaside(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  // Tested before the tuple form, which would otherwise take "no" or "auto" as a domain name.
  if (cfg_peek_word(pctx, "no") || cfg_peek_word(pctx, "auto")) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_lookaside_fields);
    obj->fields.assign(2, nullptr);
    // The word goes into the domain field, so both forms have the same two-field layout. With a
    // void trust anchor it can be told from a domain that has one.
    r = cfg_parse_obj(pctx, &cfg_type_ustring, &obj->fields[0]);
    // Filled whether or not the word was read; if it was not, the destroy below takes this void
    // with it.
    obj->fields[1] = cfg_obj_new(pctx, &cfg_type_void);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_destroy(pctx, &obj);
      return r;
    }
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  return cfg_parse_tuple(pctx, &cfg_type_lookaside_fields, ret);
}
TYPE(cfg_type_lookaside, "lookaside", parse_lookaside, nullptr, cfg_rep_void, nullptr);

// response-policy { zone "n" [policy p [cname]]; } [options]
TUPLE(cfg_type_rpzpolicy_fields, "rpz_policy",
      {"policy name", &cfg_type_rpzpolicyname, CFG_FIELD_PLAIN},
      {"cname", &cfg_type_astring, CFG_FIELD_PLAIN});
// The table lists the second field as plain, but it belongs to one policy only, which a generic
// tuple cannot express; hence the reading by hand.
static kel_result_t parse_rpzpolicy(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_rpzpolicy_fields);
  obj->fields.assign(2, nullptr);
  r = cfg_parse_obj(pctx, &cfg_type_rpzpolicyname, &obj->fields[0]);
  if (r == KEL_R_SUCCESS) {
    // "policy cname other.example" stores the target in the second slot. For a policy such as
    // "nxdomain" the slot gets a void, which the printer leaves out.
    if (obj->fields[0]->str == "cname") {
      r = cfg_parse_obj(pctx, &cfg_type_astring, &obj->fields[1]);
    } else {
      obj->fields[1] = cfg_obj_new(pctx, &cfg_type_void);
    }
  }
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
}
// Borrows the field table of the tuple type above, which is also the type that parsed objects
// carry.
TYPE(cfg_type_rpzpolicy, "rpz_policy", parse_rpzpolicy, cfg_print_tuple, cfg_rep_tuple,
     cfg_type_rpzpolicy_fields_fields);
// The first field is looked up as "zone name" but written as "zone", which is what the fourth
// value is for. As the fields are all keywords, the zone need not come first, though it must be
// present.
TUPLE(cfg_type_rpzzone, "rpz_zone",
      {"zone name", &cfg_type_astring, CFG_FIELD_KWREQ, "zone"},
      {"policy", &cfg_type_rpzpolicy, CFG_FIELD_KW},
      {"recursive-only", &cfg_type_boolean, CFG_FIELD_KW},
      {"max-policy-ttl", &cfg_type_uint32, CFG_FIELD_KW});
LIST(cfg_type_rpzlist, "rpz_list", cfg_type_rpzzone);
// Three of the options can also be given for a single zone inside the braces. The closing brace
// separates them: a word before it belongs to a zone, one after it to the whole policy.
TUPLE(cfg_type_rpz, "response_policy", {"zone list", &cfg_type_rpzlist, CFG_FIELD_PLAIN},
      {"recursive-only", &cfg_type_boolean, CFG_FIELD_KW},
      {"break-dnssec", &cfg_type_boolean, CFG_FIELD_KW},
      {"max-policy-ttl", &cfg_type_uint32, CFG_FIELD_KW},
      {"min-ns-dots", &cfg_type_uint32, CFG_FIELD_KW});

// deny-answer-addresses { aml } [except-from { names }]; the aliases form.
TUPLE(cfg_type_denyaddresses, "deny_addresses", {"acl", &cfg_type_bracketed_aml, CFG_FIELD_PLAIN},
      {"except-from", &cfg_type_bracketed_astring, CFG_FIELD_KW});
// Parallel to the type above, but the first field is called "name" and holds strings, where the
// other is called "acl" and holds a match list.
TUPLE(cfg_type_denyaliases, "deny_aliases", {"name", &cfg_type_bracketed_astring, CFG_FIELD_PLAIN},
      {"except-from", &cfg_type_bracketed_astring, CFG_FIELD_KW});
TUPLE(cfg_type_disablealgorithm, "disable_algorithm", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"algorithms", &cfg_type_bracketed_astring, CFG_FIELD_PLAIN});
TUPLE(cfg_type_mustbesecure, "must_be_secure", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"value", &cfg_type_boolean, CFG_FIELD_PLAIN});
// root-delegation-only [exclude { names }]: void, or the list of names.
static kel_result_t parse_optional_exclude(cfg_parser_t *pctx, const cfg_type_t *,
                                           cfg_obj_t **ret) {
  extern const cfg_type_t cfg_type_excludelist;
  // The word is consumed and is not part of the list; print_excludelist writes it back. Without it
  // the value is a void, and the clause prints as its bare name.
  if (cfg_peek_word(pctx, "exclude")) {
    cfg_consume(pctx);
    return cfg_parse_obj(pctx, &cfg_type_excludelist, ret);
  }
  return cfg_parse_obj(pctx, &cfg_type_void, ret);
}
static void print_excludelist(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_cstr(p, "exclude ");
  cfg_print_bracketed_list(p, obj);
}
// Holds the same kind of list as cfg_type_bracketed_astring and exists for its printer, which has
// to add the word in front.
TYPE(cfg_type_excludelist, "exclude_list", cfg_parse_bracketed_list, print_excludelist,
     cfg_rep_list, &cfg_type_astring);
TYPE(cfg_type_optional_exclude, "optional_exclude", parse_optional_exclude, nullptr,
     cfg_rep_void, nullptr);
TUPLE(cfg_type_tkeydhkey, "tkey_dhkey", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"keyid", &cfg_type_uint32, CFG_FIELD_PLAIN});
TUPLE(cfg_type_serverkey_fields, "server_key", {"name", &cfg_type_astring, CFG_FIELD_PLAIN});

// keys "k"; or keys { "k"; }; -- one key either way, a string.
static kel_result_t parse_serverkeys(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  // Without a brace this is an ordinary string, and the braces leave no trace in the result, so
  // both spellings print alike.
  if (!cfg_peek_special(pctx, '{')) return cfg_parse_obj(pctx, &cfg_type_astring, ret);
  cfg_consume(pctx);
  cfg_obj_t *obj = nullptr;
  kel_result_t r = cfg_parse_obj(pctx, &cfg_type_astring, &obj);
  // The ';' after the key is optional inside the braces. A second key is refused by the next line,
  // which accepts nothing but the '}'.
  if (r == KEL_R_SUCCESS && cfg_peek_special(pctx, ';')) cfg_consume(pctx);
  if (r == KEL_R_SUCCESS) r = cfg_expect_special(pctx, '}');
  if (r != KEL_R_SUCCESS) {
    // obj is still null when reading the key itself failed, and set when only the closing brace
    // was missing.
    if (obj != nullptr) cfg_obj_destroy(pctx, &obj);
    return r;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
}
TYPE(cfg_type_serverkeys, "server_keys", parse_serverkeys, nullptr, cfg_rep_void, nullptr);

// ---------------------------------------------------------------- maps

#define MAP(var, name, level, levelname)                        \
  static const cfg_mapdef var##_def = {level, levelname, nullptr}; \
  TYPE(var, name, cfg_parse_map, cfg_print_map, cfg_rep_map, &var##_def)
// For maps written with a name before the brace. The type of the name is stored in the definition,
// and cfg_parse_named_map reads it before the body.
#define NAMEDMAP(var, name, level, levelname, nametype)             \
  static const cfg_mapdef var##_def = {level, levelname, &nametype}; \
  TYPE(var, name, cfg_parse_named_map, cfg_print_map, cfg_rep_map, &var##_def)
// For whole files: no name and no braces, so the body runs to the end of the input.
#define MAPBODY(var, name, level, levelname)                    \
  static const cfg_mapdef var##_def = {level, levelname, nullptr}; \
  TYPE(var, name, cfg_parse_mapbody, cfg_print_mapbody, cfg_rep_map, &var##_def)

// The mask decides everything about the contents of a map: cfg_parse_mapbody accepts the clauses
// whose mask shares a bit with it. The last string appears only in messages, as in "not allowed in
// 'options'".
MAP(cfg_type_options, "options", CFG_LEVEL_OPTIONS, "options");
MAP(cfg_type_viewopts, "view", CFG_LEVEL_VIEW, "view");
// The map part of a zone statement alone. Name and class are read by the tuple cfg_type_zone
// further down, which has this type as its last field.
MAP(cfg_type_zoneopts, "zone", CFG_LEVEL_ZONE, "zone");
MAP(cfg_type_logging, "logging", CFG_LEVEL_LOGGING, "logging");
MAP(cfg_type_controls, "controls", CFG_LEVEL_CONTROLS, "controls");
MAP(cfg_type_statschannels, "statistics-channels", CFG_LEVEL_STATS, "statistics-channels");
MAP(cfg_type_pebble, "pebble", CFG_LEVEL_PEBBLE, "pebble");
MAP(cfg_type_ratelimit, "rate-limit", CFG_LEVEL_RATELIMIT, "rate-limit");
// Named by an address prefix and not by a string, so a malformed prefix is reported before the
// body is read.
NAMEDMAP(cfg_type_dns64, "dns64", CFG_LEVEL_DNS64, "dns64", cfg_type_netprefix);
// Spelled like the daemon's options but tied to a level of its own, so neither file accepts the
// other's options.
MAP(cfg_type_kctlopts, "options", CFG_LEVEL_KCTLOPT, "options");
NAMEDMAP(cfg_type_key, "key", CFG_LEVEL_KEY, "key", cfg_type_astring);
// Takes the same two clauses as the type above, but at a level where the table marks both as
// required. An ordinary key statement may lack its secret as far as the parser is concerned; a key
// read through this type may not.
NAMEDMAP(cfg_type_keyreq, "key", CFG_LEVEL_KEYREQ, "key", cfg_type_astring);
// Named by a prefix, so one statement can cover a range of addresses. The control client's servers
// further down are named by a string.
NAMEDMAP(cfg_type_server, "server", CFG_LEVEL_SERVER, "server", cfg_type_netprefix);
NAMEDMAP(cfg_type_channel, "channel", CFG_LEVEL_CHANNEL, "channel", cfg_type_astring);
NAMEDMAP(cfg_type_dlz, "dlz", CFG_LEVEL_DLZ, "dlz", cfg_type_astring);
NAMEDMAP(cfg_type_kctlserver, "server", CFG_LEVEL_KCTLSERVER, "server", cfg_type_astring);

// Statements made of a name, an optional class and a map.
TUPLE(cfg_type_zone, "zone", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"class", &cfg_type_ustring, CFG_FIELD_OPT},
      {"options", &cfg_type_zoneopts, CFG_FIELD_PLAIN});
// The class is optional and read by position, so it is any value standing between the name and the
// brace; without one the field is a void.
TUPLE(cfg_type_view, "view", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"class", &cfg_type_ustring, CFG_FIELD_OPT},
      {"options", &cfg_type_viewopts, CFG_FIELD_PLAIN});
// Class and view are both optional and positional: the first value after the name is taken as the
// class, so a view can be given only after a class.
TUPLE(cfg_type_addzone, "addzone", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"class", &cfg_type_ustring, CFG_FIELD_OPT}, {"view", &cfg_type_astring, CFG_FIELD_OPT},
      {"options", &cfg_type_zoneopts, CFG_FIELD_PLAIN});
// The field names "name" and "value" are looked up as strings when acls are compiled, so renaming
// one here must be matched there.
TUPLE(cfg_type_acl, "acl", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"value", &cfg_type_bracketed_aml, CFG_FIELD_PLAIN});

// Trust anchors.
TUPLE(cfg_type_trustedkey, "trusted_key", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"flags", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"protocol", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"algorithm", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"key", &cfg_type_qstring, CFG_FIELD_PLAIN});
// The same as a trusted key with one more word after the name, so the numbers sit one place later.
// Readers that use field names are not affected by the shift.
TUPLE(cfg_type_managedkey, "managed_key", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"init", &cfg_type_managedinit, CFG_FIELD_PLAIN},
      {"flags", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"protocol", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"algorithm", &cfg_type_uint32, CFG_FIELD_PLAIN},
      {"key", &cfg_type_qstring, CFG_FIELD_PLAIN});
LIST(cfg_type_trustedkeys, "trusted_keys", cfg_type_trustedkey);
LIST(cfg_type_managedkeys, "managed_keys", cfg_type_managedkey);

// Logging.
static kel_result_t parse_versions(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  // The result is a string for "unlimited" and a number otherwise, so a reader checks the kind
  // before using it.
  if (cfg_peek_word(pctx, "unlimited")) return cfg_parse_obj(pctx, &cfg_type_ustring, ret);
  return cfg_parse_obj(pctx, &cfg_type_uint32, ret);
}
TYPE(cfg_type_logversions, "logversions", parse_versions, nullptr, cfg_rep_void, nullptr);
// The file name comes first; versions and size may follow in either order. The size may also be a
// word, since its type allows "unlimited" and "default".
TUPLE(cfg_type_logfile, "log_file", {"file", &cfg_type_qstring, CFG_FIELD_PLAIN},
      {"versions", &cfg_type_logversions, CFG_FIELD_KW},
      {"size", &cfg_type_size, CFG_FIELD_KW});
static kel_result_t parse_optional_facility(cfg_parser_t *pctx, const cfg_type_t *,
                                            cfg_obj_t **ret) {
  // A bare "syslog;" is valid: with no value before the ';' the result is a void, which is
  // different from an empty string.
  if (cfg_peek_value(pctx)) return cfg_parse_obj(pctx, &cfg_type_astring, ret);
  return cfg_parse_obj(pctx, &cfg_type_void, ret);
}
TYPE(cfg_type_optional_facility, "optional_facility", parse_optional_facility, nullptr,
     cfg_rep_void, nullptr);
// severity critical|error|warning|notice|info|dynamic | debug [N]: words
// are strings, the debug form a number (1 when no level is written).
static kel_result_t parse_severity(cfg_parser_t *pctx, const cfg_type_t *, cfg_obj_t **ret) {
  extern const cfg_type_t cfg_type_debuglevel;
  static const char *const words[] = {"critical", "error", "warning", "notice",
                                      "info",     "dynamic", nullptr};
  // This definition and the type after it have to be static, because a parsed object keeps a
  // pointer to its type long after the function has returned.
  static const cfg_enumdef def = {words, false};
  static const cfg_type_t sev = {"severity", cfg_parse_enum, cfg_print_ustring,
                                 cfg_rep_string, &def};
  // Tested ahead of the word list, which does not contain "debug", because this form alone may
  // carry a number.
  if (cfg_peek_word(pctx, "debug")) {
    cfg_obj_t *obj = cfg_obj_new(pctx, &cfg_type_debuglevel);
    cfg_consume(pctx);
    // "debug" alone means level 1, and "debug 3" replaces that with 3. Printing always writes the
    // number, so the short form comes back as "debug 1".
    obj->u32 = 1;
    if (cfg_peek_value(pctx)) {
      cfg_obj_t *n = nullptr;
      kel_result_t r = cfg_parse_obj(pctx, &cfg_type_uint32, &n);
      if (r != KEL_R_SUCCESS) {
        cfg_obj_destroy(pctx, &obj);
        return r;
      }
      // Only the number is wanted; the object it came in is destroyed at once, so the result is a
      // single object of the debug type.
      obj->u32 = n->u32;
      cfg_obj_destroy(pctx, &n);
    }
    *ret = obj;
    return KEL_R_SUCCESS;
  }
  return cfg_parse_obj(pctx, &sev, ret);
}
static void print_debuglevel(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_cstr(p, "debug ");
  cfg_print_uint32(p, obj);
}
// Made only inside parse_severity, hence no parser. The integer rep lets readers tell a debug
// level from the severity words, which are strings.
TYPE(cfg_type_debuglevel, "debuglevel", nullptr, print_debuglevel, cfg_rep_uint32, nullptr);
TYPE(cfg_type_logseverity, "log_severity", parse_severity, nullptr, cfg_rep_void, nullptr);
TUPLE(cfg_type_category, "category", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"destinations", &cfg_type_bracketed_astring, CFG_FIELD_PLAIN});

// Control channels and statistics channels.
TUPLE(cfg_type_inetcontrol, "inet_control", {"address", &cfg_type_sockaddrwild, CFG_FIELD_PLAIN},
      {"allow", &cfg_type_bracketed_aml, CFG_FIELD_KWREQ},
      {"keys", &cfg_type_bracketed_astring, CFG_FIELD_KW});
// The permissions, owner and group are all required but may come in any order, as in "perm 0600
// owner 0 group 0"; the tuple parser names the first one missing. Permissions print in octal, the
// two ids in decimal.
TUPLE(cfg_type_unixcontrol, "unix_control", {"path", &cfg_type_qstring, CFG_FIELD_PLAIN},
      {"perm", &cfg_type_perm, CFG_FIELD_KWREQ}, {"owner", &cfg_type_cuint32, CFG_FIELD_KWREQ},
      {"group", &cfg_type_cuint32, CFG_FIELD_KWREQ},
      {"keys", &cfg_type_bracketed_astring, CFG_FIELD_KW});
// Here "allow" may be left out, giving a void field, whereas a control channel without it is an
// error. The two share the clause word "inet" and are told apart by level.
TUPLE(cfg_type_statschannel, "statschannel", {"address", &cfg_type_sockaddrwild, CFG_FIELD_PLAIN},
      {"allow", &cfg_type_bracketed_aml, CFG_FIELD_KW});

// pebble view "name" [class]
TUPLE(cfg_type_pebbleview, "pebble_view", {"name", &cfg_type_astring, CFG_FIELD_PLAIN},
      {"class", &cfg_type_ustring, CFG_FIELD_OPT});

// ---------------------------------------------------------------- the clause table
//
// Levels, in the order of the columns below.
#define TOP CFG_LEVEL_TOP
#define OPT CFG_LEVEL_OPTIONS
#define VIEW CFG_LEVEL_VIEW
#define ZONE CFG_LEVEL_ZONE
// Kept out of the inheritance masks below: an option valid for a server as well has a second row
// of its own.
#define SRV CFG_LEVEL_SERVER
// Most options are inherited: a view option may be set in options, a zone
// option in options and views too.
#define O (OPT)
#define OV (OPT | VIEW)
// A zone option allowed at all three levels has one row and one type. Which setting prevails is
// not decided here; the parser only stores each in the map where it was written.
#define OVZ (OPT | VIEW | ZONE)
#define Z (ZONE)
// The clause may repeat, and its value is then a list even when it was written once. Without this
// flag a second use is reported as redefined.
#define MULTI CFG_CLAUSEFLAG_MULTI
// Obsolete clauses are still parsed in full and stored, so old files keep loading; the warning can
// be switched off by a parser flag.
#define OBS CFG_CLAUSEFLAG_OBSOLETE
// The value is parsed and kept, and a warning is given that the parser flags do not suppress.
#define NOTIMP CFG_CLAUSEFLAG_NOTIMP
// Passes the value to the caller's callback as soon as it is read, before the clauses after it are
// parsed. "directory" is the one clause marked so.
#define CB CFG_CLAUSEFLAG_CALLBACK
// A map whose level includes the clause fails when its body ends without one. It has no bearing on
// maps of other levels.
#define REQ CFG_CLAUSEFLAG_REQUIRED

// Each row gives a word, its value type, the levels where it is legal and its flags. A word may
// have several rows, but their level masks must not overlap, since the first match in table order
// is taken and a later one would never be seen: "database" has one row for zones and one for dlz.
// Clause numbers and prepared entries are derived from row positions when the index is first
// built, so rows can be added anywhere before the closing null row. Names are limited to 64
// characters.
const cfg_clausedef cfg_clauses[] = {
    // Statements of the daemon's file (views hold some of them too).
    {"acl", &cfg_type_acl, TOP, MULTI},
    {"controls", &cfg_type_controls, TOP, MULTI},
    {"dlz", &cfg_type_dlz, TOP | VIEW, 0},  // one external database per view
    {"key", &cfg_type_key, TOP | VIEW, MULTI},
    {"logging", &cfg_type_logging, TOP, 0},
    {"pebble", &cfg_type_pebble, TOP, MULTI},
    {"managed-keys", &cfg_type_managedkeys, TOP | VIEW | CFG_LEVEL_WRENKEYS, MULTI},
    {"masters", &cfg_type_mastersstmt, TOP, MULTI},
    {"options", &cfg_type_options, TOP, 0},
    {"server", &cfg_type_server, TOP | VIEW, MULTI},
    {"statistics-channels", &cfg_type_statschannels, TOP, MULTI},
    {"trusted-keys", &cfg_type_trustedkeys, TOP | VIEW | CFG_LEVEL_WRENKEYS, MULTI},
    {"view", &cfg_type_view, TOP, MULTI},
    {"zone", &cfg_type_zone, TOP | VIEW | CFG_LEVEL_NEWZONES, MULTI},
    {"addzone", &cfg_type_addzone, CFG_LEVEL_ADDZONE, 0},

    // Server-wide options.
    {"avoid-v4-udp-ports", &cfg_type_bracketed_portlist, O, 0},
    {"avoid-v6-udp-ports", &cfg_type_bracketed_portlist, O, 0},
    {"blackhole", &cfg_type_bracketed_aml, O, 0},
    {"coresize", &cfg_type_size, O, 0},
    {"datasize", &cfg_type_size, O, 0},
    {"deallocate-on-exit", &cfg_type_boolean, O, OBS},
    {"directory", &cfg_type_qstring, O, CB},
    {"dump-file", &cfg_type_qstring, O, 0},
    {"fake-iquery", &cfg_type_boolean, O, OBS},
    {"files", &cfg_type_size, O, 0},
    {"flush-zones-on-shutdown", &cfg_type_boolean, O, 0},
    {"has-old-clients", &cfg_type_boolean, O, OBS},
    {"heartbeat-interval", &cfg_type_uint32, O, 0},
    {"host-statistics", &cfg_type_boolean, O, OBS},
    {"hostname", &cfg_type_qstringornone, O, 0},
    {"interface-interval", &cfg_type_uint32, O, 0},
    {"listen-on", &cfg_type_listenon, O, MULTI},
    {"listen-on-v6", &cfg_type_listenon, O, MULTI},
    {"managed-keys-directory", &cfg_type_qstring, O, 0},
    {"match-mapped-addresses", &cfg_type_boolean, O, 0},
    {"max-rsa-exponent-size", &cfg_type_uint32, O, 0},
    {"memstatistics", &cfg_type_boolean, O, 0},
    {"memstatistics-file", &cfg_type_qstring, O, 0},
    {"multiple-cnames", &cfg_type_boolean, O, OBS},
    {"wrenkeys-file", &cfg_type_qstring, O, 0},
    {"pid-file", &cfg_type_qstringornone, O, 0},
    {"port", &cfg_type_uint32, O, 0},
    {"querylog", &cfg_type_boolean, O, 0},
    {"random-device", &cfg_type_qstring, O, 0},
    {"recursing-file", &cfg_type_qstring, O, 0},
    {"recursive-clients", &cfg_type_uint32, O, 0},
    {"reserved-sockets", &cfg_type_uint32, O, 0},
    {"secroots-file", &cfg_type_qstring, O, 0},
    {"serial-queries", &cfg_type_uint32, O, OBS},
    {"serial-query-rate", &cfg_type_uint32, O, 0},
    {"server-id", &cfg_type_serverid, O, 0},
    {"session-keyalg", &cfg_type_astring, O, 0},
    {"session-keyfile", &cfg_type_qstringornone, O, 0},
    {"session-keyname", &cfg_type_astring, O, 0},
    {"stacksize", &cfg_type_size, O, 0},
    {"statistics-file", &cfg_type_qstring, O, 0},
    {"statistics-interval", &cfg_type_uint32, O, OBS},
    {"tcp-clients", &cfg_type_uint32, O, 0},
    {"tcp-listen-queue", &cfg_type_uint32, O, 0},
    {"tkey-dhkey", &cfg_type_tkeydhkey, O, 0},
    {"tkey-domain", &cfg_type_qstring, O, 0},
    {"tkey-gssapi-credential", &cfg_type_qstring, O, 0},
    {"tkey-gssapi-keytab", &cfg_type_qstring, O, 0},
    {"transfers-in", &cfg_type_uint32, O, 0},
    {"transfers-out", &cfg_type_uint32, O, 0},
    {"transfers-per-ns", &cfg_type_uint32, O, 0},
    {"treat-cr-as-space", &cfg_type_boolean, O, OBS},
    {"use-id-pool", &cfg_type_boolean, O, OBS},
    {"use-ixfr", &cfg_type_boolean, O, OBS},
    {"use-v4-udp-ports", &cfg_type_bracketed_portlist, O, 0},
    {"use-v6-udp-ports", &cfg_type_bracketed_portlist, O, 0},
    {"version", &cfg_type_qstringornone, O, 0},

    // View options (also in options).
    {"acache-cleaning-interval", &cfg_type_uint32, OV, 0},
    {"acache-enable", &cfg_type_boolean, OV, 0},
    {"additional-from-auth", &cfg_type_boolean, OV, 0},
    {"additional-from-cache", &cfg_type_boolean, OV, 0},
    {"allow-new-zones", &cfg_type_boolean, OV, 0},
    {"allow-query-cache", &cfg_type_bracketed_aml, OV, 0},
    {"allow-query-cache-on", &cfg_type_bracketed_aml, OV, 0},
    {"allow-recursion", &cfg_type_bracketed_aml, OV, 0},
    {"allow-recursion-on", &cfg_type_bracketed_aml, OV, 0},
    {"attach-cache", &cfg_type_astring, OV, 0},
    {"auth-nxdomain", &cfg_type_boolean, OV, 0},
    {"cache-file", &cfg_type_qstring, OV, 0},
    {"check-names", &cfg_type_checknames, OV, MULTI},
    {"cleaning-interval", &cfg_type_uint32, OV, 0},
    {"clients-per-query", &cfg_type_uint32, OV, 0},
    {"deny-answer-addresses", &cfg_type_denyaddresses, OV, 0},
    {"deny-answer-aliases", &cfg_type_denyaliases, OV, 0},
    {"disable-algorithms", &cfg_type_disablealgorithm, OV, MULTI},
    {"disable-empty-zone", &cfg_type_domainname, OV, MULTI},
    {"dns64", &cfg_type_dns64, OV, MULTI},
    {"dns64-contact", &cfg_type_astring, OV, 0},
    {"dns64-server", &cfg_type_astring, OV, 0},
    {"dnssec-accept-expired", &cfg_type_boolean, OV, 0},
    {"dnssec-enable", &cfg_type_boolean, OV, 0},
    {"dnssec-lookaside", &cfg_type_lookaside, OV, MULTI},
    {"dnssec-must-be-secure", &cfg_type_mustbesecure, OV, MULTI},
    {"dnssec-validation", &cfg_type_boolorauto, OV, 0},
    {"dual-stack-servers", &cfg_type_dualstack, OV, 0},
    {"edns-udp-size", &cfg_type_uint32, OV, 0},
    {"empty-contact", &cfg_type_astring, OV, 0},
    {"empty-server", &cfg_type_astring, OV, 0},
    {"empty-zones-enable", &cfg_type_boolean, OV, 0},
    {"fetch-glue", &cfg_type_boolean, OV, OBS},
    {"filter-aaaa", &cfg_type_bracketed_aml, OV, 0},
    {"filter-aaaa-on-v4", &cfg_type_filteraaaa, OV, 0},
    {"lame-ttl", &cfg_type_uint32, OV, 0},
    {"match-clients", &cfg_type_bracketed_aml, VIEW, 0},
    {"match-destinations", &cfg_type_bracketed_aml, VIEW, 0},
    {"match-recursive-only", &cfg_type_boolean, VIEW, 0},
    {"max-acache-size", &cfg_type_sizenodefault, OV, 0},
    {"max-cache-size", &cfg_type_sizenodefault, OV, 0},
    {"max-cache-ttl", &cfg_type_uint32, OV, 0},
    {"max-clients-per-query", &cfg_type_uint32, OV, 0},
    {"max-ncache-ttl", &cfg_type_uint32, OV, 0},
    {"max-udp-size", &cfg_type_uint32, OV, 0},
    {"min-roots", &cfg_type_uint32, OV, OBS},
    {"minimal-responses", &cfg_type_boolean, OV, 0},
    {"nsec3-test-zone", &cfg_type_boolean, OV, 0},
    {"preferred-glue", &cfg_type_astring, OV, 0},
    {"provide-ixfr", &cfg_type_boolean, OV, 0},
    {"query-source", &cfg_type_querysource4, OV, 0},
    {"query-source-v6", &cfg_type_querysource6, OV, 0},
    {"rate-limit", &cfg_type_ratelimit, OV, 0},
    {"recursion", &cfg_type_boolean, OV, 0},
    {"request-ixfr", &cfg_type_boolean, OV, 0},
    {"request-nsid", &cfg_type_boolean, OV, 0},
    {"resolver-query-timeout", &cfg_type_uint32, OV, 0},
    {"response-policy", &cfg_type_rpz, OV, 0},
    {"rfc2308-type1", &cfg_type_boolean, OV, OBS},
    {"root-delegation-only", &cfg_type_optional_exclude, OV, 0},
    {"rrset-order", &cfg_type_rrsetorder, OV, 0},
    {"sortlist", &cfg_type_bracketed_aml, OV, 0},
    {"topology", &cfg_type_bracketed_aml, OV, NOTIMP},
    {"transfer-format", &cfg_type_transferformat, OV, 0},
    {"zero-no-soa-ttl-cache", &cfg_type_boolean, OV, 0},

    // Zone options (also in options and views).
    {"allow-notify", &cfg_type_bracketed_aml, OVZ, 0},
    {"allow-query", &cfg_type_bracketed_aml, OVZ, 0},
    {"allow-query-on", &cfg_type_bracketed_aml, OVZ, 0},
    {"allow-transfer", &cfg_type_bracketed_aml, OVZ, 0},
    {"allow-update", &cfg_type_bracketed_aml, OVZ, 0},
    {"allow-update-forwarding", &cfg_type_bracketed_aml, OVZ, 0},
    {"also-notify", &cfg_type_portiplist, OVZ, 0},
    {"alt-transfer-source", &cfg_type_sockaddr4wild, OVZ, 0},
    {"alt-transfer-source-v6", &cfg_type_sockaddr6wild, OVZ, 0},
    {"auto-dnssec", &cfg_type_autodnssec, Z, 0},
    {"check-dup-records", &cfg_type_checkmode, OVZ, 0},
    {"check-integrity", &cfg_type_boolean, OVZ, 0},
    {"check-mx", &cfg_type_checkmode, OVZ, 0},
    {"check-mx-cname", &cfg_type_checkmode, OVZ, 0},
    {"check-names", &cfg_type_checkmode, Z, 0},
    {"check-sibling", &cfg_type_boolean, OVZ, 0},
    {"check-spf", &cfg_type_checkmode, OVZ, 0},
    {"check-srv-cname", &cfg_type_checkmode, OVZ, 0},
    {"check-wildcard", &cfg_type_boolean, OVZ, 0},
    {"dialup", &cfg_type_dialup, OVZ, 0},
    {"dnssec-dnskey-kskonly", &cfg_type_boolean, OVZ, 0},
    {"dnssec-loadkeys-interval", &cfg_type_uint32, OVZ, 0},
    {"dnssec-secure-to-insecure", &cfg_type_boolean, OVZ, 0},
    {"dnssec-update-mode", &cfg_type_updatemode, OVZ, 0},
    {"forward", &cfg_type_forwardtype, OVZ, 0},
    {"forwarders", &cfg_type_portiplist, OVZ, 0},
    {"inline-signing", &cfg_type_boolean, OVZ, 0},
    {"ixfr-from-differences", &cfg_type_ixfrdiff, OVZ, 0},
    {"key-directory", &cfg_type_qstring, OVZ, 0},
    {"maintain-ixfr-base", &cfg_type_boolean, OVZ, OBS},
    {"masterfile-format", &cfg_type_masterformat, OVZ, 0},
    {"max-journal-size", &cfg_type_sizenodefault, OVZ, 0},
    {"max-refresh-time", &cfg_type_uint32, OVZ, 0},
    {"max-retry-time", &cfg_type_uint32, OVZ, 0},
    {"max-transfer-idle-in", &cfg_type_uint32, OVZ, 0},
    {"max-transfer-idle-out", &cfg_type_uint32, OVZ, 0},
    {"max-transfer-time-in", &cfg_type_uint32, OVZ, 0},
    {"max-transfer-time-out", &cfg_type_uint32, OVZ, 0},
    {"min-refresh-time", &cfg_type_uint32, OVZ, 0},
    {"min-retry-time", &cfg_type_uint32, OVZ, 0},
    {"multi-master", &cfg_type_boolean, OVZ, 0},
    {"notify", &cfg_type_notify, OVZ, 0},
    {"notify-delay", &cfg_type_uint32, OVZ, 0},
    {"notify-source", &cfg_type_sockaddr4wild, OVZ, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, OVZ, 0},
    {"notify-to-soa", &cfg_type_boolean, OVZ, 0},
    {"serial-update-method", &cfg_type_serialmethod, OVZ, 0},
    {"sig-signing-nodes", &cfg_type_uint32, OVZ, 0},
    {"sig-signing-signatures", &cfg_type_uint32, OVZ, 0},
    {"sig-signing-type", &cfg_type_uint32, OVZ, 0},
    {"sig-validity-interval", &cfg_type_sigvalidityinterval, OVZ, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, OVZ, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, OVZ, 0},
    {"try-tcp-refresh", &cfg_type_boolean, OVZ, 0},
    {"update-check-ksk", &cfg_type_boolean, OVZ, 0},
    {"use-alt-transfer-source", &cfg_type_boolean, OVZ, 0},
    {"zero-no-soa-ttl", &cfg_type_boolean, OVZ, 0},
    {"zone-statistics", &cfg_type_zonestat, OVZ, 0},

    // Zone only.
    {"database", &cfg_type_astring, Z, 0},
    {"delegation-only", &cfg_type_boolean, Z, 0},
    {"file", &cfg_type_qstring, Z, 0},
    {"journal", &cfg_type_qstring, Z, 0},
    {"masters", &cfg_type_namesockaddrkeylist, Z, 0},
    {"server-addresses", &cfg_type_bracketed_sockaddr, Z, 0},
    {"server-names", &cfg_type_bracketed_astring, Z, 0},
    {"type", &cfg_type_zonetype, Z, 0},
    {"update-policy", &cfg_type_updatepolicy, Z, 0},

    // server addr { }
    {"bogus", &cfg_type_boolean, SRV, 0},
    {"edns", &cfg_type_boolean, SRV, 0},
    {"edns-udp-size", &cfg_type_uint32, SRV, 0},
    {"keys", &cfg_type_serverkeys, SRV, 0},
    {"max-udp-size", &cfg_type_uint32, SRV, 0},
    {"notify-source", &cfg_type_sockaddr4wild, SRV, 0},
    {"notify-source-v6", &cfg_type_sockaddr6wild, SRV, 0},
    {"provide-ixfr", &cfg_type_boolean, SRV, 0},
    {"query-source", &cfg_type_querysource4, SRV, 0},
    {"query-source-v6", &cfg_type_querysource6, SRV, 0},
    {"request-ixfr", &cfg_type_boolean, SRV, 0},
    {"request-nsid", &cfg_type_boolean, SRV, 0},
    {"transfer-format", &cfg_type_transferformat, SRV, 0},
    {"transfer-source", &cfg_type_sockaddr4wild, SRV, 0},
    {"transfer-source-v6", &cfg_type_sockaddr6wild, SRV, 0},
    {"transfers", &cfg_type_uint32, SRV, 0},

    // key "n" { }: required only in the key files.
    {"algorithm", &cfg_type_astring, CFG_LEVEL_KEY, 0},
    {"secret", &cfg_type_sstring, CFG_LEVEL_KEY, 0},
    {"algorithm", &cfg_type_astring, CFG_LEVEL_KEYREQ, REQ},
    {"secret", &cfg_type_sstring, CFG_LEVEL_KEYREQ, REQ},

    // logging { channel "n" { }; category "n" { }; }
    {"channel", &cfg_type_channel, CFG_LEVEL_LOGGING, MULTI},
    {"category", &cfg_type_category, CFG_LEVEL_LOGGING, MULTI},
    {"file", &cfg_type_logfile, CFG_LEVEL_CHANNEL, 0},
    {"syslog", &cfg_type_optional_facility, CFG_LEVEL_CHANNEL, 0},
    {"null", &cfg_type_void, CFG_LEVEL_CHANNEL, 0},
    {"stderr", &cfg_type_void, CFG_LEVEL_CHANNEL, 0},
    {"severity", &cfg_type_logseverity, CFG_LEVEL_CHANNEL, 0},
    {"print-time", &cfg_type_boolean, CFG_LEVEL_CHANNEL, 0},
    {"print-severity", &cfg_type_boolean, CFG_LEVEL_CHANNEL, 0},
    {"print-category", &cfg_type_boolean, CFG_LEVEL_CHANNEL, 0},

    // controls { inet ...; unix ...; }, statistics-channels { inet ...; }
    {"inet", &cfg_type_inetcontrol, CFG_LEVEL_CONTROLS, MULTI},
    {"unix", &cfg_type_unixcontrol, CFG_LEVEL_CONTROLS, MULTI},
    {"inet", &cfg_type_statschannel, CFG_LEVEL_STATS, MULTI},

    // pebble { }
    {"view", &cfg_type_pebbleview, CFG_LEVEL_PEBBLE, 0},
    {"search", &cfg_type_bracketed_astring, CFG_LEVEL_PEBBLE, 0},
    {"ndots", &cfg_type_uint32, CFG_LEVEL_PEBBLE, 0},
    {"listen-on", &cfg_type_portiplist, CFG_LEVEL_PEBBLE, 0},

    // dlz "n" { }
    {"database", &cfg_type_astring, CFG_LEVEL_DLZ, 0},

    // rate-limit { }
    {"responses-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"referrals-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"nodata-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"nxdomains-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"errors-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"all-per-second", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"window", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"log-only", &cfg_type_boolean, CFG_LEVEL_RATELIMIT, 0},
    {"qps-scale", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"ipv4-prefix-length", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"ipv6-prefix-length", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"slip", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"exempt-clients", &cfg_type_bracketed_aml, CFG_LEVEL_RATELIMIT, 0},
    {"max-table-size", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},
    {"min-table-size", &cfg_type_uint32, CFG_LEVEL_RATELIMIT, 0},

    // dns64 prefix { }
    {"clients", &cfg_type_bracketed_aml, CFG_LEVEL_DNS64, 0},
    {"mapped", &cfg_type_bracketed_aml, CFG_LEVEL_DNS64, 0},
    {"exclude", &cfg_type_bracketed_aml, CFG_LEVEL_DNS64, 0},
    {"suffix", &cfg_type_netaddr, CFG_LEVEL_DNS64, 0},
    {"recursive-only", &cfg_type_boolean, CFG_LEVEL_DNS64, 0},
    {"break-dnssec", &cfg_type_boolean, CFG_LEVEL_DNS64, 0},

    // The control client's file, and the key files.
    {"options", &cfg_type_kctlopts, CFG_LEVEL_KCTLTOP, 0},
    {"server", &cfg_type_kctlserver, CFG_LEVEL_KCTLTOP, MULTI},
    {"key", &cfg_type_keyreq, CFG_LEVEL_KCTLTOP, MULTI},
    {"key", &cfg_type_keyreq, CFG_LEVEL_KEYFILE, REQ},
    {"default-server", &cfg_type_astring, CFG_LEVEL_KCTLOPT, 0},
    {"default-key", &cfg_type_astring, CFG_LEVEL_KCTLOPT, 0},
    {"default-port", &cfg_type_uint32, CFG_LEVEL_KCTLOPT, 0},
    {"default-source-address", &cfg_type_sockaddr4wild, CFG_LEVEL_KCTLOPT, 0},
    {"default-source-address-v6", &cfg_type_sockaddr6wild, CFG_LEVEL_KCTLOPT, 0},
    {"key", &cfg_type_astring, CFG_LEVEL_KCTLSERVER, 0},
    {"port", &cfg_type_uint32, CFG_LEVEL_KCTLSERVER, 0},
    {"addresses", &cfg_type_bracketed_sockaddrnameport, CFG_LEVEL_KCTLSERVER, 0},
    {"source-address", &cfg_type_sockaddr4wild, CFG_LEVEL_KCTLSERVER, 0},
    {"source-address-v6", &cfg_type_sockaddr6wild, CFG_LEVEL_KCTLSERVER, 0},

    {nullptr, nullptr, 0, 0},
};

// ---------------------------------------------------------------- grammars

MAPBODY(cfg_type_kestrelconf, "kestrelconf", CFG_LEVEL_TOP, "configuration");
// The control client's file accepts options, server and key at this level, and its keys use the
// strict type that demands both algorithm and secret.
MAPBODY(cfg_type_kctlconf, "kctlconf", CFG_LEVEL_KCTLTOP, "configuration");
// A key file holds exactly one key: the clause is required at this level and may not repeat.
MAPBODY(cfg_type_kctlkey, "kctlkey", CFG_LEVEL_KEYFILE, "key file");
// Accepts the same contents as the type above, being on the same level. It is a separate type, and
// objects of different types never compare as equal.
MAPBODY(cfg_type_sessionkey, "sessionkey", CFG_LEVEL_KEYFILE, "key file");
// Trust anchors only: managed-keys and trusted-keys are the clauses with this level in their mask,
// and both may repeat.
MAPBODY(cfg_type_wrenkeys, "wrenkeys", CFG_LEVEL_WRENKEYS, "trust anchor file");
// Only zone statements are accepted, with the same type as in the main file, so they share its
// syntax and checks.
MAPBODY(cfg_type_newzones, "newzones", CFG_LEVEL_NEWZONES, "new zone file");
// For a single zone statement in the addzone form. The clause is not repeatable, so a second one
// is an error, but an empty input passes the parser because the clause is not marked as required.
MAPBODY(cfg_type_addzoneconf, "addzoneconf", CFG_LEVEL_ADDZONE, "addzone");
