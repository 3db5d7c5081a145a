// The configuration lexer gives the tokens, results and lines that the
// general lexer gives with the parser's settings (specials { } ; / !,
// C, C++ and shell comments, quoted strings over lines, unescaped).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <unistd.h>

#include <sys/stat.h>
#include <vector>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

#include "../../../lib/kelcfg/lexer.h"

namespace {

// One step of either lexer in a form that can be compared whole: result, kind, text, line and
// source name. On a result other than success the kind is eof and the text empty.
struct Tok {
  kel_result_t result;
  int kind;  // cfg_lexer::kind_t
  std::string text;
  unsigned long line;
  std::string source;
  bool operator==(const Tok &) const = default;
};

// Lets gtest print a token when a comparison fails; the text is cut to 40 characters and its full
// length follows in parentheses, because some tokens here are kMaxToken long.
std::ostream &operator<<(std::ostream &os, const Tok &t) {
  return os << kel_result_totext(t.result) << " kind " << t.kind << " '" << t.text.substr(0, 40)
            << "' (" << t.text.size() << ") " << t.source << ":" << t.line;
}

constexpr std::size_t kLimit = 64;  // tokens of a text read at most (the end repeats)

// Every token of a text, or of a file when one is named.
std::vector<Tok> general_tokens(const std::string &text, const char *file,
                                std::size_t limit = kLimit) {
  // Reads with the general lexer to give the list that config_tokens is held against. The last
  // entry is the first result that is not success, unless limit was reached before.
  kel_mem_t *mctx = nullptr;
  kel_mem_create(&mctx);
  kel_lex_t *lex = nullptr;
  EXPECT_EQ(kel_lex_create(mctx, cfg_lexer::kMaxToken, &lex), KEL_R_SUCCESS);
  kel_lexspecials_t specials{};
  for (char c : {'{', '}', ';', '/', '!'}) specials[static_cast<unsigned char>(c)] = 1;
  kel_lex_setspecials(lex, specials);
  kel_lex_setcomments(lex, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS | KEL_LEXCOMMENT_SHELL);
  // The buffer takes writable memory, so the text is copied; copy and b are declared out here so
  // that they last as long as the reading.
  std::vector<char> copy(text.begin(), text.end());
  kel_buffer_t b;
  kel_buffer_init(&b, copy.data(), static_cast<unsigned>(copy.size()));
  kel_buffer_add(&b, static_cast<unsigned>(copy.size()));
  if (file != nullptr) {
    EXPECT_EQ(kel_lex_openfile(lex, file), KEL_R_SUCCESS);
  } else {
    EXPECT_EQ(kel_lex_openbuffer(lex, &b), KEL_R_SUCCESS);
    kel_lex_setsourcename(lex, "text");
  }
  std::vector<Tok> out;
  for (std::size_t i = 0; i < limit; i++) {
    kel_token_t t;
    kel_result_t r = kel_lex_gettoken(
        lex, KEL_LEXOPT_QSTRING | KEL_LEXOPT_QSTRINGMULTILINE | KEL_LEXOPT_QSTRINGUNESCAPE, &t);
    // Line and name are asked for after the token was read, as in config_tokens, so both lists
    // tell where the lexer stood once the token ended.
    Tok tok{r, cfg_lexer::eof, "", kel_lex_getsourceline(lex), kel_lex_getsourcename(lex)};
    if (r == KEL_R_SUCCESS) {
      if (t.type == kel_tokentype_special) {
        tok.kind = cfg_lexer::special;
        tok.text.assign(1, t.value.as_char);
      } else {
        tok.kind = t.type == kel_tokentype_qstring ? cfg_lexer::qstring : cfg_lexer::string;
        tok.text.assign(t.value.as_textregion.base, t.value.as_textregion.length);
      }
    }
    out.push_back(tok);
    if (r != KEL_R_SUCCESS) break;
  }
  kel_lex_destroy(&lex);
  kel_mem_destroy(&mctx);
  return out;
}

// The lexer under test, recorded the same way as general_tokens does it, so that the two lists can
// be compared with ==.
std::vector<Tok> config_tokens(const std::string &text, const char *file,
                               std::size_t limit = kLimit) {
  cfg_lexer lex;
  if (file != nullptr) {
    EXPECT_EQ(lex.openfile(file), KEL_R_SUCCESS);
  } else {
    lex.openbuffer(text.data(), text.size(), "text");
  }
  std::vector<Tok> out;
  for (std::size_t i = 0; i < limit; i++) {
    cfg_lexer::kind_t kind;
    std::string t;
    kel_result_t r = lex.next(&kind, &t);
    Tok tok{r, cfg_lexer::eof, "", lex.sourceline(), **lex.sourcename()};
    if (r == KEL_R_SUCCESS) {
      tok.kind = kind;
      tok.text = t;
    }
    out.push_back(tok);
    if (r != KEL_R_SUCCESS) break;
  }
  return out;
}

TEST(ConfigLexerTest, TokensAsTheGeneralLexerGivesThem) {
  // A token of exactly kMaxToken characters; the cases built from it sit at the limit or one
  // character above it, bare and quoted.
  const std::string big(cfg_lexer::kMaxToken, 'x');
  const std::vector<std::string> cases = {
      "",
      "   \t\r\n\n",
      "zone \"example\" { type master; file \"example.db\"; };",
      "a{b}c;d/e!f",
      "word\"with\"quote x",
      "back\\slash \\{ a\\;",
      "# shell\nafter # more\nlast",
      "// line\nafter // more\nlast",
      "/* c\n comment */ after /* x */y",
      "/*/ still comment */ z",
      "/**/x /***/y",
      "a//b\nc",
      "a/*c*/d",
      "a#b\nc",
      "a\"#b\" c",
      "a / b",
      "/",
      "//",
      "#",
      "/* not closed\n\n",
      "\"multi\nline\nstring\" next",
      "\"esc \\\" quote \\\\ back \\n n \\\nnewline\" next",
      "\"not closed\n",
      "\"ends in escape\\",
      "\"\" empty",
      "\"a\"\"b\"",
      "x\"y z\"",
      "\xff\xfe high \"\xc3\xa9\"",
      "trailing",
      "line1\nline2\r\nline3\n",
      big + " ok",
      big + "y",
      big + "\n",
      "\"" + big + "\" ok",
      "\"" + big + "y\"",
      "\"" + big + "\\\"\"",
      "\"" + big + "\n\"",
  };
  for (const std::string &text : cases) {
    EXPECT_EQ(config_tokens(text, nullptr), general_tokens(text, nullptr))
        << "input: " << text.substr(0, 60);
  }
}

// A NUL byte, in a token, between tokens or in a comment, ends the text
// where it is: the tokens before it, then kNulByte on its line.
TEST(ConfigLexerTest, ANulByteIsRefusedWhereItIs) {
  using namespace std::string_literals;
  // The literals for text need the s suffix: a std::string made from a plain char pointer would
  // end at the first NUL.
  struct Case {
    std::string text;
    std::vector<std::string> before;  // the tokens read before it
    unsigned long line;
  };
  const std::vector<Case> cases = {
      {"file \"a\0b\";"s, {"file"}, 1},
      {"file \"a\\\0b\";"s, {"file"}, 1},
      {"file \"multi\nline\0\";"s, {"file"}, 2},
      {"word\0more;"s, {}, 1},
      {"a\nword\0"s, {"a"}, 2},
      {"a \0 b"s, {"a"}, 1},
      {"\0"s, {}, 1},
      {"a # shell\0\nb"s, {"a"}, 1},
      {"a // line\0\nb"s, {"a"}, 1},
      {"a /* c\n\0 */ b"s, {"a"}, 2},
      {"a { b; } ;\n\n\0"s, {"a", "{", "b", ";", "}", ";"}, 3},
  };
  for (const Case &c : cases) {
    std::vector<Tok> want;
    for (const std::string &t : c.before) {
      // A one-character token is special only if it is one of { } ;, so "a" and "b" are expected
      // as strings.
      const int kind = t.size() == 1 && std::string("{};").find(t) != std::string::npos
                           ? cfg_lexer::special
                           : cfg_lexer::string;
      want.push_back({KEL_R_SUCCESS, kind, t, 1, "text"});
    }
    want.push_back({cfg_lexer::kNulByte, cfg_lexer::eof, "", c.line, "text"});
    std::vector<Tok> got = config_tokens(c.text, nullptr);
    // Only the result's line matters for the tokens before it.
    for (std::size_t i = 0; i + 1 < got.size() && i + 1 < want.size(); i++) want[i].line = got[i].line;
    EXPECT_EQ(got, want) << "input: " << c.text;
  }

  // In a pipe, a word that runs over a chunk's end and stops at a NUL.
  char path[] = "/tmp/kelcfg-lexer-nul-XXXXXX";
  // mkstemp picks a free name; the file is then removed because mkfifo fails if the name exists.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  unlink(path);
  ASSERT_EQ(mkfifo(path, 0600), 0);
  // The blanks stop three bytes short of 256 KiB, so "wor" lies before that mark and "d" and the
  // NUL after it.
  const std::string text = std::string(256 * 1024 - 3, ' ') + "word\0rest"s;
  // Opening a FIFO for writing waits until someone opens it for reading, so the writer needs a
  // thread of its own while config_tokens reads here.
  std::thread writer([&] {
    FILE *w = std::fopen(path, "w");
    if (w == nullptr) return;
    std::fwrite(text.data(), 1, text.size(), w);
    std::fclose(w);
  });
  const std::vector<Tok> piped = config_tokens("", path);
  writer.join();
  unlink(path);
  // Only the refusal is reported: the word cut off by the NUL is not given as a token.
  ASSERT_EQ(piped.size(), 1u);
  EXPECT_EQ(piped[0].result, cfg_lexer::kNulByte);
}

// A file is read whole, a pipe in chunks: tokens across a chunk's end and
// lines counted in every chunk; an included file read on top of its
// includer.
TEST(ConfigLexerTest, FilesAndPipesReadInChunksAndIncluded) {
  char path[] = "/tmp/kelcfg-lexer-test-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string text;
  while (text.size() < 600 * 1024) text += "zone \"z.example\" {\n type master; }; # c\n";
  text += "\"quoted string\nacross lines\" /* comment\n */ end";
  // The offsets serve only through at % 97, which gives 47, 49, 50 and 10 blanks in front. The
  // repeated text is 40 bytes long, so with 49 blanks the byte at 256 KiB is the closing quote of
  // "z.example" and the string lies across that mark.
  for (std::size_t at : {256 * 1024 - 3, 256 * 1024 - 1, 256 * 1024, 512 * 1024 + 7}) {
    std::string shifted = std::string(at % 97, ' ') + text;
    FILE *f = std::fopen(path, "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(shifted.data(), 1, shifted.size(), f);
    std::fclose(f);
    const std::vector<Tok> got = config_tokens("", path, SIZE_MAX);
    // The 15360 repeats of eight tokens make 122880, so a lexer that stops early is noticed.
    EXPECT_GT(got.size(), 100000u);
    // EXPECT_TRUE keeps gtest from printing both long lists when they differ.
    EXPECT_TRUE(got == general_tokens("", path, SIZE_MAX)) << "shifted by " << at % 97;

    // The same bytes through a pipe, whose size is not known.
    unlink(path);
    ASSERT_EQ(mkfifo(path, 0600), 0);
    std::thread writer([&] {
      FILE *w = std::fopen(path, "w");
      if (w == nullptr) return;
      std::fwrite(shifted.data(), 1, shifted.size(), w);
      std::fclose(w);
    });
    const std::vector<Tok> piped = config_tokens("", path, SIZE_MAX);
    writer.join();
    unlink(path);
    EXPECT_TRUE(piped == got) << "pipe, shifted by " << at % 97;
  }

  // Include: the included file's tokens, then the rest of the includer.
  const std::string outer = "a b\nc";
  // openfile on a lexer that is already reading puts the file on top; at its end the lexer goes on
  // with the outer text after "a", and line and source name go back with it.
  cfg_lexer lex;
  lex.openbuffer(outer.data(), outer.size(), "outer");
  cfg_lexer::kind_t kind;
  std::string t;
  ASSERT_EQ(lex.next(&kind, &t), KEL_R_SUCCESS);
  EXPECT_EQ(t, "a");
  FILE *f = std::fopen(path, "w");
  std::fputs("\n\ninner1 inner2", f);
  std::fclose(f);
  ASSERT_EQ(lex.openfile(path), KEL_R_SUCCESS);
  const std::vector<std::pair<std::string, unsigned long>> want = {
      {"inner1", 3}, {"inner2", 3}, {"b", 1}, {"c", 2}};
  for (const auto &[word, line] : want) {
    ASSERT_EQ(lex.next(&kind, &t), KEL_R_SUCCESS);
    EXPECT_EQ(t, word);
    EXPECT_EQ(lex.sourceline(), line) << word;
    EXPECT_EQ(**lex.sourcename(), line == 3 ? std::string(path) : "outer") << word;
  }
  EXPECT_EQ(lex.next(&kind, &t), KEL_R_EOF);
  // Asked again at the end, the lexer gives the end again.
  EXPECT_EQ(lex.next(&kind, &t), KEL_R_EOF);
  unlink(path);
  EXPECT_EQ(lex.openfile(path), KEL_R_FILENOTFOUND);
  EXPECT_EQ(lex.openfile("/tmp"), KEL_R_NOTFILE);
}

}  // namespace
