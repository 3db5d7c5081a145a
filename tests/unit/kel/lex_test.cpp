/*
 * Drives the kel_lex tokenizer over in-memory text, files and streams and compares what comes back
 * with tokens written as short strings. The LexTest fixture owns a memory context and one lexer:
 * make() replaces the lexer and with it the settings, a style method or setter then picks specials
 * and comments, open() stacks a source on it, and next() or all() reads tokens through describe().
 * The table-driven tests repeat these steps with a new lexer for each row. Other tests follow the
 * state kept between calls: the line, the token given back, the stack of sources and the whole
 * line at hand.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/lex.h>
#include <kel/mem.h>
#include <kel/result.h>

namespace {

// Tokens written compactly: "S:text", "Q:text", "N:123", "P:{", "B:text",
// "EOL", "EOF", "WS", or "!" and the result text for an error.
std::string describe(kel_result_t r, const kel_token_t &t) {
  // On failure the token is not looked at. The "!" lets callers spot an error by its first
  // character, as no token form starts with it.
  if (r != KEL_R_SUCCESS) return std::string("!") + kel_result_totext(r);
  switch (t.type) {
    case kel_tokentype_string:
      // Token text is a base and a length, so it is copied by length and not up to a zero byte.
      return "S:" + std::string(t.value.as_textregion.base, t.value.as_textregion.length);
    case kel_tokentype_qstring:
      return "Q:" + std::string(t.value.as_textregion.base, t.value.as_textregion.length);
    case kel_tokentype_btext:
      return "B:" + std::string(t.value.as_textregion.base, t.value.as_textregion.length);
    case kel_tokentype_number:
      return "N:" + std::to_string(t.value.as_ulong);
    case kel_tokentype_special:
      return std::string("P:") + t.value.as_char;
    case kel_tokentype_eol:
      return "EOL";
    case kel_tokentype_eof:
      return "EOF";
    case kel_tokentype_initialws:
      return "WS";
    case kel_tokentype_nomore:
      return "NOMORE";
    default:
      return "?";
  }
}

// Gives each test a lexer with a token limit of 256 and no style chosen yet. Text opened through
// open() stays alive in texts and buffers while the lexer reads from it.
class LexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    make(256);
  }
  void TearDown() override {
    // The lexer goes first: its memory came from mctx and its sources may still point into texts.
    // The in-use check then turns whatever the lexer failed to free into a test failure.
    if (lex != nullptr) kel_lex_destroy(&lex);
    texts.clear();
    EXPECT_EQ(kel_mem_inuse(mctx), 0u);
    kel_mem_destroy(&mctx);
  }
  // A new limit means a new lexer, so specials, comment styles, open sources and a token given
  // back do not carry over. A style has to be set after this call, not before it.
  void make(std::size_t max) {
    if (lex != nullptr) kel_lex_destroy(&lex);
    ASSERT_EQ(kel_lex_create(mctx, max, &lex), KEL_R_SUCCESS);
  }
  void master_style() {
    kel_lexspecials_t sp = {};
    sp['('] = sp[')'] = 1;
    kel_lex_setspecials(lex, sp);
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  }
  void config_style() {
    kel_lexspecials_t sp = {};
    // Here ';' is a token of its own, whereas under master_style() it starts a comment.
    sp['{'] = sp['}'] = sp[';'] = 1;
    kel_lex_setspecials(lex, sp);
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_CPLUSPLUS | KEL_LEXCOMMENT_SHELL);
  }
  // Opens a buffer over a private copy of text (kept until the test ends)
  // holding exactly the text's bytes, so any over-read shows under ASan.
  void open(const std::string &text) {
    auto mem = std::make_unique<char[]>(text.size() + 1);
    std::memcpy(mem.get(), text.data(), text.size());
    auto buf = std::make_unique<kel_buffer_t>();
    kel__buffer_init(buf.get(), mem.get(), static_cast<unsigned int>(text.size()));
    // The lexer reads the used region of a buffer, so the bytes must be marked as used after the
    // init; without this the source would look empty.
    kel__buffer_add(buf.get(), static_cast<unsigned int>(text.size()));
    ASSERT_EQ(kel_lex_openbuffer(lex, buf.get()), KEL_R_SUCCESS);
    // Moving the unique_ptrs hands over ownership without moving the heap blocks, so the addresses
    // given to the lexer stay valid, even when the vectors grow.
    texts.push_back(std::move(mem));
    buffers.push_back(std::move(buf));
  }
  // Reads one token. The kel_token_t is gone on return, yet a test can still give the token back
  // with a blank one of its own, because the lexer works from its own record of the last token.
  std::string next(unsigned int options) {
    kel_token_t t{};
    kel_result_t r = kel_lex_gettoken(lex, options, &t);
    return describe(r, t);
  }
  // Every token up to EOF (or the first error).
  std::vector<std::string> all(unsigned int options) {
    std::vector<std::string> out;
    // The bound keeps a lexer that stops advancing from hanging the test; the list then lacks its
    // "EOF" and the comparison fails.
    for (int i = 0; i < 100; i++) {
      // KEL_LEXOPT_EOF turns the end into a token; without it the end of the last source comes
      // back as an error.
      std::string d = next(options | KEL_LEXOPT_EOF);
      out.push_back(d);
      if (d == "EOF" || d[0] == '!') break;
    }
    return out;
  }

  kel_mem_t *mctx = nullptr;
  kel_lex_t *lex = nullptr;
  std::vector<std::unique_ptr<char[]>> texts;
  std::vector<std::unique_ptr<kel_buffer_t>> buffers;
};

using V = std::vector<std::string>;

constexpr unsigned int MASTER = KEL_LEXOPT_EOL | KEL_LEXOPT_INITIALWS | KEL_LEXOPT_NUMBER |
                                KEL_LEXOPT_QSTRING | KEL_LEXOPT_DNSMULTILINE |
                                KEL_LEXOPT_ESCAPE;
// CNUMBER adds the C notation: 0x1f is 31 and 017 is 15, where MASTER leaves 0x10 a string and
// reads 010 as decimal 10.
constexpr unsigned int CONFIG = KEL_LEXOPT_QSTRING | KEL_LEXOPT_NUMBER | KEL_LEXOPT_CNUMBER;

struct TokenCase {
  const char *input;
  unsigned int options;
  V tokens;
};

TEST_F(LexTest, MasterFileStyle) {
  // In the SOA row the newline after "; serial" falls inside the parentheses and gives no EOL, so
  // 2 follows 1 directly; the EOL comes from the newline after "; c". The parentheses yield no
  // tokens there but do end a word, as "a(b)c" shows. Digits make a number when nothing else is
  // attached: 3600 is one, while 1h and 12\3 stay strings.
  const TokenCase cases[] = {
      {"a b\n", MASTER, {"S:a", "S:b", "EOL", "EOF"}},
      {"", MASTER, {"EOF"}},
      {"@ SOA ns ( 1 ; serial\n  2 )  ; c\nx", MASTER,
       {"S:@", "S:SOA", "S:ns", "N:1", "N:2", "EOL", "S:x", "EOF"}},
      {"  A 192.0.2.1\n\tB\n", MASTER,
       {"WS", "S:A", "S:192.0.2.1", "EOL", "WS", "S:B", "EOL", "EOF"}},
      // White space at the start of a line inside parentheses is no owner.
      {"x (\n  y )\n", MASTER, {"S:x", "S:y", "EOL", "EOF"}},
      {"a(b)c", MASTER, {"S:a", "S:b", "S:c", "EOF"}},
      {"a\n(  b\n c )\n", MASTER, {"S:a", "EOL", "S:b", "S:c", "EOL", "EOF"}},
      {"; only a comment\n\na\n", MASTER, {"EOL", "EOL", "S:a", "EOL", "EOF"}},
      {"a;b\n", MASTER, {"S:a", "EOL", "EOF"}},
      // Escapes stay as written for the rdata parsers.
      {"a\\ b a\\;b \\065\\(", MASTER, {"S:a\\ b", "S:a\\;b", "S:\\065\\(", "EOF"}},
      {"\"a\\\"b\" \"\\065 x\" \"\"", MASTER, {"Q:a\\\"b", "Q:\\065 x", "Q:", "EOF"}},
      {"\"a;b(\" c", MASTER, {"Q:a;b(", "S:c", "EOF"}},
      {"3600 1h 010 0x10 4294967296", MASTER,
       {"N:3600", "S:1h", "N:10", "S:0x10", "N:4294967296", "EOF"}},
      {"12\\3", MASTER, {"S:12\\3", "EOF"}},
      {"a\r\nb", MASTER, {"S:a", "EOL", "S:b", "EOF"}},
      // Without the options: newlines are space, quotes and digits plain.
      {"a\n\"b c\" 12\n", 0, {"S:a", "S:\"b", "S:c\"", "S:12", "EOF"}},
      // Parentheses are plain specials without DNSMULTILINE.
      {"(a)\n", KEL_LEXOPT_EOL, {"P:(", "S:a", "P:)", "EOL", "EOF"}},
  };
  for (const auto &c : cases) {
    // all() leaves the finished source open, so a row starts with a new lexer instead of stacking
    // its text on that of the row before.
    make(256);
    master_style();
    open(c.input);
    EXPECT_EQ(all(c.options), c.tokens) << "input: " << c.input;
  }
}

TEST_F(LexTest, ConfigurationStyle) {
  const TokenCase cases[] = {
      {"options { directory \"/var/x\"; };", CONFIG,
       {"S:options", "P:{", "S:directory", "Q:/var/x", "P:;", "P:}", "P:;", "EOF"}},
      {"a /* x\n y */ b // c\n d # e\n f", CONFIG, {"S:a", "S:b", "S:d", "S:f", "EOF"}},
      {"a/*x*/b", CONFIG, {"S:a", "S:b", "EOF"}},
      {"a/b /c", CONFIG, {"S:a/b", "S:/c", "EOF"}},
      {"a//b\nc", CONFIG, {"S:a", "S:c", "EOF"}},
      {"a#b\nc", CONFIG, {"S:a", "S:c", "EOF"}},
      {"port 53; 0x1f 017 0 09 0x", CONFIG,
       {"S:port", "N:53", "P:;", "N:31", "N:15", "N:0", "S:09", "S:0x", "EOF"}},
      {"10.0.0.1/8;", CONFIG, {"S:10.0.0.1/8", "P:;", "EOF"}},
      {"\"a\\\"b\\\\c\"", CONFIG | KEL_LEXOPT_QSTRINGUNESCAPE, {"Q:a\"b\\c", "EOF"}},
      {"\"a\\\"b\\\\c\"", CONFIG, {"Q:a\\\"b\\\\c", "EOF"}},
      {"{ a { b } c } d", KEL_LEXOPT_BTEXT, {"B: a { b } c ", "S:d", "EOF"}},
  };
  for (const auto &c : cases) {
    make(256);
    config_style();
    open(c.input);
    EXPECT_EQ(all(c.options), c.tokens) << "input: " << c.input;
  }
}

