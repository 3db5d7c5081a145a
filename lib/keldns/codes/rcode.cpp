// Rcodes, TSIG errors and opcodes.
#include <dns/opcode.h>
#include <dns/rcode.h>
#include <dns/result.h>
#include <dns/tsigrcode.h>

#include "codetext.h"

using namespace dns_codes;

namespace {

// Used in both directions, so each number has a single spelling here. Numbers without a row are
// read and written as plain decimals.
constexpr mnemonic rcodes[] = {
    {dns_rcode_noerror, "NOERROR"},   {dns_rcode_formerr, "FORMERR"},
    {dns_rcode_servfail, "SERVFAIL"}, {dns_rcode_nxdomain, "NXDOMAIN"},
    {dns_rcode_notimp, "NOTIMP"},     {dns_rcode_refused, "REFUSED"},
    {dns_rcode_yxdomain, "YXDOMAIN"}, {dns_rcode_yxrrset, "YXRRSET"},
    {dns_rcode_nxrrset, "NXRRSET"},   {dns_rcode_notauth, "NOTAUTH"},
    {dns_rcode_notzone, "NOTZONE"},   {dns_rcode_badvers, "BADVERS"},
};

// Kept apart from rcodes because DNS gives the number 16 two meanings: BADVERS as an extended
// rcode, BADSIG as a TSIG error. One merged table could only ever print the first of them.
constexpr mnemonic tsigrcodes[] = {
    {dns_rcode_noerror, "NOERROR"},       {dns_rcode_formerr, "FORMERR"},
    {dns_rcode_servfail, "SERVFAIL"},     {dns_rcode_nxdomain, "NXDOMAIN"},
    {dns_rcode_notimp, "NOTIMP"},         {dns_rcode_refused, "REFUSED"},
    {dns_rcode_yxdomain, "YXDOMAIN"},     {dns_rcode_yxrrset, "YXRRSET"},
    {dns_rcode_nxrrset, "NXRRSET"},       {dns_rcode_notauth, "NOTAUTH"},
    {dns_rcode_notzone, "NOTZONE"},       {dns_tsigerror_badsig, "BADSIG"},
    {dns_tsigerror_badkey, "BADKEY"},     {dns_tsigerror_badtime, "BADTIME"},
    {dns_tsigerror_badmode, "BADMODE"},   {dns_tsigerror_badname, "BADNAME"},
    {dns_tsigerror_badalg, "BADALG"},     {dns_tsigerror_badtrunc, "BADTRUNC"},
};

// Indexed directly by opcode, a four-bit field in the DNS header, so the position of a string is
// its number and the unassigned slots must stay filled.
const char *const opcodes[16] = {
    "QUERY",     "IQUERY",     "STATUS",     "RESERVED3",  "NOTIFY",     "UPDATE",
    "RESERVED6", "RESERVED7",  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
    "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15",
};

}  // namespace

// Tries the mnemonic first, then a decimal of up to 12 bits, the width of an extended rcode:
// "4095" is accepted, "4096" gives DNS_R_UNKNOWN. On failure *rcodep is left as it was.
kel_result_t dns_rcode_fromtext(dns_rcode_t *rcodep, kel_textregion_t *source) {
  REQUIRE(rcodep != nullptr && source != nullptr);
  unsigned int v;
  if (lookup_text(rcodes, std::size(rcodes), source, &v) ||
      decimal(source->base, source->length, 0xfff, &v)) {
    *rcodep = dns_rcode_t(v);
    return KEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

kel_result_t dns_rcode_totext(dns_rcode_t rcode, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  if (const char *s = lookup_value(rcodes, std::size(rcodes), rcode)) return puttext(target, s);
  // The empty prefix gives a bare decimal, the form dns_rcode_fromtext reads back.
  return putnumber(target, "", rcode);
}

// Differs from dns_rcode_fromtext in its table and in its limit: the TSIG error field is 16 bits
// wide, so decimals go up to 65535.
kel_result_t dns_tsigrcode_fromtext(dns_rcode_t *rcodep, kel_textregion_t *source) {
  REQUIRE(rcodep != nullptr && source != nullptr);
  unsigned int v;
  if (lookup_text(tsigrcodes, std::size(tsigrcodes), source, &v) ||
      decimal(source->base, source->length, 0xffff, &v)) {
    *rcodep = dns_rcode_t(v);
    return KEL_R_SUCCESS;
  }
  return DNS_R_UNKNOWN;
}

// Code 16 comes out as BADSIG here but as BADVERS from dns_rcode_totext, so the caller must pick
// the function by where the code came from.
kel_result_t dns_tsigrcode_totext(dns_rcode_t rcode, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  if (const char *s = lookup_value(tsigrcodes, std::size(tsigrcodes), rcode))
    return puttext(target, s);
  return putnumber(target, "", rcode);
}

kel_result_t dns_opcode_totext(dns_opcode_t opcode, kel_buffer_t *target) {
  REQUIRE(KEL_BUFFER_VALID(target));
  // This bound guards the array index below; larger values are printed as decimals.
  if (opcode >= 16) return putnumber(target, "", opcode);
  return puttext(target, opcodes[opcode]);
}
