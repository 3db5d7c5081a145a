// Rdata from wire data of any type: parse, then exercise every operation
// on what was accepted (text in both layouts and back, rendering with
// compression, canonical form, structures, additional data, checks).
// Accepted rdata must print as text that parses back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <kel/lex.h>
#include <kel/mem.h>

#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/rdatastruct.h>
#include <dns/result.h>

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

kel_result_t nodigest(void *, kel_region_t *) { return KEL_R_SUCCESS; }
kel_result_t noadd(void *, const dns_name_t *, dns_rdatatype_t) { return KEL_R_SUCCESS; }

// Wire details the text cannot carry: trailing zero octets of a WKS port
// map, and LOC sizes of zero written with a non-zero exponent.
bool lossy_text(const dns_rdata_t *rdata) {
  if (rdata->type == dns_rdatatype_wks) return true;
  if (rdata->type == dns_rdatatype_loc && rdata->length >= 4)
    for (int i = 1; i <= 3; i++)
      if ((rdata->data[i] >> 4) == 0 && (rdata->data[i] & 0x0f) != 0) return true;
  return false;
}

// Text as the master-file loader would read it back, relative to origin;
// `again` is left on what was read (valid until the next call).
bool reads_back(kel_lex_t *lex, const dns_rdata_t *rdata, const char *text, unsigned int len,
                const dns_name_t *origin, dns_rdata_t *again) {
  std::vector<char> line(text, text + len);
  line.push_back('\n');
  kel_buffer_t lb;
  kel_buffer_init(&lb, line.data(), unsigned(line.size()));
  kel_buffer_add(&lb, unsigned(line.size()));
  check(kel_lex_openbuffer(lex, &lb) == KEL_R_SUCCESS);
  static unsigned char back[70000];
  kel_buffer_t bb;
  kel_buffer_init(&bb, back, sizeof(back));
  *again = DNS_RDATA_INIT;
  kel_result_t r =
      dns_rdata_fromtext(again, rdata->rdclass, rdata->type, lex, origin, 0, &bb, nullptr);
  (void)kel_lex_close(lex);
  if (r != KEL_R_SUCCESS) return false;
  return lossy_text(rdata) || (again->length == rdata->length &&
                               std::memcmp(again->data, rdata->data, rdata->length) == 0);
}

struct Ctx {
  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  Ctx() {
    check(kel_mem_create(&mctx) == KEL_R_SUCCESS);
    check(kel_lex_create(mctx, 70000, &lex) == KEL_R_SUCCESS);
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  // Layout: type (2), class (1: IN, CH, HS, ANY by value), offset of the
  // rdata in the rest (1), then the message bytes.
  if (size < 4 || size > 65535) return 0;
  static Ctx ctx;
  dns_rdatatype_t type = dns_rdatatype_t((data[0] << 8) | data[1]);
  static const dns_rdataclass_t classes[] = {dns_rdataclass_in, dns_rdataclass_ch,
                                             dns_rdataclass_hs, dns_rdataclass_any};
  dns_rdataclass_t rdclass = classes[data[2] % 4];
  std::vector<std::uint8_t> msg(data + 4, data + size);
  unsigned int len = unsigned(msg.size());
  unsigned int start = data[3] <= len ? data[3] : len;

  kel_buffer_t src;
  kel_buffer_init(&src, msg.data(), len);
  kel_buffer_add(&src, len);
  kel_buffer_forward(&src, start);
  kel_buffer_setactive(&src, len - start);
  dns_decompress_t dctx;
  dns_decompress_init(&dctx, -1, DNS_DECOMPRESS_STRICT);
  static unsigned char buf[70000];
  kel_buffer_t target;
  kel_buffer_init(&target, buf, sizeof(buf));
  dns_rdata_t rdata = DNS_RDATA_INIT;
  kel_result_t r = dns_rdata_fromwire(&rdata, rdclass, type, &src, &dctx, 0, &target);
  if (r != KEL_R_SUCCESS) {
    check(target.used == 0 && src.current == start);
    return 0;
  }
  check(src.current == src.active);

  static char text[400000];
  kel_buffer_t tb;
  kel_buffer_init(&tb, text, sizeof(text));
  check(dns_rdata_totext(&rdata, nullptr, &tb) == KEL_R_SUCCESS);
  unsigned int onelen = tb.used;
  kel_buffer_t mb;
  static char mtext[400000];
  kel_buffer_init(&mb, mtext, sizeof(mtext));
  check(dns_rdata_tofmttext(&rdata, nullptr,
                            DNS_RDATA_STYLE_MULTILINE | DNS_RDATA_STYLE_COMMENT, 40, 0,
                            "\n\t\t", &mb) == KEL_R_SUCCESS);

  // Every form the text takes parses back to the same bytes: one line,
  // and what a zone dump writes, multi-line with comments, and names
  // relative to the origin split over narrow lines.
  dns_rdata_t again = DNS_RDATA_INIT;
  check(reads_back(ctx.lex, &rdata, mtext, mb.used, nullptr, &again));
  static unsigned char origin_wire[] = {1, 'a', 0};
  static unsigned char origin_offsets[] = {0, 2};
  static dns_name_t origin = DNS_NAME_INITABSOLUTE(origin_wire, origin_offsets);
  static char rtext[400000];
  kel_buffer_t rb;
  kel_buffer_init(&rb, rtext, sizeof(rtext));
  check(dns_rdata_tofmttext(&rdata, &origin, DNS_RDATA_STYLE_MULTILINE, 20, 7, "\n ", &rb) ==
        KEL_R_SUCCESS);
  check(reads_back(ctx.lex, &rdata, rtext, rb.used, &origin, &again));
  check(reads_back(ctx.lex, &rdata, text, onelen, nullptr, &again));

  // Rendering after an earlier name, with compression.
  dns_compress_t cctx;
  dns_compress_init(&cctx, -1, nullptr);
  static unsigned char out[70000];
  kel_buffer_t ob;
  kel_buffer_init(&ob, out, sizeof(out));
  check(dns_rdata_towire(&rdata, &cctx, &ob) == KEL_R_SUCCESS);
  kel_buffer_init(&ob, out, 7);
  r = dns_rdata_towire(&rdata, &cctx, &ob);
  check(r == KEL_R_SUCCESS || (r == KEL_R_NOSPACE && ob.used == 0));
  dns_compress_invalidate(&cctx);

  check(dns_rdata_compare(&rdata, &again) == 0 || lossy_text(&rdata));
  (void)dns_rdata_casecompare(&rdata, &again);
  (void)dns_rdata_digest(&rdata, nodigest, nullptr);
  (void)dns_rdata_additionaldata(&rdata, noadd, nullptr);
  (void)dns_rdata_checknames(&rdata, nullptr, nullptr);
  (void)dns_rdata_covers(&rdata);
  (void)dns_rdata_keytag(&rdata);

  alignas(16) static unsigned char st[1024];
  if (dns_rdata_tostruct(&rdata, st, ctx.mctx) == KEL_R_SUCCESS) {
    kel_buffer_t fb;
    static unsigned char fbuf[70000];
    kel_buffer_init(&fb, fbuf, sizeof(fbuf));
    dns_rdata_t built = DNS_RDATA_INIT;
    r = dns_rdata_fromstruct(&built, rdclass, type, st, &fb);
    if (r == KEL_R_SUCCESS)
      check(built.length == rdata.length && std::memcmp(built.data, rdata.data, rdata.length) == 0);
    dns_rdata_freestruct(st);
  }
  return 0;
}
