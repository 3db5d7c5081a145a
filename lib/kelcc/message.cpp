// Building control messages and reading their fields.
#include <cstring>

#include <kel/assertions.h>
#include <kel/error.h>

#include <kelcc/cc.h>

namespace {

// Linear search in definition order. The node comes back mutable even from a const table, because
// unique_ptr does not pass constness on; define relies on that.
kelcc_sexpr_t *find_entry(const kelcc_sexpr_t *alist, const char *key) {
  for (const auto &entry : alist->entries) {
    if (entry.first == key) return entry.second.get();
  }
  return nullptr;
}

// The entry under `key`, emptied, or a new one at the end.
kel_result_t define(kelcc_sexpr_t *alist, const char *key, kelcc_sexpr_t **valuep) {
  REQUIRE(key != nullptr);
  if (alist == nullptr || alist->kind != kelcc_kind::table) return KEL_R_FAILURE;
  std::size_t keylen = std::strlen(key);
  // The wire form stores a key's length in one byte and refuses zero, so longer or empty keys are
  // stopped here.
  if (keylen == 0 || keylen > 255) return KEL_R_RANGE;
  kelcc_sexpr_t *value = find_entry(alist, key);
  // An existing entry is reset in place: it keeps its position in the encoding, while its old
  // type, bytes and any subtree are dropped.
  if (value != nullptr) {
    *value = kelcc_sexpr_t{};
  } else {
    alist->entries.emplace_back(key, std::make_unique<kelcc_sexpr_t>());
    // The node lives on the heap behind a unique_ptr, so this pointer survives later growth of the
    // entries vector.
    value = alist->entries.back().second.get();
  }
  *valuep = value;
  return KEL_R_SUCCESS;
}

// For keys known to be good: the parent must be a table and the key 1 to 255 bytes long, otherwise
// the check fails instead of returning an error.
kelcc_sexpr_t *new_table(kelcc_sexpr_t *parent, const char *key) {
  kelcc_sexpr_t *table = nullptr;
  RUNTIME_CHECK(define(parent, key, &table) == KEL_R_SUCCESS);
  table->kind = kelcc_kind::table;
  return table;
}

}  // namespace

// The bytes are copied and may include NULs. They must not come from the entry being redefined,
// because define empties it before the copy is made.
kel_result_t kelcc_cc_definebinary(kelcc_sexpr_t *alist, const char *key, const void *data,
                                   std::size_t length) {
  kelcc_sexpr_t *value = nullptr;
  kel_result_t result = define(alist, key, &value);
  if (result != KEL_R_SUCCESS) return result;
  value->kind = kelcc_kind::binary;
  value->bytes.assign(static_cast<const char *>(data), length);
  return KEL_R_SUCCESS;
}

kel_result_t kelcc_cc_definestring(kelcc_sexpr_t *alist, const char *key, const char *str) {
  REQUIRE(str != nullptr);
  // The terminating NUL is not counted, so it is neither stored nor sent.
  return kelcc_cc_definebinary(alist, key, str, std::strlen(str));
}

kel_result_t kelcc_cc_defineuint32(kelcc_sexpr_t *alist, const char *key,
                                   std::uint32_t number) {
  kelcc_sexpr_t *value = nullptr;
  kel_result_t result = define(alist, key, &value);
  if (result != KEL_R_SUCCESS) return result;
  // define hands back a node of the default kind, table, so each setter has to set the kind as
  // well as the value.
  value->kind = kelcc_kind::uint32;
  value->number = number;
  return KEL_R_SUCCESS;
}

// The pointer handed out aims into the entry's own storage, so redefining that key also ends its
// life. On failure *strp is left untouched.
kel_result_t kelcc_cc_lookupstring(const kelcc_sexpr_t *alist, const char *key,
                                   const char **strp) {
  REQUIRE(key != nullptr && strp != nullptr);
  if (alist == nullptr || alist->kind != kelcc_kind::table) return KEL_R_FAILURE;
  const kelcc_sexpr_t *value = find_entry(alist, key);
  if (value == nullptr) return KEL_R_NOTFOUND;
  // A NUL inside would let the text a log shows differ from what a
  // handler acts on.
  if (value->kind != kelcc_kind::binary ||
      value->bytes.find('\0') != std::string::npos) {
    return KEL_R_FAILURE;
  }
  *strp = value->bytes.c_str();
  return KEL_R_SUCCESS;
}

