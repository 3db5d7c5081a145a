// quiz: the interactive lookup tool.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <kel/app.h>
#include <kel/buffer.h>
#include <kel/event.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/task.h>
#include <kel/sockaddr.h>

#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatastruct.h>
#include <dns/rdatatype.h>

#include "sifthost.h"

namespace {

// Looks up names given on the command line or typed at a prompt, with settings that the user can
// change between queries. In interactive mode getinput() reads commands until one queues a lookup,
// starts it and returns; the engine calls printmessage() for the reply and then
// sifthost_shutdown(), which sends the same event again to fetch the next command. Each lookup
// copies the settings when it is queued, so a later change does not reach it. The lookup lock
// guards command handling.
bool short_form = true, tcpmode = false, recurse = true, nofail = true, identify = false,
     aaonly = false, comments = true, stats = true, section_question = true,
     section_answer = true, section_authority = true, section_additional = true;
// Type and class are kept as text, checked before they are stored and converted afresh for each
// lookup. This lets show_settings() print them as the user wrote them.
char deftype[32] = "A";
char defclass[32] = "IN";
char domainopt[1023] = "";
// Has two meanings in turn. Up to the flip in main() it says that the command line holds a lookup;
// afterwards it says that the command loop should go on.
bool in_use = false;
// The start event of interactive mode, sent again to read the next
// command; null while it is on its way to the task.
kel_event_t *global_event = nullptr;
bool interactive = false;
// Starts as a failure and is cleared by the first reply that is printed, so a run without any
// reply exits with 1.
int query_error = 1;
// Set by a reply with an error code and never cleared, so one failed query marks the whole run.
int print_error = 0;

// Indexed by record type number, 0 to 41, so an entry may not be removed or moved. printrdata()
// checks the range first.
const char *const rtypetext[] = {
    "rtype_0 = ",       "internet address = ", "nameserver = ",     "md = ",
    "mf = ",            "canonical name = ",   "soa = ",            "mb = ",
    "mg = ",            "mr = ",               "rtype_10 = ",       "protocol = ",
    "name = ",          "hinfo = ",            "minfo = ",          "mail exchanger = ",
    "text = ",          "rp = ",               "afsdb = ",          "x25 address = ",
    "isdn address = ",  "rt = ",               "nsap = ",           "nsap_ptr = ",
    "signature = ",     "key = ",              "px = ",             "gpos = ",
    "has AAAA address ", "loc = ",             "next = ",           "rtype_31 = ",
    "rtype_32 = ",      "service = ",          "rtype_34 = ",       "naptr = ",
    "kx = ",            "cert = ",             "v6 address = ",     "dname = ",
    "rtype_40 = ",      "optional = "};

// Breaks an SOA record into its fields, one per line. Both names share namebuf, so the first is
// printed before the second is formatted.
void printsoa(dns_rdata_t *rdata) {
  dns_rdata_soa_t soa;
  check_result(dns_rdata_tostruct(rdata, &soa, nullptr), "dns_rdata_tostruct");
  char namebuf[MXNAME];
  dns_name_format(&soa.origin, namebuf, sizeof(namebuf));
  std::printf("\torigin = %s\n", namebuf);
  dns_name_format(&soa.contact, namebuf, sizeof(namebuf));
  std::printf("\tmail addr = %s\n", namebuf);
  std::printf("\tserial = %u\n", soa.serial);
  std::printf("\trefresh = %u\n", soa.refresh);
  std::printf("\tretry = %u\n", soa.retry);
  std::printf("\texpire = %u\n", soa.expire);
  std::printf("\tminimum = %u\n", soa.minimum);
  dns_rdata_freestruct(&soa);
}

void printa(dns_rdata_t *rdata) {
  // The literal measures 15 characters and a NUL, enough for the longest IPv4 address. The text is
  // printed by length, as the buffer does not terminate it.
  char text[sizeof("255.255.255.255")];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text));
  check_result(dns_rdata_totext(rdata, nullptr, &b), "dns_rdata_totext");
  std::printf("Address: %.*s\n", static_cast<int>(kel_buffer_usedlength(&b)), text);
}

