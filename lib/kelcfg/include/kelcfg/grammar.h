// The grammar as data.
//
// A grammar type says how one value is represented (cfg_rep_t), parsed
// and printed, plus type-specific data: the words of an enumeration, the
// fields of a tuple, the element type of a list, the level of a map.
// Every clause of every map is one row of a single clause table (name,
// value type, the levels where it may appear, flags); a map of level L
// accepts exactly the rows whose `where` has L.  One parser and one
// printer walk these tables.
#pragma once

#include <kel/types.h>
#include <kelcfg/cfg.h>

enum cfg_rep_t : unsigned int {
  cfg_rep_void,
  cfg_rep_boolean,
  cfg_rep_uint32,
  cfg_rep_uint64,
  cfg_rep_string,
  cfg_rep_sockaddr,
  cfg_rep_netprefix,
  cfg_rep_map,
  cfg_rep_list,
  cfg_rep_tuple,
  cfg_rep_fixedpoint,
  cfg_rep_percentage,
};

struct cfg_printer;  // internal

using cfg_parsefunc_t = kel_result_t (*)(cfg_parser_t *pctx, const cfg_type_t *type,
                                         cfg_obj_t **ret);
using cfg_printfunc_t = void (*)(cfg_printer *pctx, const cfg_obj_t *obj);

struct cfg_type {
  const char *name;
  cfg_parsefunc_t parse;
  cfg_printfunc_t print;
  cfg_rep_t rep;
  const void *of;  // type-specific data, see above
};

// Levels: the maps a clause may appear in (bits of cfg_clausedef.where).
enum : std::uint64_t {
  CFG_LEVEL_TOP = 1ull << 0,         // statements of the daemon's file
  CFG_LEVEL_OPTIONS = 1ull << 1,     // options { }
  CFG_LEVEL_VIEW = 1ull << 2,        // view { }
  CFG_LEVEL_ZONE = 1ull << 3,        // zone { }
  CFG_LEVEL_SERVER = 1ull << 4,      // server addr { }
  CFG_LEVEL_KEY = 1ull << 5,         // key { } (fields not required)
  CFG_LEVEL_KEYREQ = 1ull << 6,      // key { } of the key files
  CFG_LEVEL_LOGGING = 1ull << 7,     // logging { }
  CFG_LEVEL_CHANNEL = 1ull << 8,     // channel { }
  CFG_LEVEL_CONTROLS = 1ull << 9,    // controls { }
  CFG_LEVEL_STATS = 1ull << 10,      // statistics-channels { }
  CFG_LEVEL_PEBBLE = 1ull << 11,     // pebble { }
  CFG_LEVEL_DLZ = 1ull << 12,        // dlz { }
  CFG_LEVEL_RATELIMIT = 1ull << 13,  // rate-limit { }
  CFG_LEVEL_DNS64 = 1ull << 14,      // dns64 prefix { }
  CFG_LEVEL_KCTLTOP = 1ull << 15,    // statements of the control client's file
  CFG_LEVEL_KCTLOPT = 1ull << 16,    // its options { }
  CFG_LEVEL_KCTLSERVER = 1ull << 17, // its server { }
  CFG_LEVEL_KEYFILE = 1ull << 18,    // statements of a key file (one key)
  CFG_LEVEL_WRENKEYS = 1ull << 19,   // statements of the trust-anchor file
  CFG_LEVEL_NEWZONES = 1ull << 20,   // statements of a new-zone file
  CFG_LEVEL_ADDZONE = 1ull << 21,    // the text of "addzone"
};

// Clause flags.
enum : unsigned int {
  CFG_CLAUSEFLAG_MULTI = 0x01,     // may repeat: the value is a list
  CFG_CLAUSEFLAG_OBSOLETE = 0x02,  // parsed, warned about, ignored
  CFG_CLAUSEFLAG_NOTIMP = 0x04,    // parsed, warned about: not implemented
  CFG_CLAUSEFLAG_CALLBACK = 0x08,  // run the parser callback after it
  CFG_CLAUSEFLAG_REQUIRED = 0x10,  // the map is refused without it
};

struct cfg_clausedef {
  const char *name;
  const cfg_type_t *type;
  std::uint64_t where;
  unsigned int flags;
};

// The clause table, ending with a row whose name is NULL.
extern const cfg_clausedef cfg_clauses[];

// The grammars.
extern const cfg_type_t cfg_type_kestrelconf;  // the daemon's file
extern const cfg_type_t cfg_type_kctlconf;     // the control client's file
extern const cfg_type_t cfg_type_kctlkey;      // the control key file
extern const cfg_type_t cfg_type_sessionkey;   // the session key file
extern const cfg_type_t cfg_type_wrenkeys;     // the trust-anchor file
extern const cfg_type_t cfg_type_newzones;     // a view's new-zone file
extern const cfg_type_t cfg_type_addzoneconf;  // "addzone" name [class [view]] { }

// Some value types, for callers that parse single values.
extern const cfg_type_t cfg_type_uint32;
extern const cfg_type_t cfg_type_uint64;
extern const cfg_type_t cfg_type_boolean;
extern const cfg_type_t cfg_type_qstring;
extern const cfg_type_t cfg_type_astring;
extern const cfg_type_t cfg_type_sockaddr;
extern const cfg_type_t cfg_type_netprefix;
extern const cfg_type_t cfg_type_bracketed_aml;
extern const cfg_type_t cfg_type_void;
