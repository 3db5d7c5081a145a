// Messages as text: sections in master-file lines, the OPT, TSIG and
// SIG(0) pseudo-sections.  Every renderer leaves target as it was when it
// runs out of space (KEL_R_NOSPACE), so callers can grow the buffer and
// call again.
//
// Layout: with the style's comments on and DNS_MESSAGETEXTFLAG_NOCOMMENTS
// off, each non-empty section starts with ";; NAME SECTION:" and ends
// with an empty line; question lines start with ";" and have no TTL.
#include <dns/message.h>

#include <cstdio>
#include <string>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/opcode.h>
#include <dns/opt.h>
#include <dns/rcode.h>
#include <dns/rdata.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>

#include "../master/dump_p.h"

namespace {

using dns_master_internal::TextWriter;

// Appends the whole string or nothing. The size is compared before the cast to unsigned, so a
// string too long for the buffer is refused at its full length.
kel_result_t put(kel_buffer_t *b, const std::string &s) {
  if (kel_buffer_availablelength(b) < s.size()) return KEL_R_NOSPACE;
  kel_buffer_putmem(b, s.data(), unsigned(s.size()));
  return KEL_R_SUCCESS;
}

bool comments(const dns_master_style_t *style, unsigned int flags) {
  return (style->flags & DNS_STYLEFLAG_COMMENT) != 0 &&
         (flags & DNS_MESSAGETEXTFLAG_NOCOMMENTS) == 0;
}

// Narrower than comments(): NOHEADERS removes titles, while comment text that depends on
// comments() alone stays.
bool headers(const dns_master_style_t *style, unsigned int flags) {
  return comments(style, flags) && (flags & DNS_MESSAGETEXTFLAG_NOHEADERS) == 0;
}

// UPDATE messages use the same four sections under other names, so section 1 reads PREREQUISITE
// instead of ANSWER. The section indexes the tables directly and must be 0 to 3.
const char *section_name(const dns_message_t *msg, dns_section_t section) {
  static const char *query[] = {"QUESTION", "ANSWER", "AUTHORITY", "ADDITIONAL"};
  static const char *update[] = {"ZONE", "PREREQUISITE", "UPDATE", "ADDITIONAL"};
  return msg->opcode == dns_opcode_update ? update[section] : query[section];
}

// With a rollback of target on failure.
template <typename F>
kel_result_t guarded(kel_buffer_t *target, F &&body) {
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t r = body();
  if (r != KEL_R_SUCCESS) kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return r;
}

kel_result_t section_text(dns_message_t *msg, dns_section_t section,
                          const dns_master_style_t *style, unsigned int flags,
                          kel_buffer_t *target) {
  // An empty section leaves no trace, not even a title.
  if (msg->sections[section].head == nullptr) return KEL_R_SUCCESS;
  kel_result_t r;
  if (headers(style, flags)) {
    if ((r = put(target, std::string(";; ") + section_name(msg, section) + " SECTION:\n")) !=
        KEL_R_SUCCESS)
      return r;
  }
  TextWriter writer(style, nullptr, msg->rdclass, false);
  // Local to this call, so the one SOA that ONESOA allows is counted per section. OMITSOA sets it
  // from the start and wins over ONESOA.
  bool omit_soa = (flags & DNS_MESSAGETEXTFLAG_OMITSOA) != 0;
  for (dns_name_t *name = msg->sections[section].head; name != nullptr;
       name = name->link.next) {
    for (dns_rdataset_t *rds = name->list.head; rds != nullptr; rds = rds->link.next) {
      if (section == DNS_SECTION_QUESTION) {
        r = writer.question(name, rds, target);
      } else {
        if (rds->type == dns_rdatatype_soa) {
          if (omit_soa) continue;
          // Set when the first SOA is about to be written, so the later ones are skipped. A zone
          // transfer, which begins and ends with the SOA, then shows it once at the top.
          if ((flags & DNS_MESSAGETEXTFLAG_ONESOA) != 0) omit_soa = true;
        }
        r = writer.rdataset(name, rds, target);
      }
      if (r != KEL_R_SUCCESS) return r;
    }
  }
  // The same test as for the title, so the two appear or disappear together.
  if (headers(style, flags)) return put(target, "\n");
  return KEL_R_SUCCESS;
}

std::string hexbytes(const unsigned char *p, unsigned int n) {
  std::string s;
  // Room for the longest piece: a space, two hex digits and the terminating zero.
  char buf[4];
  for (unsigned int i = 0; i < n; i++) {
    // The separator goes before each octet but the first, so the octets 1 and 171 give "01 ab"
    // with no space at the end.
    std::snprintf(buf, sizeof(buf), i == 0 ? "%02x" : " %02x", p[i]);
    s += buf;
  }
  return s;
}

// Builds the OPT's text in one string and appends it with a single put, so a full buffer gets none
// of it. The EDNS line is written even when the style has comments off; the title and the empty
// line depend on the flags.
kel_result_t opt_text(dns_message_t *msg, const dns_master_style_t *style, unsigned int flags,
                      kel_buffer_t *target) {
  dns_rdataset_t *opt = msg->opt;
  if (opt == nullptr) return KEL_R_SUCCESS;
  bool comm = comments(style, flags);
  std::string text;
  if (headers(style, flags)) text += ";; OPT PSEUDOSECTION:\n";
  char line[128];
  std::snprintf(line, sizeof(line), "; EDNS: version: %u, flags:%s; udp: %u\n",
                dns_opt_getversion(opt),
                (dns_opt_getflags(opt) & DNS_MESSAGEEXTFLAG_DO) != 0 ? " do" : "",
                unsigned(dns_opt_getudpsize(opt)));
  text += line;
  // An OPT without rdata has no options, and just the EDNS line is shown.
  if (dns_rdataset_first(opt) == KEL_R_SUCCESS) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(opt, &rdata);
    // Options as sent: a damaged list stops where it stops making sense.
    const unsigned char *p = rdata.data, *end = rdata.data + rdata.length;
    // An option needs four octets of header, code and length, each two octets with the high one
    // first. Fewer than that at the end are ignored.
    while (end - p >= 4) {
      // The octets 00 03 00 02 6e 73 give code 3 and length 2, and with 3 being NSID the line
      // reads ; NSID: 6e 73 ("ns").
      unsigned int code = (p[0] << 8) | p[1], len = (p[2] << 8) | p[3];
      p += 4;
      // A length reaching past the rdata ends the list before any of that option is printed, which
      // also keeps the reads below within bounds.
      if (unsigned(end - p) < len) break;
      if (code == DNS_OPT_NSID) {
        text += "; NSID: " + hexbytes(p, len) + " (\"";
        // Octets outside printable ASCII, and the quote and backslash that would confuse the
        // quoted form, appear as a dot. The hex before it keeps the exact value.
        for (unsigned int i = 0; i < len; i++)
          text += (p[i] >= 0x20 && p[i] < 0x7f && p[i] != '"' && p[i] != '\\') ? char(p[i]) : '.';
        text += "\")\n";
      } else {
        std::snprintf(line, sizeof(line), "; OPT=%u: ", code);
        text += line + hexbytes(p, len) + "\n";
      }
      p += len;
    }
  }
  // headers() implies comments(), so comments alone decide: with NOHEADERS the empty line is still
  // written, unlike in section_text.
  if (headers(style, flags) || comm) text += "\n";
  return put(target, text);
}

