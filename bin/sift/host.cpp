// host: the simple lookup tool (short phrases per record type).
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <kel/app.h>
#include <kel/commandline.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/sockaddr.h>

#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>

#include "idn.h"
#include "sifthost.h"

namespace {

// Runs a DNS lookup from the command line and prints the answer as short phrases or, in verbose
// mode, in the layout of a full message. main() scans the arguments twice, first for the debugging
// options and then to build one lookup on lookup_list, and runs the event loop. The lookup engine
// calls back into received(), trying() and printmessage(), and the last of these may queue
// follow-up lookups. The flags set while parsing steer what is printed, and seen_error carries the
// outcome to the exit status.
bool short_form = true, listed_server = false, printed_server = false, default_lookups = true,
     list_addresses = true;
// Used for zone listings when list_addresses is false: the one record type to print, or 255 for
// every type.
std::uint16_t list_type = 1;
// Is -1 until a reply arrives, 1 while a reply is handled or once one has failed, and 0 after
// success. main() exits with 0 only for 0, so a run without any reply counts as failed.
int seen_error = -1;
// A letter followed by a colon takes an argument. Both scans use this string, so they split the
// command line in the same way.
const char *const optstring = "46ac:dilnm:rst:vwCDN:R:TW:";

struct rtype {
  unsigned int type;
  const char *text;
};
// Searched by type number until the null text. A type that is not listed gets a "has ... record"
// phrase in printsection().
const rtype rtypes[] = {{1, "has address"},
                        {2, "name server"},
                        {5, "is an alias for"},
                        {11, "has well known services"},
                        {12, "domain name pointer"},
                        {13, "host information"},
                        {15, "mail is handled by"},
                        {16, "descriptive text"},
                        {19, "x25 address"},
                        {20, "ISDN address"},
                        {24, "has signature"},
                        {25, "has key"},
                        {28, "has IPv6 address"},
                        {29, "location"},
                        {0, nullptr}};

// Never returns, so a switch case that calls it needs no break.
[[noreturn]] void show_usage() {
  std::fputs(
      "Usage: host [-aCdlriTwv] [-c class] [-N ndots] [-t type] [-W time]\n"
      "            [-R number] [-m flag] hostname [server]\n"
      "       -a is equivalent to -v -t ANY\n"
      "       -c specifies query class for non-IN data\n"
      "       -C compares SOA records on authoritative nameservers\n"
      "       -d is equivalent to -v\n"
      "       -l lists all hosts in a domain, using AXFR\n"
      "       -i IP6.INT reverse lookups\n"
      "       -N changes the number of dots allowed before root lookup is done\n"
      "       -r disables recursive processing\n"
      "       -R specifies number of retries for UDP packets\n"
      "       -s a SERVFAIL response should stop query\n"
      "       -t specifies the query type\n"
      "       -T enables TCP/IP mode\n"
      "       -v enables verbose output\n"
      "       -w specifies to wait forever for a reply\n"
      "       -W specifies how long to wait for a reply\n"
      "       -4 use IPv4 query transport only\n"
      "       -6 use IPv6 query transport only\n"
      "       -m set memory debugging flag (trace|record|usage)\n",
      stderr);
  std::exit(1);
}

void type_text(dns_rdatatype_t type, char *buf, std::size_t size) {
  dns_rdatatype_format(type, buf, static_cast<unsigned int>(size));
}

// Prints one record on one line, as owner name, phrase and record data. The data has no known
// upper length, so it is rendered into a heap buffer that grows until it fits.
void say_message(dns_name_t *name, const char *msg, dns_rdata_t *rdata, sift_query_t *query) {
  char namestr[MXNAME];
  dns_name_format(name, namestr, sizeof(namestr));
  std::size_t bufsize = 1024;
  kel_buffer_t *b = nullptr;
  kel_result_t result;
  for (;;) {
    check_result(kel_buffer_allocate(mctx, &b, static_cast<unsigned int>(bufsize)),
                 "kel_buffer_allocate");
    result = dns_rdata_totext(rdata, nullptr, b);
    // Only lack of space is retried, with a new buffer of twice the size: 1024, then 2048, then
    // 4096. Success and every other error leave the loop with the buffer still allocated.
    if (result != KEL_R_NOSPACE) break;
    kel_buffer_free(&b);
    bufsize *= 2;
  }
  check_result(result, "dns_rdata_totext");
  if (query->lookup->identify_above) std::printf("Nameserver %s:\n\t", query->servname);
  // The buffer text is not NUL-terminated, so its used length limits the output.
  std::printf("%s %s %.*s", namestr, msg, static_cast<int>(kel_buffer_usedlength(b)),
              static_cast<char *>(b->base));
  if (query->lookup->identify) std::printf(" on server %s", query->servname);
  std::printf("\n");
  kel_buffer_free(&b);
}

// Prints one section of a message. An empty section is a success, not an error. In verbose mode
// the record sets of one name are collected in target and printed together; in short form each
// record goes straight to say_message().
kel_result_t printsection(dns_message_t *msg, dns_section_t sectionid, const char *section_name,
                          bool headers, sift_query_t *query) {
  if (headers) std::printf(";; %s SECTION:\n", section_name);
  kel_result_t result = dns_message_firstname(msg, sectionid);
  if (result == KEL_R_NOMORE) return KEL_R_SUCCESS;
  if (result != KEL_R_SUCCESS) return result;
  // A question carries a type and class but no data, and the text conversion has to be told so.
  bool no_rdata = sectionid == DNS_SECTION_QUESTION;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, sectionid, &name);
    kel_buffer_t *target = nullptr;
    check_result(kel_buffer_allocate(mctx, &target, 4096), "kel_buffer_allocate");
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      // In a zone transfer (type 252) the sets are filtered. By default address, name server and
      // pointer records pass (1, 2, 12, 28); after -t or -a only list_type passes, or everything
      // if it is 255. With -l -t MX, for example, list_type is 15 and all other sets are skipped.
      if (query->lookup->qtype == 252) {
        if (list_addresses) {
          if (rds->type != 1 && rds->type != 2 && rds->type != 12 && rds->type != 28) continue;
        } else if (list_type != 255 && rds->type != list_type) {
          continue;
        }
      }
      if (!short_form) {
        result = dns_rdataset_totext(rds, name, false, no_rdata, target);
        // The buffer belongs to this round of the loop, so it has to be freed before leaving
        // early.
        if (result != KEL_R_SUCCESS) {
          kel_buffer_free(&target);
          return result;
        }
      } else {
        // Ends with a result other than success once the set is used up. That value is not
        // examined, as dns_message_nextname() overwrites result below.
        for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
             result = dns_rdataset_next(rds)) {
          dns_rdata_t rdata;
          dns_rdata_init(&rdata);
          dns_rdataset_current(rds, &rdata);
          const char *phrase = nullptr;
          for (const rtype *t = rtypes; t->text != nullptr; ++t)
            if (t->type == rdata.type) phrase = t->text;
          // The type name takes at most 10 characters and a NUL in tb, so the phrase needs at most
          // 4 + 10 + 7 = 21 characters and a NUL, which fits the 32 of ptext. Both arrays must
          // outlive the say_message() call, since phrase may point into ptext.
          char tb[11], ptext[32];
          if (phrase == nullptr) {
            type_text(rdata.type, tb, sizeof(tb));
            std::snprintf(ptext, sizeof(ptext), "has %s record", tb);
            phrase = ptext;
          }
          say_message(name, phrase, &rdata, query);
        }
      }
    }
    if (!short_form) {
      std::printf("%.*s", static_cast<int>(kel_buffer_usedlength(target)),
                  static_cast<char *>(target->base));
    }
    kel_buffer_free(&target);
    result = dns_message_nextname(msg, sectionid);
    if (result == KEL_R_NOMORE) break;
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Prints a single record set that is not reached through a section's name list; printmessage()
// uses it for the TSIG record. The buffer is freed on success and failure alike, and the
// conversion result is handed back.
kel_result_t printrdata(dns_rdataset_t *rdataset, const dns_name_t *owner,
                        const char *section_name, bool headers) {
  if (headers) std::printf(";; %s SECTION:\n", section_name);
  kel_buffer_t *target = nullptr;
  check_result(kel_buffer_allocate(mctx, &target, 4096), "kel_buffer_allocate");
  kel_result_t result = dns_rdataset_totext(rdataset, owner, false, false, target);
  if (result == KEL_R_SUCCESS)
    std::printf("%.*s", static_cast<int>(kel_buffer_usedlength(target)),
                static_cast<char *>(target->base));
  kel_buffer_free(&target);
  return result;
}

