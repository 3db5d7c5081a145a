// RFC 1035 types and their relatives: addresses, one- and two-name types,
// SOA, strings, MX and the other preference + name types, SRV, NAPTR, URI,
// CAA, EUI48/EUI64.
#include <cstdio>
#include <cstring>

#include <kel/mem.h>

#include <dns/fixedname.h>

#include "rdata_p.h"
#include "types_p.h"

namespace rdatai {

namespace {

// These tables list the fields in wire order: kind, flags and an optional comment text. The
// generic field functions work from them wherever a descriptor leaves its own function slot null,
// so reordering an entry changes the text, wire and stored forms together.
constexpr field f_a[] = {{F::IPV4, 0, nullptr}};
constexpr field f_aaaa[] = {{F::IPV6, 0, nullptr}};
constexpr field f_name[] = {{F::NAME, 0, nullptr}};
// FF_ADDITIONAL makes dns_rdata_additionaldata pass the name on for an address lookup. There is no
// FF_HOST here, so dns_rdata_checknames accepts any name.
constexpr field f_name_add[] = {{F::NAME, FF_ADDITIONAL, nullptr}};
// Used for NS, where the target must also be a proper host name.
constexpr field f_name_host_add[] = {{F::NAME, FF_HOST | FF_ADDITIONAL, nullptr}};
// soa_totext takes its comment texts from entries 2 to 6, so the two names must stay in front and
// the five numbers in this order.
constexpr field f_soa[] = {
    {F::NAME, FF_HOST, nullptr},    {F::NAME, FF_MAILBOX, nullptr},
    {F::U32, 0, "serial"},          {F::TTL, 0, "refresh"},
    {F::TTL, 0, "retry"},           {F::TTL, 0, "expire"},
    {F::TTL, 0, "minimum"},
};
constexpr field f_hinfo[] = {{F::STRING, 0, nullptr}, {F::STRING, 0, nullptr}};
constexpr field f_minfo[] = {{F::NAME, FF_MAILBOX, nullptr}, {F::NAME, FF_MAILBOX, nullptr}};
// A fixed 2-octet number and one closing name: the shape that tail_name in the dispatcher reads in
// a single walk.
constexpr field f_mx[] = {{F::U16, 0, nullptr}, {F::NAME, FF_HOST | FF_ADDITIONAL, nullptr}};
constexpr field f_pref_name[] = {{F::U16, 0, nullptr}, {F::NAME, FF_HOST | FF_ADDITIONAL, nullptr}};
constexpr field f_txt[] = {{F::STRINGS, 0, nullptr}};
// The first name is a mailbox and is checked as one; the second carries no flags and may be
// anything.
constexpr field f_rp[] = {{F::NAME, FF_MAILBOX, nullptr}, {F::NAME, 0, nullptr}};
constexpr field f_x25[] = {{F::STRING, 0, nullptr}};
// The second string may be absent, hence its own field kind.
constexpr field f_isdn[] = {{F::STRING, 0, nullptr}, {F::STRINGOPT, 0, nullptr}};
// Two names follow the number, so the shortcut for a single closing name does not apply.
constexpr field f_px[] = {{F::U16, 0, nullptr}, {F::NAME, 0, nullptr}, {F::NAME, 0, nullptr}};
constexpr field f_gpos[] = {{F::STRING, 0, nullptr}, {F::STRING, 0, nullptr},
                            {F::STRING, 0, nullptr}};
constexpr field f_srv[] = {{F::U16, 0, nullptr},
                           {F::U16, 0, nullptr},
                           {F::U16, 0, nullptr},
                           {F::NAME, FF_HOST | FF_ADDITIONAL, nullptr}};
// The name has no FF_ADDITIONAL flag because what to look up depends on the flags string;
// naptr_additional decides that.
constexpr field f_naptr[] = {{F::U16, 0, nullptr},    {F::U16, 0, nullptr},
                             {F::STRING, 0, nullptr}, {F::STRING, 0, nullptr},
                             {F::STRING, 0, nullptr}, {F::NAME, 0, nullptr}};
constexpr field f_eui48[] = {{F::EUI48, 0, nullptr}};
constexpr field f_eui64[] = {{F::EUI64, 0, nullptr}};
constexpr field f_null[] = {{F::HEXOPT, 0, nullptr}};

// ---- SOA ----------------------------------------------------------------------

void duration_words(std::uint32_t v, std::string &s) {
  static const struct {
    std::uint32_t secs;
    const char *unit;
  } units[] = {{604800, "week"}, {86400, "day"}, {3600, "hour"}, {60, "minute"}, {1, "second"}};
  char buf[48];
  for (const auto &u : units) {
    std::uint32_t n = v / u.secs;
    // Units that do not occur are left out, so 86460 reads "1 day 1 minute".
    if (n == 0) continue;
    v -= n * u.secs;
    std::snprintf(buf, sizeof(buf), "%s%u %s%s", s.empty() ? "" : " ", n, u.unit,
                  n == 1 ? "" : "s");
    s += buf;
  }
  // Zero matches no unit and would otherwise print as nothing.
  if (s.empty()) s = "0 seconds";
}

// Writes the two names and then the numbers, on one line or as a parenthesised block. The names go
// out before the numbers have been read; if the data then proves damaged, dns_rdata_tofmttext
// removes the partial text and prints the generic form.
kel_result_t soa_totext(reader &rd, textout &out) {
  dns_fixedname_t f1, f2;
  dns_name_t *mname = dns_fixedname_initname(&f1), *rname = dns_fixedname_initname(&f2);
  RETERR(rd.name(mname));
  RETERR(rd.name(rname));
  RETERR(out.name(mname));
  RETERR(out.sp());
  RETERR(out.name(rname));
  std::uint32_t v[5];
  for (auto &x : v) RETERR(rd.u32(&x));
  // Octets after the fifth number make the rdata malformed.
  if (!rd.empty()) return DNS_R_FORMERR;
  if (!out.multiline()) {
    for (auto x : v) {
      RETERR(out.sp());
      RETERR(out.num(x));
    }
    return KEL_R_SUCCESS;
  }
  RETERR(out.open());
  for (int i = 0; i < 5; i++) {
    if (i > 0) RETERR(out.str(out.linebreak));
    if (!out.comments()) {
      RETERR(out.num(v[i]));
      continue;
    }
    char buf[16];
    // Padding to ten places lines up the comments, ten digits being the most a 32-bit value can
    // need (4294967295).
    std::snprintf(buf, sizeof(buf), "%-10u", v[i]);
    RETERR(out.str(buf));
    RETERR(out.str(" ; "));
    RETERR(out.str(f_soa[2 + i].comment));
    // The first value is the serial, a counter and not a time, so it gets no duration.
    if (i > 0) {
      std::string d;
      duration_words(v[i], d);
      RETERR(out.str(" ("));
      RETERR(out.str(d));
      RETERR(out.str(")"));
    }
  }
  // The closing parenthesis is written by hand on its own line, so the group is marked as ended
  // before that.
  out.paren = false;
  RETERR(out.str(out.linebreak));
  return out.str(")");
}

// Everything is read and checked before struct_name is called for either name. An error return
// therefore leaves nothing behind to be released, which holds for the other conversions below too.
kel_result_t soa_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *soa = static_cast<dns_rdata_soa_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t f1, f2;
  dns_name_t *m = unbuffered_name(&f1), *r = unbuffered_name(&f2);
  RETERR(rd.name(m));
  RETERR(rd.name(r));
  std::uint32_t v[5];
  for (auto &x : v) RETERR(rd.u32(&x));
  // The rdata must end with the last number; only then is the struct filled.
  if (!rd.empty()) return DNS_R_FORMERR;
  soa->mctx = mctx;
  struct_name(&soa->origin, m, mctx);
  struct_name(&soa->contact, r, mctx);
  soa->serial = v[0];
  soa->refresh = v[1];
  soa->retry = v[2];
  soa->expire = v[3];
  soa->minimum = v[4];
  return KEL_R_SUCCESS;
}

// Writes the stored form, so the order here has to match f_soa. A failure part-way leaves octets
// in the target, which dns_rdata_fromstruct removes.
kel_result_t soa_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *soa = static_cast<const dns_rdata_soa_t *>(source);
  RETERR(put_name(&soa->origin, target));
  RETERR(put_name(&soa->contact, target));
  RETERR(put32(target, soa->serial));
  RETERR(put32(target, soa->refresh));
  RETERR(put32(target, soa->retry));
  RETERR(put32(target, soa->expire));
  return put32(target, soa->minimum);
}

