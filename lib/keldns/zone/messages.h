// Every finding the zone logs while loading and checking, in one place:
// the checkers print these lines, operators and tests match them.  Each
// is a printf format; the zone prefixes "zone <name>/<class>: ".
#pragma once

namespace dns_zonemsg {

// Loading.
inline constexpr const char *kNoFile = "no master file configured";
inline constexpr const char *kLoadFailed = "loading from master file %s failed: %s";
inline constexpr const char *kNotLoaded = "not loaded due to errors.";
inline constexpr const char *kLoaded = "loaded serial %u";
inline constexpr const char *kUnchanged = "skipping load: master file unchanged since last load";
inline constexpr const char *kLoadedSigned = "loaded serial %u (DNSSEC signed)";
inline constexpr const char *kJournalApplied = "journal %s applied: serial %u";
inline constexpr const char *kJournalFailed = "journal %s could not be applied: %s";

// Records as they are loaded.  Each starts with where the record was
// read ("file:line: ", or nothing when the reader had no line).
inline constexpr const char *kCnameAndOther = "%s%s: CNAME and other data";
inline constexpr const char *kSingleton = "%s%s: more than one %s record";
inline constexpr const char *kDuplicate = "%s%s/%s: duplicate record %s";
inline constexpr const char *kAddFailed = "%s%s/%s: %s";

// The apex.
inline constexpr const char *kNoSoa = "has no SOA record";
inline constexpr const char *kManySoa = "has %u SOA records";
inline constexpr const char *kNoNs = "has no NS records";

// Targets of NS, MX and SRV records (owner/type 'target').
inline constexpr const char *kTargetCname = "%s/%s '%s' is a CNAME (illegal)";
inline constexpr const char *kTargetDname = "%s/%s '%s' is below a DNAME '%s' (illegal)";
inline constexpr const char *kTargetNoAddress =
    "%s/%s '%s' has no address records (A or AAAA)";
inline constexpr const char *kGlueMissing =
    "%s/NS '%s' is below a delegation and has no glue (A or AAAA)";
inline constexpr const char *kTargetRefused = "%s/%s '%s' was not accepted";

// Other content.
inline constexpr const char *kSpfNoTxt =
    "'%s' has an SPF record but no TXT record with an SPF policy: add one";

// Dumps.
inline constexpr const char *kDumpFailed = "dumping to %s failed: %s";

}  // namespace dns_zonemsg
