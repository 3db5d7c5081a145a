// Tuples, lists and maps: the compound types every grammar is made of.
#include <cctype>
#include <cstring>
#include <string>
#include <strings.h>
#include <unordered_map>
#include <vector>

#include <kel/assertions.h>
#include <kel/result.h>

#include "internal.h"

static cfg_obj_t *new_void(cfg_parser_t *pctx) { return cfg_obj_new(pctx, &cfg_type_void); }

static unsigned int nfields(const cfg_tuplefielddef *f) {
  unsigned int n = 0;
  while (f[n].name != nullptr) n++;
  return n;
}

namespace {

std::string lowered(const char *text) {
  std::string s(text);
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The clause table by lower-case name (the entries of one name in table
// order) and its required clauses.  Every clause of every map is looked up
// here, so a scan of the whole table per clause would make a file of
// thousands of zones cost thousands of scans; the table never changes, so
// the index is built once.
struct clause_index {
  std::unordered_map<std::string, std::vector<const cfg_clausedef *>> byname;
  std::vector<const cfg_clausedef *> required;
  // Every name its number (from 1), every clause its name's number.
  std::unordered_map<std::string, std::uint16_t> ids;
  std::vector<std::uint16_t> idof;
  clause_index() {
    for (const cfg_clausedef *c = cfg_clauses; c->name != nullptr; c++) {
      std::string name = lowered(c->name);
      byname[name].push_back(c);
      if ((c->flags & CFG_CLAUSEFLAG_REQUIRED) != 0) required.push_back(c);
      auto id = ids.emplace(name, static_cast<std::uint16_t>(ids.size() + 1)).first->second;
      idof.push_back(id);
    }
  }
};

const clause_index &clauses() {
  static const clause_index index;
  return index;
}

}  // namespace

std::uint16_t cfg_clause_id(const cfg_clausedef *clause) {
  return clauses().idof[static_cast<std::size_t>(clause - cfg_clauses)];
}

std::size_t cfg_clause_idcount() { return clauses().ids.size(); }

cfg_clausekey_t cfg_clausekey(const char *name) {
  REQUIRE(name != nullptr);
  auto it = clauses().ids.find(lowered(name));
  return cfg_clausekey_t{it == clauses().ids.end() ? 0u : it->second};
}

static bool is_kw(unsigned int kind) { return kind == CFG_FIELD_KW || kind == CFG_FIELD_KWREQ; }

kel_result_t cfg_parse_tuple(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *fields = static_cast<const cfg_tuplefielddef *>(type->of);
  unsigned int n = nfields(fields);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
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
          if (obj->fields[j] == nullptr && strcasecmp(kw, pctx->tok.text.c_str()) == 0) {
            break;
          }
        }
        if (j == end) break;
        cfg_consume(pctx);
        r = cfg_parse_obj(pctx, fields[j].type, &obj->fields[j]);
        if (r != KEL_R_SUCCESS) goto fail;
      }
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
      r = cfg_peek(pctx);
      if (r != KEL_R_SUCCESS) goto fail;
      obj->fields[i] = new_void(pctx);
    } else {
      r = cfg_parse_obj(pctx, f.type, &obj->fields[i]);
      if (r != KEL_R_SUCCESS) goto fail;
    }
    i++;
  }
  *ret = obj;
  return KEL_R_SUCCESS;
fail:
  cfg_obj_destroy(pctx, &obj);
  return r;
}

void cfg_print_tuple(cfg_printer *p, const cfg_obj_t *obj) {
  const auto *fields = static_cast<const cfg_tuplefielddef *>(obj->type->of);
  bool first = true;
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
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  r = cfg_expect_special(pctx, '{');
  if (r != KEL_R_SUCCESS) goto fail;
  for (;;) {
    r = cfg_peek(pctx);
    if (r != KEL_R_SUCCESS) goto fail;
    if (cfg_peek_special(pctx, '}')) break;
    if (pctx->tok.kind == cfg_token::eof) {
      r = cfg_expect_special(pctx, '}');
      goto fail;
    }
    cfg_obj_t *elt = nullptr;
    r = cfg_parse_obj(pctx, elttype, &elt);
    if (r != KEL_R_SUCCESS) goto fail;
    cfg_list_append(obj, elt);
    r = cfg_expect_special(pctx, ';');
    if (r != KEL_R_SUCCESS) goto fail;
  }
  cfg_consume(pctx);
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
  r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &obj);
    return r;
  }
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