void printrdata(dns_rdata_t *rdata) {
  // Type 15 prints "mail exchanger = "; type 257 lies beyond the table and prints "rdata_257 = ".
  if (rdata->type < sizeof(rtypetext) / sizeof(rtypetext[0]))
    std::printf("%s", rtypetext[rdata->type]);
  else
    std::printf("rdata_%d = ", rdata->type);
  unsigned int size = 1024;
  // Tries again with a fresh buffer of twice the size, 1024, 2048 and so on, as long as space is
  // the only problem. Each buffer is freed before the next try or the return.
  for (;;) {
    kel_buffer_t *b = nullptr;
    check_result(kel_buffer_allocate(mctx, &b, size), "kel_buffer_allocate");
    kel_result_t result = dns_rdata_totext(rdata, nullptr, b);
    if (result == KEL_R_SUCCESS) {
      std::printf("%.*s\n", static_cast<int>(kel_buffer_usedlength(b)),
                  static_cast<char *>(b->base));
      kel_buffer_free(&b);
      return;
    }
    kel_buffer_free(&b);
    if (result != KEL_R_NOSPACE) check_result(result, "dns_rdata_totext");
    size *= 2;
  }
}

// Compact output of one section, used for every reply, also after detailsection() in debug mode.
// An empty section counts as success.
kel_result_t printsection(dns_message_t *msg, dns_section_t section) {
  debug("printsection()");
  kel_result_t result = dns_message_firstname(msg, section);
  if (result == KEL_R_NOMORE) return KEL_R_SUCCESS;
  if (result != KEL_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    char namebuf[MXNAME];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
           result = dns_rdataset_next(rds)) {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(rds, &rdata);
        // Only addresses in the answer get the Name/Address pair. An A record in the additional
        // section takes the last branch and prints as "internet address = ".
        if (rdata.type == 1 && section == DNS_SECTION_ANSWER) {
          std::printf("Name:\t%s\n", namebuf);
          printa(&rdata);
        } else if (rdata.type == 6) {
          std::printf("%s\n", namebuf);
          printsoa(&rdata);
        } else {
          std::printf("%s\t", namebuf);
          printrdata(&rdata);
        }
      }
    }
    result = dns_message_nextname(msg, section);
    if (result == KEL_R_NOMORE) break;
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Debug output of one section, with the TTL of every record. Unlike printsection() it treats
// address records like any others.
kel_result_t detailsection(dns_message_t *msg, bool headers, dns_section_t section) {
  debug("detailsection()");
  if (headers) {
    // Indexed directly by the section number, so the order has to follow the DNS_SECTION values
    // from question to additional.
    static const char *const titles[] = {"    QUESTIONS:", "    ANSWERS:",
                                         "    AUTHORITY RECORDS:", "    ADDITIONAL RECORDS:"};
    std::puts(titles[section]);
  }
  kel_result_t result = dns_message_firstname(msg, section);
  if (result == KEL_R_NOMORE) return KEL_R_SUCCESS;
  if (result != KEL_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, section, &name);
    char namebuf[MXNAME];
    dns_name_format(name, namebuf, sizeof(namebuf));
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      // A question has no data; its type and class are read from the set itself.
      if (section == DNS_SECTION_QUESTION) {
        char tb[64], cb[64];
        dns_rdatatype_format(rds->type, tb, sizeof(tb));
        dns_rdataclass_format(rds->rdclass, cb, sizeof(cb));
        std::printf("\t%s, ", namebuf);
        std::printf("type = %s, ", tb);
        std::printf("class = %s\n", cb);
      }
      for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
           result = dns_rdataset_next(rds)) {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(rds, &rdata);
        std::printf("    ->  %s\n", namebuf);
        if (rdata.type == 6) {
          printsoa(&rdata);
        } else {
          std::printf("\t");
          printrdata(&rdata);
        }
        // The TTL belongs to the set, so all records of one set show the same value.
        std::printf("\tttl = %u\n", rds->ttl);
      }
    }
    result = dns_message_nextname(msg, section);
    if (result == KEL_R_NOMORE) break;
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// Prints the servers and, unless serv_only is set, the options too. "set all" wants both, while
// the server command shows just the servers.
void show_settings(bool, bool serv_only) {
  for (const sift_server_t &srv : server_list) {
    kel_sockaddr_t sa;
    check_result(get_address(srv.servername, port, &sa), "get_address");
    char sockstr[128];
    kel_sockaddr_format(&sa, sockstr, sizeof(sockstr));
    std::printf("Default server: %s\nAddress: %s\n", srv.userarg, sockstr);
  }
  if (serv_only) return;
  std::printf("\nSet options:\n");
  std::printf("  %s\t\t\t%s\t\t%s\n", tcpmode ? "vc" : "novc", short_form ? "nodebug" : "debug",
              debugging ? "d2" : "nod2");
  std::printf("  %s\t\t%s\n", usesearch ? "search" : "nosearch", recurse ? "recurse" : "norecurse");
  std::printf("  timeout = %u\t\tretry = %d\tport = %u\tndots = %d\n", timeout, tries, port, ndots);
  std::printf("  querytype = %-8s\tclass = %s\n", deftype, defclass);
  std::printf("  srchlist = ");
  bool first = true;
  for (const sift_searchlist_t &s : search_list) {
    // The search domains are joined with a slash, which goes before each one but the first.
    std::printf("%s%s", first ? "" : "/", s.origin);
    first = false;
  }
  std::printf("\n");
}