TEST_F(LexTest, NumbersAndTheirLimits) {
  // The largest value is 2^64 - 1, in decimal as in hex, and one more is refused. With OCTAL, 0644
  // is 6*64 + 4*8 + 4 = 420, and 0648 stays a string because 8 is no octal digit.
  const TokenCase cases[] = {
      {"18446744073709551615", KEL_LEXOPT_NUMBER, {"N:18446744073709551615", "EOF"}},
      {"18446744073709551616", KEL_LEXOPT_NUMBER, {"!range"}},
      {"0xffffffffffffffff", CONFIG, {"N:18446744073709551615", "EOF"}},
      {"0x10000000000000000", CONFIG, {"!range"}},
      {"0644 0648", KEL_LEXOPT_NUMBER | KEL_LEXOPT_OCTAL, {"N:420", "S:0648", "EOF"}},
  };
  for (const auto &c : cases) {
    make(256);
    open(c.input);
    std::vector<std::string> got = all(c.options);
    // A "!" marks a row that must end in an error; the words after it are not compared.
    // ErrorsCarryTheirLine checks the KEL_R_RANGE code itself.
    if (c.tokens[0][0] == '!')
      EXPECT_EQ(got.back().substr(0, 1), "!") << c.input;
    else
      EXPECT_EQ(got, c.tokens) << c.input;
  }
}

