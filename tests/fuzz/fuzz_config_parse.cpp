// The configuration parser over arbitrary text, with each grammar: it
// must end with a result, and what parses must print and parse again to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

namespace {
void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

kel_result_t parse(cfg_parser_t *p, const std::string &text, const cfg_type_t *type,
                   cfg_obj_t **obj) {
  std::vector<char> copy(text.begin(), text.end());
  kel_buffer_t b;
  kel_buffer_init(&b, copy.data(), static_cast<unsigned>(copy.size()));
  kel_buffer_add(&b, static_cast<unsigned>(copy.size()));
  return cfg_parse_buffer2(p, &b, "fuzz", type, obj);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const cfg_type_t *const types[] = {
      &cfg_type_kestrelconf, &cfg_type_kctlconf, &cfg_type_kctlkey, &cfg_type_sessionkey,
      &cfg_type_wrenkeys,    &cfg_type_newzones, &cfg_type_addzoneconf};
  const cfg_type_t *type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  if (text.find("include") != std::string::npos) return 0;  // no file access

  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
  cfg_parser_t *p = nullptr;
  cfg_parser_create(mctx, nullptr, &p);
  cfg_obj_t *obj = nullptr;
  if (parse(p, text, type, &obj) == KEL_R_SUCCESS) {
    std::string once;
    cfg_printx(obj, 0, append, &once);
    cfg_obj_t *again = nullptr;
    if (parse(p, once, type, &again) != KEL_R_SUCCESS) abort();
    std::string twice;
    cfg_printx(again, 0, append, &twice);
    if (once != twice) abort();
    cfg_obj_destroy(p, &again);
    cfg_obj_destroy(p, &obj);
  }
  cfg_parser_destroy(&p);
  kel_mem_destroy(&mctx);
  return 0;
}
