// Counter description tables and the renderers both statistics outputs
// use.  The texts are fixed: operators' scripts read the statistics file
// and the XML names.
#include <kestrel/statsdesc.h>

#include <pthread.h>

#include <array>
#include <cinttypes>
#include <cstring>
#include <string>

#include <libxml/xmlwriter.h>

#include <dns/opcode.h>
#include <dns/rdatatype.h>
#include <kel/assertions.h>
#include <kel/error.h>
#include <kel/log.h>
#include <kel/result.h>
#include <kel/stats.h>
#include <kestrel/globals.h>
#include <kestrel/log.h>

namespace {

// Turns counter sets and per-type counts into statistics lines or XML elements. Four tables
// (server, resolver, zone, socket) hold texts indexed by counter number and a separate display
// order; init_desc fills them once per process through ns_statsdesc_init, which must run before a
// table is used. dump_counters gathers a whole set by number through generalstat_dump and then
// prints it in display order, with dump_table picking the texts and the buffer. The per-type
// callbacks print at once through render_typed, so their order is that of the dump that calls
// them, and they report failure only in dumparg->result.
struct Entry {
  const char *desc;
  const char *xml;
};

// Server counters, display order by number.
constexpr Entry server_entries[] = {
    {"IPv4 requests received", "Requestv4"},
    {"IPv6 requests received", "Requestv6"},
    {"requests with EDNS(0) received", "ReqEdns0"},
    {"requests with unsupported EDNS version received", "ReqBadEDNSVer"},
    {"requests with TSIG received", "ReqTSIG"},
    {"requests with SIG(0) received", "ReqSIG0"},
    {"requests with invalid signature", "ReqBadSIG"},
    {"TCP requests received", "ReqTCP"},
    {"auth queries rejected", "AuthQryRej"},
    {"recursive queries rejected", "RecQryRej"},
    {"transfer requests rejected", "XfrRej"},
    {"update requests rejected", "UpdateRej"},
    {"responses sent", "Response"},
    {"truncated responses sent", "TruncatedResp"},
    {"responses with EDNS(0) sent", "RespEDNS0"},
    {"responses with TSIG sent", "RespTSIG"},
    {"responses with SIG(0) sent", "RespSIG0"},
    {"queries resulted in successful answer", "QrySuccess"},
    {"queries resulted in authoritative answer", "QryAuthAns"},
    {"queries resulted in non authoritative answer", "QryNoauthAns"},
    {"queries resulted in referral answer", "QryReferral"},
    {"queries resulted in nxrrset", "QryNxrrset"},
    {"queries resulted in SERVFAIL", "QrySERVFAIL"},
    {"queries resulted in FORMERR", "QryFORMERR"},
    {"queries resulted in NXDOMAIN", "QryNXDOMAIN"},
    {"queries caused recursion", "QryRecursion"},
    {"duplicate queries received", "QryDuplicate"},
    {"queries dropped", "QryDropped"},
    {"other query failures", "QryFailure"},
    {"requested transfers completed", "XfrReqDone"},
    {"update requests forwarded", "UpdateReqFwd"},
    {"update responses forwarded", "UpdateRespFwd"},
    {"update forward failed", "UpdateFwdFail"},
    {"updates completed", "UpdateDone"},
    {"updates failed", "UpdateFail"},
    {"updates rejected due to prerequisite failure", "UpdateBadPrereq"},
    {"response policy zone rewrites", "RPZRewrites"},
    {"responses dropped for rate limits", "RateDropped"},
    {"responses truncated for rate limits", "RateSlipped"},
};

// Listed by counter number, which is also the array position; resolver_order below sets where each
// is shown. A new counter therefore needs a row here, a place in that order and a larger
// NRESOLVER.
constexpr Entry resolver_entries[] = {
    {"IPv4 queries sent", "Queryv4"},
    {"IPv6 queries sent", "Queryv6"},
    {"IPv4 responses received", "Responsev4"},
    {"IPv6 responses received", "Responsev6"},
    {"NXDOMAIN received", "NXDOMAIN"},
    {"SERVFAIL received", "SERVFAIL"},
    {"FORMERR received", "FORMERR"},
    {"other errors received", "OtherError"},
    {"EDNS(0) query failures", "EDNS0Fail"},
    {"mismatch responses received", "Mismatch"},
    {"truncated responses received", "Truncated"},
    {"lame delegations received", "Lame"},
    {"query retries", "Retry"},
    {"IPv4 NS address fetches", "GlueFetchv4"},
    {"IPv6 NS address fetches", "GlueFetchv6"},
    {"IPv4 NS address fetch failed", "GlueFetchv4Fail"},
    {"IPv6 NS address fetch failed", "GlueFetchv6Fail"},
    {"DNSSEC validation attempted", "ValAttempt"},
    {"DNSSEC validation succeeded", "ValOk"},
    {"DNSSEC NX validation succeeded", "ValNegOk"},
    {"DNSSEC validation failed", "ValFail"},
    {"queries aborted due to quota", "QueryAbort"},
    {"failures in opening query sockets", "QuerySockFail"},
    {"query timeouts", "QueryTimeout"},
    {"queries with RTT < 10ms", "QryRTT10"},
    {"queries with RTT 10-100ms", "QryRTT100"},
    {"queries with RTT 100-500ms", "QryRTT500"},
    {"queries with RTT 500-800ms", "QryRTT800"},
    {"queries with RTT 800-1600ms", "QryRTT1600"},
    {"queries with RTT > 1600ms", "QryRTT1600+"},
};
// The quota and socket failures are shown with the other query errors.
constexpr int resolver_order[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 21, 22,
                                  23, 13, 14, 15, 16, 17, 18, 19, 20, 24, 25, 26, 27, 28, 29};

constexpr Entry zone_entries[] = {
    {"IPv4 notifies sent", "NotifyOutv4"},
    {"IPv6 notifies sent", "NotifyOutv6"},
    {"IPv4 notifies received", "NotifyInv4"},
    {"IPv6 notifies received", "NotifyInv6"},
    {"notifies rejected", "NotifyRej"},
    {"IPv4 SOA queries sent", "SOAOutv4"},
    {"IPv6 SOA queries sent", "SOAOutv6"},
    {"IPv4 AXFR requested", "AXFRReqv4"},
    {"IPv6 AXFR requested", "AXFRReqv6"},
    {"IPv4 IXFR requested", "IXFRReqv4"},
    {"IPv6 IXFR requested", "IXFRReqv6"},
    {"transfer requests succeeded", "XfrSuccess"},
    {"transfer requests failed", "XfrFail"},
};

// Socket counters come in groups, one counter per kind of socket.
struct SocketKind {
  const char *desc;
  // Comes first in the XML name, joined to the group's suffix without a space: UDP4 and Open give
  // UDP4Open.
  const char *xml;
};
constexpr SocketKind udp4{"UDP/IPv4", "UDP4"}, udp6{"UDP/IPv6", "UDP6"},
    tcp4{"TCP/IPv4", "TCP4"}, tcp6{"TCP/IPv6", "TCP6"}, unixk{"Unix domain", "Unix"},
    fdwatch{"FDwatch", "FDwatch"};
// A run of counters for one event: counter first + k belongs to kinds[k]. The accept groups start
// at TCP/IPv4, so 34 is TCP/IPv4 and 36 is Unix domain, while in the six-kind groups the last is
// FDwatch.
struct SocketGroup {
  // Must equal the previous group's first + nkinds, as in 10 + 6 = 16: a gap would leave a counter
  // with empty texts, and an overlap would overwrite some.
  int first;
  std::array<const SocketKind *, 6> kinds;
  // Only this many entries of kinds are set; the rest are null and must not be followed.
  int nkinds;
  const char *text;
  const char *suffix;
};
const SocketGroup socket_groups[] = {
    {0, {&udp4, &udp6, &tcp4, &tcp6, &unixk}, 5, "sockets opened", "Open"},
    {5, {&udp4, &udp6, &tcp4, &tcp6, &unixk}, 5, "socket open failures", "OpenFail"},
    {10, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "sockets closed", "Close"},
    {16, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "socket bind failures", "BindFail"},
    {22, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "connections established", "Conn"},
    {28, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "socket connect failures",
     "ConnFail"},
    {34, {&tcp4, &tcp6, &unixk}, 3, "connections accepted", "Accept"},
    {37, {&tcp4, &tcp6, &unixk}, 3, "connection accept failures", "AcceptFail"},
    {40, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "send errors", "SendErr"},
    {46, {&udp4, &udp6, &tcp4, &tcp6, &unixk, &fdwatch}, 6, "recv errors", "RecvErr"},
};
// Connects follow their failures, accepts their failures.
constexpr int socket_order[] = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                13, 14, 15, 16, 17, 18, 19, 20, 21, 28, 29, 30, 31,
                                32, 33, 22, 23, 24, 25, 26, 27, 37, 38, 39, 34, 35,
                                36, 40, 41, 42, 43, 44, 45, 46, 47, 48, 49, 50, 51};