TEST_F(LexTest, MasterTokenExpectations) {
  struct Case {
    const char *input;
    kel_tokentype_t expect;
    bool eol_ok;
    kel_result_t result;
    const char *after;  // the token read next (what was pushed back)
  };
  // A token of the wrong type is given back along with the error, so "abc" can be read again as a
  // string. The number too large for 64 bits is different: it is used up, and the end follows. A
  // newline is refused and given back when eol_ok is false, but taken as a success when it is
  // true, which leaves EOF as the next token.
  const Case cases[] = {
      {"300 x", kel_tokentype_number, false, KEL_R_SUCCESS, "S:x"},
      {"abc", kel_tokentype_number, false, KEL_R_BADNUMBER, "S:abc"},
      {"1h", kel_tokentype_number, false, KEL_R_BADNUMBER, "S:1h"},
      {"99999999999999999999999", kel_tokentype_number, false, KEL_R_BADNUMBER, "EOF"},
      {"\n", kel_tokentype_string, false, KEL_R_UNEXPECTEDEND, "EOL"},
      {"", kel_tokentype_string, false, KEL_R_UNEXPECTEDEND, "EOF"},
      {"\n", kel_tokentype_string, true, KEL_R_SUCCESS, "EOF"},
      {"plain", kel_tokentype_qstring, false, KEL_R_SUCCESS, "EOF"},
      // Quotes are plain when a string is expected.
      {"\"q\"", kel_tokentype_string, false, KEL_R_SUCCESS, "EOF"},
      {"\"q\"", kel_tokentype_number, false, KEL_R_BADNUMBER, "Q:q"},
  };
  for (const auto &c : cases) {
    make(256);
    master_style();
    open(c.input);
    kel_token_t t{};
    EXPECT_EQ(kel_lex_getmastertoken(lex, &t, c.expect, c.eol_ok), c.result) << c.input;
    // NUMBER is left out, so unquoted text that was given back shows as "S:"; QSTRING is on so
    // that quoted text comes back as "Q:".
    EXPECT_EQ(next(KEL_LEXOPT_EOL | KEL_LEXOPT_EOF | KEL_LEXOPT_QSTRING), c.after) << c.input;
  }
  make(256);
  open("0640 0x9 8");
  kel_token_t t{};
  ASSERT_EQ(kel_lex_getoctaltoken(lex, &t, false), KEL_R_SUCCESS);
  // The literal is octal too: 6*64 + 4*8 = 416.
  EXPECT_EQ(t.value.as_ulong, 0640u);
  EXPECT_EQ(kel_lex_getoctaltoken(lex, &t, false), KEL_R_BADNUMBER);
  // The refused 0x9 was given back, so it has to be taken out before the next octal read can reach
  // the 8.
  EXPECT_EQ(next(0), "S:0x9");
  EXPECT_EQ(kel_lex_getoctaltoken(lex, &t, false), KEL_R_BADNUMBER);
}

