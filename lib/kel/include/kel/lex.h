// The lexer: one tokenizer under the master-file reader, rdata text, the
// configuration parser and the update client's command lines.
//
// Sources form a stack: opening a file, stream or buffer pushes it and
// the lexer reads the newest.  When the newest source ends:
//   - with KEL_LEXOPT_EOF an EOF token is returned for that source; the
//     caller may close it, or simply ask again: the next call drops the
//     ended source and goes on with the one below;
//   - without KEL_LEXOPT_EOF an inner source is dropped silently and only
//     the end of the last one is reported (result KEL_R_EOF).
// With no source at all gettoken gives KEL_R_NOMORE (or a NOMORE token
// with KEL_LEXOPT_NOMORE).
//
// Token text (string, qstring, btext) lives in the lexer and stays valid
// until the next gettoken or ungettoken; it is NUL-terminated.
//
// Characters:
//   - white space is space, tab and carriage return; newline ends a line
//     (an EOL token with KEL_LEXOPT_EOL, otherwise white space);
//   - specials (setspecials) are one-character tokens and end strings;
//     with KEL_LEXOPT_DNSMULTILINE "(" and ")" always delimit, are never
//     returned, and newlines between them are white space;
//   - with KEL_LEXOPT_ESCAPE a backslash makes the next character part of
//     an unquoted string (a "\;" is no comment, "\ " no separator); the
//     backslash is kept, so "\DDD" and "\X" reach the rdata parsers as
//     written;
//   - in a qstring a backslash always protects the next character (so
//     "\"" does not end it); both are kept unless
//     KEL_LEXOPT_QSTRINGUNESCAPE asks for the escaped character alone.
//
// Line numbers count every newline consumed, including those inside
// parentheses, quoted strings and C comments; after an EOL token the line
// is the next one.  Errors leave the line at the place of the fault:
//   token longer than max_token_size        KEL_R_NOSPACE
//   quote not closed at end of line/source  KEL_R_UNBALANCEDQUOTES
//   ")" without "(", "(" open at the end,
//   brace text not closed                   KEL_R_UNBALANCED
//   end inside an escape or C comment       KEL_R_UNEXPECTEDEND
//   number above ULONG_MAX                  KEL_R_RANGE (BADNUMBER from
//                                           getmastertoken/getoctaltoken)
//   opening a directory                     KEL_R_NOTFILE
//   read error of a file                    KEL_R_IOERROR
#pragma once

#include <cstdio>

#include <kel/region.h>
#include <kel/types.h>

enum kel_tokentype_t : unsigned int {
  kel_tokentype_unknown = 0,
  kel_tokentype_string = 1,
  kel_tokentype_number = 2,
  kel_tokentype_qstring = 3,
  kel_tokentype_eol = 4,
  kel_tokentype_eof = 5,
  kel_tokentype_initialws = 6,
  kel_tokentype_special = 7,
  kel_tokentype_nomore = 8,
  kel_tokentype_btext = 9,
};

struct kel_token {
  kel_tokentype_t type;
  union {
    char as_char;                     // special
    unsigned long as_ulong;           // number
    kel_textregion_t as_textregion;   // string, qstring, btext
    kel_region_t as_region;           // the same bytes
    void *as_pointer;
  } value;
};
using kel_token_t = kel_token;

// Options of gettoken.
enum : unsigned int {
  KEL_LEXOPT_EOL = 0x0001,          // return newlines as EOL tokens
  KEL_LEXOPT_EOF = 0x0002,          // return the end of a source as a token
  KEL_LEXOPT_INITIALWS = 0x0004,    // a line starting with white space
  KEL_LEXOPT_NUMBER = 0x0008,       // all-digit strings are numbers
  KEL_LEXOPT_QSTRING = 0x0010,      // "..." is a quoted string
  KEL_LEXOPT_DNSMULTILINE = 0x0020, // parentheses join lines
  KEL_LEXOPT_NOMORE = 0x0040,       // a NOMORE token when no source is left
  KEL_LEXOPT_CNUMBER = 0x0080,      // numbers may be 0x... hex or 0... octal
  KEL_LEXOPT_ESCAPE = 0x0100,       // backslash escapes in unquoted strings
  KEL_LEXOPT_QSTRINGMULTILINE = 0x0200,  // quoted strings may span lines
  KEL_LEXOPT_OCTAL = 0x0400,        // numbers are octal
  KEL_LEXOPT_BTEXT = 0x0800,        // {...} (nested) is one brace-text token
  KEL_LEXOPT_NOUNGET = 0x1000,      // this token will not be pushed back
  KEL_LEXOPT_QSTRINGUNESCAPE = 0x2000,  // "\X" in a qstring gives "X"
};