// Each must equal the length of its table, because fill_plain reads entries up to count - 1.
// NSOCKET is the last group's 46 + 6 = 52 and has to stay the largest, since dump_table sizes its
// buffer by it.
constexpr int NSERVER = 39, NRESOLVER = 30, NZONE = 13, NSOCKET = 52;

// The text arrays are indexed by counter number, the index arrays by display place. They hold
// nulls and zeros until init_desc has run.
const char *nsstats_desc[NSERVER], *nsstats_xmldesc[NSERVER];
int nsstats_index[NSERVER];
const char *resstats_desc[NRESOLVER], *resstats_xmldesc[NRESOLVER];
int resstats_index[NRESOLVER];
const char *zonestats_desc[NZONE], *zonestats_xmldesc[NZONE];
int zonestats_index[NZONE];
const char *sockstats_desc[NSOCKET], *sockstats_xmldesc[NSOCKET];
int sockstats_index[NSOCKET];
// The socket texts are composed once; these own them.
std::string socket_texts[NSOCKET][2];

statsdesc_table server_table{NSERVER, nsstats_desc, nsstats_xmldesc, nsstats_index};
statsdesc_table resolver_table{NRESOLVER, resstats_desc, resstats_xmldesc, resstats_index};
statsdesc_table zone_table{NZONE, zonestats_desc, zonestats_xmldesc, zonestats_index};
statsdesc_table socket_table{NSOCKET, sockstats_desc, sockstats_xmldesc, sockstats_index};