// Follows the aliases in the answer section and overwrites qname with the last target. If www is
// an alias for a, and a for b, qname ends as b. A name without an alias record stays as it is.
void chase_cnamechain(dns_message_t *msg, dns_name_t *qname) {
  // The answer count bounds the number of steps, so aliases that point at each other cannot keep
  // the loop running.
  unsigned int i = msg->counts[DNS_SECTION_ANSWER];
  while (i-- > 0) {
    dns_name_t *name = nullptr;
    dns_rdataset_t *rdataset = nullptr;
    if (dns_message_findname(msg, DNS_SECTION_ANSWER, qname, 5, 0, &name, &rdataset) !=
        KEL_R_SUCCESS)
      return;
    check_result(dns_rdataset_first(rdataset), "dns_rdataset_first");
    dns_rdata_t rdata;
    dns_rdata_init(&rdata);
    dns_rdataset_current(rdataset, &rdata);
    dns_rdata_cname_t cname;
    check_result(dns_rdata_tostruct(&rdata, &cname, nullptr), "dns_rdata_tostruct");
    // Copied before the structure is freed, because qname is the search key of the next round and
    // has to stay valid.
    dns_name_copy(&cname.cname, qname, nullptr);
    dns_rdata_freestruct(&cname);
  }
}

// Indexed by the four-bit opcode, so it needs all 16 entries; printmessage() masks the index with
// 0xf.
const char *const opcodetext[] = {"QUERY",      "IQUERY",     "STATUS",     "RESERVED3",
                                  "NOTIFY",     "UPDATE",     "RESERVED6",  "RESERVED7",
                                  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
                                  "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};

}  // namespace