// The memory context kept by soa_tostruct is needed to release both names, so it is cleared last.
void soa_freestruct(void *source) {
  auto *soa = static_cast<dns_rdata_soa_t *>(source);
  struct_freename(&soa->origin, soa->mctx);
  struct_freename(&soa->contact, soa->mctx);
  soa->mctx = nullptr;
}

// ---- one-name types (NS, CNAME, PTR, DNAME share the layout) ----------------

template <typename T, dns_name_t T::*member>
kel_result_t onename_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  // T is the struct and member the field that holds its name, so one body serves each type whose
  // rdata is a single name.
  auto *s = static_cast<T *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *n = unbuffered_name(&fn);
  RETERR(rd.name(n));
  // A second name or stray octets after the first one are refused.
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  struct_name(&(s->*member), n, mctx);
  return KEL_R_SUCCESS;
}
template <typename T, dns_name_t T::*member>
kel_result_t onename_fromstruct(const void *source, kel_buffer_t *target) {
  // No other field exists, so the name alone is the whole rdata.
  return put_name(&(static_cast<const T *>(source)->*member), target);
}
template <typename T, dns_name_t T::*member>
void onename_freestruct(void *source) {
  auto *s = static_cast<T *>(source);
  // Works for any struct with one owned name and an mctx member; MX and SRV use it as well, since
  // their numbers need no release.
  struct_freename(&(s->*member), s->mctx);
  s->mctx = nullptr;
}