pthread_once_t once = PTHREAD_ONCE_INIT;

// Refuses a number that was set before. Since a table is filled with exactly count calls, a
// repeated number in an order table stops here, and without repeats every number has been given.
void set_desc(int number, int count, const char *description, const char *xmlname,
              const char **descriptions, const char **xmlnames) {
  REQUIRE(number >= 0 && number < count);
  REQUIRE(descriptions[number] == nullptr && xmlnames[number] == nullptr);
  descriptions[number] = description;
  xmlnames[number] = xmlname;
}

void fill_plain(const Entry *entries, const int *order, int count, const char **desc,
                const char **xml, int *index) {
  for (int i = 0; i < count; i++) {
    // n is the counter number, i the place where it is shown. In the resolver table place 13 gives
    // n = 21, so the quota text is stored under 21 and index[13] becomes 21.
    int n = order != nullptr ? order[i] : i;
    set_desc(n, count, entries[n].desc, entries[n].xml, desc, xml);
    index[i] = n;
  }
}

void init_desc() {
  fill_plain(server_entries, nullptr, NSERVER, nsstats_desc, nsstats_xmldesc, nsstats_index);
  fill_plain(resolver_entries, resolver_order, NRESOLVER, resstats_desc, resstats_xmldesc,
             resstats_index);
  fill_plain(zone_entries, nullptr, NZONE, zonestats_desc, zonestats_xmldesc, zonestats_index);

  for (const SocketGroup &g : socket_groups) {
    for (int k = 0; k < g.nkinds; k++) {
      // For accepted connections, first = 34 and k = 1 give counter 35 with the texts "TCP/IPv6
      // connections accepted" and "TCP6Accept".
      int n = g.first + k;
      socket_texts[n][0] = std::string(g.kinds[k]->desc) + " " + g.text;
      socket_texts[n][1] = std::string(g.kinds[k]->xml) + g.suffix;
    }
  }
  // The names the table gives whole.
  socket_texts[15][1] = "FDWatchClose";
  // The loop had composed FDwatchBindFail here, for 16 + 5. Such replacements must come before the
  // next loop, which stores c_str() pointers that a later assignment could invalidate.
  socket_texts[21][1] = "FdwatchBindFail";
  socket_texts[27][0] = "FDwatch domain connections established";
  for (int i = 0; i < NSOCKET; i++) {
    int n = socket_order[i];
    set_desc(n, NSOCKET, socket_texts[n][0].c_str(), socket_texts[n][1].c_str(), sockstats_desc,
             sockstats_xmldesc);
    sockstats_index[i] = n;
  }

  for (const statsdesc_table *t : {&server_table, &resolver_table, &zone_table, &socket_table}) {
    for (int i = 0; i < t->count; i++) {
      INSIST(t->desc[i] != nullptr && t->xmldesc[i] != nullptr);
    }
  }
}

