// The configuration language's lexer.  A parse of a large file (thousands
// of zone statements at every reload) is mostly its tokens, so the bytes
// are scanned where they lie, a run at a time, and copied once into the
// token's text.
#include "lexer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstring>

#include <kel/result.h>
#include <kel/stdio.h>

namespace {

constexpr int END = -1;
constexpr std::size_t CHUNK = 256 * 1024;
constexpr std::size_t WHOLE = 4 * 1024 * 1024;  // a regular file up to this in one read

// Bytes between tokens.
struct blank_table {
  bool is[256] = {};
  constexpr blank_table() {
    for (const char c : {' ', '\t', '\r', '\n'}) is[static_cast<unsigned char>(c)] = true;
  }
};
constexpr blank_table kBlanks;

// Bytes that end a plain run of a quoted string: its end, an escape, a
// line end (counted) and a NUL (refused).
struct quote_table {
  bool stops[256] = {};
  constexpr quote_table() {
    for (const char c : {'"', '\\', '\n', '\0'}) stops[static_cast<unsigned char>(c)] = true;
  }
};
constexpr quote_table kQuoteStops;

// Bytes that end a word: blanks, the specials, a shell comment and a NUL
// (refused).
struct word_table {
  bool ends[256] = {};
  constexpr word_table() {
    for (const char c : {' ', '\t', '\r', '\n', '{', '}', ';', '/', '!', '#', '\0'})
      ends[static_cast<unsigned char>(c)] = true;
  }
};
constexpr word_table kWordEnds;

}  // namespace

cfg_lexer::cfg_lexer() = default;
cfg_lexer::~cfg_lexer() = default;

kel_result_t cfg_lexer::openfile(const char *filename) {
  FILE *fp = nullptr;
  kel_result_t r = kel_stdio_open(filename, "r", &fp);
  if (r != KEL_R_SUCCESS) return r;
  struct stat sb;
  const bool have_stat = fstat(fileno(fp), &sb) == 0;
  if (have_stat && S_ISDIR(sb.st_mode)) {
    std::fclose(fp);
    return KEL_R_NOTFILE;
  }
  auto src = std::make_unique<cfg_lexsource>();
  src->fp = fp;
  if (have_stat && S_ISREG(sb.st_mode) && sb.st_size > 0) {
    src->room = std::min(static_cast<std::size_t>(sb.st_size) + 1, WHOLE);
    src->data.reset(new char[src->room]);
    // Read whole, so its bytes are worth keeping (a file that grew meanwhile
    // is read on into new room).
    src->keep = src->room > static_cast<std::size_t>(sb.st_size);
  }
  src->name = std::make_shared<const std::string>(filename);
  open_.push_back(std::move(src));
  generation_++;
  return KEL_R_SUCCESS;
}

void cfg_lexer::openbuffer(const char *base, std::size_t length, const char *name) {
  auto src = std::make_unique<cfg_lexsource>();
  // A copy: the caller's bytes may change once the parse is over.
  src->room = length;
  src->data.reset(new char[length > 0 ? length : 1]);
  if (length > 0) std::memcpy(src->data.get(), base, length);
  src->base = src->data.get();
  src->length = length;
  src->at_end = true;
  src->keep = true;
  src->name = std::make_shared<const std::string>(name);
  open_.push_back(std::move(src));
  generation_++;
}

void cfg_lexer::close() {
  open_.clear();
  ended_.clear();
  retired_.clear();
  tokbegin_ = nullptr;
  generation_++;
}

std::vector<cfg_lextext> cfg_lexer::takekept() {
  std::vector<cfg_lextext> kept = std::move(retired_);
  retired_.clear();
  for (auto *sources : {&open_, &ended_}) {
    for (auto &src : *sources) {
      if (src->keep && src->data != nullptr) kept.push_back({std::move(src->data), src->room});
      src->base = nullptr;
      src->length = src->pos = 0;
    }
  }
  return kept;
}

// Whether there is a byte at pos, reading more of a file when the bytes
// read are used up.  Tokens are copied out as they are scanned, so the
// bytes before pos are never needed again: the next read goes over them.
bool cfg_lexer::more(cfg_lexsource *src) {
  if (src->pos < src->length) return true;
  if (src->at_end) return false;
  if (src->room == 0) {
    src->room = CHUNK;
    src->data.reset(new char[src->room]);
  } else if (src->keep && src->length > 0) {
    // Tokens have places in the bytes read: they stay.
    retired_.push_back({std::move(src->data), src->room});
    src->room = CHUNK;
    src->data.reset(new char[src->room]);
  }
  const std::size_t n = std::fread(src->data.get(), 1, src->room, src->fp);
  generation_++;
  src->base = src->data.get();
  src->length = n;
  src->pos = 0;
  // A short read is the end or an error: no read after it.
  if (n < src->room) {
    src->at_end = true;
    src->ioerror = std::ferror(src->fp) != 0;
  }
  return n > 0;
}

// Most bytes are in the bytes read: no call for them.
inline bool cfg_lexer::have(cfg_lexsource *src) { return src->pos < src->length || more(src); }

int cfg_lexer::get(cfg_lexsource *src) {
  if (!have(src)) return END;
  const int c = static_cast<unsigned char>(src->base[src->pos++]);
  if (c == '\n') src->line++;
  return c;
}

int cfg_lexer::peekchar(cfg_lexsource *src) {
  return have(src) ? static_cast<unsigned char>(src->base[src->pos]) : END;
}

