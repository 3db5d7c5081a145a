// The master-file reader over arbitrary bytes: text (every directive,
// $GENERATE included; never $INCLUDE, which would open files) or raw.
// Whatever loads is turned back into text by the dumper.  It must end
// with a result, never crash, leak or read out of bounds.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <dns/callbacks.h>
#include <dns/fixedname.h>
#include <dns/master.h>
#include <dns/masterdump.h>
#include <dns/name.h>
#include <dns/rdataset.h>
#include <dns/result.h>

namespace {

kel_result_t add(void *, const dns_name_t *owner, dns_rdataset_t *rds) {
  static std::vector<char> text(1 << 20);
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), unsigned(text.size()));
  (void)dns_master_rdatasettotext(owner, rds, &dns_master_style_default, &b);
  kel_buffer_init(&b, text.data(), unsigned(text.size()));
  (void)dns_master_rdatasettotext(owner, rds, &dns_master_style_full, &b);
  return KEL_R_SUCCESS;
}

void quiet(dns_rdatacallbacks_t *, const char *, ...) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  static kel_mem_t *mctx = nullptr;
  static char rawfile[64];
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    dns_result_register();
    std::snprintf(rawfile, sizeof(rawfile), "/tmp/fuzz_master_load.%d", int(getpid()));
  }
  // First byte: bit 0 raw, the rest picks load options.
  unsigned int options = DNS_MASTER_NOINCLUDE;
  if (data[0] & 0x02) options |= DNS_MASTER_MANYERRORS;
  if (data[0] & 0x04) options |= DNS_MASTER_ZONE;
  if (data[0] & 0x08) options |= DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKWILDCARD;
  if (data[0] & 0x10) options |= DNS_MASTER_CHECKMX | DNS_MASTER_CHECKNS;
  if (data[0] & 0x20) options |= DNS_MASTER_NOTTL;
  if (data[0] & 0x40) options |= DNS_MASTER_RESIGN;
  if (data[0] & 0x80) options |= DNS_MASTER_HINT;

  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  (void)dns_name_fromstring(origin, "example.", 0, nullptr);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.error = quiet;
  cb.warn = quiet;
  if ((data[0] & 0x01) != 0) {
    FILE *f = std::fopen(rawfile, "wb");
    if (f == nullptr) return 0;
    std::fwrite(data + 1, 1, size - 1, f);
    std::fclose(f);
    (void)dns_master_loadfile2(rawfile, origin, origin, dns_rdataclass_in, options, &cb, mctx,
                               dns_masterformat_raw);
    std::remove(rawfile);
  } else {
    std::vector<unsigned char> text(data + 1, data + size);
    // A $GENERATE over a huge range is valid and merely slow: keep the
    // ranges small enough for a fuzzing run (no run of 5 digits).
    std::string s(text.begin(), text.end());
    for (char &ch : s) ch = char(std::toupper((unsigned char)ch));
    if (s.find("$GENERATE") != std::string::npos) {
      int digits = 0;
      for (char ch : s) {
        digits = (ch >= '0' && ch <= '9') ? digits + 1 : 0;
        if (digits >= 5) return 0;
      }
    }
    kel_buffer_t b;
    kel_buffer_init(&b, text.data(), unsigned(text.size()));
    kel_buffer_add(&b, unsigned(text.size()));
    (void)dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, options, &cb, mctx);
  }
  return 0;
}