// Comment styles (setcomments).
enum : unsigned int {
  KEL_LEXCOMMENT_C = 0x01,              // /* ... */
  KEL_LEXCOMMENT_CPLUSPLUS = 0x02,      // // to end of line
  KEL_LEXCOMMENT_SHELL = 0x04,          // # to end of line
  KEL_LEXCOMMENT_DNSMASTERFILE = 0x08,  // ; to end of line
};

using kel_lexspecials_t = char[256];

// max_token_size: the longest token text accepted (at least 1).
kel_result_t kel_lex_create(kel_mem_t *mctx, std::size_t max_token_size,
                            kel_lex_t **lexp);
// Closes every source still open, then frees the lexer.
void kel_lex_destroy(kel_lex_t **lexp);

unsigned int kel_lex_getcomments(kel_lex_t *lex);
void kel_lex_setcomments(kel_lex_t *lex, unsigned int comments);
void kel_lex_getspecials(kel_lex_t *lex, kel_lexspecials_t specials);
// specials[c] non-zero makes c a token of its own.
void kel_lex_setspecials(kel_lex_t *lex, const kel_lexspecials_t specials);

// Opens and pushes a file (read through stdio).  KEL_R_FILENOTFOUND,
// KEL_R_NOPERM, KEL_R_IOERROR...
kel_result_t kel_lex_openfile(kel_lex_t *lex, const char *filename);
// Pushes an open stream; close does not close it.
kel_result_t kel_lex_openstream(kel_lex_t *lex, FILE *stream);
// Pushes the remaining bytes of a buffer ([current, used)); the buffer
// must outlive the source and is never read beyond its used region.
kel_result_t kel_lex_openbuffer(kel_lex_t *lex, kel_buffer_t *buffer);
// Drops the newest source: KEL_R_NOMORE when there is none.
kel_result_t kel_lex_close(kel_lex_t *lex);

kel_result_t kel_lex_gettoken(kel_lex_t *lex, unsigned int options,
                              kel_token_t *token);
// A token of an expected type (string, qstring, number) in master-file
// manner: options EOL, EOF, DNSMULTILINE and ESCAPE, plus QSTRING or
// NUMBER by `expect`.  A qstring expectation accepts a plain string too.
// EOL/EOF are returned when eol_ok; otherwise they are pushed back and
// the result is KEL_R_UNEXPECTEDEND.  Another type is pushed back and
// gives KEL_R_BADNUMBER (number expected) or KEL_R_UNEXPECTEDTOKEN.
kel_result_t kel_lex_getmastertoken(kel_lex_t *lex, kel_token_t *token,
                                    kel_tokentype_t expect, bool eol_ok);
// The same for an octal number (file modes).
kel_result_t kel_lex_getoctaltoken(kel_lex_t *lex, kel_token_t *token, bool eol_ok);
// Pushes back the last token read (one level): the next gettoken reads
// its characters again, so different options may give a different token.
void kel_lex_ungettoken(kel_lex_t *lex, kel_token_t *token);
// The text of the last token read, also after ungettoken (for messages).
void kel_lex_getlasttokentext(kel_lex_t *lex, kel_token_t *token,
                              kel_textregion_t *r);
// The text of the last comment skipped by the last gettoken (without
// its delimiters, cut at max_token_size): KEL_R_NOTFOUND when none.
kel_result_t kel_lex_getcomment(kel_lex_t *lex, kel_textregion_t *r);

// Name and line of the newest source (NULL / 0 when there is none).
const char *kel_lex_getsourcename(kel_lex_t *lex);
unsigned long kel_lex_getsourceline(kel_lex_t *lex);
kel_result_t kel_lex_setsourcename(kel_lex_t *lex, const char *name);
kel_result_t kel_lex_setsourceline(kel_lex_t *lex, unsigned long line);
// Whether the newest source is a file or stream (false without source).
bool kel_lex_isfile(kel_lex_t *lex);

// A reader that can take a whole line itself: at the start of a line,
// with nothing given back or pending (no token to read again, no open
// parenthesis), the rest of the line up to its newline when all of it is
// in the bytes at hand.  False otherwise (then read tokens as usual).
bool kel_lex_peekline(kel_lex_t *lex, const char **text, std::size_t *length);
// Consumes the line kel_lex_peekline just showed (nothing read since)
// and its newline, as reading its tokens and the end of line would.
void kel_lex_skipline(kel_lex_t *lex);
