// The master-file reader takes plain lines whole and reads the others
// token by token: both must read a line alike.  Each input is loaded as
// it is and with a comment after each line whose meaning a comment
// cannot change (quotes paired, no escape, outside parentheses), which
// sends those lines the token-by-token way; the records, results and
// messages must be the same.
#include <cstddef>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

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

struct Outcome {
  kel_result_t result = KEL_R_SUCCESS;
  std::vector<std::string> lines;  // records and messages in order
};

kel_result_t add(void *arg, const dns_name_t *owner, dns_rdataset_t *rds) {
  static std::vector<char> text(1 << 20);
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), unsigned(text.size()));
  kel_result_t r = dns_master_rdatasettotext(owner, rds, &dns_master_style_full, &b);
  static_cast<Outcome *>(arg)->lines.push_back(
      r == KEL_R_SUCCESS ? std::string(text.data(), kel_buffer_usedlength(&b))
                         : std::string("totext failed"));
  return KEL_R_SUCCESS;
}

void message(dns_rdatacallbacks_t *cb, const char *fmt, ...) {
  char buf[4096];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  static_cast<Outcome *>(cb->error_private)->lines.push_back(buf);
}

Outcome load(const std::string &text, unsigned int options, kel_mem_t *mctx) {
  Outcome out;
  dns_fixedname_t fn;
  dns_name_t *origin = dns_fixedname_initname(&fn);
  (void)dns_name_fromstring(origin, "example.", 0, nullptr);
  dns_rdatacallbacks_t cb;
  dns_rdatacallbacks_init(&cb);
  cb.add = add;
  cb.add_private = &out;
  cb.error = message;
  cb.warn = message;
  cb.error_private = &out;
  cb.warn_private = &out;
  std::string copy = text;
  kel_buffer_t b;
  kel_buffer_init(&b, copy.data(), unsigned(copy.size()));
  kel_buffer_add(&b, unsigned(copy.size()));
  out.result = dns_master_loadbuffer(&b, origin, origin, dns_rdataclass_in, options, &cb, mctx);
  return out;
}

// The text with " ;c" after every line a comment leaves as it was.
std::string commented(const std::string &text) {
  std::string out;
  int paren = 0;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    const std::string line = text.substr(start, nl - start);
    bool plain = paren == 0, quoted = false;
    for (char c : line) {
      if (c == '"') quoted = !quoted;
      if (c == '\\' || c == ';' || c == '\0') plain = false;
      if (!quoted && c == '(') paren++;
      if (!quoted && c == ')' && paren > 0) paren--;
    }
    if (quoted || paren != 0) plain = false;
    out += line + (plain ? " ;c\n" : "\n");
  }
  return out + text.substr(start);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1) return 0;
  static kel_mem_t *mctx = nullptr;
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    dns_result_register();
  }
  unsigned int options = DNS_MASTER_NOINCLUDE | DNS_MASTER_MANYERRORS;
  if (data[0] & 0x01) options |= DNS_MASTER_ZONE;
  if (data[0] & 0x02) options |= DNS_MASTER_CHECKNAMES | DNS_MASTER_CHECKWILDCARD;
  if (data[0] & 0x04) options |= DNS_MASTER_CHECKNAMESFAIL;
  if (data[0] & 0x08) options |= DNS_MASTER_CHECKMX | DNS_MASTER_CHECKNS;
  if (data[0] & 0x10) options |= DNS_MASTER_CHECKMXFAIL | DNS_MASTER_FATALNS;
  if (data[0] & 0x20) options |= DNS_MASTER_NOTTL;
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  // $GENERATE is read the same way both times; its ranges only cost time.
  if (text.find('$') != std::string::npos) return 0;
  const Outcome a = load(text, options, mctx);
  const Outcome b = load(commented(text), options, mctx);
  if (a.result != b.result || a.lines != b.lines) {
    std::fprintf(stderr, "plain and token-by-token readings differ\n");
    std::abort();
  }
  return 0;
}
