// The configuration library: parser, parsed objects, printer.
//
// A parse turns text in the configuration language into a tree of
// objects under a grammar type (kelcfg/grammar.h lists the grammars).
// Every object keeps the file and line where its text began, so callers
// can log problems at the place they were written (cfg_obj_log).
//
// Errors and warnings are logged as "file:line: message" through the
// parser's log context (category "config", module "kelcfg/parser"), or on
// standard error when the parser has none.  Parsed objects are read-only
// and reference-counted; they outlive the parser that made them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include <kel/netaddr.h>
#include <kel/sockaddr.h>
#include <kel/types.h>

struct cfg_parser;   using cfg_parser_t = cfg_parser;
struct cfg_obj;      using cfg_obj_t = cfg_obj;
struct cfg_listelt;  using cfg_listelt_t = cfg_listelt;
struct cfg_type;     using cfg_type_t = cfg_type;
struct cfg_aclconfctx; using cfg_aclconfctx_t = cfg_aclconfctx;

// Called while parsing, right after the value of a clause that asks for
// it (the "directory" option) has been read; a failure fails the parse.
using cfg_parsecallback_t = kel_result_t (*)(const char *clausename,
                                             const cfg_obj_t *obj, void *arg);

// Parser flags (cfg_parser_setflags).
enum : unsigned int {
  CFG_PCTX_NOOBSOLETEWARN = 0x1,  // built-in text: no obsolete warnings
};

// Parser.  lctx may be NULL (messages go to standard error).
kel_result_t cfg_parser_create(kel_mem_t *mctx, kel_log_t *lctx, cfg_parser_t **ret);
void cfg_parser_setcallback(cfg_parser_t *pctx, cfg_parsecallback_t callback, void *arg);
void cfg_parser_setflags(cfg_parser_t *pctx, unsigned int flags, bool turn_on);
// Forgets the state of an earlier parse (error counts, open sources).
void cfg_parser_reset(cfg_parser_t *pctx);
void cfg_parser_destroy(cfg_parser_t **pctxp);

// Parses a whole file / the used region of a buffer.  KEL_R_FAILURE for
// syntax and grammar errors (each logged), KEL_R_FILENOTFOUND and other
// open results for the file itself, or the callback's failure.  ret must
// point to NULL and is written only on success.
kel_result_t cfg_parse_file(cfg_parser_t *pctx, const char *file,
                            const cfg_type_t *type, cfg_obj_t **ret);
kel_result_t cfg_parse_buffer(cfg_parser_t *pctx, kel_buffer_t *buffer,
                              const cfg_type_t *type, cfg_obj_t **ret);
// The same with the name shown in messages (default "none").
kel_result_t cfg_parse_buffer2(cfg_parser_t *pctx, kel_buffer_t *buffer,
                               const char *file, const cfg_type_t *type,
                               cfg_obj_t **ret);

// Objects.
void cfg_obj_attach(cfg_obj_t *src, cfg_obj_t **dest);
// Drops one reference (pctx may be NULL) and clears *obj.
void cfg_obj_destroy(cfg_parser_t *pctx, cfg_obj_t **obj);

const cfg_type_t *cfg_obj_gettype(const cfg_obj_t *obj);
const char *cfg_obj_file(const cfg_obj_t *obj);  // "none" when unknown
unsigned int cfg_obj_line(const cfg_obj_t *obj);
// Name of the object's grammar type ("uint32", "view", ...).
const char *cfg_obj_typename(const cfg_obj_t *obj);

bool cfg_obj_isvoid(const cfg_obj_t *obj);
bool cfg_obj_ismap(const cfg_obj_t *obj);
bool cfg_obj_islist(const cfg_obj_t *obj);
bool cfg_obj_istuple(const cfg_obj_t *obj);
bool cfg_obj_isstring(const cfg_obj_t *obj);
bool cfg_obj_isboolean(const cfg_obj_t *obj);
bool cfg_obj_isuint32(const cfg_obj_t *obj);
bool cfg_obj_isuint64(const cfg_obj_t *obj);
bool cfg_obj_isnumber(const cfg_obj_t *obj);   // uint32 or uint64
bool cfg_obj_issockaddr(const cfg_obj_t *obj);
bool cfg_obj_isnetprefix(const cfg_obj_t *obj);
bool cfg_obj_isfixedpoint(const cfg_obj_t *obj);
bool cfg_obj_ispercentage(const cfg_obj_t *obj);