// ---- MX -------------------------------------------------------------------------

kel_result_t mx_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *mx = static_cast<dns_rdata_mx_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *n = unbuffered_name(&fn);
  // The preference is stored before the name has been checked, so after an error the struct may be
  // partly written, though nothing has been allocated.
  RETERR(rd.u16(&mx->pref));
  RETERR(rd.name(n));
  if (!rd.empty()) return DNS_R_FORMERR;
  mx->mctx = mctx;
  struct_name(&mx->mx, n, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t mx_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *mx = static_cast<const dns_rdata_mx_t *>(source);
  RETERR(put16(target, mx->pref));
  return put_name(&mx->mx, target);
}
void mx_freestruct(void *source) { onename_freestruct<dns_rdata_mx_t, &dns_rdata_mx_t::mx>(source); }

// ---- A, AAAA ----------------------------------------------------------------------

kel_result_t a_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *) {
  // The length test comes first because the copy takes exactly four octets.
  if (rdata->length != 4) return DNS_R_FORMERR;
  // The address stays in network order, so it is copied and not converted. Nothing is allocated,
  // which is why the descriptors have no free function.
  std::memcpy(&static_cast<dns_rdata_in_a_t *>(target)->in_addr, rdata->data, 4);
  return KEL_R_SUCCESS;
}
kel_result_t a_fromstruct(const void *source, kel_buffer_t *target) {
  return putmem(target, &static_cast<const dns_rdata_in_a_t *>(source)->in_addr, 4);
}
kel_result_t aaaa_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *) {
  // As for A, but an IPv6 address has 16 octets.
  if (rdata->length != 16) return DNS_R_FORMERR;
  std::memcpy(&static_cast<dns_rdata_in_aaaa_t *>(target)->in6_addr, rdata->data, 16);
  return KEL_R_SUCCESS;
}
kel_result_t aaaa_fromstruct(const void *source, kel_buffer_t *target) {
  return putmem(target, &static_cast<const dns_rdata_in_aaaa_t *>(source)->in6_addr, 16);
}

// CH A: a domain and a 16-bit address written in octal.
kel_result_t cha_fromtext(textin &in) {
  RETERR(in.name(0));
  RETERR(in.get());
  std::string_view s = in.text();
  // Six octal digits are enough for 16 bits, as 177777 is 65535. The limit also keeps v from
  // overflowing: 777777 is only 262143.
  if (s.empty() || s.size() > 6) return KEL_R_BADNUMBER;
  unsigned int v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return KEL_R_BADNUMBER;
    v = v * 8 + unsigned(c - '0');
  }
  // Six digits can still be too large: 200000 is 65536 and is refused here.
  if (v > 0xffff) return KEL_R_RANGE;
  return put16(in.target, v);
}
kel_result_t cha_totext(reader &rd, textout &out) {
  dns_fixedname_t fn;
  dns_name_t *n = dns_fixedname_initname(&fn);
  std::uint16_t a;
  RETERR(rd.name(n));
  RETERR(rd.u16(&a));
  if (!rd.empty()) return DNS_R_FORMERR;
  RETERR(out.name(n));
  char buf[16];
  // Octal without a leading zero, the form cha_fromtext reads back: 65535 prints as 177777.
  std::snprintf(buf, sizeof(buf), " %o", unsigned(a));
  return out.str(buf);
}
// The wire form needs nothing special, so it is read through this table; only the text form has
// its own functions.
constexpr field f_cha[] = {{F::NAME, 0, nullptr}, {F::U16, 0, nullptr}};

// ---- TXT ---------------------------------------------------------------------------

kel_result_t txt_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  // Takes the octets as one block, length prefixes included, without checking the strings inside.
  // dns_rdata_txt_current does that when each string is fetched.
  auto *txt = static_cast<dns_rdata_txt_t *>(target);
  txt->mctx = mctx;
  txt->txt = struct_mem(rdata->data, rdata->length, mctx);
  txt->txt_len = std::uint16_t(rdata->length);
  // The iteration starts at the first string.
  txt->offset = 0;
  return KEL_R_SUCCESS;
}
kel_result_t txt_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *txt = static_cast<const dns_rdata_txt_t *>(source);
  // The strings must be well formed and fill the data exactly.
  unsigned int i = 0;
  while (i < txt->txt_len) i += 1u + txt->txt[i];
  // The walk adds each length octet plus one and must land exactly on the end. The octets 02 h i
  // 02 o k give 3, then 6, which is right for txt_len 6; with txt_len 5 the walk overshoots to 6
  // and fails. Empty data is refused, as TXT needs at least one string.
  if (i != txt->txt_len || txt->txt_len == 0) return DNS_R_FORMERR;
  return putmem(target, txt->txt, txt->txt_len);
}
void txt_freestruct(void *source) {
  auto *txt = static_cast<dns_rdata_txt_t *>(source);
  // The pointer is released with the context it came from and then both are cleared.
  struct_freemem(txt->txt, txt->mctx);
  txt->txt = nullptr;
  txt->mctx = nullptr;
}