void received(unsigned int bytes, kel_sockaddr_t *from, sift_query_t *query) {
  if (!short_form) {
    char fromtext[128];
    kel_sockaddr_format(from, fromtext, sizeof(fromtext));
    // elapsed_usec() counts microseconds, hence the division: 2500 is shown as 2 ms.
    std::printf("Received %u bytes from %s in %d ms\n", bytes, fromtext,
                static_cast<int>(elapsed_usec(query) / 1000));
  }
}

void trying(char *frm, sift_lookup_t *) {
  if (!short_form) std::printf("Trying \"%s\"\n", frm);
}

// Prints one reply and records its outcome in seen_error. The order matters: the server heading,
// then an error reply, which ends the work, then the queuing of follow-up lookups, then the
// sections.
kel_result_t printmessage(sift_query_t *query, dns_message_t *msg, bool) {
  // The state is set to failed first and put right only at the very end, so every early return
  // leaves a failure behind. An earlier failure is remembered in was_error and survives a later
  // success.
  bool was_error = seen_error == 1;
  seen_error = 1;
  const bool headers = true;
  // Printed once per run and only when a server was named on the command line, even if several
  // replies follow.
  if (listed_server && !printed_server) {
    char sockstr[128];
    kel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
    std::printf("Using domain server:\n");
    std::printf("Name: %s\n", query->userarg);
    std::printf("Address: %s\n", sockstr);
    std::printf("Aliases: \n\n");
    printed_server = true;
  }
  if (msg->rcode != 0) {
    char namestr[MXNAME];
    // For a name that does not exist (rcode 3) the text given by the user is shown. Other errors
    // show the name that was really queried, which can differ after a search domain was added.
    if (msg->rcode == 3) {
      std::snprintf(namestr, sizeof(namestr), "%s", query->lookup->qname_text);
    } else {
      kel_buffer_t b;
      // One byte is held back so that the terminating NUL written below always has room.
      kel_buffer_init(&b, namestr, sizeof(namestr) - 1);
      if (dns_name_totext(query->lookup->name, false, &b) == KEL_R_SUCCESS)
        namestr[kel_buffer_usedlength(&b)] = '\0';
      else
        namestr[0] = '\0';
    }
    if (query->lookup->identify_above)
      std::printf("Nameserver %s:\n\t%s not found: %d(%s)\n", query->servname, namestr,
                  msg->rcode, rcode_totext(msg->rcode));
    else
      std::printf("Host %s not found: %d(%s)\n", namestr, msg->rcode, rcode_totext(msg->rcode));
    return KEL_R_SUCCESS;
  }
  // Without an explicit type, class or address, a successful A lookup is followed by AAAA (28) and
  // MX (15) lookups. Those clones have another qtype, so their replies do not pass this test and
  // queue nothing more.
  if (default_lookups && query->lookup->qtype == 1) {
    dns_fixedname_t fixed;
    dns_name_t *name = dns_fixedname_initname(&fixed);
    dns_name_copy(query->lookup->name, name, nullptr);
    // The follow-up queries ask for the end of the alias chain, which keeps the alias lines from
    // being repeated for each type. The chase works on a copy, since it overwrites the name it is
    // given.
    chase_cnamechain(msg, name);
    char namestr[MXNAME];
    dns_name_format(name, namestr, sizeof(namestr));
    for (std::uint16_t t : {static_cast<std::uint16_t>(28), static_cast<std::uint16_t>(15)}) {
      sift_lookup_t *l = clone_lookup(query->lookup, false);
      std::snprintf(l->qname_text, MXNAME, "%s", namestr);
      l->qtype = t;
      l->qtype_given = true;
      // The name is already complete, so no search domain belongs to it.
      l->origin = nullptr;
      l->retries = static_cast<std::uint32_t>(tries);
      lookup_list.push_back(l);
    }
  }
  if (!short_form) {
    std::printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n", opcodetext[msg->opcode & 0xf],
                rcode_totext(msg->rcode), msg->id);
    std::printf(";; flags: ");
    bool first = true;
    // Prints the flag's text if its bit is set, with a space before every flag but the first. With
    // 0x8180 in msg->flags the line reads "qr rd ra".
    auto flag = [&](unsigned int bit, const char *t) {
      if ((msg->flags & bit) == 0) return;
      std::printf("%s%s", first ? "" : " ", t);
      first = false;
    };
    flag(0x8000, "qr");
    flag(0x0400, "aa");
    flag(0x0200, "tc");
    flag(0x0100, "rd");
    flag(0x0080, "ra");
    flag(0x0020, "ad");
    flag(0x0010, "cd");
    std::printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
                msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
                msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
    dns_rdataset_t *opt = dns_message_getopt(msg);
    // The OPT record reuses the ordinary fields: bits 16 to 23 of the TTL hold the EDNS version
    // and the class holds the sender's UDP payload size.
    if (opt != nullptr)
      std::printf(";; EDNS: version: %u, udp=%u\n", static_cast<unsigned int>((opt->ttl >> 16) & 0xff),
                  static_cast<unsigned int>(opt->rdclass));
    const dns_name_t *tsigname = nullptr;
    if (dns_message_gettsig(msg, &tsigname) != nullptr) std::printf(";; PSEUDOSECTIONS: TSIG\n");
  }
  kel_result_t result;
  if (!short_form && msg->counts[DNS_SECTION_QUESTION] != 0) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_QUESTION, "QUESTION", true, query);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (msg->counts[DNS_SECTION_ANSWER] != 0) {
    if (!short_form) std::printf("\n");
    // The answer is the only section that short form prints, and there it goes without a heading.
    result = printsection(msg, DNS_SECTION_ANSWER, "ANSWER", !short_form, query);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (!short_form && msg->counts[DNS_SECTION_AUTHORITY] != 0) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_AUTHORITY, "AUTHORITY", true, query);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (!short_form && msg->counts[DNS_SECTION_ADDITIONAL] != 0) {
    std::printf("\n");
    result = printsection(msg, DNS_SECTION_ADDITIONAL, "ADDITIONAL", true, query);
    if (result != KEL_R_SUCCESS) return result;
  }
  const dns_name_t *tsigname = nullptr;
  dns_rdataset_t *tsig = dns_message_gettsig(msg, &tsigname);
  if (tsig != nullptr && !short_form) {
    std::printf("\n");
    result = printrdata(tsig, tsigname, "PSEUDOSECTION TSIG", true);
    if (result != KEL_R_SUCCESS) return result;
  }
  if (!short_form) std::printf("\n");
  // Said only when one type was asked for. During the default A, AAAA and MX lookups a missing
  // type is passed over in silence.
  if (short_form && !default_lookups && msg->counts[DNS_SECTION_ANSWER] == 0) {
    char namestr[MXNAME];
    char tb[11];
    dns_name_format(query->lookup->name, namestr, sizeof(namestr));
    type_text(query->lookup->qtype, tb, sizeof(tb));
    std::printf("%s has no %s record\n", namestr, tb);
  }
  (void)headers;
  // Reached only when the whole reply was printed. It clears the failure set on entry, unless an
  // earlier reply had failed.
  seen_error = was_error ? 1 : 0;
  return KEL_R_SUCCESS;
}

