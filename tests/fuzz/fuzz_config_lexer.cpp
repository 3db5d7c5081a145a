// The configuration lexer over arbitrary text: it must give the tokens,
// results and lines that the general lexer gives with the parser's
// settings, and end.  A NUL byte is where the two part: the general
// lexer keeps it in a token, the configuration lexer refuses the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "../../lib/kelcfg/lexer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = [] {
    kel_mem_t *m = nullptr;
    kel_mem_create(&m);
    return m;
  }();
  std::string text(reinterpret_cast<const char *>(data), size);
  kel_lex_t *gen = nullptr;
  if (kel_lex_create(mctx, cfg_lexer::kMaxToken, &gen) != KEL_R_SUCCESS) std::abort();
  kel_lexspecials_t specials{};
  for (char c : {'{', '}', ';', '/', '!'}) specials[static_cast<unsigned char>(c)] = 1;
  kel_lex_setspecials(gen, specials);
  kel_lex_setcomments(gen, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS | KEL_LEXCOMMENT_SHELL);
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned>(text.size()));
  kel_lex_openbuffer(gen, &b);
  cfg_lexer lex;
  lex.openbuffer(text.data(), text.size(), "fuzz");
  const bool has_nul = std::memchr(data, 0, size) != nullptr;
  bool refused = false;
  kel_result_t last = KEL_R_SUCCESS;
  for (std::size_t n = 0; n <= size + 1; n++) {
    cfg_lexer::kind_t kind;
    std::string t;
    kel_result_t r = lex.next(&kind, &t);
    last = r;
    kel_token_t g;
    kel_result_t rg = kel_lex_gettoken(
        gen, KEL_LEXOPT_QSTRING | KEL_LEXOPT_QSTRINGMULTILINE | KEL_LEXOPT_QSTRINGUNESCAPE, &g);
    if (r == cfg_lexer::kNulByte) {
      if (!has_nul) std::abort();
      refused = true;
      break;
    }
    if (r != rg || lex.sourceline() != kel_lex_getsourceline(gen)) std::abort();
    if (r != KEL_R_SUCCESS) break;
    if (g.type == kel_tokentype_special) {
      if (kind != cfg_lexer::special || t.size() != 1 || t[0] != g.value.as_char) std::abort();
    } else {
      const cfg_lexer::kind_t want =
          g.type == kel_tokentype_qstring ? cfg_lexer::qstring : cfg_lexer::string;
      if (kind != want || t != std::string(g.value.as_textregion.base,
                                           g.value.as_textregion.length))
        std::abort();
    }
  }
  // Text with a NUL is refused, unless another error came first.
  if (has_nul && !refused && last == KEL_R_EOF) std::abort();
  kel_lex_destroy(&gen);
  return 0;
}