TEST_F(LexTest, ErrorsCarryTheirLine) {
  struct Case {
    const char *input;
    unsigned int options;
    std::size_t max;
    V before;  // tokens read successfully first
    kel_result_t result;
    unsigned long line;
  };
  constexpr unsigned int ML = KEL_LEXOPT_DNSMULTILINE | KEL_LEXOPT_EOL;
  const Case cases[] = {
      {"\"abc\nd", KEL_LEXOPT_QSTRING, 256, {}, KEL_R_UNBALANCEDQUOTES, 1},
      {"x\n\"abc", KEL_LEXOPT_QSTRING | KEL_LEXOPT_EOL, 256, {"S:x", "EOL"},
       KEL_R_UNBALANCEDQUOTES, 2},
      {"\"a\nb\nc", KEL_LEXOPT_QSTRING | KEL_LEXOPT_QSTRINGMULTILINE, 256, {},
       KEL_R_UNBALANCEDQUOTES, 3},
      {"( a\nb\n", ML, 256, {"S:a", "S:b"}, KEL_R_UNBALANCED, 3},
      {"a\n) b", ML, 256, {"S:a", "EOL"}, KEL_R_UNBALANCED, 2},
      {"a\n/* x\n\n", KEL_LEXOPT_EOL, 256, {"S:a", "EOL"}, KEL_R_UNEXPECTEDEND, 4},
      {"\n\nabc\\", KEL_LEXOPT_ESCAPE, 256, {}, KEL_R_UNEXPECTEDEND, 3},
      {"ab\n123456789", KEL_LEXOPT_EOL, 8, {"S:ab", "EOL"}, KEL_R_NOSPACE, 2},
      {"\"123456789\"", KEL_LEXOPT_QSTRING, 8, {}, KEL_R_NOSPACE, 1},
      {"\n{ a\n", KEL_LEXOPT_BTEXT, 256, {}, KEL_R_UNBALANCED, 3},
      {"\n99999999999999999999999", KEL_LEXOPT_NUMBER, 256, {}, KEL_R_RANGE, 2},
  };
  for (const auto &c : cases) {
    make(c.max);
    // No specials are set, yet the rows with DNSMULTILINE still treat parentheses as grouping;
    // that option alone is enough.
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_C);
    open(c.input);
    // A mismatch here stops the test, since the failing read below would then start at the wrong
    // token.
    for (const auto &b : c.before) ASSERT_EQ(next(c.options), b) << c.input;
    kel_token_t t{};
    EXPECT_EQ(kel_lex_gettoken(lex, c.options, &t), c.result) << c.input;
    EXPECT_EQ(kel_lex_getsourceline(lex), c.line) << c.input;
  }
}

TEST_F(LexTest, TokenOfExactlyTheLimit) {
  // The limit counts the text of the token: 8 characters fit a limit of 8, and the quotes are not
  // part of the count. Nine are refused, as ErrorsCarryTheirLine shows.
  make(8);
  open("12345678 \"abcdefgh\"");
  EXPECT_EQ(next(KEL_LEXOPT_QSTRING), "S:12345678");
  EXPECT_EQ(next(KEL_LEXOPT_QSTRING), "Q:abcdefgh");
}

TEST_F(LexTest, LinesCountedInsideParenthesesAndQuotes) {
  master_style();
  open("a (\n1\n2 ) \"x\ny\" b\n\nc");
  const unsigned int opts = MASTER | KEL_LEXOPT_QSTRINGMULTILINE;
  struct Step {
    const char *token;
    unsigned long line;
  };
  const Step steps[] = {{"S:a", 1}, {"N:1", 2}, {"N:2", 3}, {"Q:x\ny", 4},
                        {"S:b", 4}, {"EOL", 5}, {"EOL", 6},  {"S:c", 6}};
  for (const auto &s : steps) {
    EXPECT_EQ(next(opts), s.token);
    EXPECT_EQ(kel_lex_getsourceline(lex), s.line) << s.token;
  }
}

TEST_F(LexTest, PushbackRereadsWithNewOptions) {
  master_style();
  open("123 \"q\"\n  x\n");
  EXPECT_EQ(next(0), "S:123");
  kel_token_t t{};
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_NUMBER), "N:123");
  EXPECT_EQ(next(0), "S:\"q\"");
  // Without QSTRING the quotes were plain characters of a word. The options of the second read
  // decide the type anew, so the same bytes now come back as a quoted string.
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_QSTRING), "Q:q");

  // An EOL pushed back gives its line back.
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "EOL");
  EXPECT_EQ(kel_lex_getsourceline(lex), 2u);
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(kel_lex_getsourceline(lex), 1u);
  EXPECT_EQ(next(KEL_LEXOPT_EOL | KEL_LEXOPT_INITIALWS), "EOL");

  // So does the white space of a new line.
  EXPECT_EQ(next(KEL_LEXOPT_EOL | KEL_LEXOPT_INITIALWS), "WS");
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_EOL | KEL_LEXOPT_INITIALWS), "WS");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:x");
  kel_textregion_t r;
  kel_lex_getlasttokentext(lex, &t, &r);
  EXPECT_EQ(std::string(r.base, r.length), "x");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "EOL");

  // And the end of the source.
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "EOF");
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "EOF");
}