// Shared by TSIG and SIG(0), which differ in their title and source fields. A message without the
// record gives success and no text.
kel_result_t sig_text(dns_message_t *msg, dns_rdataset_t *rds, const dns_name_t *owner,
                      const char *title, const dns_master_style_t *style, unsigned int flags,
                      kel_buffer_t *target) {
  if (rds == nullptr || owner == nullptr) return KEL_R_SUCCESS;
  kel_result_t r;
  if (headers(style, flags)) {
    if ((r = put(target, std::string(";; ") + title + " PSEUDOSECTION:\n")) != KEL_R_SUCCESS)
      return r;
  }
  TextWriter writer(style, nullptr, msg->rdclass, false);
  if ((r = writer.rdataset(owner, rds, target)) != KEL_R_SUCCESS) return r;
  if (headers(style, flags)) return put(target, "\n");
  return KEL_R_SUCCESS;
}

kel_result_t pseudo_text(dns_message_t *msg, dns_pseudosection_t section,
                         const dns_master_style_t *style, unsigned int flags,
                         kel_buffer_t *target) {
  // A pseudo-section without a case here is not an error and produces no text.
  switch (section) {
    case DNS_PSEUDOSECTION_OPT:
      return opt_text(msg, style, flags, target);
    case DNS_PSEUDOSECTION_TSIG:
      return sig_text(msg, msg->tsig, msg->tsigname, "TSIG", style, flags, target);
    case DNS_PSEUDOSECTION_SIG0:
      return sig_text(msg, msg->sig0, msg->sig0name, "SIG0", style, flags, target);
    default:
      return KEL_R_SUCCESS;
  }
}

