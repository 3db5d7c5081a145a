#include <kel/lex.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/magic.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "../fs/errno2result.h"

namespace {

constexpr std::uint32_t LEX_MAGIC = KEL_MAGIC('L', 'e', 'x', '!');
constexpr int END = EOF;

struct Source {
  enum Kind { FILE_, STREAM, BUFFER } kind = BUFFER;
  FILE *fp = nullptr;
  // Buffer sources: the caller's bytes.  File sources: the chunk read
  // last (a file is ours, so reading ahead is harmless; a caller's stream
  // is read a character at a time, so what we leave is still there).
  const unsigned char *base = nullptr;
  std::size_t length = 0, pos = 0;
  // Not zero-filled: only the bytes a read stored are looked at.
  std::unique_ptr<unsigned char[]> chunk;
  std::size_t chunk_size = 0;
  std::string name;
  unsigned long line = 1;
  // Characters given back, the next one at the back.
  std::string pushback;
  bool at_end = false;         // the input itself is exhausted
  bool eof_delivered = false;  // the end was reported once
  bool last_was_eol = true;    // for INITIALWS
  bool ioerror = false;
  unsigned int paren = 0;

  ~Source() {
    if (kind == FILE_ && fp != nullptr) std::fclose(fp);
    // A caller's stream gets back what was read ahead.
    if (kind == STREAM && fp != nullptr)
      for (char c : pushback) std::ungetc(static_cast<unsigned char>(c), fp);
  }
};

// What ungettoken restores: the state just before the token's first
// character.
struct Snapshot {
  const Source *src = nullptr;
  unsigned long line = 0;
  unsigned int paren = 0;
  bool last_was_eol = false;
  bool eof_delivered = false;
  // Where the token began in the source's bytes, when nothing was given
  // back then: ungettoken can rewind instead of pushing the text back.
  const unsigned char *base = nullptr;
  std::size_t pos = 0;
  bool clean = false;
};

bool is_space(int c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

struct kel_lex {
  std::uint32_t magic = LEX_MAGIC;
  kel_mem_t *mctx = nullptr;
  std::size_t max_token_size = 0;
  unsigned int comments = 0;
  char specials[256] = {};
  // Bytes a plain string token goes on over, for the options and comment
  // settings it was built for: whole runs are copied at once.
  unsigned char plain[256] = {};
  bool plain_valid = false;
  unsigned int plain_options = 0;
  unsigned int plain_comments = 0;
  std::vector<std::unique_ptr<Source>> sources;
  // Token text, max_token_size + 1; not zero-filled (a token is written
  // before it is read).
  std::unique_ptr<char[]> data;
  std::size_t datalen = 0;
  // The characters read for the last token, for ungettoken and messages.
  // While rec_view, they are not copied: they are the source's bytes
  // [snap.pos, pos) of snap.src, taken into `record` (settle_record)
  // before those bytes change or are needed.
  std::string record;
  bool rec_view = false;
  std::string lasttext;
  // The last token's text is `record` itself until record changes: no
  // copy per token.
  bool last_in_record = false;
  Snapshot snap;
  bool can_unget = false;
  // The last token read and its options; after a clean ungettoken, the
  // source's state just after it: reading it again with options that
  // give the same token restores these instead of lexing it twice.
  kel_token_t last_token{};
  unsigned int last_options = 0;
  bool replay = false;
  struct {
    std::size_t pos, datalen;
    unsigned long line;
    unsigned int paren;
    bool last_was_eol, eof_delivered;
  } after{};
  std::string comment;
  bool have_comment = false;
  // The length of the line kel_lex_peekline showed last (its newline
  // after it), for kel_lex_skipline.
  std::size_t peeked = 0;
};

#define LEX_VALID(l) KEL_MAGIC_VALID(l, LEX_MAGIC)

namespace {

constexpr std::size_t CHUNK = 256 * 1024;

// The next character when the current bytes are used up: a new chunk of
// a file, a character of a stream, or the end.
int getch_slow(Source *src) {
  if (src->at_end) return END;
  if (src->kind == Source::FILE_) {
    if (src->chunk == nullptr) {
      // A regular file smaller than a chunk (a zone file mostly is) gets
      // room for its size and the read that finds its end; one that grows
      // meanwhile is read on in pieces of that size.
      struct stat st;
      src->chunk_size = CHUNK;
      if (fstat(fileno(src->fp), &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= 0 &&
          static_cast<std::size_t>(st.st_size) < CHUNK) {
        src->chunk_size = static_cast<std::size_t>(st.st_size) + 1;
      }
      src->chunk.reset(new unsigned char[src->chunk_size]);
    }
    std::size_t n = std::fread(src->chunk.get(), 1, src->chunk_size, src->fp);
    if (n > 0) {
      src->base = src->chunk.get();
      src->length = n;
      src->pos = 1;
      return src->base[0];
    }
  } else if (src->kind == Source::STREAM) {
    int c = getc_unlocked(src->fp);
    if (c != EOF) return c;
  }
  if (src->fp != nullptr && std::ferror(src->fp)) src->ioerror = true;
  src->at_end = true;
  return END;
}

void settle_record(kel_lex_t *lex) {
  if (!lex->rec_view) return;
  const Source *src = lex->snap.src;
  lex->record.assign(reinterpret_cast<const char *>(src->base) + lex->snap.pos,
                     src->pos - lex->snap.pos);
  lex->rec_view = false;
}

inline int getch(kel_lex_t *lex, Source *src) {
  int c;
  if (src->pos < src->length && src->pushback.empty()) {
    c = src->base[src->pos++];
    if (c == '\n') src->line++;
    if (!lex->rec_view) lex->record.push_back(static_cast<char>(c));
    return c;
  }
  // The token's bytes are about to leave the current chunk.
  settle_record(lex);
  if (!src->pushback.empty()) {
    c = static_cast<unsigned char>(src->pushback.back());
    src->pushback.pop_back();
  } else {
    c = getch_slow(src);
    if (c == END) return END;
  }
  if (c == '\n') src->line++;
  lex->record.push_back(static_cast<char>(c));
  return c;
}

inline void ungetch(kel_lex_t *lex, Source *src, int c) {
  if (c == END) return;  // at_end keeps giving the end
  if (c == '\n') src->line--;
  // The byte before pos is the same character: stepping back gives the
  // same input as pushing it back, without the copy.
  if (src->pushback.empty() && src->pos > 0 &&
      src->base[src->pos - 1] == static_cast<unsigned char>(c)) {
    src->pos--;
    if (lex->rec_view) return;  // the view shrinks with pos
  } else {
    settle_record(lex);
    src->pushback.push_back(static_cast<char>(c));
  }
  if (!lex->record.empty()) lex->record.pop_back();
}

void begin_token(kel_lex_t *lex, Source *src) {
  lex->record.clear();
  lex->rec_view = src->pushback.empty() && src->base != nullptr;
  lex->snap.src = src;
  lex->snap.line = src->line;
  lex->snap.paren = src->paren;
  lex->snap.last_was_eol = src->last_was_eol;
  lex->snap.eof_delivered = src->eof_delivered;
  lex->snap.base = src->base;
  lex->snap.pos = src->pos;
  lex->snap.clean = src->pushback.empty();
}

bool push_data(kel_lex_t *lex, int c) {
  if (lex->datalen >= lex->max_token_size) return false;
  lex->data[lex->datalen++] = static_cast<char>(c);
  return true;
}

void set_text(kel_lex_t *lex, kel_token_t *token, kel_tokentype_t type) {
  lex->data[lex->datalen] = '\0';
  token->type = type;
  token->value.as_textregion.base = lex->data.get();
  token->value.as_textregion.length = static_cast<unsigned int>(lex->datalen);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return 99;
}

// Decides whether an unescaped string is a number under the options.
// Returns false for a plain string; sets *overflow when it is a number
// too large for an unsigned long.
bool as_number(const char *s, std::size_t len, unsigned int options,
               unsigned long *value, bool *overflow) {
  *overflow = false;
  if (len == 0 || s[0] < '0' || s[0] > '9') return false;
  unsigned int base = 10;
  std::size_t i = 0;
  if ((options & KEL_LEXOPT_OCTAL) != 0) {
    base = 8;
  } else if ((options & KEL_LEXOPT_CNUMBER) != 0 && s[0] == '0' && len > 1) {
    if (s[1] == 'x' || s[1] == 'X') {
      base = 16;
      i = 2;
      if (len == 2) return false;
    } else {
      base = 8;
      i = 1;
    }
  }
  unsigned long v = 0;
  for (; i < len; i++) {
    int d = digit_value(s[i]);
    if (d >= static_cast<int>(base)) return false;
    if (v > (ULONG_MAX - static_cast<unsigned long>(d)) / base) *overflow = true;
    v = v * base + static_cast<unsigned long>(d);
  }
  *value = v;
  return true;
}

void save_comment_char(kel_lex_t *lex, int c) {
  lex->have_comment = true;
  if (lex->comment.size() < lex->max_token_size) lex->comment.push_back(static_cast<char>(c));
}

// Skips to the end of the line; the newline is left to be read.
kel_result_t eat_line(kel_lex_t *lex, Source *src) {
  lex->comment.clear();
  for (;;) {
    if (src->pushback.empty() && src->pos < src->length) {
      // The rest of the line in the current bytes at once.
      const unsigned char *p = src->base + src->pos;
      const std::size_t avail = src->length - src->pos;
      const void *nl = std::memchr(p, '\n', avail);
      const std::size_t n = nl != nullptr ? std::size_t(static_cast<const unsigned char *>(nl) - p)
                                          : avail;
      if (n > 0) lex->have_comment = true;
      const std::size_t room = lex->max_token_size - std::min(lex->comment.size(), lex->max_token_size);
      lex->comment.append(reinterpret_cast<const char *>(p), std::min(n, room));
      src->pos += n;
      if (nl != nullptr) return KEL_R_SUCCESS;
    }
    int c = getch(lex, src);
    lex->record.clear();  // a comment is never pushed back: keep memory flat
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_SUCCESS;
    if (c == '\n') {
      ungetch(lex, src, c);
      return KEL_R_SUCCESS;
    }
    save_comment_char(lex, c);
  }
}

kel_result_t eat_c_comment(kel_lex_t *lex, Source *src) {
  lex->comment.clear();
  int prev = 0;
  for (;;) {
    int c = getch(lex, src);
    lex->record.clear();
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNEXPECTEDEND;
    if (prev == '*' && c == '/') {
      if (!lex->comment.empty()) lex->comment.pop_back();  // the '*'
      return KEL_R_SUCCESS;
    }
    save_comment_char(lex, c);
    prev = c;
  }
}

// After a '/', whether a comment starts: 1 = to end of line, 2 = C
// comment, 0 = none (the lookahead is given back).
int comment_after_slash(kel_lex_t *lex, Source *src) {
  int c = getch(lex, src);
  if (c == '/' && (lex->comments & KEL_LEXCOMMENT_CPLUSPLUS) != 0) return 1;
  if (c == '*' && (lex->comments & KEL_LEXCOMMENT_C) != 0) return 2;
  ungetch(lex, src, c);
  return 0;
}

bool is_delimiter(const kel_lex_t *lex, unsigned int options, int c) {
  if (c == END || c == '\n' || is_space(c)) return true;
  if (lex->specials[static_cast<unsigned char>(c)] != 0) return true;
  if ((options & KEL_LEXOPT_DNSMULTILINE) != 0 && (c == '(' || c == ')')) return true;
  return false;
}

kel_result_t finish(kel_lex_t *lex, kel_result_t result) {
  lex->last_in_record = true;
  return result;
}

inline const unsigned char *plain_table(kel_lex_t *lex, unsigned int options) {
  options &= KEL_LEXOPT_DNSMULTILINE | KEL_LEXOPT_ESCAPE;
  if (lex->plain_valid && lex->plain_options == options && lex->plain_comments == lex->comments)
    return lex->plain;
  for (int c = 0; c < 256; c++) {
    bool stop = c == '\\' || c == '\n' || is_delimiter(lex, options, c) ||
                c == ';' || c == '#' || c == '/';
    lex->plain[c] = stop ? 0 : 1;
  }
  lex->plain_valid = true;
  lex->plain_options = options;
  lex->plain_comments = lex->comments;
  return lex->plain;
}

kel_result_t lex_string(kel_lex_t *lex, Source *src, unsigned int options,
                        const unsigned char *plain, kel_token_t *token) {
  bool escaped_any = false;
  for (;;) {
    if (src->pushback.empty() && src->pos < src->length) {
      // A run of ordinary bytes straight from the source; the rest goes
      // one character at a time below.
      const unsigned char *p = src->base + src->pos;
      std::size_t room = lex->max_token_size - lex->datalen;
      std::size_t avail = src->length - src->pos;
      std::size_t n = 0;
      std::size_t lim = avail < room ? avail : room;
      while (n < lim && plain[p[n]] != 0) n++;
      if (n > 0) {
        std::memcpy(lex->data.get() + lex->datalen, p, n);
        lex->datalen += n;
        if (!lex->rec_view) lex->record.append(reinterpret_cast<const char *>(p), n);
        src->pos += n;
      }
      // The usual end, a separator in the same bytes: left unread.
      if (n < avail && is_delimiter(lex, options, p[n])) break;
    }
    int c = getch(lex, src);
    if (src->ioerror) return KEL_R_IOERROR;
    if (is_delimiter(lex, options, c)) {
      ungetch(lex, src, c);
      break;
    }
    if (c == ';' && (lex->comments & KEL_LEXCOMMENT_DNSMASTERFILE) != 0) {
      ungetch(lex, src, c);
      break;
    }
    if (c == '#' && (lex->comments & KEL_LEXCOMMENT_SHELL) != 0) {
      ungetch(lex, src, c);
      break;
    }
    if (c == '/' && (lex->comments & (KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS)) != 0) {
      int kind = comment_after_slash(lex, src);
      if (kind != 0) {
        // Give back both characters: the comment is read as such next.
        int second = kind == 1 ? '/' : '*';
        ungetch(lex, src, second);
        ungetch(lex, src, c);
        break;
      }
    }
    if (c == '\\' && (options & KEL_LEXOPT_ESCAPE) != 0) {
      if (!push_data(lex, c)) return KEL_R_NOSPACE;
      c = getch(lex, src);
      if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNEXPECTEDEND;
      escaped_any = true;
    }
    if (!push_data(lex, c)) return KEL_R_NOSPACE;
  }
  src->last_was_eol = false;
  unsigned int numopts = KEL_LEXOPT_NUMBER | KEL_LEXOPT_OCTAL;
  if ((options & numopts) != 0 && !escaped_any) {
    unsigned long value = 0;
    bool overflow = false;
    if (as_number(lex->data.get(), lex->datalen, options, &value, &overflow)) {
      if (overflow) return KEL_R_RANGE;
      lex->data[lex->datalen] = '\0';
      token->type = kel_tokentype_number;
      token->value.as_ulong = value;
      return KEL_R_SUCCESS;
    }
  }
  set_text(lex, token, kel_tokentype_string);
  return KEL_R_SUCCESS;
}

kel_result_t lex_qstring(kel_lex_t *lex, Source *src, unsigned int options,
                         kel_token_t *token) {
  for (;;) {
    int c = getch(lex, src);
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCEDQUOTES;
    if (c == '"') break;
    if (c == '\n' && (options & KEL_LEXOPT_QSTRINGMULTILINE) == 0) {
      ungetch(lex, src, c);
      return KEL_R_UNBALANCEDQUOTES;
    }
    if (c == '\\') {
      int next = getch(lex, src);
      if (next == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCEDQUOTES;
      if ((options & KEL_LEXOPT_QSTRINGUNESCAPE) == 0 && !push_data(lex, c))
        return KEL_R_NOSPACE;
      c = next;
    }
    if (!push_data(lex, c)) return KEL_R_NOSPACE;
  }
  src->last_was_eol = false;
  set_text(lex, token, kel_tokentype_qstring);
  return KEL_R_SUCCESS;
}

kel_result_t lex_btext(kel_lex_t *lex, Source *src, kel_token_t *token) {
  unsigned int depth = 1;
  for (;;) {
    int c = getch(lex, src);
    if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCED;
    if (c == '\\') {
      if (!push_data(lex, c)) return KEL_R_NOSPACE;
      c = getch(lex, src);
      if (c == END) return src->ioerror ? KEL_R_IOERROR : KEL_R_UNBALANCED;
    } else if (c == '{') {
      depth++;
    } else if (c == '}' && --depth == 0) {
      break;
    }
    if (!push_data(lex, c)) return KEL_R_NOSPACE;
  }
  src->last_was_eol = false;
  set_text(lex, token, kel_tokentype_btext);
  return KEL_R_SUCCESS;
}

kel_result_t lex_token(kel_lex_t *lex, unsigned int options, kel_token_t *token) {
  lex->datalen = 0;
  lex->comment.clear();
  lex->have_comment = false;
  lex->can_unget = false;
  lex->last_in_record = false;  // lasttext is rewritten by finish()
  lex->record.clear();
  lex->rec_view = false;

  if (lex->sources.empty()) {
    if ((options & KEL_LEXOPT_NOMORE) != 0) {
      token->type = kel_tokentype_nomore;
      return KEL_R_SUCCESS;
    }
    return KEL_R_NOMORE;
  }
  Source *src = lex->sources.back().get();
  if (src->eof_delivered && lex->sources.size() > 1) {
    lex->sources.pop_back();
    src = lex->sources.back().get();
  }

  // The common case straight from the current bytes: blanks, then a
  // plain string.  Anything else takes the general path below, which
  // gives the same tokens.
  if (src->pushback.empty()) {
    std::size_t pos = src->pos;
    if (!src->last_was_eol || (options & KEL_LEXOPT_INITIALWS) == 0) {
      while (pos < src->length && is_space(src->base[pos])) pos++;
      src->pos = pos;
    }
    if (pos < src->length) {
      const unsigned char c = src->base[pos];
      const unsigned char *plain = plain_table(lex, options);
      if (plain[c] != 0 &&
          !(c == '"' && (options & KEL_LEXOPT_QSTRING) != 0) &&
          !(c == '{' && (options & KEL_LEXOPT_BTEXT) != 0)) {
        begin_token(lex, src);
        return lex_string(lex, src, options, plain, token);
      }
    }
  }

  for (;;) {
    begin_token(lex, src);
    int c = getch(lex, src);
    if (src->ioerror) return KEL_R_IOERROR;
    if (c == END) {
      if (src->paren > 0) {
        src->paren = 0;
        return KEL_R_UNBALANCED;
      }
      if (lex->sources.size() > 1 && (options & KEL_LEXOPT_EOF) == 0) {
        lex->sources.pop_back();
        src = lex->sources.back().get();
        continue;
      }
      src->eof_delivered = true;
      if ((options & KEL_LEXOPT_EOF) == 0) return KEL_R_EOF;
      token->type = kel_tokentype_eof;
      token->value.as_ulong = 0;
      return KEL_R_SUCCESS;
    }
    if (c == '\n') {
      if (src->paren > 0) continue;
      src->last_was_eol = true;
      if ((options & KEL_LEXOPT_EOL) != 0) {
        token->type = kel_tokentype_eol;
        token->value.as_ulong = 0;
        return KEL_R_SUCCESS;
      }
      continue;
    }
    if (is_space(c)) {
      if (src->last_was_eol && (options & KEL_LEXOPT_INITIALWS) != 0) {
        src->last_was_eol = false;
        token->type = kel_tokentype_initialws;
        token->value.as_ulong = 0;
        return KEL_R_SUCCESS;
      }
      continue;
    }
    kel_result_t result = KEL_R_SUCCESS;
    bool comment = false;
    if (c == ';' && (lex->comments & KEL_LEXCOMMENT_DNSMASTERFILE) != 0) {
      result = eat_line(lex, src);
      comment = true;
    } else if (c == '#' && (lex->comments & KEL_LEXCOMMENT_SHELL) != 0) {
      result = eat_line(lex, src);
      comment = true;
    } else if (c == '/' &&
               (lex->comments & (KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS)) != 0) {
      int kind = comment_after_slash(lex, src);
      if (kind == 1) {
        result = eat_line(lex, src);
        comment = true;
      } else if (kind == 2) {
        result = eat_c_comment(lex, src);
        comment = true;
      }
    }
    if (comment) {
      if (result != KEL_R_SUCCESS) return result;
      continue;
    }
    if ((options & KEL_LEXOPT_DNSMULTILINE) != 0 && (c == '(' || c == ')')) {
      src->last_was_eol = false;
      if (c == '(') {
        src->paren++;
      } else if (src->paren == 0) {
        return KEL_R_UNBALANCED;
      } else {
        src->paren--;
      }
      continue;
    }
    if (c == '"' && (options & KEL_LEXOPT_QSTRING) != 0) return lex_qstring(lex, src, options, token);
    if (c == '{' && (options & KEL_LEXOPT_BTEXT) != 0) return lex_btext(lex, src, token);
    if (lex->specials[static_cast<unsigned char>(c)] != 0) {
      src->last_was_eol = false;
      token->type = kel_tokentype_special;
      token->value.as_char = static_cast<char>(c);
      return KEL_R_SUCCESS;
    }
    ungetch(lex, src, c);
    lex->record.clear();
    return lex_string(lex, src, options, plain_table(lex, options), token);
  }
}

kel_result_t push_source(kel_lex_t *lex, std::unique_ptr<Source> src) {
  lex->sources.push_back(std::move(src));
  lex->can_unget = false;
  lex->replay = false;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel_lex_create(kel_mem_t *mctx, std::size_t max_token_size, kel_lex_t **lexp) {
  REQUIRE(mctx != nullptr && lexp != nullptr && *lexp == nullptr);
  void *mem = kel_mem_get(mctx, sizeof(kel_lex_t));
  kel_lex_t *lex = new (mem) kel_lex_t();
  kel_mem_attach(mctx, &lex->mctx);
  lex->max_token_size = max_token_size;
  lex->data.reset(new char[max_token_size + 1]);
  *lexp = lex;
  return KEL_R_SUCCESS;
}

void kel_lex_destroy(kel_lex_t **lexp) {
  REQUIRE(lexp != nullptr && LEX_VALID(*lexp));
  kel_lex_t *lex = *lexp;
  *lexp = nullptr;
  kel_mem_t *mctx = lex->mctx;
  lex->~kel_lex_t();
  kel_mem_putanddetach(&mctx, lex, sizeof(kel_lex_t));
}

unsigned int kel_lex_getcomments(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex));
  return lex->comments;
}

void kel_lex_setcomments(kel_lex_t *lex, unsigned int comments) {
  REQUIRE(LEX_VALID(lex));
  lex->comments = comments;
  lex->replay = false;
}

void kel_lex_getspecials(kel_lex_t *lex, kel_lexspecials_t specials) {
  REQUIRE(LEX_VALID(lex));
  std::memcpy(specials, lex->specials, sizeof(lex->specials));
}

void kel_lex_setspecials(kel_lex_t *lex, const kel_lexspecials_t specials) {
  REQUIRE(LEX_VALID(lex));
  std::memcpy(lex->specials, specials, sizeof(lex->specials));
  lex->plain_valid = false;
  lex->replay = false;
}

kel_result_t kel_lex_openfile(kel_lex_t *lex, const char *filename) {
  REQUIRE(LEX_VALID(lex) && filename != nullptr);
  FILE *fp = std::fopen(filename, "r");
  if (fp == nullptr) return kel__fs_errno2result(errno);
  struct stat sb;
  if (fstat(fileno(fp), &sb) == 0 && S_ISDIR(sb.st_mode)) {
    std::fclose(fp);
    return KEL_R_NOTFILE;
  }
  auto src = std::make_unique<Source>();
  src->kind = Source::FILE_;
  src->fp = fp;
  src->name = filename;
  return push_source(lex, std::move(src));
}

kel_result_t kel_lex_openstream(kel_lex_t *lex, FILE *stream) {
  REQUIRE(LEX_VALID(lex) && stream != nullptr);
  auto src = std::make_unique<Source>();
  src->kind = Source::STREAM;
  src->fp = stream;
  char name[64];
  std::snprintf(name, sizeof(name), "stream-%p", static_cast<void *>(stream));
  src->name = name;
  return push_source(lex, std::move(src));
}

kel_result_t kel_lex_openbuffer(kel_lex_t *lex, kel_buffer_t *buffer) {
  REQUIRE(LEX_VALID(lex) && KEL_BUFFER_VALID(buffer));
  auto src = std::make_unique<Source>();
  src->kind = Source::BUFFER;
  src->base = kel__buffer_current(buffer);
  src->length = kel__buffer_remaininglength(buffer);
  char name[64];
  std::snprintf(name, sizeof(name), "buffer-%p", static_cast<void *>(buffer));
  src->name = name;
  return push_source(lex, std::move(src));
}

kel_result_t kel_lex_close(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex));
  if (lex->sources.empty()) return KEL_R_NOMORE;
  settle_record(lex);  // the last token's text outlives its source
  lex->sources.pop_back();
  lex->can_unget = false;
  lex->replay = false;
  return KEL_R_SUCCESS;
}

namespace {

// Whether the token given back would be read again the same way: nothing
// has moved since, and the options differ at most in ones that cannot
// change it (QSTRING, for a token that does not start with a quote).
bool replay_fits(kel_lex_t *lex, unsigned int options) {
  if (lex->sources.empty()) return false;
  Source *src = lex->sources.back().get();
  if (src != lex->snap.src || !src->pushback.empty() || src->pos != lex->snap.pos) return false;
  const unsigned int diff = (options ^ lex->last_options) & ~KEL_LEXOPT_NOUNGET;
  if (diff == 0) return true;
  return diff == KEL_LEXOPT_QSTRING && lex->last_token.type == kel_tokentype_string &&
         src->pos < src->length && src->base[src->pos] != '"';
}

kel_result_t replay(kel_lex_t *lex, kel_token_t *token) {
  Source *src = lex->sources.back().get();
  src->pos = lex->after.pos;
  src->line = lex->after.line;
  src->paren = lex->after.paren;
  src->last_was_eol = lex->after.last_was_eol;
  src->eof_delivered = lex->after.eof_delivered;
  lex->datalen = lex->after.datalen;
  lex->comment.clear();
  lex->have_comment = false;
  lex->record.clear();
  lex->rec_view = true;  // the token's bytes are where it was read
  lex->replay = false;
  *token = lex->last_token;
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t kel_lex_gettoken(kel_lex_t *lex, unsigned int options, kel_token_t *token) {
  REQUIRE(LEX_VALID(lex) && token != nullptr);
  kel_result_t result;
  if (lex->replay && replay_fits(lex, options)) {
    result = replay(lex, token);
  } else {
    lex->replay = false;
    result = lex_token(lex, options, token);
  }
  lex->can_unget = result == KEL_R_SUCCESS && (options & KEL_LEXOPT_NOUNGET) == 0 &&
                   token->type != kel_tokentype_nomore;
  if (result == KEL_R_SUCCESS) {
    lex->last_token = *token;
    lex->last_options = options;
  }
  return finish(lex, result);
}

kel_result_t kel_lex_getmastertoken(kel_lex_t *lex, kel_token_t *token,
                                    kel_tokentype_t expect, bool eol_ok) {
  REQUIRE(LEX_VALID(lex) && token != nullptr);
  unsigned int options =
      KEL_LEXOPT_EOL | KEL_LEXOPT_EOF | KEL_LEXOPT_DNSMULTILINE | KEL_LEXOPT_ESCAPE;
  if (expect == kel_tokentype_qstring)
    options |= KEL_LEXOPT_QSTRING;
  else if (expect == kel_tokentype_number)
    options |= KEL_LEXOPT_NUMBER;
  kel_result_t result = kel_lex_gettoken(lex, options, token);
  if (result == KEL_R_RANGE) return KEL_R_BADNUMBER;
  if (result != KEL_R_SUCCESS) return result;
  if (eol_ok && (token->type == kel_tokentype_eol || token->type == kel_tokentype_eof))
    return KEL_R_SUCCESS;
  if (token->type == kel_tokentype_string && expect == kel_tokentype_qstring)
    return KEL_R_SUCCESS;
  if (token->type != expect) {
    kel_lex_ungettoken(lex, token);
    if (token->type == kel_tokentype_eol || token->type == kel_tokentype_eof)
      return KEL_R_UNEXPECTEDEND;
    if (expect == kel_tokentype_number) return KEL_R_BADNUMBER;
    return KEL_R_UNEXPECTEDTOKEN;
  }
  return KEL_R_SUCCESS;
}

kel_result_t kel_lex_getoctaltoken(kel_lex_t *lex, kel_token_t *token, bool eol_ok) {
  REQUIRE(LEX_VALID(lex) && token != nullptr);
  unsigned int options = KEL_LEXOPT_EOL | KEL_LEXOPT_EOF | KEL_LEXOPT_DNSMULTILINE |
                         KEL_LEXOPT_ESCAPE | KEL_LEXOPT_NUMBER | KEL_LEXOPT_OCTAL;
  kel_result_t result = kel_lex_gettoken(lex, options, token);
  if (result == KEL_R_RANGE) return KEL_R_BADNUMBER;
  if (result != KEL_R_SUCCESS) return result;
  if (eol_ok && (token->type == kel_tokentype_eol || token->type == kel_tokentype_eof))
    return KEL_R_SUCCESS;
  if (token->type != kel_tokentype_number) {
    kel_lex_ungettoken(lex, token);
    if (token->type == kel_tokentype_eol || token->type == kel_tokentype_eof)
      return KEL_R_UNEXPECTEDEND;
    return KEL_R_BADNUMBER;
  }
  return KEL_R_SUCCESS;
}

void kel_lex_ungettoken(kel_lex_t *lex, kel_token_t *token) {
  REQUIRE(LEX_VALID(lex) && token != nullptr);
  REQUIRE(lex->can_unget && !lex->sources.empty() &&
          lex->sources.back().get() == lex->snap.src);
  Source *src = lex->sources.back().get();
  settle_record(lex);
  // Everything since the token began came from the current bytes (what
  // was given back since is their tail): rewind.
  if (lex->snap.clean && src->base != nullptr && src->base == lex->snap.base &&
      src->pos >= lex->snap.pos &&
      src->pos - lex->snap.pos == lex->record.size() + src->pushback.size()) {
    lex->replay = src->pushback.empty();
    lex->after = {src->pos, lex->datalen, src->line, src->paren, src->last_was_eol,
                  src->eof_delivered};
    src->pos = lex->snap.pos;
    src->pushback.clear();
  } else {
    for (auto it = lex->record.rbegin(); it != lex->record.rend(); ++it)
      src->pushback.push_back(*it);
  }
  src->line = lex->snap.line;
  src->paren = lex->snap.paren;
  src->last_was_eol = lex->snap.last_was_eol;
  src->eof_delivered = lex->snap.eof_delivered;
  if (lex->last_in_record) {
    lex->lasttext.swap(lex->record);
    lex->last_in_record = false;
  }
  lex->record.clear();
  lex->can_unget = false;
}

void kel_lex_getlasttokentext(kel_lex_t *lex, kel_token_t *token, kel_textregion_t *r) {
  REQUIRE(LEX_VALID(lex) && r != nullptr);
  (void)token;
  settle_record(lex);
  std::string &text = lex->last_in_record ? lex->record : lex->lasttext;
  r->base = text.data();
  r->length = static_cast<unsigned int>(text.size());
}

kel_result_t kel_lex_getcomment(kel_lex_t *lex, kel_textregion_t *r) {
  REQUIRE(LEX_VALID(lex) && r != nullptr);
  if (!lex->have_comment) return KEL_R_NOTFOUND;
  r->base = lex->comment.data();
  r->length = static_cast<unsigned int>(lex->comment.size());
  return KEL_R_SUCCESS;
}

const char *kel_lex_getsourcename(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex));
  if (lex->sources.empty()) return nullptr;
  return lex->sources.back()->name.c_str();
}

unsigned long kel_lex_getsourceline(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex));
  if (lex->sources.empty()) return 0;
  return lex->sources.back()->line;
}