// Only checks the text and complains to the user. The parsed number is dropped, because the caller
// stores the text.
bool testtype(const char *typetext) {
  dns_rdatatype_t rdtype;
  kel_textregion_t tr{const_cast<char *>(typetext),
                      static_cast<unsigned int>(std::strlen(typetext))};
  if (dns_rdatatype_fromtext(&rdtype, &tr) == KEL_R_SUCCESS) return true;
  std::printf("unknown query type: %s\n", typetext);
  return false;
}

bool testclass(const char *typetext) {
  dns_rdataclass_t rdclass;
  kel_textregion_t tr{const_cast<char *>(typetext),
                      static_cast<unsigned int>(std::strlen(typetext))};
  if (dns_rdataclass_fromtext(&rdclass, &tr) == KEL_R_SUCCESS) return true;
  std::printf("unknown query class: %s\n", typetext);
  return false;
}

// Leaves *out alone when the text is not a number up to max. Callers put the current setting there
// first, so bad input changes nothing.
void set_number(const char *value, std::uint32_t max, const char *desc, std::uint32_t *out) {
  std::uint32_t n;
  if (parse_uint(&n, value, max, desc) == KEL_R_SUCCESS) *out = n;
}

// True when the first n characters of text match those of word, any case;
// n one past the word's length means the whole text must equal the word.
bool rule(const char *text, const char *word, std::size_t n) {
  // With "all" and 4 only "all" itself matches. With "rec" and 3 both "rec" and "recurse" do,
  // since just the first three characters are compared.
  if (n > std::strlen(word)) return strcasecmp(text, word) == 0;
  return strncasecmp(text, word, n) == 0;
}

// Applies one option, from "set" or from a dash argument. The first matching rule wins, so a new
// short prefix must not stand above a longer word that it also matches.
void setoption(char *opt) {
  auto value = [&]() -> char * {
    // The rules that use a value include the equals sign in their match, so for them it is always
    // found.
    char *eq = std::strchr(opt, '=');
    return eq != nullptr ? eq + 1 : opt + std::strlen(opt);
  };
  std::uint32_t n;
  if (rule(opt, "all", 4)) {
    show_settings(true, false);
  } else if (rule(opt, "class=", 6) || rule(opt, "cl=", 3)) {
    // Stored only after the check, so a mistyped class or type leaves the old one in force.
    if (testclass(value())) std::snprintf(defclass, sizeof(defclass), "%s", value());
  } else if (rule(opt, "type=", 5) || rule(opt, "ty=", 3) || rule(opt, "querytype=", 10) ||
             rule(opt, "query=", 6) || rule(opt, "qu=", 3) || rule(opt, "q=", 2)) {
    if (testtype(value())) std::snprintf(deftype, sizeof(deftype), "%s", value());
  } else if (rule(opt, "domain=", 7) || rule(opt, "do=", 3)) {
    std::snprintf(domainopt, sizeof(domainopt), "%s", value());
    // Takes effect at once for interactive use. The copy in domainopt lets main() apply it again
    // after the system setup.
    set_search_domain(domainopt);
    usesearch = true;
  } else if (rule(opt, "port=", 5) || rule(opt, "po=", 3)) {
    // The number is read in 32 bits because port is narrower; the limit of 65535 makes the cast
    // back lossless.
    n = port;
    set_number(value(), 65535, "port", &n);
    port = static_cast<std::uint16_t>(n);
  } else if (rule(opt, "timeout=", 8) || rule(opt, "t=", 2)) {
    n = timeout;
    set_number(value(), 4294967295u, "timeout", &n);
    timeout = n;
  } else if (rule(opt, "rec", 3)) {
    recurse = true;
  } else if (rule(opt, "norec", 5)) {
    recurse = false;
  } else if (rule(opt, "retry=", 6) || rule(opt, "ret=", 4)) {
    n = static_cast<std::uint32_t>(tries);
    // The limit is the largest int, so the cast to tries cannot turn negative.
    set_number(value(), 2147483647, "tries", &n);
    tries = static_cast<int>(n);
  } else if (rule(opt, "def", 3)) {
    usesearch = true;
  } else if (rule(opt, "nodef", 5)) {
    usesearch = false;
  } else if (rule(opt, "vc", 3)) {
    // Needs the exact word: the length 3 is one more than "vc" has. The same holds for "novc" with
    // 5.
    tcpmode = true;
  } else if (rule(opt, "novc", 5)) {
    tcpmode = false;
  } else if (rule(opt, "deb", 3)) {
    // Debug mode switches to the detailed sections and also shows the search steps; "nodebug"
    // undoes both.
    short_form = false;
    showsearch = true;
  } else if (rule(opt, "nodeb", 5)) {
    short_form = true;
    showsearch = false;
  } else if (rule(opt, "d2", 2)) {
    debugging = 1;
  } else if (rule(opt, "nod2", 4)) {
    debugging = 0;
  } else if (rule(opt, "search", 3)) {
    usesearch = true;
  } else if (rule(opt, "nosearch", 5)) {
    usesearch = false;
  } else if (rule(opt, "sil", 3)) {
  } else if (rule(opt, "fail", 3)) {
    // The lookup then keeps the fail setting that make_empty_lookup() gave it; with nofail on,
    // addlookup() clears it.
    nofail = false;
  } else if (rule(opt, "nofail", 3)) {
    nofail = true;
  } else if (rule(opt, "ndots=", 6)) {
    n = static_cast<std::uint32_t>(ndots);
    set_number(value(), 128, "ndots", &n);
    ndots = static_cast<int>(n);
  } else {
    std::printf("*** Invalid option: %s\n", opt);
  }
}