// Gives the mnemonic that fn writes for the code, or the decimal number when fn fails, so a header
// can be printed for any code.
std::string code_text(kel_result_t (*fn)(std::uint16_t, kel_buffer_t *), std::uint16_t code) {
  char buf[64];
  kel_buffer_t b;
  kel_buffer_init(&b, buf, sizeof(buf));
  if (fn(code, &b) != KEL_R_SUCCESS) return std::to_string(code);
  // The text in buf is not zero-terminated, so its length comes from the buffer.
  return std::string(buf, kel_buffer_usedlength(&b));
}

}  // namespace

// Appends one section to target. On KEL_R_NOSPACE target has its old length again, so the call can
// be repeated as it is with a larger buffer.
kel_result_t dns_message_sectiontotext(dns_message_t *msg, dns_section_t section,
                                       const dns_master_style_t *style, unsigned int flags,
                                       kel_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && style != nullptr && KEL_BUFFER_VALID(target));
  REQUIRE(section >= 0 && section < DNS_SECTION_MAX);
  return guarded(target, [&] { return section_text(msg, section, style, flags, target); });
}

// The same contract as dns_message_sectiontotext. Success with nothing appended means that the
// message has no such record.
kel_result_t dns_message_pseudosectiontotext(dns_message_t *msg,
                                             dns_pseudosection_t section,
                                             const dns_master_style_t *style,
                                             unsigned int flags, kel_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && style != nullptr && KEL_BUFFER_VALID(target));
  REQUIRE(section >= 0 && section < DNS_PSEUDOSECTION_MAX);
  return guarded(target, [&] { return pseudo_text(msg, section, style, flags, target); });
}

// The whole message: with comments, a header in the usual form, then the
// OPT pseudo-section, the four sections, TSIG and SIG(0).
kel_result_t dns_message_totext(dns_message_t *msg, const dns_master_style_t *style,
                                unsigned int flags, kel_buffer_t *target) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && style != nullptr && KEL_BUFFER_VALID(target));
  // One guard spans the whole message: if the signature at the end does not fit, the header and
  // sections before it are taken back too.
  return guarded(target, [&]() -> kel_result_t {
    kel_result_t r;
    if (headers(style, flags)) {
      std::string h = ";; ->>HEADER<<- opcode: " +
                      code_text(dns_opcode_totext, msg->opcode) +
                      ", status: " + code_text(dns_rcode_totext, msg->rcode) +
                      ", id: " + std::to_string(msg->id) + "\n;; flags:";
      // Listed in the order they are printed. Each text brings its own leading space, so a message
      // without flags leaves nothing after "flags:".
      static const struct {
        unsigned int bit;
        const char *text;
      } bits[] = {{DNS_MESSAGEFLAG_QR, " qr"}, {DNS_MESSAGEFLAG_AA, " aa"},
                  {DNS_MESSAGEFLAG_TC, " tc"}, {DNS_MESSAGEFLAG_RD, " rd"},
                  {DNS_MESSAGEFLAG_RA, " ra"}, {DNS_MESSAGEFLAG_AD, " ad"},
                  {DNS_MESSAGEFLAG_CD, " cd"}};
      for (const auto &b : bits)
        if ((msg->flags & b.bit) != 0) h += b.text;
      const bool upd = msg->opcode == dns_opcode_update;
      char counts[160];
      // Continues the flags line, giving for example ";; flags: qr aa; QUERY: 1, ANSWER: 2,
      // AUTHORITY: 0, ADDITIONAL: 1". The numbers come from msg->counts, to which rendering also
      // adds the OPT and the signature, so ADDITIONAL can be 1 while no additional section is
      // printed below.
      std::snprintf(counts, sizeof(counts), "; %s: %u, %s: %u, %s: %u, %s: %u\n\n",
                    upd ? "ZONE" : "QUERY", msg->counts[0], upd ? "PREREQ" : "ANSWER",
                    msg->counts[1], upd ? "UPDATE" : "AUTHORITY", msg->counts[2],
                    "ADDITIONAL", msg->counts[3]);
      h += counts;
      if ((r = put(target, h)) != KEL_R_SUCCESS) return r;
    }
    if ((r = pseudo_text(msg, DNS_PSEUDOSECTION_OPT, style, flags, target)) != KEL_R_SUCCESS)
      return r;
    // Covers question through additional. Empty sections return success without text, so the loop
    // needs no test of its own.
    for (dns_section_t s = DNS_SECTION_QUESTION; s < DNS_SECTION_MAX; s++)
      if ((r = section_text(msg, s, style, flags, target)) != KEL_R_SUCCESS) return r;
    if ((r = pseudo_text(msg, DNS_PSEUDOSECTION_TSIG, style, flags, target)) != KEL_R_SUCCESS)
      return r;
    return pseudo_text(msg, DNS_PSEUDOSECTION_SIG0, style, flags, target);
  });
}
