// Inside the encoding modules: writing groups of characters with line
// breaks, and the decode that adds nothing to the target unless the
// whole text decoded and fitted.
#pragma once

#include <cstddef>
#include <cstring>

#include <kel/buffer.h>
#include <kel/result.h>

namespace kel::text {

inline bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Writes text made of `groups` groups of `group` characters (the last may
// be shorter: `textlen` in all) with `wordbreak` after every line of
// wordlength or more characters, never at the end.
class group_writer {
 public:
  // Checks the room first; nothing is written when it is short.
  static kel_result_t start(kel_buffer_t *target, std::size_t textlen, std::size_t group,
                            int wordlength, const char *wordbreak, group_writer *w) {
    REQUIRE(KEL_BUFFER_VALID(target));
    w->out_ = kel__buffer_used(target);
    w->group_ = group;
    w->brk_ = wordbreak != nullptr ? wordbreak : "";
    w->brklen_ = std::strlen(w->brk_);
    w->per_line_ = 0;
    std::size_t groups = (textlen + group - 1) / group;
    std::size_t breaks = 0;
    if (wordlength > 0 && w->brklen_ > 0) {
      // Groups per line: enough to reach wordlength.
      w->per_line_ = (static_cast<std::size_t>(wordlength) + group - 1) / group;
      if (groups > 0) breaks = (groups - 1) / w->per_line_;
    }
    std::size_t total = textlen + breaks * w->brklen_;
    if (total > kel__buffer_availablelength(target)) return KEL_R_NOSPACE;
    w->target_ = target;
    w->total_ = total;
    w->in_group_ = 0;
    w->in_line_ = 0;
    return KEL_R_SUCCESS;
  }
  void put(char c) {
    if (in_group_ == group_) {  // a group ended and more follows
      in_group_ = 0;
      if (per_line_ > 0 && ++in_line_ == per_line_) {
        std::memcpy(out_, brk_, brklen_);
        out_ += brklen_;
        in_line_ = 0;
      }
    }
    *out_++ = static_cast<unsigned char>(c);
    in_group_++;
  }
  void finish() { kel__buffer_add(target_, static_cast<unsigned int>(total_)); }

 private:
  kel_buffer_t *target_ = nullptr;
  unsigned char *out_ = nullptr;
  std::size_t group_ = 1, per_line_ = 0, in_group_ = 0, in_line_ = 0, total_ = 0;
  const char *brk_ = "";
  std::size_t brklen_ = 0;
};

// Writes into the target's free space while it lasts and counts on.
struct bounded_sink {
  unsigned char *p, *end;
  std::size_t n = 0;
  void put(unsigned char c) {
    if (p < end) *p++ = c;
    n++;
  }
};

// Runs decode(text, len, sink) once into the target's free space; the
// bytes count as added only when the whole text decoded and fitted (a
// text that does not fit is still read to its end, so that bad text
// reports its error before a short target does).
template <typename Decode>
kel_result_t decode_into(const char *text, std::size_t len, kel_buffer_t *target,
                         Decode decode) {
  REQUIRE(KEL_BUFFER_VALID(target));
  unsigned char *at = kel__buffer_used(target);
  bounded_sink sink{at, at + kel__buffer_availablelength(target)};
  kel_result_t result = decode(text, len, sink);
  if (result != KEL_R_SUCCESS) return result;
  if (sink.n > kel__buffer_availablelength(target)) return KEL_R_NOSPACE;
  kel__buffer_add(target, static_cast<unsigned int>(sink.n));
  return KEL_R_SUCCESS;
}

}  // namespace kel::text