// ---- HINFO --------------------------------------------------------------------------

kel_result_t hinfo_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *h = static_cast<dns_rdata_hinfo_t *>(target);
  reader rd = make_reader(rdata);
  const unsigned char *cpu, *os;
  // The pointers refer to the rdata itself for now; struct_mem is called once both strings have
  // been read and nothing is left over.
  RETERR(rd.charstring(&cpu, &h->cpu_len));
  RETERR(rd.charstring(&os, &h->os_len));
  if (!rd.empty()) return DNS_R_FORMERR;
  h->mctx = mctx;
  h->cpu = reinterpret_cast<char *>(struct_mem(cpu, h->cpu_len, mctx));
  h->os = reinterpret_cast<char *>(struct_mem(os, h->os_len, mctx));
  return KEL_R_SUCCESS;
}
kel_result_t hinfo_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *h = static_cast<const dns_rdata_hinfo_t *>(source);
  // Each string is written as a length octet followed by its data. The lengths are 8-bit members,
  // so they always fit.
  RETERR(put8(target, h->cpu_len));
  RETERR(putmem(target, h->cpu, h->cpu_len));
  RETERR(put8(target, h->os_len));
  return putmem(target, h->os, h->os_len);
}
void hinfo_freestruct(void *source) {
  auto *h = static_cast<dns_rdata_hinfo_t *>(source);
  struct_freemem(h->cpu, h->mctx);
  struct_freemem(h->os, h->mctx);
  h->mctx = nullptr;
}

// ---- SRV ------------------------------------------------------------------------------

kel_result_t srv_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *s = static_cast<dns_rdata_in_srv_t *>(target);
  reader rd = make_reader(rdata);
  dns_name_t fn;
  dns_name_t *n = unbuffered_name(&fn);
  // The three numbers go straight into the struct; the name follows when the whole rdata has
  // proved well formed.
  RETERR(rd.u16(&s->priority));
  RETERR(rd.u16(&s->weight));
  RETERR(rd.u16(&s->port));
  RETERR(rd.name(n));
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  struct_name(&s->target, n, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t srv_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_in_srv_t *>(source);
  // Same order as f_srv, with the name last.
  RETERR(put16(target, s->priority));
  RETERR(put16(target, s->weight));
  RETERR(put16(target, s->port));
  return put_name(&s->target, target);
}
void srv_freestruct(void *source) {
  onename_freestruct<dns_rdata_in_srv_t, &dns_rdata_in_srv_t::target>(source);
}

// ---- NAPTR ------------------------------------------------------------------------------