// Queues one lookup with a copy of the current settings. It does not start it: getinput() or the
// start callback does that.
void addlookup(const char *opt) {
  debug("addlookup()");
  dns_rdatatype_t rdtype;
  dns_rdataclass_t rdclass;
  kel_textregion_t tr{deftype, static_cast<unsigned int>(std::strlen(deftype))};
  if (dns_rdatatype_fromtext(&rdtype, &tr) != KEL_R_SUCCESS) {
    std::printf("unknown query type: %s\n", deftype);
    // An unreadable type falls back to A (1), and an unreadable class below to IN (1), so a lookup
    // is queued in any case.
    rdtype = 1;
  }
  tr = {defclass, static_cast<unsigned int>(std::strlen(defclass))};
  if (dns_rdataclass_fromtext(&rdclass, &tr) != KEL_R_SUCCESS) {
    std::printf("unknown query class: %s\n", defclass);
    rdclass = 1;
  }
  sift_lookup_t *lookup = make_empty_lookup();
  char store[MXNAME];
  // An address is turned into its reverse name and asked for as a pointer record (12), whatever
  // type is set. Other text is used as a name with the default type.
  if (get_reverse(store, sizeof(store), opt, lookup->use_ip6int, true) == KEL_R_SUCCESS) {
    std::snprintf(lookup->qname_text, MXNAME, "%s", store);
    lookup->qtype = 12;
  } else {
    std::snprintf(lookup->qname_text, MXNAME, "%s", opt);
    lookup->qtype = rdtype;
  }
  lookup->qclass = rdclass;
  lookup->qtype_given = true;
  lookup->qclass_given = true;
  lookup->trace = false;
  lookup->first_hop = false;
  lookup->nssearch = false;
  lookup->identify = identify;
  lookup->recurse = recurse;
  lookup->aaonly = aaonly;
  lookup->comments = comments;
  lookup->stats = stats;
  lookup->question = section_question;
  lookup->answer = section_answer;
  lookup->authority = section_authority;
  lookup->additional = section_additional;
  lookup->tcp = tcpmode;
  lookup->retries = static_cast<std::uint32_t>(tries);
  lookup->udpsize = 0;
  // Marks the start of a walk through the search list, which is why no origin is set yet.
  lookup->fresh_search = true;
  if (nofail) lookup->fail = false;
  lookup->origin = nullptr;
  lookup_list.push_back(lookup);
  debug("looking up %s", lookup->qname_text);
}

