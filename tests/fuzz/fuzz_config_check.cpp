// The configuration check over whatever the parser accepts: every input
// must end with a result, never an assertion.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>
#include <wren9/check.h>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = [] {
    kel_mem_t *m = nullptr;
    if (kel_mem_create(&m) != KEL_R_SUCCESS) std::abort();
    return m;
  }();
  // The cap also keeps both casts of the size to unsigned free of loss.
  if (size > 65536) return 0;
  // The buffer wants writable memory, while the fuzzer's data is const, so the text is copied
  // first.
  std::vector<char> copy(data, data + size);
  kel_buffer_t b;
  kel_buffer_init(&b, copy.data(), static_cast<unsigned>(copy.size()));
  kel_buffer_add(&b, static_cast<unsigned>(copy.size()));
  cfg_parser_t *parser = nullptr;
  if (cfg_parser_create(mctx, nullptr, &parser) != KEL_R_SUCCESS) std::abort();
  cfg_obj_t *config = nullptr;
  // The configuration tree exists only after a successful parse, and destroying it takes the
  // parser, so it goes before the parser does.
  if (cfg_parse_buffer2(parser, &b, "fuzz", &cfg_type_kestrelconf, &config) == KEL_R_SUCCESS) {
    (void)wren9_check_kestrelconf(config, nullptr, mctx);
    cfg_obj_destroy(parser, &config);
  }
  cfg_parser_destroy(&parser);
  return 0;
}
