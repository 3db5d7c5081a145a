// The tokens of the configuration language: words, quoted strings (which
// may span lines; a backslash keeps the next character as it is), the
// characters { } ; / ! and the end; comments in C, C++ and shell style.
// A file is read into memory in large pieces and its tokens are scanned
// there; an included file is read on top of the one that includes it and,
// once it ends, the tokens go on in the includer.
//
// The bytes of a regular file read whole and of a buffer (copied) are
// kept until the caller takes them, so each token can say where it lies:
// a parse compares the text of two statements by these places.
#pragma once

#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <kel/result.h>
#include <kel/types.h>

// One open file or buffer.
struct cfg_lexsource {
  FILE *fp = nullptr;             // files; NULL for a buffer
  // A file's bytes: a regular file's in one read into room for its size
  // (up to a bound), anything else in chunks.
  std::unique_ptr<char[]> data;
  std::size_t room = 0;
  const char *base = nullptr;     // the bytes: data's or the caller's
  std::size_t length = 0, pos = 0;
  std::shared_ptr<const std::string> name;
  unsigned long line = 1;
  bool at_end = false;            // nothing more to read
  bool ioerror = false;
  // Its bytes stay where they were read (a new read goes to new room):
  // tokens have places in them.
  bool keep = false;

  ~cfg_lexsource() {
    if (fp != nullptr) std::fclose(fp);
  }
};

// Bytes a source was read into, kept for the places of its tokens.
struct cfg_lextext {
  std::unique_ptr<char[]> bytes;
  std::size_t size = 0;
};

class cfg_lexer {
 public:
  enum kind_t { string, qstring, special, eof };


  // The longest token: a longer one is KEL_R_NOSPACE.
  static constexpr std::size_t kMaxToken = 65536;
  // A NUL byte anywhere in the text, comments too: it would cut a file
  // name or a key where the text goes on to a C string.
  static constexpr kel_result_t kNulByte = KEL_R_INVALIDFILE;

  cfg_lexer();
  ~cfg_lexer();
  cfg_lexer(const cfg_lexer &) = delete;
  cfg_lexer &operator=(const cfg_lexer &) = delete;

  // Opens a file on top of the current source (the results of fopen;
  // KEL_R_NOTFILE for a directory).
  kel_result_t openfile(const char *filename);
  // The bytes stay the caller's until the lexer is closed.
  void openbuffer(const char *base, std::size_t length, const char *name);
  void close();
  bool active() const { return !open_.empty(); }

  // The next token: its kind and text (the text of a quoted string
  // without its quotes and escapes).  KEL_R_NOSPACE for a token too long,
  // KEL_R_UNBALANCEDQUOTES for a quote not closed, KEL_R_UNEXPECTEDEND
  // for a C comment not closed, kNulByte, KEL_R_IOERROR for a read error.
  kel_result_t next(kind_t *kind, std::string *text);

  // Where the lexer stands: the current source's name (shared by the
  // objects made from it; NULL when nothing is open) and line.
  const std::shared_ptr<const std::string> *sourcename() const {
    return open_.empty() ? nullptr : &open_.back()->name;
  }
  unsigned long sourceline() const { return open_.empty() ? 0 : open_.back()->line; }

  // Counts the changes that part one run of token places from the next:
  // a source opened or ended, bytes read again, or invalidate().
  unsigned long generation() const { return generation_; }
  // The first byte of the last token read, and the generation it began
  // in; NULL when its source keeps no bytes.
  const char *tokenbegin() const { return tokbegin_; }
  unsigned long tokengeneration() const { return tokgen_; }
  // Right after the last token read, in kept bytes (NULL when the
  // source keeps none): the bytes from a token's first to here are its
  // text and the text of every token after it, when the generation is
  // still the one it began in.
  const char *position() const {
    const cfg_lexsource *src = open_.empty() ? nullptr : open_.back().get();
    return src != nullptr && src->keep && src->base != nullptr ? src->base + src->pos : nullptr;
  }
  // For a value that depends on more than its text (an interface name).
  void invalidate() { generation_++; }
  // Hands over the kept bytes (the places of every token read so far lie
  // in them); the lexer must be closed next.
  std::vector<cfg_lextext> takekept();

 private:
  bool have(cfg_lexsource *src);
  bool more(cfg_lexsource *src);
  int get(cfg_lexsource *src);
  int peekchar(cfg_lexsource *src);
  kel_result_t skip_line(cfg_lexsource *src);
  kel_result_t skip_ccomment(cfg_lexsource *src);
  kel_result_t quoted(cfg_lexsource *src, std::string *text);
  kel_result_t word(cfg_lexsource *src, std::string *text);

  std::vector<std::unique_ptr<cfg_lexsource>> open_;  // the innermost last
  // Sources that ended: their names outlive them while tokens refer to them.
  std::vector<std::unique_ptr<cfg_lexsource>> ended_;
  // Bytes of kept sources that a later read did not overwrite.
  std::vector<cfg_lextext> retired_;
  const char *tokbegin_ = nullptr;
  unsigned long tokgen_ = 0;
  unsigned long generation_ = 0;
};