kel_result_t naptr_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  // Three strings stand between the numbers and the name. Their pointers refer to the rdata until
  // the end check has passed, and then each is handed to struct_mem with the length already
  // stored.
  auto *s = static_cast<dns_rdata_in_naptr_t *>(target);
  reader rd = make_reader(rdata);
  const unsigned char *fl, *sv, *re;
  dns_name_t fn;
  dns_name_t *n = unbuffered_name(&fn);
  RETERR(rd.u16(&s->order));
  RETERR(rd.u16(&s->preference));
  RETERR(rd.charstring(&fl, &s->flags_len));
  RETERR(rd.charstring(&sv, &s->service_len));
  RETERR(rd.charstring(&re, &s->regexp_len));
  RETERR(rd.name(n));
  if (!rd.empty()) return DNS_R_FORMERR;
  s->mctx = mctx;
  s->flags = reinterpret_cast<char *>(struct_mem(fl, s->flags_len, mctx));
  s->service = reinterpret_cast<char *>(struct_mem(sv, s->service_len, mctx));
  s->regexp = reinterpret_cast<char *>(struct_mem(re, s->regexp_len, mctx));
  struct_name(&s->replacement, n, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t naptr_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *s = static_cast<const dns_rdata_in_naptr_t *>(source);
  // The order must match f_naptr, and each string is preceded by its own length octet.
  RETERR(put16(target, s->order));
  RETERR(put16(target, s->preference));
  RETERR(put8(target, s->flags_len));
  RETERR(putmem(target, s->flags, s->flags_len));
  RETERR(put8(target, s->service_len));
  RETERR(putmem(target, s->service, s->service_len));
  RETERR(put8(target, s->regexp_len));
  RETERR(putmem(target, s->regexp, s->regexp_len));
  return put_name(&s->replacement, target);
}
void naptr_freestruct(void *source) {
  auto *s = static_cast<dns_rdata_in_naptr_t *>(source);
  // Each string and the name were set up separately and are released one by one, all before the
  // context is cleared.
  struct_freemem(s->flags, s->mctx);
  struct_freemem(s->service, s->mctx);
  struct_freemem(s->regexp, s->mctx);
  struct_freename(&s->replacement, s->mctx);
  s->mctx = nullptr;
}
// A terminal "S" rule continues with SRV records of the replacement, "A"
// with its addresses (RFC 3403 §4.1).
kel_result_t naptr_additional(const dns_rdata_t *rdata, dns_additionaldatafunc_t add,
                              void *arg) {
  reader rd = make_reader(rdata);
  std::uint16_t v;
  const unsigned char *fl, *p;
  std::uint8_t fl_len, l;
  // Both numbers are read into v only to step over them, as are the service and regexp strings
  // below with p and l. The flags and the name are what counts here.
  RETERR(rd.u16(&v));
  RETERR(rd.u16(&v));
  RETERR(rd.charstring(&fl, &fl_len));
  RETERR(rd.charstring(&p, &l));
  RETERR(rd.charstring(&p, &l));
  dns_fixedname_t fn;
  dns_name_t *n = dns_fixedname_initname(&fn);
  RETERR(rd.name(n));
  dns_rdatatype_t want = 0;
  // The flags may hold several letters. The later match wins: "SA" asks for addresses and "AS" for
  // SRV records. Other letters have no effect.
  for (unsigned int i = 0; i < fl_len; i++) {
    if (fl[i] == 's' || fl[i] == 'S') want = dns_rdatatype_srv;
    if (fl[i] == 'a' || fl[i] == 'A') want = dns_rdatatype_a;
  }
  // No lookup is made without one of the two flags, or when the replacement is the root name,
  // which has a single label and means there is no replacement.
  if (want == 0 || dns_name_countlabels(n) <= 1) return KEL_R_SUCCESS;
  return add(arg, n, want);
}

// ---- URI (RFC 7553): the target is the rest of the rdata ----------------------------

kel_result_t uri_fromtext(textin &in) {
  RETERR(in.u16());
  RETERR(in.u16());
  RETERR(in.get(kel_tokentype_qstring));
  // The target has to be in quotes; an unquoted word is a syntax error.
  if (in.token.type != kel_tokentype_qstring) return DNS_R_SYNTAX;
  std::string raw;
  // The limit covers the target alone. Together with the four octets of numbers the rdata could be
  // longer than allowed, which dns_rdata_fromtext checks at the end.
  RETERR(unescape(in.text(), raw, 65535));
  if (raw.empty()) return DNS_R_SYNTAX;
  return putmem(in.target, raw.data(), raw.size());
}
kel_result_t uri_totext(reader &rd, textout &out) {
  std::uint16_t pri, w;
  RETERR(rd.u16(&pri));
  RETERR(rd.u16(&w));
  // Stored rdata with no target is malformed, just as on reading, so it is shown in the generic
  // form.
  if (rd.empty()) return DNS_R_FORMERR;
  RETERR(out.num(pri));
  RETERR(out.sp());
  RETERR(out.num(w));
  RETERR(out.sp());
  kel_region_t r;
  rd.rest(&r);
  return out.charstring(r.base, r.length);
}
kel_result_t uri_fromwire(wirein &in) {
  // Two 16-bit numbers and at least one octet of target.
  if (in.left() < 5) return KEL_R_UNEXPECTEDEND;
  return in.copyrest();
}
kel_result_t uri_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *u = static_cast<dns_rdata_uri_t *>(target);
  reader rd = make_reader(rdata);
  RETERR(rd.u16(&u->priority));
  RETERR(rd.u16(&u->weight));
  if (rd.empty()) return DNS_R_FORMERR;
  u->mctx = mctx;
  // The target has no length octet of its own: it is whatever follows the two numbers, at least
  // one octet by the test above.
  u->tgt_len = std::uint16_t(rd.left);
  u->target = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t uri_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *u = static_cast<const dns_rdata_uri_t *>(source);
  // The other ways in refuse an empty target, so a struct may not produce one either.
  if (u->tgt_len == 0) return DNS_R_FORMERR;
  RETERR(put16(target, u->priority));
  RETERR(put16(target, u->weight));
  return putmem(target, u->target, u->tgt_len);
}
void uri_freestruct(void *source) {
  auto *u = static_cast<dns_rdata_uri_t *>(source);
  struct_freemem(u->target, u->mctx);
  u->mctx = nullptr;
}

// ---- CAA (RFC 8659): flags, tag (letters and digits), value to the end -------------