// Files the value under its counter number; dump_counters does the printing later. A set with more
// counters than the table has texts stops at the check instead of writing past countervalues.
void generalstat_dump(kel_statscounter_t counter, std::uint64_t value, void *arg) {
  auto *dumparg = static_cast<dumparg_t *>(arg);
  REQUIRE(static_cast<int>(counter) < dumparg->ncounters);
  dumparg->countervalues[counter] = value;
}

void log_failure(const char *where) {
  kel_log_write(ns_g_lctx, NS_LOGCATEGORY_GENERAL, NS_LOGMODULE_SERVER, KEL_LOG_ERROR,
                "failed at %s", where);
}

// Writes <element><name>name</name><counter>value</counter></element>.
bool xml_named_counter(xmlTextWriterPtr writer, const char *element, const char *prefix,
                       const char *name, std::uint64_t value) {
  // The writer functions return a negative number on error, so the first failure ends the chain
  // and may leave elements open.
  return xmlTextWriterStartElement(writer, BAD_CAST element) >= 0 &&
         xmlTextWriterStartElement(writer, BAD_CAST "name") >= 0 &&
         xmlTextWriterWriteFormatString(writer, "%s%s", prefix, name) >= 0 &&
         xmlTextWriterEndElement(writer) >= 0 &&
         xmlTextWriterStartElement(writer, BAD_CAST "counter") >= 0 &&
         xmlTextWriterWriteFormatString(writer, "%" PRIu64, value) >= 0 &&
         xmlTextWriterEndElement(writer) >= 0 && xmlTextWriterEndElement(writer) >= 0;
}

// One per-type counter, to the file or as an XML element.
void render_typed(dumparg_t *dumparg, const char *element, const char *prefix,
                  const char *name, std::uint64_t value, const char *failure_log) {
  if (dumparg->type == statsformat_file) {
    // The width of 20 fits the largest 64-bit value, 18446744073709551615, so the texts line up.
    // Write errors are not looked at here; they stay in the stream's error flag for ns_stats_dump
    // to find.
    std::fprintf(static_cast<FILE *>(dumparg->arg), "%20" PRIu64 " %s%s\n", value, prefix, name);
    return;
  }
  if (!xml_named_counter(static_cast<xmlTextWriterPtr>(dumparg->arg), element, prefix, name,
                         value)) {
    if (failure_log != nullptr) log_failure(failure_log);
    // The callbacks return nothing, so the caller has to look at result after the dump. A later
    // element that succeeds does not reset it.
    dumparg->result = KEL_R_FAILURE;
  }
}

}  // namespace

void ns_statsdesc_init() {
  // pthread_once runs init_desc for the first caller only and makes others wait until it has
  // finished, so nobody sees half-filled tables. A second run would fail set_desc's check for
  // numbers already set.
  RUNTIME_CHECK(pthread_once(&once, init_desc) == 0);
}

const statsdesc_table &ns_statsdesc_server() { return server_table; }
const statsdesc_table &ns_statsdesc_resolver() { return resolver_table; }
const statsdesc_table &ns_statsdesc_zone() { return zone_table; }
const statsdesc_table &ns_statsdesc_socket() { return socket_table; }

