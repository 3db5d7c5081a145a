// Internals shared by the parser, the grammar and the ACL compiler.
#pragma once

#include <atomic>
#include <cstdarg>
#include <memory>
#include <memory_resource>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <kel/netaddr.h>
#include <kel/result.h>
#include <kel/sockaddr.h>
#include <kel/types.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include "lexer.h"

struct cfg_listelt {
  cfg_obj_t *obj;
  cfg_listelt *next;
};

struct cfg_mapentry {
  const cfg_clausedef *clause;
  cfg_obj_t *obj;
  // The clause name's folded first letter and length, kept with the entry:
  // a lookup passes over the entries of other names without reading them.
  char first = 0;
  std::uint16_t length = 0;
  std::uint16_t id = 0;  // the name's number (cfg_clausekey)
};

// The number of a clause's name, and how many names there are.
std::uint16_t cfg_clause_id(const cfg_clausedef *clause);
std::size_t cfg_clause_idcount();

// Makes the entry of `clause` (its name's first letter and length filled in).
cfg_mapentry cfg_mapentry_make(const cfg_clausedef *clause, cfg_obj_t *obj);

// The index of a large map: open addressing over the hashes of the folded
// clause names; a slot holds the hash and the entry's position plus one
// (0: an empty slot).
struct cfg_mapindex {
  struct slot {
    std::uint32_t hash = 0;
    std::uint32_t entry = 0;
  };
  std::vector<slot> slots;  // a power of two, at most half full
  std::vector<std::uint32_t> byid;  // name number -> entry's position plus one
};

// The value of an address object (sockaddr and netprefix types), kept
// apart: it is most of an object's size, and few objects are addresses.
struct cfg_address {
  kel_sockaddr_t sa{};
  kel_netaddr_t na{};
};

// The memory of one parse's objects, given back as one when the last of
// them is freed: a configuration of thousands of zones is tens of
// thousands of objects, made and freed together at every reload.  Only
// the parse allocates from it (one thread); objects may be freed anywhere.
//
// Blocks are of one size and a few of them are kept for the next parse
// (a reload parses again what it frees): given back to the C library they
// would be returned to the system and every page faulted in again.
class cfg_arena_memory : public std::pmr::memory_resource {
 public:
  cfg_arena_memory() = default;
  cfg_arena_memory(const cfg_arena_memory &) = delete;
  cfg_arena_memory &operator=(const cfg_arena_memory &) = delete;
  ~cfg_arena_memory() override;

  // allocate() without the virtual call, for the parser's many objects.
  void *take(std::size_t bytes, std::size_t alignment) {
    const std::size_t skip = (0 - reinterpret_cast<std::uintptr_t>(next_)) & (alignment - 1);
    if (next_ == nullptr || skip + bytes > left_) return do_allocate(bytes, alignment);
    void *p = next_ + skip;
    next_ += skip + bytes;
    left_ -= skip + bytes;
    return p;
  }

 private:
  static constexpr std::size_t kBlock = 64 * 1024 - 64;
  void *do_allocate(std::size_t bytes, std::size_t alignment) override;
  void do_deallocate(void *, std::size_t, std::size_t) override {}
  bool do_is_equal(const std::pmr::memory_resource &other) const noexcept override {
    return this == &other;
  }
  static void *take_block();
  static void give_block(void *block);
  std::vector<void *> blocks_;     // of kBlock bytes
  std::vector<void *> large_;      // pieces with a block of their own
  char *next_ = nullptr;
  std::size_t left_ = 0;
};

struct cfg_arena {
  cfg_arena() = default;
  cfg_arena(const cfg_arena &) = delete;
  cfg_arena &operator=(const cfg_arena &) = delete;
  ~cfg_arena();
  cfg_arena_memory memory;
  // Its live objects, plus one while the parse that fills it runs.
  std::atomic<std::size_t> live{1};
  // The names of the files its objects were read from.
  std::vector<std::shared_ptr<const std::string>> files;
  // The bytes the objects' texts lie in (wiped when freed: they hold the
  // secrets the objects hold).
  std::vector<cfg_lextext> texts;
};

// Drops one of the arena's counts; the last frees it.
void cfg_arena_release(cfg_arena *arena);