// One run handles one command line, so the loop ends as soon as the engine has no more to do.
void sifthost_shutdown() { kel__app_shutdown(); }

namespace {

// First scan of the arguments. It acts only on -D and -m, whose settings are then in force before
// setup_libs() runs, and it rejects unknown options before anything is started.
void pre_parse_args(int argc, char **argv) {
  int c;
  kel_commandline_errprint = false;
  while ((c = kel_commandline_parse(argc, argv, optstring)) != -1) {
    switch (c) {
      case 'D':
        // The first -D turns on debugging and a second one adds timing, so the test has to come
        // before the assignment.
        if (debugging != 0) debugtiming = 1;
        debugging = 1;
        break;
      case 'm':
        memdebugging = 1;
        if (strcasecmp("trace", kel_commandline_argument) == 0)
          kel_mem_debugging |= KEL_MEM_DEBUGTRACE;
        else if (strcasecmp("record", kel_commandline_argument) == 0)
          kel_mem_debugging |= KEL_MEM_DEBUGRECORD;
        else if (strcasecmp("usage", kel_commandline_argument) == 0)
          kel_mem_debugging |= KEL_MEM_DEBUGUSAGE;
        break;
      case '?':
        show_usage();
      default:
        break;
    }
  }
  // Rewinds the option parser so that parse_args() starts again from the first argument.
  kel_commandline_reset = true;
  kel_commandline_index = 1;
}

bool parse_type(const char *text, dns_rdatatype_t *type) {
  kel_textregion_t tr{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdatatype_fromtext(type, &tr) == KEL_R_SUCCESS;
}

bool parse_class(const char *text, dns_rdataclass_t *rdclass) {
  kel_textregion_t tr{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdataclass_fromtext(rdclass, &tr) == KEL_R_SUCCESS;
}

// Second scan: turns the options into globals and into the fields of a single lookup, then adds
// the host name and queues it. The options -D and -m are accepted here but do nothing, as the
// first scan dealt with them.
void parse_args(int argc, char **argv) {
  sift_lookup_t *lookup = make_empty_lookup();
  lookup->fail = false;
  lookup->comments = false;
  int c;
  while ((c = kel_commandline_parse(argc, argv, optstring)) != -1) {
    const char *arg = kel_commandline_argument;
    switch (c) {
      case 'l':
        lookup->tcp = true;
        // Type 252 is a zone transfer, which runs over TCP. The -t and -a cases leave this type in
        // place, so they narrow or widen the listing instead of replacing it, whichever option
        // comes first.
        lookup->qtype = 252;
        lookup->qtype_given = true;
        fatalexit = 3;
        break;
      case 'v':
      case 'd':
        short_form = false;
        break;
      case 'r':
        lookup->recurse = false;
        break;
      case 't': {
        dns_rdatatype_t rdtype;
        std::uint32_t serial = 0;
        // The serial follows the equals sign: ixfr=2024 gives type 251 and serial 2024. Without
        // digits the serial is 0.
        if (strncasecmp(arg, "ixfr=", 5) == 0) {
          rdtype = 251;
          serial = static_cast<std::uint32_t>(std::strtoul(arg + 5, nullptr, 10));
        } else if (!parse_type(arg, &rdtype)) {
          fatalexit = 2;
          fatal("invalid type: %s\n", arg);
        }
        if (!lookup->qtype_given || lookup->qtype != 252) lookup->qtype = rdtype;
        lookup->qtype_given = true;
        // The ASCII check on converted names is dropped for an explicit type and restored below
        // for A, AAAA and MX only. Without -t the value set by main() stays.
        idnoptions = 0;
        if (rdtype == 252) {
          list_type = 255;
          short_form = false;
          lookup->tcp = true;
        } else if (rdtype == 251) {
          lookup->ixfr_serial = serial;
          lookup->tcp = true;
          list_type = 251;
        } else if (rdtype == 1 || rdtype == 28 || rdtype == 15) {
          idnoptions = IDN_ASCCHECK;
          list_type = rdtype;
        } else {
          list_type = rdtype;
        }
        // An explicit type switches off the preset address filter of a listing and the follow-up
        // lookups.
        list_addresses = false;
        default_lookups = false;
        break;
      }
      case 'c': {
        dns_rdataclass_t rdclass;
        if (!parse_class(arg, &rdclass)) {
          fatalexit = 2;
          fatal("invalid class: %s\n", arg);
        }
        lookup->qclass = rdclass;
        lookup->qclass_given = true;
        default_lookups = false;
        break;
      }
      case 'a':
        if (!lookup->qtype_given || lookup->qtype != 252) lookup->qtype = 255;
        lookup->qtype_given = true;
        list_type = 255;
        list_addresses = false;
        short_form = false;
        default_lookups = false;
        break;
      case 'i':
        lookup->use_ip6int = true;
        break;
      case 'n':
        break;
      case 'm':
        break;
      case 'w':
        timeout = static_cast<unsigned int>(MAXTIMEOUT);
        break;
      case 'W':
        timeout = static_cast<unsigned int>(std::atoi(arg));
        if (timeout < 1) timeout = 1;
        break;
      case 'R': {
        // Read as atoi does, in 64 bits: the + 1 must not overflow.
        const long long retries = std::strtoll(arg, nullptr, 10);
        // Retries exclude the first attempt, so one is added: -R 3 gives 4 tries. Zero, a negative
        // number or plain text gives 2, and anything from INT_MAX up stays at INT_MAX.
        tries = retries < 1 ? 2 : retries >= INT_MAX ? INT_MAX : static_cast<int>(retries) + 1;
        break;
      }
      case 'T':
        lookup->tcp = true;
        break;
      case 'C':
        debug("showing all SOAs");
        // Starts with the zone's name servers (type 2, class 1). The nssearch flag asks the engine
        // to go on to the servers themselves, and identify_above makes the output name each
        // server.
        lookup->qtype = 2;
        lookup->qtype_given = true;
        lookup->qclass = 1;
        lookup->qclass_given = true;
        lookup->nssearch = true;
        lookup->first_hop = true;
        lookup->identify_above = true;
        default_lookups = false;
        break;
      case 'N':
        debug("setting NDOTS to %s", arg);
        ndots = std::atoi(arg);
        break;
      case 'D':
        break;
      case '4':
        // Checked before the other family is disabled. Because -4 clears have_ipv6, a later -6 on
        // the same command line is refused, and the same holds the other way round.
        if (!have_ipv4) fatal("can't find IPv4 networking");
        kel_net_disableipv6();
        have_ipv6 = false;
        break;
      case '6':
        if (!have_ipv6) fatal("can't find IPv6 networking");
        kel_net_disableipv4();
        have_ipv4 = false;
        break;
      case 's':
        lookup->fail = true;
        break;
      default:
        show_usage();
    }
  }
  // Copied after the loop, so -R counts wherever it stands among the options.
  lookup->retries = static_cast<std::uint32_t>(tries);
  if (kel_commandline_index >= argc) show_usage();
  const char *hostname = argv[kel_commandline_index];
  if (kel_commandline_index + 1 < argc) {
    set_nameserver(argv[kel_commandline_index + 1]);
    debug("server is %s", argv[kel_commandline_index + 1]);
    listed_server = true;
  } else {
    // Only servers taken from the system configuration get this check; a server named by the user
    // is used as it is.
    check_ra = true;
  }
  lookup->pending = false;
  char store[MXNAME];
  // Succeeds when the argument is an address. The lookup then becomes a pointer query (12) for the
  // reverse name, whatever -t asked for, and no follow-ups are made. Any other text is taken as a
  // name and may be completed from the search list.
  if (get_reverse(store, sizeof(store), hostname, lookup->use_ip6int, true) == KEL_R_SUCCESS) {
    std::snprintf(lookup->qname_text, MXNAME, "%s", store);
    lookup->qtype = 12;
    lookup->qtype_given = true;
    default_lookups = false;
  } else {
    std::snprintf(lookup->qname_text, MXNAME, "%s", hostname);
    usesearch = true;
  }
  lookup->fresh_search = true;
  lookup_list.push_back(lookup);
}

}  // namespace

int main(int argc, char **argv) {
  // These defaults must be set before parse_args(), which overrides them from the options.
  tries = 2;
  fatalexit = 1;
  idnoptions = IDN_ASCCHECK;
  debug("main()");
  progname = argv[0];
  pre_parse_args(argc, argv);
  check_result(kel__app_start(), "kel_app_start");
  setup_libs();
  parse_args(argc, argv);
  // Runs after the arguments are parsed, so the server and address family choices are already
  // known to it.
  setup_system();
  check_result(kel__app_onrun(mctx, global_task, onrun_callback, nullptr), "kel_app_onrun");
  (void)kel__app_run();
  // The engine is stopped before its libraries are taken down.
  cancel_all();
  destroy_libs();
  kel__app_finish();
  // Output that could not be written turns an otherwise successful run into exit status 1.
  if (stdout_failed()) seen_error = 1;
  return seen_error == 0 ? 0 : 1;
}
