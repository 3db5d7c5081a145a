// kel-dsttool: drives the key library for the system tests.
//   kel-dsttool keygen ALG BITS FLAGS NAME DIR   writes a key pair, prints its base name
//   kel-dsttool read FILE                        prints "id alg flags size private format"
//   kel-dsttool ds FILE DIGEST                   prints the DS rdata as hex fields
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <kel/buffer.h>
#include <kel/hex.h>
#include <kel/mem.h>
#include <kel/region.h>

#include <dns/ds.h>
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/result.h>

#include <dst/dst.h>

namespace {

// Ends the process at once, so code after a failed step can rely on every earlier step having
// worked.
[[noreturn]] void fail(const char *what, kel_result_t r) {
  std::fprintf(stderr, "kel-dsttool: %s: %s\n", what, kel_result_totext(r));
  std::exit(1);
}

}  // namespace

int main(int argc, char **argv) {
  dns_result_register();
  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 1;
  kel_result_t r = dst_lib_init(mctx, nullptr, 0);
  if (r != KEL_R_SUCCESS) fail("dst_lib_init", r);
  if (argc == 7 && std::strcmp(argv[1], "keygen") == 0) {
    dns_fixedname_t f;
    dns_name_t *name = dns_fixedname_initname(&f);
    r = dns_name_fromstring(name, argv[5], 0, nullptr);
    if (r != KEL_R_SUCCESS) fail("name", r);
    dst_key_t *key = nullptr;
    // Base 0 lets FLAGS be written in decimal or hex, so "257" and "0x101" mean the same. ALG and
    // BITS are read as decimal only.
    r = dst_key_generate(name, unsigned(std::atoi(argv[2])), unsigned(std::atoi(argv[3])), 0,
                         unsigned(std::strtoul(argv[4], nullptr, 0)), 3, dns_rdataclass_in, mctx,
                         &key);
    if (r != KEL_R_SUCCESS) fail("generate", r);
    r = dst_key_tofile(key, DST_TYPE_PUBLIC | DST_TYPE_PRIVATE, argv[6]);
    if (r != KEL_R_SUCCESS) fail("tofile", r);
    char buf[1024];
    kel_buffer_t b;
    kel_buffer_init(&b, buf, sizeof(buf));
    r = dst_key_buildfilename(key, 0, nullptr, &b);
    if (r != KEL_R_SUCCESS) fail("buildfilename", r);
    std::printf("%s\n", buf);
    dst_key_free(&key);
  } else if (argc >= 3 && (std::strcmp(argv[1], "read") == 0 || std::strcmp(argv[1], "ds") == 0)) {
    bool ds = std::strcmp(argv[1], "ds") == 0;
    // The DS is computed from the public half alone, so "ds" works without the private file.
    // "read" also reports the private format and so asks for both.
    int type = ds ? DST_TYPE_PUBLIC : DST_TYPE_PUBLIC | DST_TYPE_PRIVATE;
    dst_key_t *key = nullptr;
    r = dst_key_fromnamedfile(argv[2], nullptr, type, mctx, &key);
    if (r != KEL_R_SUCCESS) fail("read", r);
    if (!ds) {
      int major, minor;
      dst_key_getprivateformat(key, &major, &minor);
      std::printf("%u %u %u %u %d %d.%d\n", dst_key_id(key), dst_key_alg(key), dst_key_flags(key),
                  dst_key_size(key), dst_key_isprivate(key) ? 1 : 0, major, minor);
    } else {
      unsigned char wire[DST_KEY_MAXSIZE];
      kel_buffer_t b;
      kel_buffer_init(&b, wire, sizeof(wire));
      // A DS digest is taken over the DNSKEY rdata in wire form, so the key is first written to
      // wire and then wrapped as a DNSKEY record for dns_ds_buildrdata.
      r = dst_key_todns(key, &b);
      if (r != KEL_R_SUCCESS) fail("todns", r);
      dns_rdata_t krd = DNS_RDATA_INIT;
      kel_region_t kr{wire, kel_buffer_usedlength(&b)};
      dns_rdata_fromregion(&krd, dns_rdataclass_in, dns_rdatatype_dnskey, &kr);
      unsigned char buf[DNS_DS_BUFFERSIZE];
      dns_rdata_t dsrd = DNS_RDATA_INIT;
      // DIGEST is a decimal digest type number, and 2 is used when the argument is left out.
      r = dns_ds_buildrdata(dst_key_name(key), &krd, unsigned(std::atoi(argc > 3 ? argv[3] : "2")),
                            buf, &dsrd);
      if (r != KEL_R_SUCCESS) fail("ds", r);
      char hex[256];
      kel_buffer_t hb;
      kel_buffer_init(&hb, hex, sizeof(hex));
      // DS rdata starts with four fixed bytes, a two-byte key tag, the algorithm and the digest
      // type, and the digest follows. Only the digest goes out as hex. The tag is put together
      // from its bytes below: 0x30 and 0x39 give 12345.
      kel_region_t dr{dsrd.data + 4, dsrd.length - 4};
      kel_hex_totext(&dr, 0, nullptr, &hb);
      // The hex text is printed by its length, so it needs no terminator in the buffer.
      std::printf("%u %u %u %.*s\n", (dsrd.data[0] << 8) | dsrd.data[1], dsrd.data[2],
                  dsrd.data[3], int(kel_buffer_usedlength(&hb)), hex);
    }
    dst_key_free(&key);
  } else {
    // Status 2 means a wrong command line, while a failing library step ends with 1.
    std::fprintf(stderr, "usage: kel-dsttool keygen|read|ds ...\n");
    return 2;
  }
  // The order is the reverse of the setup: the key is already freed, then the library goes, and
  // last the memory context it was started with.
  dst_lib_destroy();
  kel_mem_destroy(&mctx);
  return 0;
}