struct cfg_obj {
  explicit cfg_obj(cfg_arena *a)
      : arena(a), str(&a->memory), map(&a->memory), fields(&a->memory) {}
  const cfg_type_t *type = nullptr;
  std::atomic<int> refs{1};
  cfg_arena *arena;
  const std::string *file = nullptr;  // one of the arena's names
  unsigned int line = 0;
  bool boolean = false;
  std::uint32_t u32 = 0;
  std::uint64_t u64 = 0;
  std::pmr::string str;
  std::unique_ptr<cfg_address> addr;  // address objects only
  unsigned int prefixlen = 0;
  std::pmr::vector<cfg_mapentry> map;  // in the order written
  // Large maps (the built-in defaults, big option blocks): clause name ->
  // its entry in `map`, made once the map is parsed whole, for the
  // lookups that every zone's settings make through them.
  std::unique_ptr<const cfg_mapindex> mapindex;
  cfg_obj_t *mapname = nullptr;      // named maps
  // The text of a compound value as it was written, from its first token
  // to the last its parse looked at (one of the arena's texts); NULL when
  // it was not read in one piece.  Equal texts of one type are equal
  // values.
  const char *text = nullptr;
  std::uint32_t textlen = 0;
  cfg_listelt *head = nullptr, *tail = nullptr;
  unsigned int count = 0;
  std::pmr::vector<cfg_obj_t *> fields;  // tuples, in field order

  cfg_address &address() {
    if (!addr) addr = std::make_unique<cfg_address>();
    return *addr;
  }
};

// Type data.
struct cfg_enumdef {
  const char *const *values;  // NULL-terminated
  bool boolean_too;           // a boolean word is accepted as well
};

enum : unsigned int {
  CFG_FIELD_PLAIN = 0,
  CFG_FIELD_KW = 1,        // optional "name value", any order with other KW
  CFG_FIELD_KWREQ = 2,     // required "name value", any order with other KW
  CFG_FIELD_OPT = 3,       // optional: parsed unless ';', '{' or '}' follow
};

struct cfg_tuplefielddef {
  const char *name;
  const cfg_type_t *type;
  unsigned int kind;
  const char *keyword = nullptr;  // KW fields whose word is not the name
};

struct cfg_mapdef {
  std::uint64_t level;
  const char *levelname;
  const cfg_type_t *nametype;  // named maps: the name's type, else NULL
};

// The file name is the lexer's (sources live as long as the parse).
using cfg_filename = const std::shared_ptr<const std::string> *;

struct cfg_token {
  using kind_t = cfg_lexer::kind_t;
  static constexpr kind_t string = cfg_lexer::string, qstring = cfg_lexer::qstring,
                          special = cfg_lexer::special, eof = cfg_lexer::eof;
  kind_t kind = eof;
  std::string text;
  cfg_filename file = nullptr;
  unsigned int line = 0;
};

struct cfg_parser {
  kel_mem_t *mctx = nullptr;
  kel_log_t *lctx = nullptr;
  cfg_lexer lexer;
  cfg_parsecallback_t callback = nullptr;
  void *callbackarg = nullptr;
  unsigned int flags = 0;
  unsigned int errors = 0;
  unsigned int warnings = 0;
  unsigned int depth = 0;         // nesting of values, bounded
  unsigned int includes = 0;      // files opened by include
  bool peeked = false;
  cfg_token tok;
  kel_result_t lexresult = 0;     // a lexer failure seen by peek
  cfg_filename lastfile = nullptr;
  bool callback_failed = false;
  // Where the last consumed token was (a missing ';' belongs there).
  cfg_filename prevfile = nullptr;
  cfg_arena *arena = nullptr;  // the objects of the parse that runs
  unsigned int prevline = 0;
  bool texts_used = false;     // an object points into the lexer's bytes
};

struct cfg_printer {
  void (*f)(void *closure, const char *text, int textlen);
  void *closure;
  unsigned int flags;
  int indent;
};

// The texts of compound values: a mark at the value's first token (just
// peeked), and, once the value is parsed, its text from there to the last
// token looked at, when nothing between the two could make equal texts
// differ in value (an include, another read, invalidate()).
struct cfg_textmark {
  const char *begin = nullptr;
  unsigned long generation = 0;
};
cfg_textmark cfg_text_begin(const cfg_parser_t *pctx);
void cfg_text_end(cfg_parser_t *pctx, const cfg_textmark &mark, cfg_obj_t *obj);

// Objects.
// A new object of the parse that runs, at the token's place.
cfg_obj_t *cfg_obj_new(cfg_parser_t *pctx, const cfg_type_t *type);
void cfg_list_append(cfg_obj_t *list, cfg_obj_t *elt);

