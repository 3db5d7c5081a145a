// Tuples, lists and maps: the compound types every grammar is made of.
#include <string_view>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>

#include "internal.h"

// Reads and prints tuples, lists and maps, driven by the tables in each type's "of" pointer. The
// parse functions peek first, create an object, fill it through cfg_parse_obj, and on failure
// destroy what they made and leave *ret alone. Map bodies look up each word in a clause index
// built once from cfg_clauses, then pick the clause by the map's level. A field left out of a
// tuple becomes a void object, so a finished tuple has no null fields, and the printers skip the
// void ones.
static cfg_obj_t *new_void(cfg_parser_t *pctx) { return cfg_obj_new(pctx, &cfg_type_void); }

static unsigned int nfields(const cfg_tuplefielddef *f) {
  unsigned int n = 0;
  while (f[n].name != nullptr) n++;
  return n;
}

namespace {

// Folds ASCII letters only and ignores the locale, so the index gives the same answers everywhere.
char fold(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// fold() of every byte, for the words looked up.
struct fold_table {
  char to[256] = {};
  constexpr fold_table() {
    for (int c = 0; c < 256; c++) {
      to[c] = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
  }
};
constexpr fold_table kFold;

// Clause names are short: a longer word is no clause's.
constexpr std::size_t kLongestName = 64;

// find() repeats this loop with the same two constants while it folds a word. The two must change
// together, or words would be sought from the wrong slot. The cast keeps bytes above 127 from
// being sign-extended.
std::uint32_t name_hash(std::string_view folded) {
  std::uint32_t h = 2166136261u;
  for (char c : folded) h = (h ^ static_cast<unsigned char>(c)) * 16777619u;
  return h;
}

// The clause table by folded name (the entries of one name in table
// order) and its required clauses.  Every clause of every map is looked up
// here, for every zone of a file of thousands: an open-addressing table
// over the folded names, filled once (the table never changes), answers
// a word without copying it.
struct clause_index {
  // One name can have several clauses: "masters" is a statement at the top level and a plain list
  // inside a zone.
  struct name_entry {
    std::string folded;
    std::vector<const cfg_clausedef *> clauses;
  };
  std::vector<name_entry> names;     // by number - 1
  std::vector<std::uint16_t> slots;  // number, 0 for an empty slot
  std::vector<const cfg_clausedef *> required;
  std::vector<cfg_mapentry> entryof;  // every clause its entry's name fields
  clause_index() {
    std::vector<std::string> folded_of;
    for (const cfg_clausedef *c = cfg_clauses; c->name != nullptr; c++) {
      std::string folded(c->name);
      for (char &ch : folded) ch = fold(ch);
      // find() turns away longer words unseen, so a longer clause name in the table could not be
      // looked up; this stops the program instead.
      INSIST(folded.size() <= kLongestName);
      // Numbers start at 1 in order of first appearance, which leaves 0 free to mean "no such
      // name" here and "empty" in slots.
      std::uint16_t id = 0;
      for (std::size_t i = 0; i < names.size() && id == 0; i++) {
        if (names[i].folded == folded) id = static_cast<std::uint16_t>(i + 1);
      }
      if (id == 0) {
        names.push_back({folded, {}});
        id = static_cast<std::uint16_t>(names.size());
      }
      names[id - 1].clauses.push_back(c);
      if ((c->flags & CFG_CLAUSEFLAG_REQUIRED) != 0) required.push_back(c);
      cfg_mapentry e{c, nullptr};
      e.first = folded[0];
      e.length = static_cast<std::uint16_t>(folded.size());
      e.id = id;
      // One entry is pushed per table row, duplicates of a name included, so the position here
      // equals the clause's position in cfg_clauses.
      entryof.push_back(e);
    }
    // A power of two at least four times the number of names: 200 names give 1024 slots. The mask
    // then works as a remainder, and a probe is sure to meet an empty slot and stop.
    std::size_t size = 1;
    while (size < names.size() * 4) size <<= 1;
    slots.assign(size, 0);
    for (std::size_t i = 0; i < names.size(); i++) {
      std::size_t s = name_hash(names[i].folded) & (size - 1);
      while (slots[s] != 0) s = (s + 1) & (size - 1);
      slots[s] = static_cast<std::uint16_t>(i + 1);
    }
  }
  // The number of a word, case ignored; 0 for none.
  std::uint16_t find(std::string_view word) const {
    // This also keeps the copy below within buf.
    if (word.size() > kLongestName) return 0;
    char buf[kLongestName];
    std::uint32_t h = 2166136261u;  // name_hash, as the letters are folded
    for (std::size_t i = 0; i < word.size(); i++) {
      buf[i] = kFold.to[static_cast<unsigned char>(word[i])];
      h = (h ^ static_cast<unsigned char>(buf[i])) * 16777619u;
    }
    const std::string_view folded(buf, word.size());
    const std::size_t mask = slots.size() - 1;
    // Walks the same path the constructor took when it placed the name, so the first empty slot
    // proves the word is absent.
    for (std::size_t s = h & mask; slots[s] != 0; s = (s + 1) & mask) {
      if (names[slots[s] - 1].folded == folded) return slots[s];
    }
    return 0;
  }
};

const clause_index &clauses() {
  // Built on the first call; C++ guarantees that threads arriving together wait for that one
  // construction. Afterwards the index is only read.
  static const clause_index index;
  return index;
}

}  // namespace

std::uint16_t cfg_clause_id(const cfg_clausedef *clause) {
  // The subtraction needs a pointer into cfg_clauses itself; a copy of a clause would give a
  // meaningless index.
  return clauses().entryof[static_cast<std::size_t>(clause - cfg_clauses)].id;
}

cfg_mapentry cfg_mapentry_make(const cfg_clausedef *clause, cfg_obj_t *obj) {
  cfg_mapentry e = clauses().entryof[static_cast<std::size_t>(clause - cfg_clauses)];
  e.obj = obj;
  return e;
}

// Numbers run from 1 to this count, so an array indexed by number needs one element more.
std::size_t cfg_clause_idcount() { return clauses().names.size(); }

cfg_clausekey_t cfg_clausekey(const char *name) {
  REQUIRE(name != nullptr);
  return cfg_clausekey_t{clauses().find(name)};
}

static bool is_kw(unsigned int kind) { return kind == CFG_FIELD_KW || kind == CFG_FIELD_KWREQ; }

// Plain and optional fields are read by position. Neighbouring keyword fields form a run whose
// members may come in any order, each at most once.
kel_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *fields = static_cast<const cfg_tuplefielddef *>(type->of);
  unsigned int n = nfields(fields);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const cfg_textmark mark = cfg_text_begin(pctx);
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  // Null marks a field not read yet. The keyword loop relies on it to spot repeats, and the
  // failure path to destroy a half-filled tuple.
  obj->fields.assign(n, nullptr);
  unsigned int i = 0;
  while (i < n) {
    const cfg_tuplefielddef &f = fields[i];
    if (is_kw(f.kind)) {
      unsigned int end = i;
      while (end < n && is_kw(fields[end].kind)) end++;
      for (;;) {
        r = cfg_peek(pctx);
        if (r != KEL_R_SUCCESS) goto fail;
        if (pctx->tok.kind != cfg_token::string) break;
        unsigned int j;
        for (j = i; j < end; j++) {
          const char *kw = fields[j].keyword != nullptr ? fields[j].keyword : fields[j].name;
          // A field already filled no longer matches, so in "port 1 port 2" the second "port" ends
          // the run and is left for whatever is read next.
          if (obj->fields[j] == nullptr && strcasecmp(kw, pctx->tok.text.c_str()) == 0) {
            break;
          }
        }
        if (j == end) break;
        cfg_consume(pctx);
        r = cfg_parse_obj(pctx, fields[j].type, &obj->fields[j]);
        if (r != KEL_R_SUCCESS) goto fail;
      }
      // Keywords not seen become void objects, except required ones, whose absence is an error.
      for (unsigned int j = i; j < end; j++) {
        if (obj->fields[j] != nullptr) continue;
        if (fields[j].kind == CFG_FIELD_KWREQ) {
          cfg_parser_error(pctx, true, "missing '%s'", fields[j].name);
          r = KEL_R_FAILURE;
          goto fail;
        }
        obj->fields[j] = new_void(pctx);
      }
      i = end;
      continue;
    }
    if (f.kind == CFG_FIELD_OPT && !cfg_peek_value(pctx)) {
      // Peeking again tells a value that is absent from a token that could not be read.
      r = cfg_peek(pctx);
      if (r != KEL_R_SUCCESS) goto fail;
      obj->fields[i] = new_void(pctx);
    } else {
      r = cfg_parse_obj(pctx, f.type, &obj->fields[i]);
      if (r != KEL_R_SUCCESS) goto fail;
    }
    i++;
  }
  cfg_text_end(pctx, mark, obj);
  *ret = obj;
  return KEL_R_SUCCESS;
fail:
  cfg_obj_destroy(pctx, &obj);
  return r;
}

void cfg_print_tuple(cfg_printer *p, const cfg_obj_t *obj) {
  const auto *fields = static_cast<const cfg_tuplefielddef *>(obj->type->of);
  bool first = true;
  // Fields come out in table order, so keywords written in another order are printed rearranged.
  for (unsigned int i = 0; fields[i].name != nullptr; i++) {
    const cfg_obj_t *v = obj->fields[i];
    if (v == nullptr || v->type->rep == cfg_rep_void) continue;
    if (!first) cfg_print_chars(p, " ", 1);
    first = false;
    if (is_kw(fields[i].kind)) {
      cfg_print_cstr(p, fields[i].keyword != nullptr ? fields[i].keyword : fields[i].name);
      cfg_print_chars(p, " ", 1);
    }
    cfg_print_obj(p, v);
  }
}

// { elt; elt; ... }
kel_result_t cfg_parse_bracketed_list(cfg_parser_t *pctx, const cfg_type_t *type,
                                      cfg_obj_t **ret) {
  const auto *elttype = static_cast<const cfg_type_t *>(type->of);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const cfg_textmark mark = cfg_text_begin(pctx);
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  r = cfg_expect_special(pctx, '{');
  if (r != KEL_R_SUCCESS) goto fail;
  for (;;) {
    r = cfg_peek(pctx);
    if (r != KEL_R_SUCCESS) goto fail;
    if (cfg_peek_special(pctx, '}')) break;
    if (pctx->tok.kind == cfg_token::eof) {
      // The '}' cannot be there at the end of the input; asking for it produces the error for an
      // unclosed list.
      r = cfg_expect_special(pctx, '}');
      goto fail;
    }
    cfg_obj_t *elt = nullptr;
    r = cfg_parse_obj(pctx, elttype, &elt);
    if (r != KEL_R_SUCCESS) goto fail;
    // The list owns the element from here on, so a missing ';' below frees both by destroying the
    // list.
    cfg_list_append(obj, elt);
    r = cfg_expect_special(pctx, ';');
    if (r != KEL_R_SUCCESS) goto fail;
  }
  cfg_consume(pctx);
  cfg_text_end(pctx, mark, obj);
  *ret = obj;
  return KEL_R_SUCCESS;
fail:
  cfg_obj_destroy(pctx, &obj);
  return r;
}

void cfg_print_bracketed_list(cfg_printer *p, const cfg_obj_t *obj) {
  cfg_print_chars(p, "{", 1);
  for (const cfg_listelt *e = obj->head; e != nullptr; e = e->next) {
    cfg_print_chars(p, " ", 1);
    cfg_print_obj(p, e->obj);
    cfg_print_chars(p, ";", 1);
  }
  cfg_print_cstr(p, " }");
}

// Values up to the ';' that ends the clause.
kel_result_t cfg_parse_spacelist(cfg_parser_t *pctx, const cfg_type_t *type,
                                 cfg_obj_t **ret) {
  const auto *elttype = static_cast<const cfg_type_t *>(type->of);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  const cfg_textmark mark = cfg_text_begin(pctx);
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  while (cfg_peek_value(pctx)) {
    cfg_obj_t *elt = nullptr;
    r = cfg_parse_obj(pctx, elttype, &elt);
    if (r != KEL_R_SUCCESS) {
      cfg_obj_destroy(pctx, &obj);
      return r;
    }
    cfg_list_append(obj, elt);
  }
  // The loop also ends when a token cannot be read, and this separates that from a normal end. A
  // list with no values is accepted.
  r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  cfg_text_end(pctx, mark, obj);
  *ret = obj;
  return KEL_R_SUCCESS;
}

void cfg_print_spacelist(cfg_printer *p, const cfg_obj_t *obj) {
  for (const cfg_listelt *e = obj->head; e != nullptr; e = e->next) {
    if (e != obj->head) cfg_print_chars(p, " ", 1);
    cfg_print_obj(p, e->obj);
  }
}

// ---------------------------------------------------------------- maps

extern const cfg_type_t cfg_type_multilist;  // the list a repeated clause makes

// Reads clauses up to a '}' or the end of the input and leaves that token unread, so the same code
// serves braced maps and whole files.
kel_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_mapdef *>(type->of);
  const clause_index &index = clauses();
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  obj->map.reserve(4);  // most maps are a zone's few clauses
  for (;;) {
    r = cfg_peek(pctx);
    if (r != KEL_R_SUCCESS) goto fail;
    if (pctx->tok.kind == cfg_token::eof || cfg_peek_special(pctx, '}')) break;
    if (pctx->tok.kind != cfg_token::string) {
      cfg_parser_error(pctx, true, "expected option name");
      r = KEL_R_UNEXPECTEDTOKEN;
      goto fail;
    }
    const std::string &name = pctx->tok.text;  // read before the clause is consumed
    if (name.size() == 7 && strcasecmp(name.c_str(), "include") == 0) {
      cfg_consume(pctx);
      std::string file;
      r = cfg_peek(pctx);
      if (r != KEL_R_SUCCESS) goto fail;
      if (pctx->tok.kind != cfg_token::qstring) {
        cfg_parser_error(pctx, true, "expected quoted file name");
        r = KEL_R_UNEXPECTEDTOKEN;
        goto fail;
      }
      file = pctx->tok.text;
      cfg_consume(pctx);
      // The ';' is taken before the new file is opened, so that reading resumes at the next clause
      // afterwards.
      r = cfg_expect_special(pctx, ';');
      if (r != KEL_R_SUCCESS) goto fail;
      r = cfg_parser_include(pctx, file);
      if (r != KEL_R_SUCCESS) goto fail;
      continue;
    }
    const cfg_clausedef *clause = nullptr;
    bool known = false;
    // As a C string: a word with a NUL in it is looked up up to the NUL.
    if (std::uint16_t id = index.find(name.c_str()); id != 0) {
      known = true;
      // The first clause allowed at this level wins. "check-names" thus takes a kind and a mode in
      // options, but a single mode in a zone.
      for (const cfg_clausedef *c : index.names[id - 1].clauses) {
        if ((c->where & def->level) != 0) {
          clause = c;
          break;
        }
      }
    }
    if (clause == nullptr) {
      if (known) {
        cfg_parser_error(pctx, false, "option '%s' is not allowed in '%s'", name.c_str(),
                         def->levelname);
      } else {
        cfg_parser_error(pctx, false, "unknown option '%s'", name.c_str());
      }
      r = KEL_R_FAILURE;
      goto fail;
    }
    if ((clause->flags & CFG_CLAUSEFLAG_OBSOLETE) != 0 &&
        (pctx->flags & CFG_PCTX_NOOBSOLETEWARN) == 0) {
      cfg_parser_warning(pctx, "option '%s' is obsolete", clause->name);
    }
    if ((clause->flags & CFG_CLAUSEFLAG_NOTIMP) != 0) {
      cfg_parser_warning(pctx, "option '%s' is not implemented", clause->name);
    }
    // The name refers to the current token, so the code below uses clause->name instead.
    cfg_consume(pctx);
    // A name has one clause in a map of one level.
    cfg_mapentry *entry = nullptr;
    for (auto &e : obj->map) {
      if (e.clause == clause) entry = &e;
    }
    if (entry != nullptr && (clause->flags & CFG_CLAUSEFLAG_MULTI) == 0) {
      cfg_parser_error(pctx, false, "'%s' redefined", clause->name);
      r = KEL_R_EXISTS;
      goto fail;
    }
    cfg_obj_t *value = nullptr;
    r = cfg_parse_obj(pctx, clause->type, &value);
    if (r != KEL_R_SUCCESS) goto fail;
    if ((clause->flags & CFG_CLAUSEFLAG_CALLBACK) != 0 && pctx->callback != nullptr) {
      // The callback runs as soon as its value is read, before later clauses. The value is not in
      // the map yet and needs its own destroy if the callback refuses it.
      r = pctx->callback(clause->name, value, pctx->callbackarg);
      if (r != KEL_R_SUCCESS) {
        pctx->callback_failed = true;
        cfg_obj_destroy(pctx, &value);
        goto fail;
      }
    }
    if ((clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
      if (entry == nullptr) {
        // The list takes the file and line of the first value, and later repeats are appended to
        // it.
        cfg_obj_t *list = cfg_obj_new(pctx, &cfg_type_multilist);
        list->file = value->file;
        list->line = value->line;
        obj->map.push_back(cfg_mapentry_make(clause, list));
        // Fetched after push_back, which may move the entries.
        entry = &obj->map.back();
      }
      cfg_list_append(entry->obj, value);
    } else {
      obj->map.push_back(cfg_mapentry_make(clause, value));
    }
    r = cfg_expect_special(pctx, ';');
    if (r != KEL_R_SUCCESS) goto fail;
  }
  // Checked once the whole body is read, so a required clause may stand anywhere in it.
  for (const cfg_clausedef *c : index.required) {
    if ((c->where & def->level) == 0) continue;
    bool found = false;
    for (const auto &e : obj->map) found = found || e.clause == c;
    if (!found) {
      cfg_parser_error(pctx, false, "'%s' missing in '%s'", c->name, def->levelname);
      r = KEL_R_FAILURE;
      goto fail;
    }
  }
  cfg_map_index(obj);
  *ret = obj;
  return KEL_R_SUCCESS;
fail:
  cfg_obj_destroy(pctx, &obj);
  return r;
}

// The mark comes from the caller so that the kept text of a named map can start at its name
// instead of the brace.
static kel_result_t parse_map_from(cfg_parser_t *pctx, const cfg_type_t *type,
                                   const cfg_textmark &mark, cfg_obj_t **ret) {
  kel_result_t r = cfg_expect_special(pctx, '{');
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = nullptr;
  r = cfg_parse_mapbody(pctx, type, &obj);
  if (r != KEL_R_SUCCESS) return r;
  r = cfg_expect_special(pctx, '}');
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
  cfg_text_end(pctx, mark, obj);
  *ret = obj;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  return parse_map_from(pctx, type, cfg_text_begin(pctx), ret);
}

kel_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                 cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_mapdef *>(type->of);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  // The map's text begins with its name.
  const cfg_textmark mark = cfg_text_begin(pctx);
  cfg_obj_t *name = nullptr;
  r = cfg_parse_obj(pctx, def->nametype, &name);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = nullptr;
  r = parse_map_from(pctx, type, mark, &obj);
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &name);
    return r;
  }
  // The map owns the name from here; before this point a failure has to destroy it separately. The
  // map also reports the name's position as its own.
  obj->mapname = name;
  obj->file = name->file;
  obj->line = name->line;
  *ret = obj;
  return KEL_R_SUCCESS;
}