TEST_F(LexTest, PushbackInsideParentheses) {
  master_style();
  open("( a\n b ) c\n");
  EXPECT_EQ(next(MASTER), "S:a");
  EXPECT_EQ(next(MASTER), "S:b");
  kel_token_t t{};
  // b was read inside the parentheses, and giving it back must leave them open. If the nesting
  // were lost, the ")" that follows would be unbalanced and c would not be reached.
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(kel_lex_getsourceline(lex), 2u);
  EXPECT_EQ(next(MASTER), "S:b");
  EXPECT_EQ(next(MASTER), "S:c");
  EXPECT_EQ(next(MASTER), "EOL");
}

TEST_F(LexTest, PushbackAfterComments) {
  kel_lex_setcomments(lex, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_DNSMASTERFILE);
  open("a /* one\ntwo */ b ; three\nc");
  kel_token_t t{};
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:a");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:b");
  EXPECT_EQ(kel_lex_getsourceline(lex), 2u);
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:b");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "EOL");
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "EOL");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:c");
  EXPECT_EQ(kel_lex_getsourceline(lex), 3u);
}

TEST_F(LexTest, NestedSourcesRestoreNameAndLine) {
  master_style();
  open("a b\nc\n");
  // The name goes to the source opened last, so it is set after open().
  ASSERT_EQ(kel_lex_setsourcename(lex, "outer.db"), KEL_R_SUCCESS);
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "S:a");

  open("x\ny");
  ASSERT_EQ(kel_lex_setsourcename(lex, "inner.db"), KEL_R_SUCCESS);
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "S:x");
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "EOL");
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "S:y");
  // The inner source stays current after its EOF, which is why its name and line can still be
  // asked for below.
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "EOF");
  EXPECT_STREQ(kel_lex_getsourcename(lex), "inner.db");
  EXPECT_EQ(kel_lex_getsourceline(lex), 2u);

  // Asking again goes back to the outer source where it stopped.
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "S:b");
  EXPECT_STREQ(kel_lex_getsourcename(lex), "outer.db");
  EXPECT_EQ(kel_lex_getsourceline(lex), 1u);
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "EOL");
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "S:c");
  EXPECT_EQ(kel_lex_getsourceline(lex), 2u);
}

TEST_F(LexTest, NestedSourcesClosedByTheCaller) {
  open("a b");
  kel_lex_setsourcename(lex, "outer");
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "S:a");
  open("x");
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "S:x");
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "EOF");
  // Closing the finished inner source by hand takes the place of the extra read that would
  // otherwise drop it; the next token comes from the outer text.
  ASSERT_EQ(kel_lex_close(lex), KEL_R_SUCCESS);
  EXPECT_STREQ(kel_lex_getsourcename(lex), "outer");
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "S:b");
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "EOF");
  // With no source beneath it, a further read repeats EOF; the source stays until it is closed.
  EXPECT_EQ(next(KEL_LEXOPT_EOF), "EOF");
  ASSERT_EQ(kel_lex_close(lex), KEL_R_SUCCESS);
  // Nothing is open now, so close reports KEL_R_NOMORE and a plain read fails. The NOMORE option
  // turns that failure into a token.
  EXPECT_EQ(kel_lex_close(lex), KEL_R_NOMORE);
  EXPECT_EQ(next(0), "!no more");
  EXPECT_EQ(next(KEL_LEXOPT_NOMORE), "NOMORE");
  EXPECT_EQ(kel_lex_getsourcename(lex), nullptr);
}

TEST_F(LexTest, WithoutEofOptionOnlyTheLastEndIsReported) {
  open("a\n");
  open("x");
  // Reading starts with the source opened last. Its end is passed over silently and the text
  // beneath goes on; the end with nothing beneath it is the one reported, as an error because the
  // EOF option is off.
  EXPECT_EQ(next(0), "S:x");
  EXPECT_EQ(next(0), "S:a");
  EXPECT_EQ(next(0), "!end of file");
}

TEST_F(LexTest, ParenthesesDoNotLeakAcrossSources) {
  master_style();
  open("( a");
  open("b )");
  // The source opened last is read first, and its ")" has no "(" of its own to close.
  EXPECT_EQ(next(MASTER), "S:b");
  EXPECT_EQ(next(MASTER), "!unbalanced parentheses");
}

