// Configuration checks: everything the daemon assumes about a parsed
// configuration before it applies it.
//
// The grammar admits more than the daemon can use (names that are not
// names, references to statements that do not exist, values out of
// range).  These calls find such problems, log each one against the
// object where it was written ("file:line: ..." through cfg_obj_log, at
// error level; legal but exposed settings at warning level) and fail.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <kel/types.h>
#include <kelcfg/cfg.h>
#include <wren9/pointermap.h>

// The whole daemon configuration (cfg_type_kestrelconf).  KEL_R_SUCCESS,
// or KEL_R_FAILURE after every problem found has been logged (the check
// does not stop at the first one).  lctx may be NULL (standard error).
kel_result_t wren9_check_kestrelconf(const cfg_obj_t *config, kel_log_t *lctx,
                                     kel_mem_t *mctx);

// The same check for a configuration that replaces `checked`, one that
// passed it (the configuration in service; NULL: the whole check).  A
// zone statement equal to its namesake in `checked` passed the rules of
// one zone then, when what those rules read around it is equal too: the
// top-level statements other than zones and views, and its view (matched
// by name and class) other than its zones.  Such zones are not checked
// again; the top level, every view, every other zone and the rules
// across zones (names used twice, top-level zones beside views) are, as
// in the whole check.  Warnings of a zone passed over are not repeated.
//
// unchanged (may be NULL) receives, when the check passes, those zone
// statements passed over, each with its equal namesake in `checked` (the
// load need not compare them again); it is left empty otherwise.
using wren9_unchanged_t = wren9_pointer_map<cfg_obj_t, const cfg_obj_t *>;
kel_result_t wren9_check_kestrelconf_since(const cfg_obj_t *config, const cfg_obj_t *checked,
                                           kel_log_t *lctx, kel_mem_t *mctx,
                                           wren9_unchanged_t *unchanged = nullptr);

// One zone statement checked in the place it is to take (a zone added at
// run time): the rules of the whole check that apply to a zone statement
// (its name, class, type and the type's source of data, words, names,
// ports and limits of its options, references to the acl, key and masters
// statements of the configuration and of `view`), over that zone only.
// `view` is the view statement the zone goes into, NULL for the default
// view of a configuration without views; `zone` a tuple with the fields
// "name", "class" and "options" (a zone statement or an addzone command).
// The configuration itself is taken as checked.  KEL_R_SUCCESS, or
// KEL_R_FAILURE after every problem found has been logged.
kel_result_t wren9_check_zone(const cfg_obj_t *config, const cfg_obj_t *view,
                              const cfg_obj_t *zone, kel_log_t *lctx, kel_mem_t *mctx);

// A zone file's name as the server opens it, for comparing names: a
// relative name under `directory` (the options' directory, "" for none),
// without repeated slashes or "." parts.  Lexical only: the disk is not
// asked, and ".." parts are kept as written.
std::string wren9_zone_path(std::string_view directory, std::string_view file);

// The zones added to one view at run time: the view statement (NULL for
// the view of a configuration without views) and the list of zone
// statements of its new-zone file.
struct wren9_addedzones {
  const cfg_obj_t *view;
  const cfg_obj_t *zones;
};

// The rule of the whole check on zone files (a file a zone writes is that
// zone's alone) over the configuration's zones and those added at run
// time together.  The configuration itself is taken as checked.
// KEL_R_SUCCESS, or KEL_R_FAILURE after every clash has been logged with
// the whole check's message.
kel_result_t wren9_check_addedzones(const cfg_obj_t *config,
                                    std::span<const wren9_addedzones> added, kel_log_t *lctx,
                                    kel_mem_t *mctx);

// One key statement (a `key` map): algorithm and secret present, the
// algorithm known (with an optional "-bits" truncation no shorter than
// max(80, half the digest) and no longer than the digest), the secret
// base64.  KEL_R_SUCCESS or KEL_R_FAILURE.
kel_result_t wren9_check_key(const cfg_obj_t *key, kel_log_t *lctx);