static void print_clause(cfg_printer *p, const char *name, const cfg_obj_t *v) {
  cfg_print_indent(p);
  cfg_print_cstr(p, name);
  // The print function is compared and not the rep, because "none" is a void too but has a word to
  // print.
  if (v->type->print != cfg_print_void) {
    cfg_print_chars(p, " ", 1);
    cfg_print_obj(p, v);
  }
  cfg_print_cstr(p, ";\n");
}

void cfg_print_mapbody(cfg_printer *p, const cfg_obj_t *obj) {
  for (const auto &e : obj->map) {
    if ((e.clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
      // Repeats are written as separate clauses, gathered at the place of the first: acl a,
      // options, acl b comes out as both acls and then options.
      for (const cfg_listelt *le = e.obj->head; le != nullptr; le = le->next) {
        print_clause(p, e.clause->name, le->obj);
      }
    } else {
      print_clause(p, e.clause->name, e.obj);
    }
  }
}

void cfg_print_map(cfg_printer *p, const cfg_obj_t *obj) {
  if (obj->mapname != nullptr) {
    cfg_print_obj(p, obj->mapname);
    cfg_print_chars(p, " ", 1);
  }
  cfg_print_cstr(p, "{\n");
  p->indent++;
  cfg_print_mapbody(p, obj);
  p->indent--;
  cfg_print_indent(p);
  cfg_print_chars(p, "}", 1);
}