// Accessors: the object must be of the kind (checked by assertion).
const char *cfg_obj_asstring(const cfg_obj_t *obj);
std::uint32_t cfg_obj_asuint32(const cfg_obj_t *obj);
std::uint64_t cfg_obj_asuint64(const cfg_obj_t *obj);
bool cfg_obj_asboolean(const cfg_obj_t *obj);
// Port 0 means no port was written (or "port *").
const kel_sockaddr_t *cfg_obj_assockaddr(const cfg_obj_t *obj);
void cfg_obj_asnetprefix(const cfg_obj_t *obj, kel_netaddr_t *netaddr,
                         unsigned int *prefixlen);
// Fixed point with two decimals, as hundredths ("1.5" -> 150).
std::uint32_t cfg_obj_asfixedpoint(const cfg_obj_t *obj);
std::uint32_t cfg_obj_aspercentage(const cfg_obj_t *obj);

// The text a map, tuple or list was read from, as written: from its first
// token to the last its parse looked at, with the spacing and comments
// between.  NULL when the parser kept none (a value with an include inside,
// a file read in pieces, an address scoped by an interface's name); the
// text lives as long as the object.
const char *cfg_obj_text(const cfg_obj_t *obj, std::size_t *length);

// Whether two objects hold the same values: the same grammar types, equal
// values, lists in the same order, maps with the same clauses in any order;
// where they were written is not compared.  Two NULLs are equal.
bool cfg_obj_equal(const cfg_obj_t *a, const cfg_obj_t *b);
// The same for two maps, leaving out the clauses named in `except` (a
// NULL-ended list of names, case ignored) at the maps' own level.
bool cfg_map_equal_except(const cfg_obj_t *a, const cfg_obj_t *b, const char *const *except);

// Maps: KEL_R_NOTFOUND when the clause was not written.  A repeatable
// clause gives a list of its values.
kel_result_t cfg_map_get(const cfg_obj_t *mapobj, const char *name, const cfg_obj_t **obj);
// A clause name turned into its number once (case ignored; 0 for a name
// no clause has), for code that looks the same names up in many maps:
// cfg_map_getkey then compares numbers only.
struct cfg_clausekey_t {
  unsigned int id;
};
cfg_clausekey_t cfg_clausekey(const char *name);
kel_result_t cfg_map_getkey(const cfg_obj_t *mapobj, cfg_clausekey_t key,
                            const cfg_obj_t **obj);
// The key of a clause name written in the code, made once where it is
// written.
#define CFG_CLAUSEKEY(text)                                        \
  ([]() -> cfg_clausekey_t {                                       \
    static const cfg_clausekey_t clausekey_ = cfg_clausekey(text); \
    return clausekey_;                                             \
  }())
// The name of a named map (zone, view, key, channel, ...), or NULL.
const cfg_obj_t *cfg_map_getname(const cfg_obj_t *mapobj);
// Number of clauses written.
unsigned int cfg_map_count(const cfg_obj_t *mapobj);

// Tuples: the field by name (a field that was not written is a void
// object).  Asking for a name the tuple type lacks is an assertion.
const cfg_obj_t *cfg_tuple_get(const cfg_obj_t *tupleobj, const char *name);

// Lists (NULL is an empty list).
const cfg_listelt_t *cfg_list_first(const cfg_obj_t *obj);
const cfg_listelt_t *cfg_list_next(const cfg_listelt_t *elt);
unsigned int cfg_list_length(const cfg_obj_t *obj, bool recurse);
cfg_obj_t *cfg_listelt_value(const cfg_listelt_t *elt);

// Printing: canonical text through f(closure, text, textlen).
enum : unsigned int {
  CFG_PRINTER_XKEY = 0x1,  // secrets print as "*****"
};
void cfg_printx(const cfg_obj_t *obj, unsigned int flags,
                void (*f)(void *closure, const char *text, int textlen),
                void *closure);
void cfg_print(const cfg_obj_t *obj,
               void (*f)(void *closure, const char *text, int textlen),
               void *closure);

// Logs "file:line: " and the message in category "config", module
// "kelcfg/config" (standard error without lctx).
void cfg_obj_log(const cfg_obj_t *obj, kel_log_t *lctx, int level, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));