// Runs one command line with the lookup lock held by get_next_command(). The line is split in
// place, so input must be writable. A blank line does nothing.
void do_next_command(char *input) {
  char *ptr = input;
  char *cmd = next_token(&ptr, " \t\r\n");
  if (cmd == nullptr) return;
  char *arg = next_token(&ptr, " \t\r\n");
  if (strcasecmp(cmd, "set") == 0 && arg != nullptr) {
    setoption(arg);
  } else if (strcasecmp(cmd, "server") == 0 || strcasecmp(cmd, "lserver") == 0) {
    if (arg != nullptr) {
      // The loop is blocked while the server is set, as it is while a line is read.
      kel__app_block();
      set_nameserver(arg);
      kel__app_unblock();
    }
    // A server chosen by the user is not tested for recursion. This happens without an argument as
    // well, when the command just shows the servers.
    check_ra = false;
    show_settings(true, true);
  } else if (strcasecmp(cmd, "exit") == 0) {
    // Only clears the flag. The loop in getinput() sees it and shuts the program down.
    in_use = false;
  } else if (strcasecmp(cmd, "help") == 0 || strcasecmp(cmd, "?") == 0) {
    std::printf("The '%s' command is not yet implemented.\n", cmd);
  } else if (strcasecmp(cmd, "finger") == 0 || strcasecmp(cmd, "root") == 0 ||
             strcasecmp(cmd, "ls") == 0 || strcasecmp(cmd, "view") == 0) {
    std::printf("The '%s' command is not implemented.\n", cmd);
  } else {
    // Any word that is no command is taken as a name to look up, including "set" without an
    // option.
    addlookup(cmd);
  }
}

void get_next_command() {
  // Shows the results of the last query before the prompt appears.
  std::fflush(stdout);
  char *buf = static_cast<char *>(std::malloc(COMMSIZE));
  if (buf == nullptr) fatal("memory allocation failure");
  if (interactive) {
    // The prompt goes to stderr, so redirected output holds only the answers.
    std::fputs("> ", stderr);
    std::fflush(stderr);
  }
  // Waiting for a line blocks the loop; the engine's lock is not held
  // meanwhile, so an interrupt never waits on the reader.
  kel__app_block();
  bool nul = false;
  const bool have = kel_file_readline(buf, COMMSIZE, stdin, &nul);
  kel__app_unblock();
  // Taken only after the line is in, and held while the command changes settings or the lookup
  // list.
  LOCK_LOOKUP;
  if (!have) {
    // End of input, or a failed read, ends the session just as "exit" does.
    in_use = false;
  } else if (nul) {
    // The words after a NUL would be lost.
    std::fprintf(stderr, "a command line holds a NUL byte\n");
  } else {
    do_next_command(buf);
  }
  UNLOCK_LOOKUP;
  std::free(buf);
}

// Reads commands until one queues a lookup, which it starts; at the end of
// the input (or "exit") the loop is shut down.
void getinput(kel_task_t *, kel_event_t *event) {
  // Keeps the event for the next round. sifthost_shutdown() cleared the pointer when it sent the
  // event, so it is taken back here.
  if (global_event == nullptr) global_event = event;
  LOCK_LOOKUP;
  bool stop = cancel_now;
  UNLOCK_LOOKUP;
  if (stop) {
    // Sent again just as the program was interrupted.
    kel_event_free(&global_event);
    return;
  }
  while (in_use) {
    get_next_command();
    LOCK_LOOKUP;
    // Commands such as "set" queue nothing, and the loop reads on. Once a lookup is queued, the
    // function must return so that the event loop can process the replies.
    if (!lookup_list.empty()) {
      start_lookup();
      UNLOCK_LOOKUP;
      return;
    }
    UNLOCK_LOOKUP;
  }
  kel__app_shutdown();
}

// Handles the arguments in order. An option before the name shapes the lookup; type and class
// options after it come too late, as addlookup() has already copied them.
void parse_args(int argc, char **argv) {
  bool have_lookup = false;
  bool server_next = false;
  usesearch = true;
  for (int i = 1; i < argc; ++i) {
    char *arg = argv[i];
    debug("main parsing %s", arg);
    if (arg[0] == '-') {
      if (arg[1] == '\0') {
        // A lone dash means that no name follows, so the next plain argument is the server and the
        // program becomes interactive.
        server_next = true;
      } else {
        setoption(arg + 1);
      }
    } else if (server_next || have_lookup) {
      // Plain arguments after the first name set the server; they are not further names.
      set_nameserver(arg);
      check_ra = false;
    } else {
      in_use = true;
      addlookup(arg);
      have_lookup = true;
    }
  }
}

}  // namespace

