// Symbol tables: string keys with a type (> 0) and a value.  Keys are not
// copied: the table keeps the caller's pointer, and the undefine action
// (when given) is called for every entry that leaves the table (undefine,
// replace, destroy) so the caller can free key and value.  Not
// thread-safe: the caller serialises access.
#pragma once

#include <kel/types.h>

union kel_symvalue {
  void *as_pointer;
  const void *as_cpointer;
  int as_integer;
  unsigned int as_uinteger;
};
using kel_symvalue_t = kel_symvalue;

using kel_symtabaction_t = void (*)(char *key, unsigned int type, kel_symvalue_t value,
                                    void *arg);

enum kel_symexists_t {
  kel_symexists_reject = 0,   // KEL_R_EXISTS when key and type are there
  kel_symexists_replace = 1,  // the old entry is undefined first
  kel_symexists_add = 2,      // another entry of the same key and type
};

// size: initial number of buckets (> 0); the table grows as it fills.
kel_result_t kel_symtab_create(kel_mem_t *mctx, unsigned int size,
                               kel_symtabaction_t undefine_action, void *undefine_arg,
                               bool case_sensitive, kel_symtab_t **symtabp);
void kel_symtab_destroy(kel_symtab_t **symtabp);
// type 0 matches any type; the newest matching entry is found.
// KEL_R_NOTFOUND when there is none.  value may be NULL.
kel_result_t kel_symtab_lookup(kel_symtab_t *symtab, const char *key, unsigned int type,
                               kel_symvalue_t *value);
kel_result_t kel_symtab_define(kel_symtab_t *symtab, const char *key, unsigned int type,
                               kel_symvalue_t value, kel_symexists_t exists_policy);
// Removes the newest matching entry (type 0: any); KEL_R_NOTFOUND.
kel_result_t kel_symtab_undefine(kel_symtab_t *symtab, const char *key, unsigned int type);
unsigned int kel_symtab_count(kel_symtab_t *symtab);