// To the end of the line; the newline is left to be read.
kel_result_t cfg_lexer::skip_line(cfg_lexsource *src) {
  while (have(src)) {
    const char *p = src->base + src->pos;
    const void *nl = std::memchr(p, '\n', src->length - src->pos);
    const std::size_t n = nl != nullptr ? static_cast<std::size_t>(static_cast<const char *>(nl) - p)
                                        : src->length - src->pos;
    if (std::memchr(p, '\0', n) != nullptr) return kNulByte;
    src->pos += n;
    if (nl != nullptr) return KEL_R_SUCCESS;
  }
  return src->ioerror ? KEL_R_IOERROR : KEL_R_SUCCESS;
}

// After "/*": to the first "*/" (the '*' of "/*" does not count).
kel_result_t cfg_lexer::skip_ccomment(cfg_lexsource *src) {
  int prev = 0;
  for (;;) {
    const int c = get(src);
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNEXPECTEDEND;
    if (c == '\0') return kNulByte;
    if (prev == '*' && c == '/') return KEL_R_SUCCESS;
    prev = c;
  }
}

// After the opening quote.
kel_result_t cfg_lexer::quoted(cfg_lexsource *src, std::string *text) {
  text->clear();
  for (;;) {
    // A run of plain bytes at once.
    if (have(src)) {
      const char *p = src->base + src->pos;
      const std::size_t avail = src->length - src->pos;
      const std::size_t room = kMaxToken - text->size();
      const std::size_t lim = avail < room ? avail : room;
      std::size_t n = 0;
      while (n < lim && !kQuoteStops.stops[static_cast<unsigned char>(p[n])]) n++;
      text->append(p, n);
      src->pos += n;
      // The usual end: the closing quote in the same bytes.
      if (n < avail && p[n] == '"') {
        src->pos++;
        return KEL_R_SUCCESS;
      }
    }
    int c = get(src);
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCEDQUOTES;
    if (c == '"') return KEL_R_SUCCESS;
    if (c == '\\') {
      c = get(src);
      if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCEDQUOTES;
    }
    if (c == '\0') return kNulByte;
    if (text->size() >= kMaxToken) return KEL_R_NOSPACE;
    text->push_back(static_cast<char>(c));
  }
}

// A word: up to a blank, a special or a '#'.
kel_result_t cfg_lexer::word(cfg_lexsource *src, std::string *text) {
  {
    // The usual word: it ends in the bytes read.
    const char *p = src->base + src->pos;
    const std::size_t avail = src->length - src->pos;
    std::size_t n = 0;
    while (n < avail && !kWordEnds.ends[static_cast<unsigned char>(p[n])]) n++;
    if (n < avail) {
      if (n > kMaxToken) return KEL_R_NOSPACE;
      if (p[n] == '\0') return kNulByte;
      text->assign(p, n);
      src->pos += n;
      return KEL_R_SUCCESS;
    }
  }
  text->clear();
  while (have(src)) {
    const char *p = src->base + src->pos;
    const std::size_t avail = src->length - src->pos;
    std::size_t n = 0;
    while (n < avail && !kWordEnds.ends[static_cast<unsigned char>(p[n])]) n++;
    if (text->size() + n > kMaxToken) return KEL_R_NOSPACE;
    text->append(p, n);
    src->pos += n;
    if (n < avail) {
      if (p[n] == '\0') return kNulByte;
      break;  // the byte that ends it is left unread
    }
  }
  if (src->ioerror) return KEL_R_IOERROR;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_lexer::next(kind_t *kind, std::string *text) {
  for (;;) {
    if (open_.empty()) {
      *kind = eof;
      return KEL_R_EOF;
    }
    cfg_lexsource *src = open_.back().get();
    // Blanks and line ends, a run of the bytes read at a time.
    while (have(src)) {
      const char *p = src->base + src->pos;
      const char *const end = src->base + src->length;
      for (; p < end && kBlanks.is[static_cast<unsigned char>(*p)]; p++) {
        if (*p == '\n') src->line++;
      }
      src->pos = static_cast<std::size_t>(p - src->base);
      if (p < end) break;
    }
    if (src->pos >= src->length) {
      tokbegin_ = nullptr;
      if (src->ioerror) return KEL_R_IOERROR;
      if (open_.size() > 1) {
        // An included file ended: on with the file that included it.
        if (!src->keep) src->data.reset();
        ended_.push_back(std::move(open_.back()));
        open_.pop_back();
        generation_++;
        continue;
      }
      *kind = eof;
      text->clear();
      return KEL_R_EOF;
    }
    // The token's first byte (no newline: that was skipped).
    tokbegin_ = src->keep ? src->base + src->pos : nullptr;
    tokgen_ = generation_;
    const int c = static_cast<unsigned char>(src->base[src->pos]);
    if (!kWordEnds.ends[c] && c != '"') {
      // Most tokens are words.
      *kind = string;
      return word(src, text);
    }
    src->pos++;
    kel_result_t r;
    switch (c) {
    case '#':
      r = skip_line(src);
      if (r != KEL_R_SUCCESS) return r;
      continue;
    case '/': {
      const int after = peekchar(src);
      if (after == '/') {
        src->pos++;
        r = skip_line(src);
      } else if (after == '*') {
        src->pos++;
        r = skip_ccomment(src);
      } else {
        *kind = special;
        text->assign(1, '/');
        return KEL_R_SUCCESS;
      }
      if (r != KEL_R_SUCCESS) return r;
      continue;
    }
    case '"':
      *kind = qstring;
      return quoted(src, text);
    case '\0':
      return kNulByte;
    default:
      break;
    }
    // What ends a word and is not a blank, a comment or '/': a special.
    *kind = special;
    text->clear();
    text->push_back(static_cast<char>(c));
    return KEL_R_SUCCESS;
  }
}

