// sift: the full-control lookup tool.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <strings.h>

#include <kel/app.h>
#include <kel/file.h>
#include <kel/mem.h>
#include <kel/net.h>
#include <kel/sockaddr.h>

#include <dns/masterdump.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>

#include "sifthost.h"

namespace {

// Template for the run's lookups. The command-line pass of parse_args creates it, .siftrc lines
// and options given before the first name change it, and clone_lookup takes it as the source for
// new lookups. Batch lines still clone from it while the event loop runs, so main destroys it only
// after the loop has ended.
sift_lookup_t *default_lookup = nullptr;
// Non-null while a batch is in progress. sifthost_shutdown tests it to choose between reading
// another line and ending the program, and sets it back to null at end of file.
const char *batchname = nullptr;
// Opened by the command-line pass of parse_args and then read one query line at a time by
// sifthost_shutdown. It may be stdin, which is why the places that close it test for that first.
FILE *batchfp = nullptr;
// Program name, kept so that split_line can put it in word 0 and parse_args can start at index 1
// for file lines just as it does for the real argv.
char *argv0 = nullptr;
// Value of +domain. It is only stored during parsing; main hands it to set_search_domain once
// setup_system has run.
char domainopt[1023] = "";
// Result of the latest @server word, kept for the "servers found" line of the greeting.
int addresscount = 0;
// Display switches for the whole run, not for one lookup. printmessage reads them when a message
// is printed, after the command line has been parsed, so a +multiline placed after the second name
// also shapes the output for the first. Switches set by one batch line stay in force for later
// lines.
bool short_form = false, rrcomments = false, nottl = false, noclass = false,
     multiline = false, onesoa = false, printcmd = true, pluscomm = false,
     plusquest = false, ip6_int = false;
// -1 means no +split value was given, and printmessage then picks the default. Other values go to
// the master-file style as they are.
int splitwidth = -1;
// True until the first greeting has been built. The server count and the global options line
// appear in that one only.
bool first_greeting = true;
// Option letters that take no value and can therefore be run together in one word, as in -4d. The
// walk in dash_option and the scan in preparse_args both depend on this set.
const char *const single_dash_opts = "46dhimnv";
// Known option letters. dash_option uses them to tell a cluster that starts with d, such as -dx,
// from the spelled-out word -debug.
const char *const dash_opts = "46bcdfhikmnptvyx";

// The stream is a parameter because usage() reports an error on stderr while help() answers a
// request on stdout.
void print_usage(FILE *fp) {
  std::fputs(
      "Usage:  sift [@global-server] [domain] [q-type] [q-class] {q-opt}\n"
      "            {global-d-opt} host [@local-server] {local-d-opt}\n"
      "            [ host [@local-server] {local-d-opt} [...]]\n",
      fp);
}

// Ends the program with status 1. Callers rely on it not returning and have no recovery code after
// the call.
[[noreturn]] void usage() {
  print_usage(stderr);
  std::fputs("\nUse \"sift -h\" (or \"sift -h | more\") for complete list of options\n", stderr);
  std::exit(1);
}

void version() { std::fprintf(stderr, "SiFT %s\n", KESTREL_VERSION); }

void help() {
  print_usage(stdout);
  std::fputs(
      "Where:  domain\t  is in the Domain Name System\n"
      "        q-class  is one of (in,hs,ch,...) [default: in]\n"
      "        q-type   is one of (a,any,mx,ns,soa,hinfo,axfr,txt,...) [default:a]\n"
      "                 (Use ixfr=version for type ixfr)\n"
      "        q-opt    is one of:\n"
      "                 -x dot-notation     (shortcut for reverse lookups)\n"
      "                 -i                  (use IP6.INT for IPv6 reverse lookups)\n"
      "                 -f filename         (batch mode)\n"
      "                 -b address[#port]   (bind to source address/port)\n"
      "                 -p port             (specify port number)\n"
      "                 -q name             (specify query name)\n"
      "                 -t type             (specify query type)\n"
      "                 -c class            (specify query class)\n"
      "                 -k keyfile          (specify tsig key file)\n"
      "                 -y [hmac:]name:key  (specify named base64 tsig key)\n"
      "                 -4                  (use IPv4 query transport only)\n"
      "                 -6                  (use IPv6 query transport only)\n"
      "                 -m                  (enable memory usage debugging)\n"
      "        d-opt    is of the form +keyword[=value], where keyword is:\n"
      "                 +[no]vc             (TCP mode)\n"
      "                 +[no]tcp            (TCP mode, alternate syntax)\n"
      "                 +time=###           (Set query timeout) [5]\n"
      "                 +tries=###          (Set number of UDP attempts) [3]\n"
      "                 +retry=###          (Set number of UDP retries) [2]\n"
      "                 +domain=###         (Set default domainname)\n"
      "                 +bufsize=###        (Set EDNS0 Max UDP packet size)\n"
      "                 +ndots=###          (Set NDOTS value)\n"
      "                 +[no]edns[=###]     (Set EDNS version) [0]\n"
      "                 +[no]search         (Set whether to use searchlist)\n"
      "                 +[no]showsearch     (Search with intermediate results)\n"
      "                 +[no]defname        (Ditto)\n"
      "                 +[no]recurse        (Recursive mode)\n"
      "                 +[no]ignore         (Don't revert to TCP for TC responses.)\n"
      "                 +[no]fail           (Don't try next server on SERVFAIL)\n"
      "                 +[no]besteffort     (Try to parse even illegal messages)\n"
      "                 +[no]aaonly         (Set AA flag in query (+[no]aaflag))\n"
      "                 +[no]adflag         (Set AD flag in query)\n"
      "                 +[no]cdflag         (Set CD flag in query)\n"
      "                 +[no]cl             (Control display of class in records)\n"
      "                 +[no]cmd            (Control display of command line)\n"
      "                 +[no]comments       (Control display of comment lines)\n"
      "                 +[no]rrcomments     (Control display of per-record comments)\n"
      "                 +[no]question       (Control display of question)\n"
      "                 +[no]answer         (Control display of answer)\n"
      "                 +[no]authority      (Control display of authority)\n"
      "                 +[no]additional     (Control display of additional)\n"
      "                 +[no]stats          (Control display of statistics)\n"
      "                 +[no]short          (Disable everything except short\n"
      "                                      form of answer)\n"
      "                 +[no]ttlid          (Control display of ttls in records)\n"
      "                 +[no]all            (Set or clear all display flags)\n"
      "                 +[no]qr             (Print question before sending)\n"
      "                 +[no]nssearch       (Search all authoritative nameservers)\n"
      "                 +[no]identify       (ID responders in short answers)\n"
      "                 +[no]trace          (Trace delegation down from root)\n"
      "                 +[no]dnssec         (Request DNSSEC records)\n"
      "                 +[no]nsid           (Request Name Server ID)\n"
      "                 +[no]split=##       (Split hex/base64 fields into chunks)\n"
      "                 +[no]multiline      (Print records in an expanded format)\n"
      "                 +[no]onesoa         (AXFR prints only one soa record)\n"
      "                 +[no]keepopen       (Keep the TCP socket open between queries)\n"
      "        global d-opts and servers (before host name) affect all queries.\n"
      "        local d-opts and servers (after host name) affect only that lookup.\n"
      "        -h                           (print help and exit)\n"
      "        -v                           (print version and exit)\n",
      stdout);
}

// Builds the banner in lookup->cmdline instead of printing it; printmessage writes it out with the
// first message of that lookup. It runs when the first name of a parsing pass is met, so +nocmd
// counts only if it was parsed before that name. Batch lines get a banner of their own, showing
// the words of the line.
void printgreeting(int argc, char **argv, sift_lookup_t *lookup) {
  if (!printcmd) return;
  char *p = lookup->cmdline;
  std::size_t size = sizeof(lookup->cmdline);
  std::size_t used = 0;
  // Appends to the banner and cuts it off when the field is full. snprintf returns the length it
  // wanted, so used is clamped: with a size of 100 and 90 used, a 20-byte piece gives min(99, 110)
  // = 99, and the next call returns at once.
  auto add = [&](const char *fmt, auto... a) {
    if (used + 1 >= size) return;
    int n = std::snprintf(p + used, size - used, fmt, a...);
    if (n > 0) used = std::min(size - 1, used + static_cast<std::size_t>(n));
  };
  p[0] = '\0';
  add("%s; <<>> SiFT %s <<>>", first_greeting ? "\n" : "", KESTREL_VERSION);
  for (int i = 1; i < argc; ++i) add(" %s", argv[i]);
  add("\n");
  if (first_greeting) {
    if (addresscount != 0)
      add("; (%d server%s found)\n", addresscount, addresscount > 1 ? "s" : "");
    add(";; global options:%s%s\n", short_form ? " +short" : "", printcmd ? " +cmd" : "");
    first_greeting = false;
  }
}

// --- +short --------------------------------------------------------------------------

kel_result_t say_message(dns_rdata_t *rdata, sift_query_t *query, kel_buffer_t *buf) {
  // These two modes print records of more than one type or from several servers, so the bare data
  // would be ambiguous without its type in front.
  if (query->lookup->trace || query->lookup->nssearch) {
    char tb[64];
    dns_rdatatype_format(rdata->type, tb, sizeof(tb));
    // The 1 counts the blank after the type name. Room is tested before the text is put, so that a
    // full buffer becomes a result code the caller can act on.
    if (std::strlen(tb) + 1 >= kel_buffer_availablelength(buf)) return KEL_R_NOSPACE;
    kel_buffer_putstr(buf, tb);
    kel_buffer_putstr(buf, " ");
  }
  kel_result_t r = dns_rdata_totext(rdata, nullptr, buf);
  // Lack of room is an expected result and goes back to the caller; other failures are left to
  // check_result.
  if (r == KEL_R_NOSPACE) return r;
  check_result(r, "dns_rdata_totext");
  if (query->lookup->identify) {
    char t[32];
    // Microseconds are cut down to whole milliseconds: 12345 gives "in 12 ms."
    std::snprintf(t, sizeof(t), " in %d ms.", static_cast<int>(elapsed_usec(query) / 1000));
    std::size_t need = std::strlen(" from server ") + std::strlen(query->servname) + std::strlen(t);
    if (need >= kel_buffer_availablelength(buf)) return KEL_R_NOSPACE;
    kel_buffer_putstr(buf, " from server ");
    kel_buffer_putstr(buf, query->servname);
    kel_buffer_putstr(buf, t);
  }
  if (kel_buffer_availablelength(buf) < 2) return KEL_R_NOSPACE;
  kel_buffer_putstr(buf, "\n");
  return KEL_R_SUCCESS;
}

// Walks the answer section name by name, then the record sets of a name, then the records of a
// set, and passes them to say_message. An empty section is a success with no output. The walk
// starts from the first name on each call, which lets printmessage simply call it again after
// KEL_R_NOSPACE.
kel_result_t short_answer(dns_message_t *msg, sift_query_t *query, kel_buffer_t *buf) {
  kel_result_t result = dns_message_firstname(msg, DNS_SECTION_ANSWER);
  if (result == KEL_R_NOMORE) return KEL_R_SUCCESS;
  if (result != KEL_R_SUCCESS) return result;
  for (;;) {
    dns_name_t *name = nullptr;
    dns_message_currentname(msg, DNS_SECTION_ANSWER, &name);
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
           result = dns_rdataset_next(rds)) {
        dns_rdata_t rdata;
        dns_rdata_init(&rdata);
        dns_rdataset_current(rds, &rdata);
        result = say_message(&rdata, query, buf);
        // Stops the whole walk, since the text so far will be thrown away and built again.
        if (result == KEL_R_NOSPACE) return result;
        check_result(result, "say_message");
      }
    }
    result = dns_message_nextname(msg, DNS_SECTION_ANSWER);
    if (result == KEL_R_NOMORE) break;
    if (result != KEL_R_SUCCESS) return result;
  }
  return KEL_R_SUCCESS;
}