TEST_F(LexTest, BufferLimitsAreRespected) {
  // The used region ends inside a word; the bytes after it are not read.
  char text[] = "abc def";
  kel_buffer_t b;
  kel__buffer_init(&b, text, sizeof(text) - 1);
  // Of the 7 bytes 5 are used, "abc d", and the position then moves past the "a", so "bc d" is
  // what the lexer may see.
  kel__buffer_add(&b, 5);
  kel__buffer_forward(&b, 1);
  ASSERT_EQ(kel_lex_openbuffer(lex, &b), KEL_R_SUCCESS);
  EXPECT_EQ(all(0), (V{"S:bc", "S:d", "EOF"}));
  // 5 used less 1 skipped is 4: reading the tokens did not advance the caller's buffer.
  EXPECT_EQ(kel__buffer_remaininglength(&b), 4u);

  // A buffer of exactly its bytes ending inside a quoted string, an
  // escape and a comment (ASan catches any read past them).
  const char *ends[] = {"\"abc", "abc\\", "a /* b", "x ;c"};
  for (const char *e : ends) {
    // The first call also drops the lexer that still has a source over the local b, before b goes
    // out of scope.
    make(256);
    kel_lex_setcomments(lex, KEL_LEXCOMMENT_C | KEL_LEXCOMMENT_DNSMASTERFILE);
    open(e);
    std::vector<std::string> got = all(KEL_LEXOPT_QSTRING | KEL_LEXOPT_ESCAPE);
    EXPECT_FALSE(got.empty()) << e;
  }
}

TEST_F(LexTest, Comments) {
  master_style();
  open("a ; first\n b\n");
  EXPECT_EQ(next(MASTER), "S:a");
  kel_textregion_t r;
  // A comment is found on the way to the next token, so after "a" there is none yet; reading the
  // EOL passes it. The text kept starts after the ';' and stops before the newline.
  EXPECT_EQ(kel_lex_getcomment(lex, &r), KEL_R_NOTFOUND);
  EXPECT_EQ(next(MASTER), "EOL");
  ASSERT_EQ(kel_lex_getcomment(lex, &r), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(r.base, r.length), " first");
  // getcomments returns the enabled comment styles, unlike getcomment, which returns the text of a
  // comment.
  EXPECT_EQ(kel_lex_getcomments(lex), unsigned(KEL_LEXCOMMENT_DNSMASTERFILE));
}

TEST_F(LexTest, FilesAndStreams) {
  char path[] = "/tmp/lex_testXXXXXX";
  // mkstemp replaces the XXXXXX in place, so path has to be a writable array and holds the real
  // name from here on.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  const char body[] = "one \"two\"\nthree\n";
  ASSERT_EQ(write(fd, body, sizeof(body) - 1), ssize_t(sizeof(body) - 1));
  close(fd);

  ASSERT_EQ(kel_lex_openfile(lex, path), KEL_R_SUCCESS);
  EXPECT_STREQ(kel_lex_getsourcename(lex), path);
  EXPECT_TRUE(kel_lex_isfile(lex));
  EXPECT_EQ(all(KEL_LEXOPT_EOL | KEL_LEXOPT_QSTRING),
            (V{"S:one", "Q:two", "EOL", "S:three", "EOL", "EOF"}));
  EXPECT_EQ(kel_lex_getsourceline(lex), 3u);
  ASSERT_EQ(kel_lex_close(lex), KEL_R_SUCCESS);

  FILE *fp = std::fopen(path, "r");
  ASSERT_NE(fp, nullptr);
  ASSERT_EQ(kel_lex_openstream(lex, fp), KEL_R_SUCCESS);
  EXPECT_TRUE(kel_lex_isfile(lex));
  // No more is taken from the stream than the token needs: the blank that ended "one" is the next
  // character the caller gets after the close.
  EXPECT_EQ(next(0), "S:one");
  ASSERT_EQ(kel_lex_close(lex), KEL_R_SUCCESS);
  // The stream is still the caller's.
  EXPECT_EQ(std::fgetc(fp), ' ');
  std::fclose(fp);
  // Removing the file is what makes the next open fail as not found. A directory exists but is
  // refused with a result of its own.
  unlink(path);

  EXPECT_EQ(kel_lex_openfile(lex, path), KEL_R_FILENOTFOUND);
  EXPECT_EQ(kel_lex_openfile(lex, "/tmp"), KEL_R_NOTFILE);
  open("x");
  EXPECT_FALSE(kel_lex_isfile(lex));
  // The number applies to the current source. Reading x passes no newline, so the line is still 41
  // afterwards.
  ASSERT_EQ(kel_lex_setsourceline(lex, 41), KEL_R_SUCCESS);
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:x");
  EXPECT_EQ(kel_lex_getsourceline(lex), 41u);
}

TEST_F(LexTest, SpecialsRoundTrip) {
  kel_lexspecials_t in = {};
  in['@'] = 1;
  kel_lex_setspecials(lex, in);
  kel_lexspecials_t out;
  // kel_lexspecials_t is an array type, so out is filled through its address without a "&", and
  // sizeof(in) below covers the whole table.
  kel_lex_getspecials(lex, out);
  EXPECT_EQ(std::memcmp(in, out, sizeof(in)), 0);
  open("a@b");
  EXPECT_EQ(all(0), (V{"S:a", "P:@", "S:b", "EOF"}));
}

