// The lexer over arbitrary bytes, in master-file and configuration
// styles, with pushback: it must end with a result and never read past
// the buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

// Copies the text into a vector of its own size, so a read past the end leaves the allocation,
// where a sanitizer can see it. The low four bits of the first byte are used twice, also as option
// bits 8 to 11: 0x13 gives 0x313.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 2) return 0;
  // The first byte picks the options, the second the token limit.
  unsigned int options = data[0] | (unsigned(data[0] & 0x0f) << 8);
  // Ranges from 1 to 256, so the limit is never zero.
  std::size_t max = 1 + data[1];
  std::vector<unsigned char> text(data + 2, data + size);

  kel_mem_t *mctx = nullptr;
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
  kel_lex_t *lex = nullptr;
  if (kel_lex_create(mctx, max, &lex) == KEL_R_SUCCESS) {
    kel_lexspecials_t specials = {};
    if ((data[0] & 1) != 0) {
      specials['('] = specials[')'] = 1;
      kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
    } else {
      specials['{'] = specials['}'] = specials[';'] = 1;
      kel_lex_setcomments(lex, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS |
                                   KEL_LEXCOMMENT_SHELL);
    }
    kel_lex_setspecials(lex, specials);
    kel_buffer_t buf;
    kel__buffer_init(&buf, text.data(), static_cast<unsigned int>(text.size()));
    kel__buffer_add(&buf, static_cast<unsigned int>(text.size()));
    kel_lex_openbuffer(lex, &buf);
    // Makes the end of input arrive as a token, which the loop stops on.
    options |= KEL_LEXOPT_EOF;
    // The bound ends the loop even if tokens come back without consuming text.
    for (std::size_t i = 0; i < text.size() + 2; i++) {
      kel_token_t token;
      kel_result_t r = kel_lex_gettoken(lex, options, &token);
      if (r != KEL_R_SUCCESS || token.type == kel_tokentype_eof) break;
      // On rounds 1, 5, 9 and so on the token is pushed back and read again as a number; a bad
      // number or unexpected end does not stop the run.
      if ((i & 3) == 1) {
        kel_lex_ungettoken(lex, &token);
        r = kel_lex_getmastertoken(lex, &token, kel_tokentype_number, true);
        if (r != KEL_R_SUCCESS && r != KEL_R_BADNUMBER && r != KEL_R_UNEXPECTEDEND) break;
      }
    }
    kel_lex_destroy(&lex);
  }
  kel_mem_destroy(&mctx);
  return 0;
}