void received(unsigned int, kel_sockaddr_t *, sift_query_t *) {}

void trying(char *, sift_lookup_t *) {}

// Prints the server, the details in debug mode and then the outcome. It returns success for an
// error reply too, since the reply itself was handled; print_error keeps the failure for the exit
// status.
kel_result_t printmessage(sift_query_t *query, dns_message_t *msg, bool headers) {
  query_error = 0;
  debug("printmessage()");
  char sockstr[128];
  kel_sockaddr_format(&query->sockaddr, sockstr, sizeof(sockstr));
  std::printf("Server:\t\t%s\n", query->userarg);
  std::printf("Address:\t%s\n", sockstr);
  std::printf("\n");
  if (!short_form) {
    std::puts("------------");
    detailsection(msg, headers, DNS_SECTION_QUESTION);
    detailsection(msg, headers, DNS_SECTION_ANSWER);
    detailsection(msg, headers, DNS_SECTION_AUTHORITY);
    detailsection(msg, headers, DNS_SECTION_ADDITIONAL);
    std::puts("------------");
  }
  if (msg->rcode != 0) {
    char nametext[MXNAME];
    dns_name_format(query->lookup->name, nametext, sizeof(nametext));
    std::printf("** server can't find %s: %s\n", nametext, rcode_totext(msg->rcode));
    debug("returning with rcode == 0");
    print_error |= 1;
    return KEL_R_SUCCESS;
  }
  // Bit 0x0400 is the authoritative answer flag. Without it the data came from a cache or a
  // forwarder, and the user is told so.
  if ((msg->flags & 0x0400) == 0) std::puts("Non-authoritative answer:");
  if (msg->counts[DNS_SECTION_ANSWER] != 0)
    printsection(msg, DNS_SECTION_ANSWER);
  else
    std::printf("*** Can't find %s: No answer\n", query->lookup->qname_text);
  // The authority and additional sections point to the servers in charge. They are left out for
  // plain address queries, which keeps the common output short.
  if ((msg->flags & 0x0400) == 0 && query->lookup->qtype != 1) {
    std::puts("\nAuthoritative answers can be found from:");
    printsection(msg, DNS_SECTION_AUTHORITY);
    printsection(msg, DNS_SECTION_ADDITIONAL);
  }
  return KEL_R_SUCCESS;
}

void sifthost_shutdown() {
  // Nothing from the finished query may stay queued, since getinput() takes any entry in the list
  // as a lookup to start.
  flush_lookup_list();
  debug("sifthost_shutdown()");
  if (in_use) {
    kel_event_t *event = global_event;
    // Cleared before the event is sent, so that main() cannot free an event that is on its way to
    // the task.
    global_event = nullptr;
    kel_task_send(global_task, &event);
  } else {
    // With a name on the command line there is no next command, and the program ends after that
    // lookup.
    kel__app_shutdown();
  }
}

int main(int argc, char **argv) {
  interactive = isatty(0) != 0;
  check_ra = true;
  check_result(kel__app_start(), "kel_app_start");
  setup_libs();
  progname = argv[0];
  parse_args(argc, argv);
  setup_system();
  // Applied after setup_system(), so the domain option is the last to set the search domain.
  if (domainopt[0] != '\0') set_search_domain(domainopt);
  // The start callback is chosen while in_use still tells whether the command line queued a
  // lookup: the engine's own callback if so, else the command reader.
  check_result(kel__app_onrun(mctx, global_task, in_use ? onrun_callback : getinput, nullptr),
               "kel_app_onrun");
  // The flag changes its meaning here, after the choice above and before the loop runs. With a
  // name given it becomes false and the run ends after one lookup; otherwise it becomes true and
  // getinput() keeps reading.
  in_use = !in_use;
  (void)kel__app_run();
  std::puts("");
  debug("done, and starting to shut down");
  // Cancelled first: no hook runs after this, so the kept event is ours.
  cancel_all();
  if (global_event != nullptr) kel_event_free(&global_event);
  destroy_libs();
  kel__app_finish();
  if (stdout_failed()) return 1;
  // Gives 0 only if at least one reply was printed and none carried an error code.
  return print_error | query_error;
}
