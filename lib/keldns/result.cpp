/*
 * Gives the library's result codes their texts and converts between result codes and the rcodes of
 * DNS messages. Two tables, one for each result class, are handed to the common result registry
 * once per process, on the first call that needs them. Turning a code into text goes through that
 * registration and then asks the registry. The two rcode conversions need neither tables nor
 * registration: they work by arithmetic on the class base, with a switch for codes that have no
 * rcode of their own.
 */
#include <dns/result.h>

#include <mutex>

#include <kel/error.h>

namespace {

// Indexed by a code's offset from KEL_RESULTCLASS_DNS, so position is meaning: code 0x10010 has
// offset 16 and reads "syntax error". A text inserted or removed in the middle would shift the
// ones after it onto the wrong codes. The array's size comes from the enumeration, so too many
// texts do not compile, while too few leave null pointers at the end.
const char *const dns_texts[DNS_R_NRESULTS - KEL_RESULTCLASS_DNS] = {
    "label too long",                     // 0
    "bad escape",                         // 1
    "empty label",                        // 2
    "bad dotted quad",                    // 3
    "bad label type",                     // 4
    "bad compression pointer",            // 5
    "too many hops",                      // 6
    "disallowed (by application policy)", // 7
    "extra input text",                   // 8
    "extra input data",                   // 9
    "text too long",                      // 10
    "not at top of zone",                 // 11
    "unknown class/type",                 // 12
    "bad class",                          // 13
    "bad ttl",                            // 14
    "no owner",                           // 15
    "syntax error",                       // 16  0x10010
    "no ttl",                             // 17
    "name too long",                      // 18
    "partial match",                      // 19
    "new origin",                         // 20
    "unchanged",                          // 21
    "continue",                           // 22
    "delegation",                         // 23
    "glue",                               // 24
    "dname",                              // 25
    "cname",                              // 26
    "zonecut",                            // 27
    "bad database",                       // 28
    "bad zone",                           // 29
    "more data",                          // 30
    "up to date",                         // 31
    "tsig verify failure",                // 32
    "tsig indicates error",               // 33
    "signature invalid",                  // 34
    "signature in the future",            // 35
    "key unauthorized",                   // 36
    "invalid time",                       // 37
    "expected a TSIG or SIG(0)",          // 38
    "did not expect a TSIG or SIG(0)",    // 39
    "TKEY is unacceptable",               // 40
    "signature has expired",              // 41  0x10029
    "hint",                               // 42
    "drop",                               // 43
    "zone not loaded",                    // 44
    "waiting",                            // 45
    "not verified yet",                   // 46
    "no identity",                        // 47
    "bad AAAA record",                    // 48
    "bad checksum",                       // 49
    "no referral data",                   // 50
    "ncache nxdomain",                    // 51  0x10033
    "ncache nxrrset",                     // 52  0x10034
    "use TCP",                            // 53
    "no valid signature found",           // 54
    "no valid NSEC",                      // 55
    "journal format not recognized",      // 56  0x10038
    "alias",                              // 57  0x10039
    "insecurity proof failed",            // 58
    "unknown service",                    // 59
    "recoverable error occurred",         // 60
    "unknown option",                     // 61
    "unexpected message id",              // 62
    "seen include file",                  // 63
    "not exact",                          // 64
    "address blackholed",                 // 65
    "algorithm is unsupported",           // 66
    "invalid use of a meta type",         // 67
    "CNAME and other data",               // 68
    "multiple RRs of singleton type",     // 69
    "hint nxrrset",                       // 70
    "no master file configured",          // 71
    "unknown protocol",                   // 72
    "clocks are unsynchronized",          // 73
    "IXFR failed",                        // 74
    "not authoritative",                  // 75
    "no valid KEY",                       // 76
    "obsolete",                           // 77
    "already frozen",                     // 78
    "unknown flag",                       // 79
    "expected a response",                // 80
    "no valid DS",                        // 81
    "NS is an address",                   // 82
    "received FORMERR",                   // 83
    "truncated TCP response",             // 84
    "lame server detected",               // 85
    "unexpected RCODE",                   // 86
    "unexpected OPCODE",                  // 87
    "chase DS servers",                   // 88
    "empty name",                         // 89
    "empty wild",                         // 90
    "bad bitmap",                         // 91
    "bad owner name",                     // 92
    "bad name",                           // 93
    "dynamic zone",                       // 94
    "from wildcard",                      // 95  0x1005f
    "must-be-secure",                     // 96
    "covering NSEC record returned",      // 97
    "MX is an address",                   // 98
    "unknown command",                    // 99  0x10063
    "duplicate query",                    // 100
    "invalid NSEC3 owner name (wildcard)",  // 101
    "not master",                         // 102
    "broken trust chain",                 // 103
    "expired",                            // 104
    "not dynamic",                        // 105
    "bad email",                          // 106
    "no journal",                         // 107
    "no valid root hints found",          // 108
};

// Indexed by the rcode itself. The placeholders for 11 to 15 hold those positions so that BADVERS
// lands on 16.
const char *const rcode_texts[DNS_R_NRCODERESULTS - KEL_RESULTCLASS_DNSRCODE] = {
    "NOERROR",  "FORMERR",  "SERVFAIL", "NXDOMAIN", "NOTIMP",   "REFUSED",
    "YXDOMAIN", "YXRRSET",  "NXRRSET",  "NOTAUTH",  "NOTZONE",  "<rcode 11>",
    "<rcode 12>", "<rcode 13>", "<rcode 14>", "<rcode 15>", "BADVERS",
};

// Shared by all callers of dns_result_register, so the tables are registered once however many
// threads arrive together.
std::once_flag once;

// Runs under the once flag. Both tables have static storage and outlive any use the registry makes
// of them. A registration that fails stops the program here rather than leaving codes without
// texts.
void register_all() {
  // The count passed is the same expression that sizes the array, so the registered range and the
  // table cannot drift apart.
  RUNTIME_CHECK(kel_result_register(KEL_RESULTCLASS_DNS,
                                    DNS_R_NRESULTS - KEL_RESULTCLASS_DNS,
                                    dns_texts) == KEL_R_SUCCESS);
  // The rcode texts form a class of their own, which keeps a result made from a received rcode
  // distinct from a local error in the DNS class.
  RUNTIME_CHECK(kel_result_register(KEL_RESULTCLASS_DNSRCODE,
                                    DNS_R_NRCODERESULTS - KEL_RESULTCLASS_DNSRCODE,
                                    rcode_texts) == KEL_R_SUCCESS);
}

}  // namespace

