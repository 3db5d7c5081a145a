// Rdata from master-file text of any type: what is accepted must print
// as text that reads back to the same bytes, and render and parse back
// from the wire unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <cstdio>

#include <kel/lex.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// Built once and kept for the whole process, so an input costs no new lexer. The price is that
// parse must close its source each time, or the next text would be read on top of an old one.
struct Ctx {
  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  Ctx() {
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(kel_lex_create(mctx, 70000, &lex) == KEL_R_SUCCESS);
    // The multi-line form is printed with comments, and the lexer has to skip them when that text
    // is read back.
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  }
};

// The text is taken by value because a newline is added to end the record. The rdata is left
// pointing into buf, so buf must stay untouched for as long as the rdata is used.
kel_result_t parse(Ctx &ctx, dns_rdataclass_t c, dns_rdatatype_t t, std::string text,
                   unsigned char *buf, unsigned int size, dns_rdata_t *rdata) {
  text += "\n";
  kel_buffer_t src;
  kel_buffer_init(&src, text.data(), unsigned(text.size()));
  kel_buffer_add(&src, unsigned(text.size()));
  check(kel_lex_openbuffer(ctx.lex, &src) == KEL_R_SUCCESS);
  kel_buffer_t target;
  kel_buffer_init(&target, buf, size);
  kel_result_t r = dns_rdata_fromtext(rdata, c, t, ctx.lex, dns_rootname, 0, &target, nullptr);
  // Whatever happened, the line is consumed: nothing but the end is left.
  kel_token_t token;
  // Leftover tokens abort only when the rdata was accepted; after a failed parse any token passes.
  if (kel_lex_gettoken(ctx.lex, KEL_LEXOPT_EOF, &token) == KEL_R_SUCCESS)
    check(token.type == kel_tokentype_eof || r != KEL_R_SUCCESS);
  (void)kel_lex_close(ctx.lex);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Layout: type (2), class selector (1), then one line of text.
  if (size < 3 || size > 8192) return 0;
  static Ctx ctx;
  // The type is read high byte first: bytes 0 and 15 give 15, which is MX. For the class, a third
  // byte of 6 gives 6 % 4 = 2, the HS entry.
  dns_rdatatype_t type = dns_rdatatype_t((data[0] << 8) | data[1]);
  static const dns_rdataclass_t classes[] = {dns_rdataclass_in, dns_rdataclass_ch,
                                             dns_rdataclass_hs, dns_rdataclass_any};
  dns_rdataclass_t rdclass = classes[data[2] % 4];
  std::string text(reinterpret_cast<const char *>(data + 3), size - 3);
  // Only the input is held to one line. The text printed further down may hold newlines and goes
  // straight to parse.
  if (text.find('\n') != std::string::npos || text.find('\0') != std::string::npos) return 0;

  // These are static because they are too large to put on the stack lightly. buf keeps the first
  // result to the end as the reference, while buf2 is overwritten by each later reading.
  static unsigned char buf[70000], buf2[70000], out[70000];
  dns_rdata_t rdata = DNS_RDATA_INIT;
  if (parse(ctx, rdclass, type, text, buf, sizeof(buf), &rdata) != KEL_R_SUCCESS) return 0;

  static char ttext[400000];
  kel_buffer_t tb;
  kel_buffer_init(&tb, ttext, sizeof(ttext));
  check(dns_rdata_totext(&rdata, nullptr, &tb) == KEL_R_SUCCESS);
  dns_rdata_t again = DNS_RDATA_INIT;
  // With no origin the names are printed in full, so the root origin used by parse adds nothing to
  // them.
  check(parse(ctx, rdclass, type, std::string(ttext, tb.used), buf2, sizeof(buf2), &again) ==
        KEL_R_SUCCESS);
  // Lengths are compared first, so memcmp never runs past the shorter of the two.
  check(again.length == rdata.length && std::memcmp(again.data, rdata.data, rdata.length) == 0);

  // Multi-line text reads back as well.
  kel_buffer_init(&tb, ttext, sizeof(ttext));
  // Initialising tb again drops the one-line text, which has already been copied into a string and
  // compared.
  check(dns_rdata_tofmttext(&rdata, nullptr, DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT,
                            40, 0, "\n\t\t", &tb) == KEL_R_SUCCESS);
  dns_rdata_t multi = DNS_RDATA_INIT;
  check(parse(ctx, rdclass, type, std::string(ttext, tb.used), buf2, sizeof(buf2), &multi) ==
        KEL_R_SUCCESS);
  check(multi.length == rdata.length && std::memcmp(multi.data, rdata.data, rdata.length) == 0);

  // What text accepts, the wire parser accepts too.
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  kel_buffer_t ob;
  kel_buffer_init(&ob, out, sizeof(out));
  check(dns_rdata_towire(&rdata, &cctx, &ob) == KEL_R_SUCCESS);
  dns_compress_invalidate(&cctx);
  kel_buffer_t src;
  // The source ends exactly where rendering stopped, and the active region marks all of it as this
  // one rdata. Without that mark the wire parser would have no bytes to take.
  kel_buffer_init(&src, out, ob.used);
  kel_buffer_add(&src, ob.used);
  kel_buffer_setactive(&src, ob.used);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  kel_buffer_t wb;
  kel_buffer_init(&wb, buf2, sizeof(buf2));
  dns_rdata_t wired = DNS_RDATA_INIT;
  check(dns_rdata_fromwire(&wired, rdclass, type, &src, &dctx, 0, &wb) == KEL_R_SUCCESS);
  check(wired.length == rdata.length && std::memcmp(wired.data, rdata.data, rdata.length) == 0);
  return 0;
}