kel_result_t kelcc_cc_lookupuint32(const kelcc_sexpr_t *alist, const char *key,
                                   std::uint32_t *valuep) {
  REQUIRE(key != nullptr && valuep != nullptr);
  if (alist == nullptr || alist->kind != kelcc_kind::table) return KEL_R_FAILURE;
  const kelcc_sexpr_t *value = find_entry(alist, key);
  if (value == nullptr) return KEL_R_NOTFOUND;
  // Nothing is converted: a number stored as text counts as the wrong type.
  if (value->kind != kelcc_kind::uint32) return KEL_R_FAILURE;
  *valuep = value->number;
  return KEL_R_SUCCESS;
}

// The caller owns the new tree and frees it with kelcc_sexpr_free. *alistp must be null on entry,
// so an earlier message cannot be overwritten and leaked.
kel_result_t kelcc_cc_createmessage(std::uint32_t version, std::uint32_t serial,
                                    kel_stdtime_t now, kel_stdtime_t expires,
                                    kelcc_sexpr_t **alistp) {
  REQUIRE(alistp != nullptr && *alistp == nullptr);
  if (version != KELCC_VERSION) return KELCC_R_FORMERR;
  auto msg = std::make_unique<kelcc_sexpr_t>();
  // Entries are encoded in the order they are defined, so `_ctrl` goes out ahead of `_data`.
  kelcc_sexpr_t *ctrl = new_table(msg.get(), "_ctrl");
  (void)new_table(msg.get(), "_data");
  RUNTIME_CHECK(kelcc_cc_defineuint32(ctrl, "_ser", serial) == KEL_R_SUCCESS);
  RUNTIME_CHECK(kelcc_cc_defineuint32(ctrl, "_tim", now) == KEL_R_SUCCESS);
  // An expires of 0 means no limit was given, so the field is left out rather than sent as 0.
  if (expires != 0) RUNTIME_CHECK(kelcc_cc_defineuint32(ctrl, "_exp", expires) == KEL_R_SUCCESS);
  *alistp = msg.release();
  return KEL_R_SUCCESS;
}

// Builds an ordinary message with the request's serial, then adds the reply marker and, if
// present, the type. Strings are copied, so the reply does not depend on the request staying
// alive.
kel_result_t kelcc_cc_createresponse(const kelcc_sexpr_t *request, kel_stdtime_t now,
                                     kel_stdtime_t expires, kelcc_sexpr_t **alistp) {
  REQUIRE(request != nullptr && alistp != nullptr && *alistp == nullptr);
  const kelcc_sexpr_t *reqctrl = kelcc_alist_lookup(request, "_ctrl");
  std::uint32_t serial = 0;
  // reqctrl may be null here; the lookup answers KEL_R_FAILURE for that, so this one test covers a
  // missing `_ctrl`, a missing `_ser` and a `_ser` of another type.
  if (kelcc_cc_lookupuint32(reqctrl, "_ser", &serial) != KEL_R_SUCCESS) return KELCC_R_FORMERR;
  kelcc_sexpr_t *reply = nullptr;
  kel_result_t result = kelcc_cc_createmessage(KELCC_VERSION, serial, now, expires, &reply);
  if (result != KEL_R_SUCCESS) return result;
  RUNTIME_CHECK(kelcc_cc_definestring(kelcc_alist_lookup(reply, "_ctrl"), "_rpl", "1") ==
                KEL_R_SUCCESS);
  const char *type = nullptr;
  // The type is optional: without a usable one the reply is still made, with an empty `_data`.
  if (kelcc_cc_lookupstring(kelcc_alist_lookup(request, "_data"), "type", &type) ==
      KEL_R_SUCCESS) {
    RUNTIME_CHECK(kelcc_cc_definestring(kelcc_alist_lookup(reply, "_data"), "type", type) ==
                  KEL_R_SUCCESS);
  }
  *alistp = reply;
  return KEL_R_SUCCESS;
}

// A null message or a missing `_ctrl` yields false through the chained lookups. The comparison
// runs only after a successful lookup, so marker is never null there, and only the exact text "1"
// counts.
bool kelcc_cc_isreply(const kelcc_sexpr_t *msg) {
  const char *marker = nullptr;
  return kelcc_cc_lookupstring(kelcc_alist_lookup(msg, "_ctrl"), "_rpl", &marker) ==
             KEL_R_SUCCESS &&
         std::strcmp(marker, "1") == 0;
}