// Specials, comments and options changed between tokens of one source
// take effect for the next token.
TEST_F(LexTest, SettingsChangedMidSourceApplyToTheNextToken) {
  open("a@b;c@d(e)f\\ g h");
  // With no specials, comments or options set, the blank is what ends the word. ESCAPE is off, so
  // the backslash before it does not protect it.
  EXPECT_EQ(next(0), "S:a@b;c@d(e)f\\");
  kel_lexspecials_t sp = {};
  sp['@'] = 1;
  kel_lex_setspecials(lex, sp);
  kel_lex_setcomments(lex, KEL_LEXCOMMENT_DNSMASTERFILE);
  // Fresh source with the same text, read under the new settings.
  open("a@b;c\n");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:a");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "P:@");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "S:b");
  EXPECT_EQ(next(KEL_LEXOPT_EOL), "EOL");
  kel_lex_setcomments(lex, 0);
  open("x;y(z)\\ w");
  // Comments are off again, which makes ';' part of the word, while "(" ends it through
  // DNSMULTILINE without being a special.
  EXPECT_EQ(next(KEL_LEXOPT_DNSMULTILINE), "S:x;y");
  EXPECT_EQ(next(KEL_LEXOPT_DNSMULTILINE | KEL_LEXOPT_ESCAPE), "S:z");
  EXPECT_EQ(next(KEL_LEXOPT_ESCAPE), "S:)\\ w");  // ")" is plain outside multi-line
}

// A run longer than the token limit is refused, not cut.
TEST_F(LexTest, LongRunOverTheLimitIsRefused) {
  make(8);
  open(std::string(20, 'a'));
  EXPECT_EQ(next(0), "!" + std::string(kel_result_totext(KEL_R_NOSPACE)));
}


// Files are read in chunks of 256 KiB.  Whatever falls on the edge of one,
// the tokens, their text for messages, the lines and the pushback are
// those of the same text read from one buffer.
TEST_F(LexTest, TokensAcrossTheFileChunkEdge) {
  constexpr std::size_t kChunk = 256 * 1024;
  // The limit has room for the 70-character word. One lexer serves the whole test, so read() must
  // close its source before the next call opens another.
  make(1024);
  master_style();
  const std::string tails[] = {
      "name 300 IN TXT \"a\\\"b; c\" ( 1\n  2 ) ; note\n",
      "a\\ b\\059c d\\\ne\n",
      "   x\t\ty\n\nz",
      std::string(70, 'L') + " " + std::string(3, 'm') + "\n",
      "\"open\nq\n",
  };
  // Every token with its last text and line, ungetting each once and
  // reading it again on the way.
  auto read = [&](bool from_file, const std::string &text) {
    std::vector<std::string> out;
    // mkstemp overwrites the template, so each call needs a fresh array.
    char path[] = "/tmp/lex_chunkXXXXXX";
    if (from_file) {
      int fd = mkstemp(path);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, text.data(), text.size()), ssize_t(text.size()));
      close(fd);
      EXPECT_EQ(kel_lex_openfile(lex, path), KEL_R_SUCCESS);
    } else {
      open(text);
    }
    for (int i = 0; i < 100; i++) {
      kel_token_t t{};
      kel_result_t r = kel_lex_gettoken(lex, MASTER | KEL_LEXOPT_EOF, &t);
      std::string d = describe(r, t);
      // An end or an error finishes the loop below and is not given back.
      if (r == KEL_R_SUCCESS && t.type != kel_tokentype_eof) {
        kel_lex_ungettoken(lex, &t);
        // describe() takes the token by reference, so it sees what gettoken wrote to t within the
        // same call, whichever argument is evaluated first.
        EXPECT_EQ(describe(kel_lex_gettoken(lex, MASTER | KEL_LEXOPT_EOF, &t), t), d);
      }
      kel_textregion_t last;
      kel_lex_getlasttokentext(lex, &t, &last);
      out.push_back(d + " [" + std::string(last.base, last.length) + "] " +
                    std::to_string(kel_lex_getsourceline(lex)));
      if (d == "EOF" || d[0] == '!') break;
    }
    kel_lex_close(lex);
    if (from_file) unlink(path);
    return out;
  };
  for (const std::string &tail : tails) {
    // A file smaller than a chunk is read in a piece of its own size.
    EXPECT_EQ(read(true, tail), read(false, tail)) << tail;
    for (std::size_t cut = 0; cut <= tail.size(); cut++) {
      // The chunk ends after `cut` bytes of the tail.
      std::string text = ";" + std::string(kChunk - cut - 2, '-') + "\n" + tail;
      // The ";", the dashes and the newline make kChunk - cut bytes. With cut 5 that is 262137 + 2
      // = 262139, and 5 bytes of the tail complete the 262144 of the chunk. Cuts run from 0, where
      // the whole tail lies in the next chunk, to the tail's full size.
      ASSERT_EQ(text.size() - tail.size() + cut, kChunk);
      EXPECT_EQ(read(true, text), read(false, text)) << "cut " << cut << " of " << tail;
    }
  }
}