// May be called repeatedly and from several threads: later calls return at once, and a call made
// during the first one waits until both tables are registered.
void dns_result_register() { std::call_once(once, register_all); }

// Callers need no set-up call of their own, since the first request for a text registers the
// tables.
const char *dns_result_totext(kel_result_t result) {
  // Must come before the lookup, which could not otherwise find the texts of these two classes.
  dns_result_register();
  return kel_result_totext(result);
}

// Picks the rcode to put in a response for a result. The tests run from exact to general: success,
// then codes that already stand for an rcode, then groups of local errors, and SERVFAIL for the
// rest.
dns_rcode_t dns_result_torcode(kel_result_t result) {
  if (result == KEL_R_SUCCESS) return dns_rcode_noerror;
  // The upper bound is exclusive. The subtraction undoes the addition in dns_result_fromrcode: the
  // class base plus 3 gives rcode 3, NXDOMAIN.
  if (result >= DNS_R_NOERROR && result < DNS_R_NRCODERESULTS)
    return dns_rcode_t(result - KEL_RESULTCLASS_DNSRCODE);
  // Only codes outside the rcode class get here, so these cases choose an rcode by the kind of
  // failure.
  switch (result) {
    // Malformed input.
    case KEL_R_UNEXPECTEDEND:
    // These two come from the general result codes, not the DNS class: text that does not decode
    // counts as malformed too.
    case KEL_R_BADBASE64:
    case KEL_R_BADHEX:
    case DNS_R_LABELTOOLONG:
    case DNS_R_BADESCAPE:
    case DNS_R_EMPTYLABEL:
    case DNS_R_BADLABELTYPE:
    case DNS_R_BADPOINTER:
    case DNS_R_TOOMANYHOPS:
    case DNS_R_DISALLOWED:
    case DNS_R_EXTRATOKEN:
    case DNS_R_EXTRADATA:
    case DNS_R_TEXTTOOLONG:
    case DNS_R_SYNTAX:
    case DNS_R_BADCKSUM:
    case DNS_R_BADAAAA:
    case DNS_R_BADBITMAP:
      return dns_rcode_formerr;
    // Signature checks that failed.
    case DNS_R_TSIGVERIFYFAILURE:
    case DNS_R_TSIGERRORSET:
    case DNS_R_SIGINVALID:
    case DNS_R_SIGFUTURE:
    case DNS_R_SIGEXPIRED:
    case DNS_R_KEYUNAUTHORIZED:
    case DNS_R_INVALIDTIME:
    case DNS_R_CLOCKSKEW:
    case DNS_R_EXPECTEDTSIG:
    case DNS_R_UNEXPECTEDTSIG:
      // NOTAUTH is the rcode that TSIG uses to report a failed check, so the other end can tell it
      // from a malformed message.
      return dns_rcode_notauth;
    default:
      // A result code added elsewhere ends up here until it is given a case above, so the client
      // sees a server failure rather than a wrong reason.
      return dns_rcode_servfail;
  }
}

// The inverse of dns_result_torcode for rcodes within the table. Rcode 0 becomes the rcode class's
// own NOERROR code, not KEL_R_SUCCESS, though dns_result_torcode turns either into NOERROR.
kel_result_t dns_result_fromrcode(dns_rcode_t rcode) {
  // Extended rcodes can go up to 4095, far past the table; without this bound the sum could leave
  // the class and name an unrelated result.
  if (rcode < DNS_R_NRCODERESULTS - KEL_RESULTCLASS_DNSRCODE)
    return KEL_RESULTCLASS_DNSRCODE + rcode;
  // The original number is lost here: an rcode of 4095 becomes SERVFAIL and converts back as 2.
  return DNS_R_SERVFAIL;
}