kel_result_t cfg_parse_mapbody(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_mapdef *>(type->of);
  kel_result_t r = cfg_peek(pctx);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = cfg_obj_new(pctx, type);
  for (;;) {
    r = cfg_peek(pctx);
    if (r != KEL_R_SUCCESS) goto fail;
    if (pctx->tok.kind == cfg_token::eof || cfg_peek_special(pctx, '}')) break;
    if (pctx->tok.kind != cfg_token::string) {
      cfg_parser_error(pctx, true, "expected option name");
      r = KEL_R_UNEXPECTEDTOKEN;
      goto fail;
    }
    std::string name = pctx->tok.text;
    if (strcasecmp(name.c_str(), "include") == 0) {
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
      r = cfg_expect_special(pctx, ';');
      if (r != KEL_R_SUCCESS) goto fail;
      r = cfg_parser_include(pctx, file);
      if (r != KEL_R_SUCCESS) goto fail;
      continue;
    }
    const cfg_clausedef *clause = nullptr;
    bool known = false;
    if (auto it = clauses().byname.find(lowered(name.c_str())); it != clauses().byname.end()) {
      known = true;
      for (const cfg_clausedef *c : it->second) {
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
    cfg_consume(pctx);
    cfg_mapentry *entry = nullptr;
    for (auto &e : obj->map) {
      if (e.clause->name == clause->name) entry = &e;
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
      r = pctx->callback(clause->name, value, pctx->callbackarg);
      if (r != KEL_R_SUCCESS) {
        pctx->callback_failed = true;
        cfg_obj_destroy(pctx, &value);
        goto fail;
      }
    }
    if ((clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
      if (entry == nullptr) {
        cfg_obj_t *list = cfg_obj_new(nullptr, &cfg_type_multilist);
        list->file = value->file;
        list->line = value->line;
        obj->map.push_back(cfg_mapentry_make(clause, list));
        entry = &obj->map.back();
      }
      cfg_list_append(entry->obj, value);
    } else {
      obj->map.push_back(cfg_mapentry_make(clause, value));
    }
    r = cfg_expect_special(pctx, ';');
    if (r != KEL_R_SUCCESS) goto fail;
  }
  for (const cfg_clausedef *c : clauses().required) {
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

kel_result_t cfg_parse_map(cfg_parser_t *pctx, const cfg_type_t *type, cfg_obj_t **ret) {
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
  *ret = obj;
  return KEL_R_SUCCESS;
}

kel_result_t cfg_parse_named_map(cfg_parser_t *pctx, const cfg_type_t *type,
                                 cfg_obj_t **ret) {
  const auto *def = static_cast<const cfg_mapdef *>(type->of);
  cfg_obj_t *name = nullptr;
  kel_result_t r = cfg_parse_obj(pctx, def->nametype, &name);
  if (r != KEL_R_SUCCESS) return r;
  cfg_obj_t *obj = nullptr;
  r = cfg_parse_map(pctx, type, &obj);
  if (r != KEL_R_SUCCESS) {
    cfg_obj_destroy(pctx, &name);
    return r;
  }
  obj->mapname = name;
  obj->file = name->file;
  obj->line = name->line;
  *ret = obj;
  return KEL_R_SUCCESS;
}

static void print_clause(cfg_printer *p, const char *name, const cfg_obj_t *v) {
  cfg_print_indent(p);
  cfg_print_cstr(p, name);
  if (v->type->print != cfg_print_void) {
    cfg_print_chars(p, " ", 1);
    cfg_print_obj(p, v);
  }
  cfg_print_cstr(p, ";\n");
}

void cfg_print_mapbody(cfg_printer *p, const cfg_obj_t *obj) {
  for (const auto &e : obj->map) {
    if ((e.clause->flags & CFG_CLAUSEFLAG_MULTI) != 0) {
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