// A token given back and read again, with the same options or ones that
// cannot change it, is the same token with the same text, line and what
// follows as when it was read once.
TEST_F(LexTest, TokenReadAgainIsTheSameToken) {
  master_style();
  // This local hides the fixture's texts within the test; open() still stores its copies in the
  // member.
  const std::string texts[] = {
      "a 300 IN TXT \"x y\" ; note\n  b ( 1\n 2 ) \"q\"\n\n; last\nend",
      "\"open\" 12 0x1f ab\\ c\n\tz\n",
  };
  const unsigned int again[] = {0, KEL_LEXOPT_QSTRING, KEL_LEXOPT_NOUNGET};
  for (const std::string &text : texts) {
    for (unsigned int extra : again) {
      // Lists the tokens of one pass with their text and line. With unget set, each token other
      // than an end or an error is given back once and read a second time, and the second reading
      // is what gets recorded.
      auto run = [&](bool unget) {
        std::vector<std::string> out;
        open(text);
        for (int i = 0; i < 60; i++) {
          kel_token_t t{};
          const unsigned int opts = MASTER | KEL_LEXOPT_EOF;
          std::string d = describe(kel_lex_gettoken(lex, opts, &t), t);
          // The extra option reaches the second read of a token alone; the token after it is first
          // read with plain opts again.
          if (unget && t.type != kel_tokentype_eof && d[0] != '!') {
            kel_lex_ungettoken(lex, &t);
            // QSTRING may not be added for a token that starts with a quote.
            unsigned int o = opts | extra;
            if (d.rfind("S:\"", 0) == 0) o = opts;
            d = describe(kel_lex_gettoken(lex, o, &t), t);
          }
          kel_textregion_t last;
          kel_lex_getlasttokentext(lex, &t, &last);
          out.push_back(d + " [" + std::string(last.base, last.length) + "] " +
                        std::to_string(kel_lex_getsourceline(lex)));
          if (d == "EOF" || d[0] == '!') break;
        }
        // Closing the source lets the next run start from its own text on the same lexer, with the
        // settings kept.
        kel_lex_close(lex);
        return out;
      };
      EXPECT_EQ(run(true), run(false)) << text << " / " << extra;
    }
  }
}

}  // namespace

namespace {

// Returns the line at hand without its newline and without using it up, or "-" when the lexer
// offers none.
std::string peek(kel_lex_t *lex) {
  const char *text = nullptr;
  std::size_t len = 0;
  if (!kel_lex_peekline(lex, &text, &len)) return "-";
  return std::string(text, len);
}

// A reader may take a whole line itself only where that reads as the
// tokens would: at a line's start, nothing given back or open, the line
// ended by a newline in the bytes at hand.  After it the lexer goes on
// as after the line's end of line.
TEST_F(LexTest, WholeLinesAtTheirStartOnly) {
  master_style();
  open("a b\n  c\nx (\n y )\nlast");
  EXPECT_EQ(peek(lex), "a b");
  EXPECT_EQ(next(MASTER), "S:a");
  EXPECT_EQ(peek(lex), "-");  // within the line
  EXPECT_EQ(next(MASTER), "S:b");
  EXPECT_EQ(next(MASTER), "EOL");
  EXPECT_EQ(peek(lex), "  c");
  kel_token_t t{};
  ASSERT_EQ(kel_lex_gettoken(lex, MASTER, &t), KEL_R_SUCCESS);
  // The position is back at the start of the line, but the WS waiting to be read again is enough
  // for peekline to refuse.
  kel_lex_ungettoken(lex, &t);
  EXPECT_EQ(peek(lex), "-");  // a token to read again
  EXPECT_EQ(next(MASTER), "WS");
  EXPECT_EQ(next(MASTER), "S:c");
  EXPECT_EQ(next(MASTER), "EOL");
  EXPECT_EQ(kel_lex_getsourceline(lex), 3u);
  EXPECT_EQ(peek(lex), "x (");
  // The line is skipped as raw text, so its "(" opens no group. Had it been read as a token, the
  // parentheses would be open and the peek at " y )" refused.
  kel_lex_skipline(lex);
  EXPECT_EQ(kel_lex_getsourceline(lex), 4u);
  // Blanks at the start of the next line are still an owner's absence.
  EXPECT_EQ(peek(lex), " y )");
  kel_lex_skipline(lex);
  EXPECT_EQ(peek(lex), "-");  // no newline after it
  // The tokens still reach the last line that peekline would not offer, since they do not need a
  // newline to end it.
  EXPECT_EQ(next(MASTER), "S:last");
  EXPECT_EQ(next(MASTER | KEL_LEXOPT_EOF), "EOF");
}

}  // namespace