bool caa_tag_ok(const unsigned char *p, unsigned int n) {
  // An empty tag is never valid. The loop compares plain ASCII ranges, so the result does not
  // depend on the locale.
  if (n == 0) return false;
  for (unsigned int i = 0; i < n; i++) {
    unsigned char c = p[i];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  }
  return true;
}
kel_result_t caa_fromtext(textin &in) {
  RETERR(in.u8());
  RETERR(in.get());
  std::string_view tag = in.text();
  // The tag has a one-octet length, so its size is tested before it is narrowed.
  if (tag.size() > 255 ||
      !caa_tag_ok(reinterpret_cast<const unsigned char *>(tag.data()), unsigned(tag.size())))
    return DNS_R_SYNTAX;
  RETERR(put8(in.target, unsigned(tag.size())));
  // The tag is a view of the token text, so it is written out before the next token is read.
  RETERR(putmem(in.target, tag.data(), tag.size()));
  // The value may be quoted or a plain word, and it may be empty, unlike the target of a URI.
  RETERR(in.get(kel_tokentype_qstring));
  std::string raw;
  RETERR(unescape(in.text(), raw, 65535));
  return putmem(in.target, raw.data(), raw.size());
}
kel_result_t caa_totext(reader &rd, textout &out) {
  std::uint8_t flags, tl;
  const unsigned char *tag;
  RETERR(rd.u8(&flags));
  RETERR(rd.charstring(&tag, &tl));
  // Checked again on stored data, since the tag is printed as it stands, without escapes. A bad
  // one sends the rdata to the generic form.
  if (!caa_tag_ok(tag, tl)) return DNS_R_FORMERR;
  RETERR(out.num(flags));
  RETERR(out.sp());
  RETERR(out.str(std::string_view(reinterpret_cast<const char *>(tag), tl)));
  RETERR(out.sp());
  kel_region_t r;
  rd.rest(&r);
  return out.charstring(r.base, r.length);
}
kel_result_t caa_fromwire(wirein &in) {
  std::uint8_t tl;
  // Looks at the tag length, the second octet, without moving on, so that copyrest can still take
  // the rdata from its first octet.
  RETERR(in.peek8(1, &tl));
  // Flags octet, length octet and the tag must all be there. A tag of 5 needs at least 7 octets;
  // anything beyond is the value.
  if (in.left() < 2u + tl) return KEL_R_UNEXPECTEDEND;
  if (!caa_tag_ok(kel_buffer_current(in.source) + 2, tl)) return DNS_R_FORMERR;
  return in.copyrest();
}
kel_result_t caa_tostruct(const dns_rdata_t *rdata, void *target, kel_mem_t *mctx) {
  auto *c = static_cast<dns_rdata_caa_t *>(target);
  reader rd = make_reader(rdata);
  const unsigned char *tag;
  RETERR(rd.u8(&c->flags));
  RETERR(rd.charstring(&tag, &c->tag_len));
  if (!caa_tag_ok(tag, c->tag_len)) return DNS_R_FORMERR;
  c->mctx = mctx;
  c->tag = struct_mem(tag, c->tag_len, mctx);
  // The value runs to the end of the rdata and may be empty.
  c->value_len = std::uint16_t(rd.left);
  c->value = struct_mem(rd.p, rd.left, mctx);
  return KEL_R_SUCCESS;
}
kel_result_t caa_fromstruct(const void *source, kel_buffer_t *target) {
  const auto *c = static_cast<const dns_rdata_caa_t *>(source);
  // A struct filled by hand has not been through a parser, so the tag is checked before anything
  // is written.
  if (!caa_tag_ok(c->tag, c->tag_len)) return DNS_R_SYNTAX;
  RETERR(put8(target, c->flags));
  RETERR(put8(target, c->tag_len));
  RETERR(putmem(target, c->tag, c->tag_len));
  return putmem(target, c->value, c->value_len);
}
void caa_freestruct(void *source) {
  auto *c = static_cast<dns_rdata_caa_t *>(source);
  struct_freemem(c->tag, c->mctx);
  struct_freemem(c->value, c->mctx);
  c->mctx = nullptr;
}

// Gives two initialisers, the table and its number of entries, so the count follows when a field
// is added. It needs the array itself; with a pointer the count would be wrong.
#define FIELDS(a) a, sizeof(a) / sizeof((a)[0])
// T_COMPRESS lets dns_rdata_towire compress the names, T_DECOMPRESS allows pointers on input, and
// T_CANON lower-cases the names for comparison and digests.
constexpr unsigned int RFC1035 = T_COMPRESS | T_DECOMPRESS | T_CANON;
// Obsolete RFC 1035 types: read compressed, rendered whole (rendering
// compresses only NS, CNAME, SOA, PTR and MX).
constexpr unsigned int OBSOLETE = T_DECOMPRESS | T_CANON;

}  // namespace