// Tokens.  A token peeked is asked for again and again: answered here.
kel_result_t cfg_peek_next(cfg_parser_t *pctx);
inline kel_result_t cfg_peek(cfg_parser_t *pctx) {
  return pctx->peeked ? KEL_R_SUCCESS : cfg_peek_next(pctx);
}
inline void cfg_consume(cfg_parser_t *pctx) {
  if (pctx->peeked) {
    pctx->prevfile = pctx->tok.file;
    pctx->prevline = pctx->tok.line;
  }
  pctx->peeked = false;
}
inline bool cfg_peek_special(cfg_parser_t *pctx, char c) {
  return cfg_peek(pctx) == KEL_R_SUCCESS && pctx->tok.kind == cfg_token::special &&
         pctx->tok.text[0] == c;
}
bool cfg_peek_word(cfg_parser_t *pctx, const char *word);
// A string or qstring follows.
inline bool cfg_peek_value(cfg_parser_t *pctx) {
  return cfg_peek(pctx) == KEL_R_SUCCESS &&
         (pctx->tok.kind == cfg_token::string || pctx->tok.kind == cfg_token::qstring);
}
// Consumes the special c, or says what came instead.
kel_result_t cfg_expect_special_failed(cfg_parser_t *pctx, char c);
inline kel_result_t cfg_expect_special(cfg_parser_t *pctx, char c) {
  const kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  if (pctx->tok.kind == cfg_token::special && pctx->tok.text[0] == c) {
    cfg_consume(pctx);
    return KEL_R_SUCCESS;
  }
  return cfg_expect_special_failed(pctx, c);
}
// A bare or quoted word, consumed.
kel_result_t cfg_get_word(cfg_parser_t *pctx, bool quoted_ok, std::pmr::string *out);
void cfg_parser_error(cfg_parser_t *pctx, bool near, const char *fmt, ...)
    __attribute__((format(printf, 3, 4)));
void cfg_parser_warning(cfg_parser_t *pctx, const char *fmt, ...)
    __attribute__((format(printf, 2, 3)));
kel_result_t cfg_parser_include(cfg_parser_t *pctx, const std::string &file);
kel_result_t cfg_parse_obj(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret);

// Value parsers and printers usable in grammar tables.
kel_result_t cfg_parse_void(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_uint32(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_uint64(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_boolean(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_enum(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_qstring(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_astring(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_ustring(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_tuple(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_bracketed_list(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_spacelist(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_mapbody(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_map(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
// Indexes a map that was parsed whole, when it is large enough to pay.
void cfg_map_index(cfg_obj_t *map);
kel_result_t cfg_parse_named_map(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_sockaddr(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_netprefix(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_fixedpoint(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
kel_result_t cfg_parse_percentage(cfg_parser_t *, const cfg_type_t *, cfg_obj_t **);
// Whether text is an IPv4 / IPv6 address literal (for element choices).
// A scope given by an interface's name depends on the host, not only on
// the text: it ends the text of the values around it.
bool cfg_text_isaddress(cfg_parser_t *pctx, const std::string &text);
kel_result_t cfg_text_toaddr(cfg_parser_t *pctx, const std::string &text, kel_netaddr_t *na,
                             bool scope_ok);

void cfg_print_obj(cfg_printer *p, const cfg_obj_t *obj);
void cfg_print_chars(cfg_printer *p, const char *text, std::size_t len);
void cfg_print_cstr(cfg_printer *p, const char *s);
void cfg_print_indent(cfg_printer *p);
void cfg_print_void(cfg_printer *, const cfg_obj_t *);
void cfg_print_uint32(cfg_printer *, const cfg_obj_t *);
void cfg_print_uint64(cfg_printer *, const cfg_obj_t *);
void cfg_print_boolean(cfg_printer *, const cfg_obj_t *);
void cfg_print_ustring(cfg_printer *, const cfg_obj_t *);
void cfg_print_qstring(cfg_printer *, const cfg_obj_t *);
void cfg_print_secret(cfg_printer *, const cfg_obj_t *);
void cfg_print_tuple(cfg_printer *, const cfg_obj_t *);
void cfg_print_bracketed_list(cfg_printer *, const cfg_obj_t *);
void cfg_print_spacelist(cfg_printer *, const cfg_obj_t *);
void cfg_print_mapbody(cfg_printer *, const cfg_obj_t *);
void cfg_print_map(cfg_printer *, const cfg_obj_t *);
void cfg_print_sockaddr(cfg_printer *, const cfg_obj_t *);
void cfg_print_netprefix(cfg_printer *, const cfg_obj_t *);
void cfg_print_fixedpoint(cfg_printer *, const cfg_obj_t *);
void cfg_print_percentage(cfg_printer *, const cfg_obj_t *);

// Types the ACL compiler recognises in address-match lists.
extern const cfg_type_t cfg_type_keyref;    // tuple "name"
extern const cfg_type_t cfg_type_negated;   // tuple "value"
extern const cfg_type_t cfg_type_aclname;   // string
extern const cfg_type_t cfg_type_aml_netprefix;

// Objects of the sockaddr parsers: which address families and forms.
enum : unsigned int {
  CFG_ADDR_V4OK = 0x1,
  CFG_ADDR_V6OK = 0x2,
  CFG_ADDR_WILDOK = 0x4,   // "*"
  CFG_ADDR_PORTOK = 0x8,   // "port N|*"
};
struct cfg_sockaddrdef {
  unsigned int flags;
};