// values is the caller's scratch space with room for count entries; texts and values go by counter
// number, order by display place. Returns at the first XML write that fails.
kel_result_t dump_counters(kel_stats_t *set, statsformat_t type, void *arg,
                           const char *category, const char *const *texts, int count,
                           const int *order, std::uint64_t *values, unsigned int options) {
  dumparg_t dumparg{type, arg, count, order, values, KEL_R_SUCCESS};
  // A counter that the dump doesn't report must read as 0, not as leftover memory.
  std::memset(values, 0, sizeof(values[0]) * static_cast<std::size_t>(count));
  kel_stats_dump(set, generalstat_dump, &dumparg, options);

  for (int i = 0; i < count; i++) {
    int n = order[i];
    std::uint64_t value = values[n];
    // Zero counters are left out unless the verbose option is set, so a reader must take a missing
    // line as 0.
    if (value == 0 && (options & DNS_STATSDUMP_VERBOSE) == 0) continue;
    if (type == statsformat_file) {
      std::fprintf(static_cast<FILE *>(arg), "%20" PRIu64 " %s\n", value, texts[n]);
      continue;
    }
    auto *writer = static_cast<xmlTextWriterPtr>(arg);
    bool ok;
    // With a category the counter's name is written as data inside that element; without one the
    // name itself becomes the element, so it must be a legal XML name.
    if (category != nullptr) {
      ok = xml_named_counter(writer, category, "", texts[n], value);
    } else {
      ok = xmlTextWriterStartElement(writer, BAD_CAST texts[n]) >= 0 &&
           xmlTextWriterWriteFormatString(writer, "%" PRIu64, value) >= 0 &&
           xmlTextWriterEndElement(writer) >= 0;
    }
    if (!ok) {
      log_failure("dump_counters()");
      return KEL_R_FAILURE;
    }
  }
  return KEL_R_SUCCESS;
}

kel_result_t dump_table(kel_stats_t *set, const statsdesc_table &table, statsformat_t type,
                        void *arg, const char *category, unsigned int options) {
  std::uint64_t values[NSOCKET];  // the largest table
  return dump_counters(set, type, arg, category,
                       type == statsformat_file ? table.desc : table.xmldesc, table.count,
                       table.index, values, options);
}

void rdtypestat_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg) {
  char name[64];
  // The flag decides before the low 16 bits are read as a type number; 1, for instance, is shown
  // as A.
  if ((type & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0) {
    std::snprintf(name, sizeof(name), "Others");
  } else {
    dns_rdatatype_format(static_cast<dns_rdatatype_t>(type & 0xffff), name, sizeof(name));
  }
  render_typed(static_cast<dumparg_t *>(arg), "rdtype", "", name, value, nullptr);
}

void rdatasetstats_dump(dns_rdatastatstype_t type, std::uint64_t value, void *arg) {
  char name[64];
  if ((type & DNS_RDATASTATSTYPE_ATTR_NXDOMAIN) != 0) {
    std::snprintf(name, sizeof(name), "NXDOMAIN");
  } else if ((type & DNS_RDATASTATSTYPE_ATTR_OTHERTYPE) != 0) {
    std::snprintf(name, sizeof(name), "Others");
  } else {
    dns_rdatatype_format(static_cast<dns_rdatatype_t>(type & 0xffff), name, sizeof(name));
  }
  // Added whichever name was chosen: type 28 with the NXRRSET flag is shown as !AAAA, and the
  // other-type flag together with it gives !Others.
  const char *prefix = (type & DNS_RDATASTATSTYPE_ATTR_NXRRSET) != 0 ? "!" : "";
  render_typed(static_cast<dumparg_t *>(arg), "rrset", prefix, name, value,
               "rdatasetstats_dump()");
}

void opcodestat_dump(dns_opcode_t code, std::uint64_t value, void *arg) {
  char name[64];
  kel_buffer_t b;
  // One byte is held back, so at most 63 are used and the terminating zero below still fits, in
  // name[63] at worst.
  kel_buffer_init(&b, name, sizeof(name) - 1);
  if (dns_opcode_totext(code, &b) != KEL_R_SUCCESS) {
    std::snprintf(name, sizeof(name), "%u", static_cast<unsigned int>(code));
  } else {
    name[kel_buffer_usedlength(&b)] = '\0';
  }
  render_typed(static_cast<dumparg_t *>(arg), "opcode", "", name, value, nullptr);
}