kel_result_t kel_lex_setsourcename(kel_lex_t *lex, const char *name) {
  REQUIRE(LEX_VALID(lex) && name != nullptr);
  if (lex->sources.empty()) return KEL_R_NOTFOUND;
  lex->sources.back()->name = name;
  return KEL_R_SUCCESS;
}

kel_result_t kel_lex_setsourceline(kel_lex_t *lex, unsigned long line) {
  REQUIRE(LEX_VALID(lex));
  if (lex->sources.empty()) return KEL_R_NOTFOUND;
  lex->sources.back()->line = line;
  lex->replay = false;
  return KEL_R_SUCCESS;
}

bool kel_lex_isfile(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex));
  if (lex->sources.empty()) return false;
  return lex->sources.back()->kind != Source::BUFFER;
}

bool kel_lex_peekline(kel_lex_t *lex, const char **text, std::size_t *length) {
  REQUIRE(LEX_VALID(lex) && text != nullptr && length != nullptr);
  if (lex->sources.empty() || lex->replay) return false;
  const Source *src = lex->sources.back().get();
  if (src->eof_delivered || !src->pushback.empty() || src->paren != 0 ||
      !src->last_was_eol || src->base == nullptr || src->pos >= src->length)
    return false;
  const unsigned char *p = src->base + src->pos;
  const void *nl = std::memchr(p, '\n', src->length - src->pos);
  if (nl == nullptr) return false;
  *text = reinterpret_cast<const char *>(p);
  *length = static_cast<std::size_t>(static_cast<const unsigned char *>(nl) - p);
  lex->peeked = *length;
  return true;
}

void kel_lex_skipline(kel_lex_t *lex) {
  REQUIRE(LEX_VALID(lex) && !lex->sources.empty());
  Source *src = lex->sources.back().get();
  REQUIRE(src->base != nullptr && lex->peeked < src->length - src->pos &&
          src->base[src->pos + lex->peeked] == '\n');
  src->pos += lex->peeked + 1;
  src->line++;
  src->last_was_eol = true;
  lex->datalen = 0;
  lex->comment.clear();
  lex->have_comment = false;
  lex->record.clear();
  lex->rec_view = false;
  lex->last_in_record = false;
  lex->can_unget = false;
  lex->replay = false;
}