// Fills the three struct slots of a descriptor, in the order tostruct, fromstruct, freestruct,
// from one struct type and its name member.
#define NS_STRUCT(T, m) \
  onename_tostruct<T, &T::m>, onename_fromstruct<T, &T::m>, onename_freestruct<T, &T::m>

// In the descriptors below a null function slot means the generic field code does the work from
// the table. For the struct slots there is no such fallback: null makes the conversion return
// KEL_R_NOTIMPLEMENTED.
const desc d_a = {dns_rdatatype_a, dns_rdataclass_in, FIELDS(f_a), T_OWNERHOST, nullptr,
                  nullptr, nullptr, a_tostruct, a_fromstruct, nullptr, nullptr, nullptr};
const desc d_hs_a = {dns_rdatatype_a, dns_rdataclass_hs, FIELDS(f_a), 0, nullptr, nullptr,
                     nullptr, a_tostruct, a_fromstruct, nullptr, nullptr, nullptr};
// Same type number as the IN address but a different layout, so it is kept apart by class and has
// its own text functions. It has no struct form.
const desc d_ch_a = {dns_rdatatype_a, dns_rdataclass_ch, FIELDS(f_cha), 0, cha_fromtext,
                     cha_totext, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_ns = {dns_rdatatype_ns, 0, FIELDS(f_name_host_add), RFC1035, nullptr, nullptr,
                   nullptr, NS_STRUCT(dns_rdata_ns_t, name), nullptr, nullptr};
const desc d_md = {dns_rdatatype_md, 0, FIELDS(f_name_add), OBSOLETE, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_mf = {dns_rdatatype_mf, 0, FIELDS(f_name_add), OBSOLETE, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_cname = {dns_rdatatype_cname, 0, FIELDS(f_name), RFC1035, nullptr, nullptr,
                      nullptr, NS_STRUCT(dns_rdata_cname_t, cname), nullptr, nullptr};
// Only the text output is special, for the multi-line form with comments; text input and wire
// format come from f_soa.
const desc d_soa = {dns_rdatatype_soa, 0, FIELDS(f_soa), RFC1035, nullptr, soa_totext,
                    nullptr, soa_tostruct, soa_fromstruct, soa_freestruct, nullptr, nullptr};
const desc d_mb = {dns_rdatatype_mb, 0, FIELDS(f_name_add), OBSOLETE, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_mg = {dns_rdatatype_mg, 0, FIELDS(f_name), OBSOLETE, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_mr = {dns_rdatatype_mr, 0, FIELDS(f_name), OBSOLETE, nullptr, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr};
// T_NOTEXT makes the dispatcher accept and print only the generic \# form; the table still serves
// the wire format.
const desc d_null = {dns_rdatatype_null, 0, FIELDS(f_null), T_NOTEXT, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// The name carries no host flag, because the rule depends on the owner; dns_rdata_checknames adds
// it for reverse zones.
const desc d_ptr = {dns_rdatatype_ptr, 0, FIELDS(f_name), RFC1035, nullptr, nullptr, nullptr,
                    NS_STRUCT(dns_rdata_ptr_t, ptr), nullptr, nullptr};
const desc d_hinfo = {dns_rdatatype_hinfo, 0, FIELDS(f_hinfo), 0, nullptr, nullptr, nullptr,
                      hinfo_tostruct, hinfo_fromstruct, hinfo_freestruct, nullptr, nullptr};
const desc d_minfo = {dns_rdatatype_minfo, 0, FIELDS(f_minfo), OBSOLETE, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_mx = {dns_rdatatype_mx, 0, FIELDS(f_mx), RFC1035 | T_OWNERHOST, nullptr, nullptr,
                   nullptr, mx_tostruct, mx_fromstruct, mx_freestruct, nullptr, nullptr};
const desc d_txt = {dns_rdatatype_txt, 0, FIELDS(f_txt), 0, nullptr, nullptr, nullptr,
                    txt_tostruct, txt_fromstruct, txt_freestruct, nullptr, nullptr};
// The layout is that of TXT, so the table and the struct functions are shared, and its struct is
// dns_rdata_txt_t.
const desc d_spf = {dns_rdatatype_spf, 0, FIELDS(f_txt), 0, nullptr, nullptr, nullptr,
                    txt_tostruct, txt_fromstruct, txt_freestruct, nullptr, nullptr};
const desc d_rp = {dns_rdatatype_rp, 0, FIELDS(f_rp), T_DECOMPRESS | T_CANON, nullptr, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_afsdb = {dns_rdatatype_afsdb, 0, FIELDS(f_pref_name), T_DECOMPRESS | T_CANON,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_x25 = {dns_rdatatype_x25, 0, FIELDS(f_x25), 0, nullptr, nullptr, nullptr,
                    nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_isdn = {dns_rdatatype_isdn, 0, FIELDS(f_isdn), 0, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_rt = {dns_rdatatype_rt, 0, FIELDS(f_pref_name), T_DECOMPRESS | T_CANON, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
// Without T_DECOMPRESS a compression pointer in the name is not followed on input.
const desc d_nsap_ptr = {dns_rdatatype_nsap_ptr, dns_rdataclass_in, FIELDS(f_name), T_CANON,
                         nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_px = {dns_rdatatype_px, dns_rdataclass_in, FIELDS(f_px), T_DECOMPRESS | T_CANON,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_gpos = {dns_rdatatype_gpos, 0, FIELDS(f_gpos), 0, nullptr, nullptr, nullptr,
                     nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_aaaa = {dns_rdatatype_aaaa, dns_rdataclass_in, FIELDS(f_aaaa), T_OWNERHOST,
                     nullptr, nullptr, nullptr, aaaa_tostruct, aaaa_fromstruct, nullptr, nullptr,
                     nullptr};
// Pointers are accepted on input, but without T_COMPRESS the target is written out in full.
const desc d_srv = {dns_rdatatype_srv, dns_rdataclass_in, FIELDS(f_srv), T_DECOMPRESS | T_CANON,
                    nullptr, nullptr, nullptr, srv_tostruct, srv_fromstruct, srv_freestruct,
                    nullptr, nullptr};
const desc d_naptr = {dns_rdatatype_naptr, dns_rdataclass_in, FIELDS(f_naptr),
                      T_DECOMPRESS | T_CANON, nullptr, nullptr, nullptr, naptr_tostruct,
                      naptr_fromstruct, naptr_freestruct, nullptr, naptr_additional};
// Has the same fields as AFSDB and RT but leaves out T_DECOMPRESS, so its name must arrive
// uncompressed.
const desc d_kx = {dns_rdatatype_kx, dns_rdataclass_in, FIELDS(f_pref_name), T_CANON, nullptr,
                   nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_dname = {dns_rdatatype_dname, 0, FIELDS(f_name), T_DECOMPRESS | T_CANON, nullptr,
                      nullptr, nullptr, NS_STRUCT(dns_rdata_dname_t, dname), nullptr, nullptr};
const desc d_eui48 = {dns_rdatatype_eui48, 0, FIELDS(f_eui48), 0, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
const desc d_eui64 = {dns_rdatatype_eui64, 0, FIELDS(f_eui64), 0, nullptr, nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr};
// No field table: the target runs to the end of the rdata without a length, so this type supplies
// its own text and wire functions. The same goes for CAA below.
const desc d_uri = {dns_rdatatype_uri, 0, nullptr, 0, 0, uri_fromtext, uri_totext,
                    uri_fromwire, uri_tostruct, uri_fromstruct, uri_freestruct, nullptr, nullptr};
const desc d_caa = {dns_rdatatype_caa, 0, nullptr, 0, 0, caa_fromtext, caa_totext,
                    caa_fromwire, caa_tostruct, caa_fromstruct, caa_freestruct, nullptr, nullptr};

}  // namespace rdatai

// ---- iteration over TXT strings and OPT options -----------------------------------

kel_result_t dns_rdata_txt_first(dns_rdata_txt_t *txt) {
  REQUIRE(txt != nullptr);
  // Starts the walk over again. Without data it returns KEL_R_NOMORE, and dns_rdata_txt_current
  // must then not be called, as it requires a string at the offset.
  txt->offset = 0;
  return txt->txt_len == 0 ? KEL_R_NOMORE : KEL_R_SUCCESS;
}
kel_result_t dns_rdata_txt_next(dns_rdata_txt_t *txt) {
  REQUIRE(txt != nullptr && txt->offset < txt->txt_len);
  // Steps over the length octet and its data. With strings of 2 and 2 octets, txt_len 6, offset 0
  // moves to 3; from 3 the next would be 6, which is the end.
  unsigned int next = txt->offset + 1u + txt->txt[txt->offset];
  // The offset stays on the last string at the end, so that string can still be fetched.
  if (next >= txt->txt_len) return KEL_R_NOMORE;
  txt->offset = std::uint16_t(next);
  return KEL_R_SUCCESS;
}
kel_result_t dns_rdata_txt_current(dns_rdata_txt_t *txt, dns_rdata_txt_string_t *string) {
  REQUIRE(txt != nullptr && string != nullptr && txt->offset < txt->txt_len);
  unsigned int len = txt->txt[txt->offset];
  // The struct's data was not checked when it was filled, so a length octet that reaches past the
  // end is caught here.
  if (txt->offset + 1u + len > txt->txt_len) return DNS_R_FORMERR;
  string->length = std::uint8_t(len);
  // Points into the struct's own data, so the string is valid only until dns_rdata_freestruct is
  // called.
  string->data = txt->txt + txt->offset + 1;
  return KEL_R_SUCCESS;
}