// --- option parsing ---------------------------------------------------------------------

// A keyword matches when the word is a prefix of it, in any case.
bool matches(const char *word, const char *keyword) {
  std::size_t n = std::strlen(word);
  return n <= std::strlen(keyword) && strncasecmp(word, keyword, n) == 0;
}

// Shows the option as the user typed it, including a "no" prefix and a value, then exits through
// usage().
[[noreturn]] void invalid_plus(const char *option) {
  std::fprintf(stderr, "Invalid option: +%s\n", option);
  usage();
}

// Reads the number of a +keyword=value option. parse_uint gets the upper limit, and a failure ends
// the run with fatalmsg, so callers can store the result without testing it.
std::uint32_t plus_number(const char *value, std::uint32_t max, const char *desc,
                          const char *fatalmsg) {
  std::uint32_t n = 0;
  if (parse_uint(&n, value, max, desc) != KEL_R_SUCCESS) fatal("%s", fatalmsg);
  return n;
}

// Applies one +[no]keyword[=value] word, given without its plus sign. Most keywords set a field of
// the lookup passed in, which is default_lookup before the first name and the latest lookup after
// it; the others set run-wide switches. Options take effect in the order given, so a later one
// overrides what an earlier preset such as +short or +trace has set.
void plus_option(const char *option, bool is_batchfile, sift_lookup_t *lookup) {
  char option_store[256];
  // Parsing works on a copy cut to 255 characters, while invalid_plus still prints the option in
  // its original form.
  std::snprintf(option_store, sizeof(option_store), "%s", option);
  char *ptr = option_store;
  char *cmd = next_token(&ptr, "=");
  if (cmd == nullptr) {
    std::printf(";; Invalid option %s\n", option_store);
    return;
  }
  char *value = ptr;
  bool state = true;
  // The prefix can be stripped before the keyword is known because no keyword in the switch starts
  // with "no": ndots, nsid and nssearch have another second letter.
  if (strncasecmp(cmd, "no", 2) == 0) {
    cmd += 2;
    state = false;
  }
  // For keywords that make no sense without a value. The negated form is refused as well, so
  // +nobufsize=512 is an error just like +bufsize.
  auto need_value = [&]() {
    if (value == nullptr || !state) invalid_plus(option);
  };
  auto check = [&](const char *kw) {
    if (!matches(cmd, kw)) invalid_plus(option);
  };
  // The leading letters select one candidate and check() then compares the whole word with it.
  // This is what sets the shortest accepted form: +st is enough for stats, but +sho is refused
  // because its fourth letter must tell short from showsearch.
  switch (cmd[0]) {
    case 'a':
      switch (cmd[1]) {
        case 'a':
          // "aa" and "aao" are checked against aaonly, "aaf" against aaflag; both spellings set
          // the same field.
          check(std::strlen(cmd) > 2 && cmd[2] == 'f' ? "aaflag" : "aaonly");
          lookup->aaonly = state;
          break;
        case 'd':
          switch (cmd[2]) {
            case 'd':
              check("additional");
              lookup->additional = state;
              break;
            case 'f':
            // A bare +ad ends here and is taken as adflag, so additional needs at least "add".
            case '\0':
              check("adflag");
              lookup->adflag = state;
              break;
            default: invalid_plus(option);
          }
          break;
        case 'l':
          check("all");
          // The preset covers the sections, comments and statistics of this lookup, and also the
          // run-wide switches for record comments and the command line.
          lookup->question = lookup->answer = lookup->authority = lookup->additional = state;
          lookup->comments = lookup->stats = state;
          rrcomments = printcmd = state;
          break;
        case 'n':
          check("answer");
          lookup->answer = state;
          break;
        case 'u':
          check("authority");
          lookup->authority = state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 'b':
      switch (cmd[1]) {
        case 'e':
          check("besteffort");
          lookup->besteffort = state;
          break;
        case 'u':
          check("bufsize");
          need_value();
          lookup->udpsize = static_cast<std::uint16_t>(
              plus_number(value, 65535, "buffer size", "Couldn't parse buffer size"));
          break;
        default: invalid_plus(option);
      }
      break;
    case 'c':
      switch (cmd[1]) {
        case 'd':
          if (cmd[2] != 'f' && cmd[2] != '\0') invalid_plus(option);
          check("cdflag");
          lookup->cdflag = state;
          break;
        case 'l':
          if (strcasecmp(cmd, "cl") != 0) invalid_plus(option);
          noclass = !state;
          break;
        case 'm':
          check("cmd");
          printcmd = state;
          break;
        case 'o':
          check("comments");
          lookup->comments = state;
          // Remembers that comments were asked for before the first name. apply_type uses this for
          // zone transfers, where comments are otherwise switched off.
          if (lookup == default_lookup) pluscomm = state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 'd':
      switch (cmd[1]) {
        case 'e':
          check("defname");
          // A trace works with full names, so the search list cannot be turned on again while
          // trace is set on this lookup.
          if (!lookup->trace) usesearch = state;
          break;
        case 'n':
          check("dnssec");
          // DNSSEC records are requested through a flag in the EDNS record, so EDNS version 0 is
          // turned on if it was off. A version chosen earlier is kept.
          if (state && lookup->edns == -1) lookup->edns = 0;
          lookup->dnssec = state;
          break;
        case 'o':
          check("domain");
          need_value();
          std::snprintf(domainopt, sizeof(domainopt), "%s", value);
          break;
        default: invalid_plus(option);
      }
      break;
    case 'e':
      check("edns");
      // Three forms: +noedns stores -1, meaning no EDNS; +edns stores version 0; +edns=N stores N
      // up to 255. +noedns=N contradicts itself and is refused.
      if (!state) {
        if (value != nullptr) invalid_plus(option);
        lookup->edns = -1;
      } else if (value == nullptr) {
        lookup->edns = 0;
      } else {
        lookup->edns = static_cast<std::int16_t>(
            plus_number(value, 255, "edns", "Couldn't parse edns"));
      }
      break;
    case 'f':
      check("fail");
      lookup->fail = state;
      break;
    case 'i':
      if (cmd[1] == 'd') {
        check("identify");
        lookup->identify = state;
      } else {
        // A bare +i lands here, so it means ignore; identify needs at least "id".
        check("ignore");
        lookup->ignore = state;
      }
      break;
    case 'k':
      check("keepopen");
      keep_open = state;
      break;
    case 'm':
      check("multiline");
      multiline = state;
      break;
    case 'n':
      switch (cmd[1]) {
        case 'd':
          check("ndots");
          need_value();
          ndots = static_cast<int>(plus_number(value, 65535, "ndots", "Couldn't parse ndots"));
          break;
        case 's':
          switch (cmd[2]) {
            case 'i':
              check("nsid");
              if (state && lookup->edns == -1) lookup->edns = 0;
              lookup->nsid = state;
              break;
            case 's':
              check("nssearch");
              lookup->nssearch = state;
              // A preset for comparing the servers of a zone: ask for NS records (type 2) and
              // print one short line per answer with the server that sent it. +nonssearch clears
              // only the nssearch flag; the settings made here stay.
              if (state) {
                lookup->first_hop = true;
                lookup->recurse = true;
                lookup->identify = true;
                lookup->stats = false;
                lookup->comments = false;
                rrcomments = false;
                lookup->additional = false;
                lookup->authority = false;
                lookup->question = false;
                lookup->qtype = 2;
                lookup->qtype_given = true;
                short_form = true;
              }
              break;
            default: invalid_plus(option);
          }
          break;
        default: invalid_plus(option);
      }
      break;
    case 'o':
      check("onesoa");
      onesoa = state;
      break;
    case 'q':
      switch (cmd[1]) {
        case 'r':
          check("qr");
          qr = state;
          break;
        case 'u':
          check("question");
          lookup->question = state;
          if (lookup == default_lookup) plusquest = state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 'r':
      switch (cmd[1]) {
        case 'e':
          switch (cmd[2]) {
            case 'c':
              check("recurse");
              lookup->recurse = state;
              break;
            case 't':
              // Both spellings are tried because they part at the fifth letter: "retri" is a
              // prefix of retries but not of retry.
              if (!matches(cmd, "retry") && !matches(cmd, "retries")) invalid_plus(option);
              need_value();
              // The field holds the total number of attempts, one more than the retries: +retry=2
              // stores 3, the same as +tries=3. The limit is one below the 32-bit maximum so that
              // adding 1 cannot wrap to 0.
              lookup->retries = plus_number(value, 4294967294u, "retries",
                                            "Couldn't parse retries") + 1;
              break;
            default: invalid_plus(option);
          }
          break;
        case 'r':
          check("rrcomments");
          rrcomments = state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 's':
      switch (cmd[1]) {
        case 'e':
          check("search");
          if (!lookup->trace) usesearch = state;
          break;
        case 'h':
          if (cmd[2] != 'o') invalid_plus(option);
          switch (cmd[3]) {
            case 'r':
              check("short");
              short_form = state;
              // Leaves only the answer section and drops the command line as well. +noshort resets
              // short_form alone, so the sections hidden here stay hidden until they are turned on
              // by their own options.
              if (state) {
                printcmd = false;
                lookup->additional = false;
                lookup->answer = true;
                lookup->authority = false;
                lookup->question = false;
                lookup->comments = false;
                rrcomments = false;
                lookup->stats = false;
              }
              break;
            case 'w':
              check("showsearch");
              // While tracing, the option is accepted but changes nothing.
              if (!lookup->trace) {
                showsearch = state;
                usesearch = state;
              }
              break;
            default: invalid_plus(option);
          }
          break;
        case 'p':
          check("split");
          if (value != nullptr && !state) invalid_plus(option);
          if (!state) {
            splitwidth = 0;
            break;
          }
          // A plain +split leaves the width as it was.
          if (value == nullptr) break;
          {
            std::uint32_t n = 0;
            if (parse_uint(&n, value, 1023, "split") != KEL_R_SUCCESS)
              fatal("Couldn't parse split");
            // Rounds up to a multiple of 4: 10 becomes (13 / 4) * 4 = 12 and a warning is printed.
            // Zero is already a multiple and passes unchanged.
            if (n % 4 != 0) {
              n = ((n + 3) / 4) * 4;
              std::fprintf(stderr, ";; Warning, split must be a multiple of 4; adjusting to %u\n",
                           n);
            }
            // A non-zero width is stored with 3 added, so +split=10 ends as 15 and +split=64 as
            // 67. Zero is stored as plain 0.
            splitwidth = n != 0 ? static_cast<int>(n) + 3 : 0;
          }
          break;
        case 't':
          check("stats");
          lookup->stats = state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 't':
      switch (cmd[1]) {
        case 'c':
          check("tcp");
          // Batch and .siftrc lines both arrive with is_batchfile set; there the keyword is still
          // checked, but the transport stays as it was.
          if (!is_batchfile) lookup->tcp = state;
          break;
        case 'i':
          check("timeout");
          need_value();
          timeout = plus_number(value, 65535, "timeout", "Couldn't parse timeout");
          // A zero timeout is raised to one second.
          if (timeout == 0) timeout = 1;
          break;
        case 'r':
          switch (cmd[2]) {
            case 'a':
              check("trace");
              lookup->trace = state;
              lookup->first_hop = state;
              // Preset for following the delegation from the root: queries are sent without
              // recursion, the authority section with its referrals is shown, and the search list
              // is off. +notrace clears trace and first_hop but does not bring back the other
              // settings.
              if (state) {
                lookup->recurse = false;
                lookup->identify = true;
                lookup->comments = false;
                rrcomments = false;
                lookup->stats = false;
                lookup->additional = false;
                lookup->authority = true;
                lookup->question = false;
                lookup->dnssec = true;
                usesearch = false;
              }
              break;
            case 'i':
              check("tries");
              need_value();
              lookup->retries = plus_number(value, 4294967295u, "tries", "Couldn't parse tries");
              // At least one attempt has to be made, so +tries=0 counts as 1.
              if (lookup->retries == 0) lookup->retries = 1;
              break;
            default: invalid_plus(option);
          }
          break;
        case 't':
          check("ttlid");
          nottl = !state;
          break;
        default: invalid_plus(option);
      }
      break;
    case 'v':
      check("vc");
      if (!is_batchfile) lookup->tcp = state;
      break;
    default: invalid_plus(option);
  }
}

// Returns false for text that is not a record type, without a message, so that parse_args can go
// on and try the word as a class and then as a name.
bool parse_type(const char *text, dns_rdatatype_t *type) {
  kel_textregion_t tr{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdatatype_fromtext(type, &tr) == KEL_R_SUCCESS;
}

bool parse_class(const char *text, dns_rdataclass_t *rdclass) {
  kel_textregion_t tr{const_cast<char *>(text), static_cast<unsigned int>(std::strlen(text))};
  return dns_rdataclass_fromtext(rdclass, &tr) == KEL_R_SUCCESS;
}

// Progress of one parse_args call. It starts afresh for the command line and for each line read
// from a file.
struct pass_state {
  // False only while the lookup made at the start of a batch line has not yet been given a name.
  // The first name takes that lookup; later names on the line clone a new one.
  bool need_clone = true;
  // While true, a bare word may be a type or class. The first -t or -c clears it for the rest of
  // the pass, so in "-t mx a" the word a is a name to look up.
  bool open_type_class = true;
  // Makes sure the greeting is built once per pass, for the first name.
  bool first_lookup = true;
};

// Starts a lookup for a name and makes it the current one through *lookup. It goes on the list at
// once; options that follow the name still reach it because the list holds the same pointer.
void new_lookup(sift_lookup_t **lookup, const char *name, pass_state *st, int argc,
                char **argv) {
  // A batch line's first name reuses the lookup that already carries the options parsed before it;
  // cloning default_lookup here would lose them.
  if (st->need_clone) *lookup = clone_lookup(default_lookup, true);
  st->need_clone = true;
  std::snprintf((*lookup)->qname_text, MXNAME, "%s", name);
  (*lookup)->first_hop = (*lookup)->trace || (*lookup)->nssearch;
  (*lookup)->fresh_search = true;
  if (st->first_lookup) {
    printgreeting(argc, argv, *lookup);
    st->first_lookup = false;
  }
  lookup_list.push_back(*lookup);
  debug("looking up %s", (*lookup)->qname_text);
}

// Sets the query type. A second type brings a warning and then replaces the first. For zone
// transfers it also resets the question and comment display, so the order matters: +comments
// placed after the type wins, while +comments between the name and the type is overwritten.
void apply_type(sift_lookup_t *lookup, dns_rdatatype_t rdtype, std::uint32_t serial) {
  if (lookup->qtype_given) std::fprintf(stderr, ";; Warning, extra type option\n");
  lookup->qtype = rdtype;
  lookup->qtype_given = true;
  // Type 251 is IXFR. It needs the serial the client already holds, and it is sent over TCP here.
  if (rdtype == 251) {
    lookup->ixfr_serial = serial;
    lookup->tcp = true;
    lookup->question = plusquest;
    lookup->comments = pluscomm;
  } else if (rdtype == 252) {
    lookup->question = plusquest;
    lookup->comments = pluscomm;
    lookup->ixfr_serial = 0;
  } else {
    lookup->ixfr_serial = 0;
  }
}

// The last class given wins, with a warning when it replaces an earlier one.
void apply_class(sift_lookup_t *lookup, dns_rdataclass_t rdclass) {
  if (lookup->qclass_given) std::fprintf(stderr, ";; Warning, extra class option\n");
  lookup->qclass = rdclass;
  lookup->qclass_given = true;
}

// Handles one dash word, given without its dash. Letters without a value are worked off first; the
// next letter then takes the rest of the word as its value, or the following word if nothing is
// left. Returns true when it used that following word, and parse_args must then skip it.
bool dash_option(char *option, char *next, sift_lookup_t **lookup, pass_state *st,
                 bool config_only, int argc, char **argv) {
  char opt = option[0];
  // Works through a cluster from left to right. For "-4x" the loop handles 4, moves option on to
  // "x" and stops there, since x takes a value.
  while (opt != '\0' && std::strchr(single_dash_opts, opt) != nullptr) {
    switch (opt) {
      case '4':
        // Each of -4 and -6 clears the flag of the other family, so giving both ends in the fatal
        // message of the second one.
        if (!have_ipv4) fatal("can't find IPv4 networking");
        kel_net_disableipv6();
        have_ipv6 = false;
        break;
      case '6':
        if (!have_ipv6) fatal("can't find IPv6 networking");
        kel_net_disableipv4();
        have_ipv4 = false;
        break;
      case 'd': {
        char *p = std::strpbrk(option, dash_opts);
        if (p != &option[0]) {
          if (std::strlen(option) <= 5 && strncasecmp(option, "debug", std::strlen(option)) == 0) {
            debugging = 1;
            return false;
          }
          std::fprintf(stderr, "Invalid option: -%s\n", option);
          usage();
        }
        if (option[1] != '\0' && std::strchr(dash_opts, option[1]) != nullptr) {
          debugging = 1;
        } else if (option[1] == '\0') {
          debugging = 1;
        } else {
          // Accepts "-de" up to "-debug". The letter e is not an option letter, so such a word
          // cannot be meant as a cluster.
          if (std::strlen(option) <= 5 && strncasecmp(option, "debug", std::strlen(option)) == 0) {
            debugging = 1;
            return false;
          }
          std::fprintf(stderr, "Invalid option: -%s\n", option);
          usage();
        }
        break;
      }
      case 'h':
        help();
        std::exit(0);
      case 'i':
        ip6_int = true;
        break;
      case 'm':
      // Both letters are accepted with no effect here; -m was already handled by preparse_args
      // before the libraries were set up.
      case 'n':
        break;
      case 'v':
        version();
        std::exit(0);
    }
    if (std::strlen(option) > 1) {
      option = &option[1];
    } else {
      // The last letter took no value, so the next word on the line is left for parse_args.
      return false;
    }
    opt = option[0];
  }
  char *value;
  bool value_from_next;
  if (option[1] != '\0') {
    value = &option[1];
    value_from_next = false;
  } else {
    value = next;
    value_from_next = true;
  }
  if (value == nullptr) {
    std::fprintf(stderr, "Invalid option: -%s\n", option);
    usage();
  }
  std::uint32_t num;
  switch (opt) {
    case 'b': {
      char *hash = std::strchr(value, '#');
      in_port_t srcport = 0;
      if (hash != nullptr) {
        *hash = '\0';
        if (parse_uint(&num, hash + 1, 65535, "port number") != KEL_R_SUCCESS)
          fatal("Couldn't parse port number");
        srcport = static_cast<in_port_t>(num);
      }
      struct in6_addr in6;
      struct in_addr in4;
      // The text is tried as IPv6 first, then as IPv4. The family that fits also fixes the
      // transport: the other one is disabled, as a socket bound to this address could not use it.
      // Without a '#' the port is 0, which lets the system choose.
      if (have_ipv6 && kel_net_pton(AF_INET6, value, &in6) == 1) {
        kel_sockaddr_fromin6(&bind_address, &in6, srcport);
        kel_net_disableipv4();
      } else if (have_ipv4 && kel_net_pton(AF_INET, value, &in4) == 1) {
        kel_sockaddr_fromin(&bind_address, &in4, srcport);
        kel_net_disableipv6();
      } else {
        if (hash != nullptr) *hash = '#';
        fatal("invalid address %s", value);
      }
      if (hash != nullptr) *hash = '#';
      specified_source = true;
      return value_from_next;
    }
    case 'c': {
      // Cleared even if the class turns out to be invalid: from here on bare words are names.
      st->open_type_class = false;
      dns_rdataclass_t rdclass;
      if (!parse_class(value, &rdclass)) {
        std::fprintf(stderr, ";; Warning, ignoring invalid class %s\n", value);
      } else {
        apply_class(*lookup, rdclass);
      }
      return value_from_next;
    }
    case 'f':
      // Keeps only the pointer. The file is opened at the end of the command-line pass, after the
      // remaining options have been read.
      batchname = value;
      return value_from_next;
    case 'k':
      std::snprintf(keyfile, sizeof(keyfile), "%s", value);
      return value_from_next;
    case 'p':
      if (parse_uint(&num, value, 65535, "port number") != KEL_R_SUCCESS)
        fatal("Couldn't parse port number");
      port = static_cast<std::uint16_t>(num);
      return value_from_next;
    case 'q':
      // A .siftrc line sets defaults and starts no query, so the name is ignored there.
      if (!config_only) new_lookup(lookup, value, st, argc, argv);
      return value_from_next;
    case 't': {
      st->open_type_class = false;
      // Must be tested before parse_type, as an IXFR request is only complete with its serial. A
      // bare "-t ixfr" gets the invalid type warning below.
      if (strncasecmp(value, "ixfr=", 5) == 0) {
        if (parse_uint(&num, value + 5, 0xffffffffu, "serial number") != KEL_R_SUCCESS)
          fatal("Couldn't parse serial number");
        apply_type(*lookup, 251, num);
        return value_from_next;
      }
      dns_rdatatype_t rdtype;
      if (!parse_type(value, &rdtype) || rdtype == 251) {
        std::fprintf(stderr, ";; Warning, ignoring invalid type %s\n", value);
      } else {
        apply_type(*lookup, rdtype, 0);
      }
      return value_from_next;
    }
    case 'y': {
      char *buf = value;
      char *parts[3];
      int n = 0;
      char *p;
      while (n < 3 && (p = next_token(&buf, ":")) != nullptr) parts[n++] = p;
      // At least a key name and a secret are needed. Two parts are read as name:key, three as
      // hmac:name:key.
      if (n < 2) usage();
      if (n == 3) {
        parse_hmac(parts[0]);
        std::snprintf(keynametext, sizeof(keynametext), "%s", parts[1]);
        std::snprintf(keysecret, sizeof(keysecret), "%s", parts[2]);
      } else {
        // Without an algorithm prefix the key is used with HMAC-MD5.
        hmacname = dns_tsig_hmacmd5_name;
        digestbits = 0;
        std::snprintf(keynametext, sizeof(keynametext), "%s", parts[0]);
        std::snprintf(keysecret, sizeof(keysecret), "%s", parts[1]);
      }
      return value_from_next;
    }
    case 'x': {
      char textname[MXNAME];
      // The reverse name is built right away, so -i has an effect only if it comes before -x.
      if (get_reverse(textname, sizeof(textname), value, ip6_int, false) != KEL_R_SUCCESS) {
        std::fprintf(stderr, "Invalid IP address %s\n", value);
        std::exit(1);
      }
      if (st->need_clone) *lookup = clone_lookup(default_lookup, true);
      st->need_clone = true;
      (*lookup)->use_ip6int = ip6_int;
      std::snprintf((*lookup)->qname_text, MXNAME, "%s", textname);
      (*lookup)->first_hop = (*lookup)->trace || (*lookup)->nssearch;
      (*lookup)->fresh_search = true;
      // Reverse lookups default to type 12 (PTR) and class 1 (IN), but a type or class given
      // earlier is kept.
      if (!(*lookup)->qtype_given) (*lookup)->qtype = 12;
      if (!(*lookup)->qclass_given) (*lookup)->qclass = 1;
      if (st->first_lookup) {
        printgreeting(argc, argv, *lookup);
        st->first_lookup = false;
      }
      lookup_list.push_back(*lookup);
      debug("looking up %s", (*lookup)->qname_text);
      return value_from_next;
    }
    default:
      std::fprintf(stderr, "Invalid option: -%s\n", option);
      usage();
  }
}

// A line with a NUL byte is not taken: the words after it would be lost.
void warn_nul_line(const char *file) {
  std::fprintf(stderr, ";; Warning, ignoring a line of %s that holds a NUL byte\n", file);
}

// Splits a line into words after word 0 (argv0); at most `max` words in all.
int split_line(char *line, char **words, int max) {
  int n = 0;
  words[n++] = argv0;
  char *ptr = line;
  char *w;
  // Words beyond the limit are dropped without a message. As word 0 is taken by argv0, a batch
  // line passes on at most 13 words and a .siftrc line at most 61.
  while (n < max && (w = next_token(&ptr, " \t\r\n")) != nullptr) {
    words[n++] = w;
  }
  return n;
}

// Declared ahead because it calls read_siftrc, which calls it back for the lines of the file.
void parse_args(bool is_batchfile, bool config_only, int argc, char **argv);

// Applies the user's defaults from the .siftrc file in the home directory. Without HOME, with a
// path that does not fit the buffer, or without a readable file, it returns silently. argv0 and
// default_lookup must be set before the call, since the lines are parsed into them.
void read_siftrc() {
  const char *home = std::getenv("HOME");
  if (home == nullptr) return;
  char rcfile[256];
  int n = std::snprintf(rcfile, sizeof(rcfile), "%s/.siftrc", home);
  if (n < 0 || static_cast<std::size_t>(n) >= sizeof(rcfile)) return;
  FILE *fp = std::fopen(rcfile, "r");
  if (fp == nullptr) return;
  char line[1024];
  bool nul = false;
  while (kel_file_readline(line, sizeof(line), fp, &nul)) {
    if (nul) {
      warn_nul_line(rcfile);
      continue;
    }
    debug("config line %s", line);
    char *words[62];
    int wc = split_line(line, words, 62);
    for (int i = 0; i < wc; ++i) debug(".siftrc argv %d: %s", i, words[i]);
    // Both flags are set: the words come from a file, and they may only change default_lookup, so
    // names in them start no lookup.
    parse_args(true, true, wc, words);
  }
  std::fclose(fp);
}

// Parses one set of words, used in three ways. The command line creates default_lookup, reads
// .siftrc, then handles its own words and perhaps the first batch line. A .siftrc line
// (config_only) changes default_lookup. A batch line works on a clone, so its lookup settings do
// not leak into later lines. The last two cases are calls made from within the first, except for
// batch lines read later by sifthost_shutdown.
void parse_args(bool is_batchfile, bool config_only, int argc, char **argv) {
  debug("parse_args()");
  pass_state st;
  sift_lookup_t *lookup;
  if (!is_batchfile) {
    debug("making new lookup");
    default_lookup = make_empty_lookup();
    default_lookup->adflag = true;
    default_lookup->edns = 0;
    argv0 = argv[0];
    // Read before the command line's own words, so that those override the user's defaults.
    read_siftrc();
  }
  if (!is_batchfile || config_only) {
    lookup = default_lookup;
  } else {
    // Options before the first name on a batch line go into this clone, which new_lookup then
    // hands to that name.
    lookup = clone_lookup(default_lookup, true);
    st.need_clone = false;
  }
  for (int i = 1; i < argc; ++i) {
    char *rv = argv[i];
    debug("main parsing %s", rv);
    // A word starting with '%' ends the parsing of this line; the words after it are ignored.
    if (rv[0] == '%') break;
    if (rv[0] == '@') {
      addresscount = getaddresses(lookup, rv + 1, nullptr);
    } else if (rv[0] == '+') {
      plus_option(rv + 1, is_batchfile, lookup);
    } else if (rv[0] == '-') {
      char *next = i + 1 < argc ? argv[i + 1] : nullptr;
      // Skips the following word when the option took it as its value.
      if (dash_option(rv + 1, next, &lookup, &st, config_only, argc, argv)) ++i;
    } else {
      // A bare word is tried as a type, then as a class, and only then as a name. A host that is
      // called like a type, such as "mx", can be asked for with -q.
      if (st.open_type_class) {
        if (strncasecmp(rv, "ixfr=", 5) == 0) {
          std::uint32_t serial;
          if (parse_uint(&serial, rv + 5, 0xffffffffu, "serial number") != KEL_R_SUCCESS)
            fatal("Couldn't parse serial number");
          apply_type(lookup, 251, serial);
          continue;
        }
        dns_rdatatype_t rdtype;
        if (parse_type(rv, &rdtype)) {
          // The word is dropped after the warning: it neither sets a type nor counts as a name.
          if (rdtype == 251) {
            std::fprintf(stderr, ";; Warning, ixfr requires a serial number\n");
            continue;
          }
          apply_type(lookup, rdtype, 0);
          continue;
        }
        dns_rdataclass_t rdclass;
        if (parse_class(rv, &rdclass)) {
          apply_class(lookup, rdclass);
          continue;
        }
      }
      if (!config_only) new_lookup(&lookup, rv, &st, argc, argv);
    }
  }
  // File lines finish here, as does a command line without -f. Only the command line may go on to
  // open the batch file, which keeps a batch line from reopening it.
  if (batchname == nullptr || is_batchfile) {
    // With nothing to look up, the query is for the NS records (type 2) of the root. .siftrc lines
    // are left out, because the command line is still to be parsed.
    if (lookup_list.empty() && !config_only) {
      sift_lookup_t *l = st.need_clone ? clone_lookup(default_lookup, true) : lookup;
      if (!st.need_clone) st.need_clone = true;
      std::snprintf(l->qname_text, MXNAME, ".");
      l->qtype = 2;
      l->qtype_given = true;
      l->first_hop = l->trace || l->nssearch;
      l->fresh_search = true;
      if (st.first_lookup) {
        printgreeting(argc, argv, l);
        st.first_lookup = false;
      }
      lookup_list.push_back(l);
    }
    // The clone made for this batch line was never given a name and is not on the list, so nobody
    // else would free it. For the command line and .siftrc, need_clone stays true, which protects
    // default_lookup from being destroyed here.
    if (!st.need_clone) destroy_lookup(lookup);
    return;
  }
  // The command line named a batch file: its first query line.
  if (std::strcmp(batchname, "-") == 0) {
    batchfp = stdin;
  } else {
    batchfp = std::fopen(batchname, "r");
  }
  if (batchfp == nullptr) {
    std::perror(batchname);
    fatal("couldn't open specified batch file");
  }
  static char batchline[1024];
  bool nul = false;
  // Takes lines until one holds a query, parses it and returns with the file still open.
  // sifthost_shutdown reads the rest, one line at a time, as the lookups finish.
  while (kel_file_readline(batchline, sizeof(batchline), batchfp, &nul)) {
    debug("batch line %s", batchline);
    if (nul) {
      warn_nul_line(batchname);
      continue;
    }
    // Blank lines and lines that begin with '#' or ';' are passed over while looking for the first
    // query.
    if (batchline[0] == '\r' || batchline[0] == '\n' || batchline[0] == '#' ||
        batchline[0] == ';')
      continue;
    char *words[14];
    int wc = split_line(batchline, words, 14);
    for (int j = 0; j < wc; ++j) debug("batch argv %d: %s", j, words[j]);
    parse_args(true, false, wc, words);
    return;
  }
}

}  // namespace

// --- hooks ----------------------------------------------------------------------------------

void trying(char *, sift_lookup_t *) {}

// Prints the closing lines for a reply. With statistics on they give time, server, date and size;
// otherwise +identify gets a single line. In short form nothing is printed here, as say_message
// has already added the server to the record.
void received(unsigned int bytes, kel_sockaddr_t *from, sift_query_t *query) {
  char fromtext[128];
  kel_sockaddr_format(from, fromtext, sizeof(fromtext));
  long diff = elapsed_usec(query);
  sift_lookup_t *l = query->lookup;
  if (l->stats && !short_form) {
    std::printf(";; Query time: %ld msec\n", diff / 1000);
    std::printf(";; SERVER: %s(%s)\n", fromtext, query->servname);
    time_t tnow = time(nullptr);
    char timebuf[100];
    struct tm tmnow;
    localtime_r(&tnow, &tmnow);
    if (std::strftime(timebuf, sizeof(timebuf), "%a %b %d %H:%M:%S %Z %Y", &tmnow) > 0)
      std::printf(";; WHEN: %s\n", timebuf);
    // A transfer can span many messages, so the totals kept in the query are shown instead of the
    // size of the last message.
    if (l->is_transfer) {
      std::printf(";; XFR size: %u records (messages %u, bytes %llu)\n", query->rr_count,
                  query->msg_count, static_cast<unsigned long long>(query->byte_count));
    } else {
      std::printf(";; MSG SIZE  rcvd: %u\n", bytes);
    }
    if (key != nullptr) {
      if (!validated) std::puts(";; WARNING -- Some TSIG could not be validated");
    } else if (keysecret[0] != '\0') {
      std::puts(";; WARNING -- TSIG key was not used.");
    }
    std::puts("");
  } else if (l->identify && !short_form) {
    std::printf(";; Received %llu bytes from %s(%s) in %d ms\n\n",
                l->is_transfer ? static_cast<unsigned long long>(query->byte_count)
                               : static_cast<unsigned long long>(bytes),
                fromtext, query->userarg, static_cast<int>(diff / 1000));
  }
}

// Prints one message, either a reply or the query itself under +qr. It builds the layout from the
// display switches, writes the header lines straight to stdout, and renders the sections into a
// buffer that is printed only when complete. The result is that of the rendering.
kel_result_t printmessage(sift_query_t *query, dns_message_t *msg, bool headers) {
  sift_lookup_t *l = query->lookup;
  // Record lines must read back as master-file lines: TTLs stay plain
  // numbers and every record carries its own owner, TTL and class.
  unsigned int styleflags = DNS_STYLEFLAG_REL_OWNER;
  if (l->comments) styleflags |= DNS_STYLEFLAG_COMMENT;
  if (rrcomments) styleflags |= DNS_STYLEFLAG_RRCOMMENT;
  if (nottl) styleflags |= DNS_STYLEFLAG_NO_TTL;
  if (noclass) styleflags |= DNS_STYLEFLAG_NO_CLASS;
  if (multiline) styleflags |= DNS_STYLEFLAG_MULTILINE | DNS_STYLEFLAG_RRCOMMENT;
  unsigned int classcol, typecol, rdatacol;
  // The columns move left by 8 for a hidden field. With TTL and class shown, type starts at 40 and
  // data at 48; with one hidden, at 32 and 40; with both hidden, at 24 and 32. Multi-line output
  // uses the narrowest layout to leave room for the data.
  if (multiline || (nottl && noclass)) {
    classcol = 24;
    typecol = 24;
    rdatacol = 32;
  } else if (nottl || noclass) {
    classcol = 24;
    typecol = 32;
    rdatacol = 40;
  } else {
    classcol = 32;
    typecol = 40;
    rdatacol = 48;
  }
  // No +split: base64 and hex stay one word on a line of their own, and
  // in the multi-line form break at the line length (the DNS library's 0).
  unsigned int split = splitwidth >= 0 ? static_cast<unsigned int>(splitwidth)
                       : multiline     ? 0
                                       : DNS_RDATA_NOSPLIT;
  dns_master_style_t *style = nullptr;
  check_result(dns_master_stylecreate2(&style, styleflags, 24, classcol, typecol, rdatacol, 80, 8,
                                       split, mctx),
               "dns_master_stylecreate");
  if (l->cmdline[0] != '\0') {
    if (!short_form) std::fputs(l->cmdline, stdout);
    // Cleared once used, so later messages of the same lookup do not repeat the banner. Short form
    // clears it without printing.
    l->cmdline[0] = '\0';
  }
  debug("printmessage(%s %s %s)", headers ? "headers" : "noheaders",
        l->comments ? "comments" : "nocomments", short_form ? "short_form" : "long_form");
  unsigned int flags = 0;
  // A full transfer (type 252) begins and ends with the zone's SOA record. For the first message,
  // while msg_count is 0, one SOA may be printed; in later messages it is left out.
  if (onesoa && l->qtype == 252) {
    flags |= query->msg_count == 0 ? DNS_MESSAGETEXTFLAG_ONESOA : DNS_MESSAGETEXTFLAG_OMITSOA;
  }
  if (!l->comments) flags |= DNS_MESSAGETEXTFLAG_NOCOMMENTS;

  if (l->comments && !short_form) {
    // The lookup keeps its own query message, so comparing pointers is enough to tell a sent
    // message from a reply.
    if (msg == l->query_msg) {
      std::puts(";; Sending:");
    } else {
      std::puts(";; Got answer:");
    }
    if (headers) {
      // One entry for each value of the 4-bit opcode. The mask where it is used keeps the index
      // within the table.
      static const char *const opcodetext[] = {
          "QUERY",      "IQUERY",     "STATUS",     "RESERVED3",  "NOTIFY",     "UPDATE",
          "RESERVED6",  "RESERVED7",  "RESERVED8",  "RESERVED9",  "RESERVED10", "RESERVED11",
          "RESERVED12", "RESERVED13", "RESERVED14", "RESERVED15"};
      std::printf(";; ->>HEADER<<- opcode: %s, status: %s, id: %u\n",
                  opcodetext[msg->opcode & 0xf], rcode_totext(msg->rcode), msg->id);
      std::printf(";; flags:");
      if (msg->flags & 0x8000) std::printf(" qr");
      if (msg->flags & 0x0400) std::printf(" aa");
      if (msg->flags & 0x0200) std::printf(" tc");
      if (msg->flags & 0x0100) std::printf(" rd");
      if (msg->flags & 0x0080) std::printf(" ra");
      if (msg->flags & 0x0020) std::printf(" ad");
      if (msg->flags & 0x0010) std::printf(" cd");
      // This header bit is reserved and must be zero, so it is shown only when a message has it
      // set.
      if (msg->flags & 0x0040) std::printf("; MBZ: 0x4");
      std::printf("; QUERY: %u, ANSWER: %u, AUTHORITY: %u, ADDITIONAL: %u\n",
                  msg->counts[DNS_SECTION_QUESTION], msg->counts[DNS_SECTION_ANSWER],
                  msg->counts[DNS_SECTION_AUTHORITY], msg->counts[DNS_SECTION_ADDITIONAL]);
      // The RD bit is set but RA is not: the server was asked to recurse and does not offer it, so
      // the answer may be just a referral.
      if (msg != l->query_msg && (msg->flags & 0x0100) != 0 && (msg->flags & 0x0080) == 0)
        std::puts(";; WARNING: recursion requested but not available");
    }
    // Status 1 (FORMERR) or 4 (NOTIMP) with no OPT record in the reply is how a server without
    // EDNS support usually answers. The hint adds +nodnssec when that is on, because DNSSEC
    // requests depend on EDNS.
    if (msg != l->query_msg && l->edns != -1 && msg->opt == nullptr &&
        (msg->rcode == 1 || msg->rcode == 4))
      std::printf("\n;; WARNING: EDNS query returned status %s - retry with '%s+noedns'\n",
                  rcode_totext(msg->rcode), l->dnssec ? "+nodnssec " : "");
    if (msg != l->query_msg && extrabytes != 0)
      std::printf(";; WARNING: Message has %u extra byte%s at end\n", extrabytes,
                  extrabytes != 1 ? "s" : "");
  }

  unsigned int len = 32767;
  kel_result_t result;
  // Renders everything into one buffer and starts over with a larger one if it does not fit: 32767
  // bytes, then 65534, then 98301. Nothing from the buffer reaches stdout before the rendering has
  // succeeded, so a second round prints no text twice.
  for (;;) {
    kel_buffer_t *buf = nullptr;
    result = kel_buffer_allocate(mctx, &buf, len);
    if (result != KEL_R_SUCCESS) break;
    // Lets success and KEL_R_NOSPACE through to the loop and hands other results to check_result.
    // The sections below run only while result is still success, so the first one that runs out of
    // room skips the rest.
    auto step = [&](kel_result_t r, const char *what) {
      if (r != KEL_R_SUCCESS && r != KEL_R_NOSPACE) check_result(r, what);
      return r;
    };
    result = KEL_R_SUCCESS;
    if (l->comments && !short_form)
      result = step(dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_OPT, style, flags, buf),
                    "dns_message_pseudosectiontotext");
    if (result == KEL_R_SUCCESS && l->question && !short_form)
      result = step(dns_message_sectiontotext(msg, DNS_SECTION_QUESTION, style, flags, buf),
                    "dns_message_sectiontotext");
    if (result == KEL_R_SUCCESS && l->answer) {
      // The only section that short form prints; the others are guarded by !short_form.
      if (short_form)
        result = step(short_answer(msg, query, buf), "short_answer");
      else
        result = step(dns_message_sectiontotext(msg, DNS_SECTION_ANSWER, style, flags, buf),
                      "dns_message_sectiontotext");
    }
    if (result == KEL_R_SUCCESS && l->authority && !short_form)
      result = step(dns_message_sectiontotext(msg, DNS_SECTION_AUTHORITY, style, flags, buf),
                    "dns_message_sectiontotext");
    if (result == KEL_R_SUCCESS && l->additional && !short_form) {
      result = step(dns_message_sectiontotext(msg, DNS_SECTION_ADDITIONAL, style, flags, buf),
                    "dns_message_sectiontotext");
      if (result == KEL_R_SUCCESS)
        result = step(
            dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_TSIG, style, flags, buf),
            "dns_message_pseudosectiontotext");
      if (result == KEL_R_SUCCESS)
        result = step(
            dns_message_pseudosectiontotext(msg, DNS_PSEUDOSECTION_SIG0, style, flags, buf),
            "dns_message_pseudosectiontotext");
    }
    if (result == KEL_R_NOSPACE) {
      kel_buffer_free(&buf);
      len += 32767;
      continue;
    }
    if (l->comments && !short_form) std::puts("");
    // The precision limits the output to the used part of the buffer, so the text needs no
    // terminating NUL.
    std::printf("%.*s", static_cast<int>(kel_buffer_usedlength(buf)),
                static_cast<char *>(buf->base));
    kel_buffer_free(&buf);
    break;
  }
  dns_master_styledestroy(&style, mctx);
  return result;
}

// Decides what follows when the current lookups are done. Without a batch it stops the event loop.
// With one it reads the next line, parses it and starts its lookup, so batch queries run one after
// another.
void sifthost_shutdown() {
  if (batchname == nullptr) {
    kel__app_shutdown();
    return;
  }
  // Makes the finished answers visible before a read that may wait on a terminal or pipe.
  std::fflush(stdout);
  static char batchline[1024];
  // Standard input may keep us waiting: the loop is blocked meanwhile.
  bool from_stdin = batchfp == stdin;
  if (from_stdin) kel__app_block();
  // If an earlier read has already met the end of the input, no further read is tried; on a
  // terminal it would wait for new typing.
  bool eof = std::feof(batchfp);
  // nul starts as true only to enter the loop. It then repeats as long as lines hold a NUL byte,
  // and stops at the first usable line or at end of file.
  for (bool nul = true; !eof && nul;) {
    eof = !kel_file_readline(batchline, sizeof(batchline), batchfp, &nul);
    if (!eof && nul) warn_nul_line(batchname);
  }
  if (from_stdin) kel__app_unblock();
  if (eof) {
    // Marks the batch as finished, so a further call takes the plain shutdown path and main has
    // nothing left to close.
    batchname = nullptr;
    if (batchfp != stdin) std::fclose(batchfp);
    batchfp = nullptr;
    kel__app_shutdown();
    return;
  }
  debug("batch line %s", batchline);
  char *words[14];
  int wc = split_line(batchline, words, 14);
  for (int j = 0; j < wc; ++j) debug("batch argv %d: %s", j, words[j]);
  parse_args(true, false, wc, words);
  // parse_args only queues the lookup; the loop is already running, so it has to be started from
  // here.
  start_lookup();
}

namespace {

// Looks for -m ahead of the real parsing, because memory debugging has to be on before main sets
// up the libraries. It follows a cluster only through letters without a value: "-4m" counts, but
// in "-xm" the m is the value of x.
void preparse_args(int argc, char **argv) {
  for (int i = 1; i < argc; ++i) {
    const char *a = argv[i];
    if (a[0] != '-') continue;
    for (const char *p = a + 1; *p != '\0' && std::strchr(single_dash_opts, *p) != nullptr; ++p) {
      if (*p == 'm') {
        memdebugging = 1;
        kel_mem_debugging = KEL_MEM_DEBUGTRACE | KEL_MEM_DEBUGRECORD;
        return;
      }
    }
  }
}

}  // namespace

// Runs the program in a fixed order: memory debugging, libraries, options, system setup, event
// loop, then cleanup in reverse. Option parsing only fills the lookup list and the globals;
// queries start from onrun_callback once the loop runs.
int main(int argc, char **argv) {
  debug("main()");
  preparse_args(argc, argv);
  progname = argv[0];
  check_result(kel__app_start(), "kel_app_start");
  setup_libs();
  parse_args(false, false, argc, argv);
  setup_system();
  // Comes after the options have been parsed, so +domain turns the search list on even if
  // +nosearch was given too.
  if (domainopt[0] != '\0') {
    set_search_domain(domainopt);
    usesearch = true;
  }
  check_result(kel__app_onrun(mctx, global_task, onrun_callback, nullptr), "kel_app_onrun");
  (void)kel__app_run();
  // Cancelled first: no hook (which reads the batch file and the default
  // lookup) runs after this.
  cancel_all();
  destroy_lookup(default_lookup);
  default_lookup = nullptr;
  // Still set only if the loop ended before the batch file was read to its end, in which case the
  // file is closed here.
  if (batchname != nullptr) {
    if (batchfp != nullptr && batchfp != stdin) std::fclose(batchfp);
    batchname = nullptr;
  }
  destroy_libs();
  kel__app_finish();
  // Output lost to a full disk or a closed pipe must not pass as success, so the exit status
  // becomes 10 unless it is already that high.
  if (stdout_failed() && exitcode < 10) exitcode = 10;
  return exitcode;
}
