// Converts rdata between text and wire through the DNS library, one
// request per input line, for the cross-checks against independent
// parsers:
//   t2w CLASS TYPE TEXT   prints the wire form in hex
//   w2t CLASS TYPE HEX    prints the presentation form
//   w2m CLASS TYPE HEX    prints the multi-line form on one line
// A failure prints "ERR <result text>".
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include <kel/hex.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/rdata.h>
#include <dns/rdataclass.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

namespace {

// Answers each line of standard input with one line on standard output, by turning rdata from text
// into wire form or back. main splits the line, looks up class and type once for both directions,
// and hands the remainder to t2w or w2t, which return a result code and fill out only on success.
// One lexer serves the whole run: t2w opens it on the request's text and closes it again, so it
// must be free when the next request starts. Both directions end in the strict wire parser before
// anything is printed.
std::string tohex(const unsigned char *p, unsigned int n) {
  std::string s;
  char b[3];
  for (unsigned int i = 0; i < n; i++) {
    std::snprintf(b, sizeof(b), "%02x", p[i]);
    s += b;
  }
  return s;
}

// Parses the text into buf, then feeds those bytes to the wire parser and prints what the second
// pass produced. Text is taken by value because a newline is appended to it.
kel_result_t t2w(kel_lex_t *lex, dns_rdataclass_t c, dns_rdatatype_t t, std::string text,
                 std::string &out) {
  // The newline gives the lexer an end of line after the last field, as a record in a master file
  // would have.
  text += "\n";
  kel_buffer_t src;
  kel_buffer_init(&src, text.data(), unsigned(text.size()));
  // Init describes an empty buffer; the add marks the text as present, so the lexer has something
  // to read.
  kel_buffer_add(&src, unsigned(text.size()));
  kel_result_t r = kel_lex_openbuffer(lex, &src);
  if (r != KEL_R_SUCCESS) return r;
  // Rdata length is a 16-bit count, so 70000 bytes hold the largest possible record of 65535.
  std::vector<unsigned char> buf(70000);
  kel_buffer_t target;
  kel_buffer_init(&target, buf.data(), unsigned(buf.size()));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  r = dns_rdata_fromtext(&rdata, c, t, lex, nullptr, 0, &target, nullptr);
  (void)kel_lex_close(lex);
  // Checked only after the lexer is closed, so a request that fails to parse still leaves it ready
  // for the next one.
  if (r != KEL_R_SUCCESS) return r;
  // Through the wire parser as well, so both directions are exercised.
  kel_buffer_t source;
  kel_buffer_init(&source, rdata.data, rdata.length);
  kel_buffer_add(&source, rdata.length);
  // The wire parser reads the active region, which here spans exactly the rdata just built.
  kel_buffer_setactive(&source, rdata.length);
  // A second buffer is needed because rdata still points into buf, which is being read while this
  // one is written.
  std::vector<unsigned char> buf2(70000);
  kel_buffer_t target2;
  kel_buffer_init(&target2, buf2.data(), unsigned(buf2.size()));
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  dns_rdata_t again = DNS_RDATA_INIT;
  r = dns_rdata_fromwire(&again, c, t, &source, &dctx, 0, &target2);
  if (r != KEL_R_SUCCESS) return r;
  out = tohex(again.data, again.length);
  return KEL_R_SUCCESS;
}

// Decodes the hex, runs the bytes through the wire parser and renders the result; multi only
// selects the renderer.
kel_result_t w2t(dns_rdataclass_t c, dns_rdatatype_t t, const std::string &hex, bool multi,
                 std::string &out) {
  // Two digits make one byte, and the extra one keeps the vector non-empty for empty input.
  // "c0000201" gives a vector of 5, of which 4 are used.
  std::vector<unsigned char> wire(hex.size() / 2 + 1);
  kel_buffer_t wb;
  kel_buffer_init(&wb, wire.data(), unsigned(wire.size()));
  // Empty hex stands for rdata of length zero and bypasses the decoder.
  kel_result_t r = hex.empty() ? kel_result_t(KEL_R_SUCCESS) : kel_hex_decodestring(hex.c_str(), &wb);
  if (r != KEL_R_SUCCESS) return r;
  // Limits parsing to the decoded bytes and leaves out the spare one at the end.
  kel_buffer_setactive(&wb, wb.used);
  std::vector<unsigned char> buf(70000);
  kel_buffer_t target;
  kel_buffer_init(&target, buf.data(), unsigned(buf.size()));
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  dns_rdata_t rdata = DNS_RDATA_INIT;
  r = dns_rdata_fromwire(&rdata, c, t, &wb, &dctx, 0, &target);
  if (r != KEL_R_SUCCESS) return r;
  std::vector<char> text(200000);
  kel_buffer_t tb;
  kel_buffer_init(&tb, text.data(), unsigned(text.size()));
  // Multi-line text goes out with its line breaks as \x1f, one request
  // per output line.
  r = multi ? dns_rdata_tofmttext(&rdata, nullptr,
                                  DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT, 40, 0,
                                  "\x1f\t\t", &tb)
            : dns_rdata_totext(&rdata, nullptr, &tb);
  if (r != KEL_R_SUCCESS) return r;
  // Copied by length, since the text buffer carries no terminator.
  out.assign(text.data(), tb.used);
  return KEL_R_SUCCESS;
}

}  // namespace

int main() {
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS || kel_lex_create(mctx, 65535, &lex) != KEL_R_SUCCESS)
    return 1;
  kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  std::string line;
  while (std::getline(std::cin, line)) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    for (int i = 0; i < 3; i++) {
      std::size_t sp = line.find(' ', pos);
      if (sp == std::string::npos) sp = line.size();
      parts.push_back(line.substr(pos, sp - pos));
      // Without a further space pos stays at the line's end, where substr returns an empty string;
      // one past it would throw.
      pos = sp < line.size() ? sp + 1 : sp;
    }
    std::string rest = line.substr(pos);
    dns_rdataclass_t c = 0;
    dns_rdatatype_t t = 0;
    // These regions point into the strings in parts, which therefore must stay unchanged until
    // both lookups are done.
    kel_textregion_t cr{parts[1].data(), unsigned(parts[1].size())};
    kel_textregion_t tr{parts[2].data(), unsigned(parts[2].size())};
    std::string out;
    kel_result_t r = dns_rdataclass_fromtext(&c, &cr);
    if (r == KEL_R_SUCCESS) r = dns_rdatatype_fromtext(&t, &tr);
    if (r == KEL_R_SUCCESS) {
      // Any word other than t2w goes to w2t; w2m differs only in setting multi.
      if (parts[0] == "t2w")
        r = t2w(lex, c, t, rest, out);
      else
        r = w2t(c, t, rest, parts[0] == "w2m", out);
    }
    if (r == KEL_R_SUCCESS)
      std::cout << out << "\n";
    else
      std::cout << "ERR " << kel_result_totext(r) << "\n";
    // Flushed per reply, so a caller that waits for each answer before sending the next request
    // does not stall.
    std::cout.flush();
  }
  // The lexer was created from mctx and has to go before it.
  kel_lex_destroy(&lex);
  kel_mem_destroy(&mctx);
  return 0;
}
