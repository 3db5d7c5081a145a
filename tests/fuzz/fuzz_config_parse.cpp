// The configuration parser over arbitrary text, with each grammar: it
// must end with a result, and what parses must print and parse again to
// the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <dns/acl.h>
#include <kelcfg/aclconf.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

namespace {
// Print callback: closure is the std::string that collects the output. The length is taken from
// len, so the text needs no terminator.
void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

// Parses a private copy, so the caller's text stays as it was. The copy ends with this call, while
// the object handed back in obj lives on until the caller destroys it with the same parser.
kel_result_t parse(cfg_parser_t *p, const std::string &text, const cfg_type_t *type,
                   cfg_obj_t **obj) {
  std::vector<char> copy(text.begin(), text.end());
  kel_buffer_t b;
  kel_buffer_init(&b, copy.data(), static_cast<unsigned>(copy.size()));
  kel_buffer_add(&b, static_cast<unsigned>(copy.size()));
  return cfg_parse_buffer2(p, &b, "fuzz", type, obj);
}
// Compiles the address-match lists of the options block and of every acl
// statement: references, loops and nesting come from the input.
void compile_acls(kel_mem_t *mctx, const cfg_obj_t *config) {
  const cfg_obj_t *options = nullptr;
  cfg_aclconfctx_t *actx = nullptr;
  // One context serves all the lists of this configuration and is detached after the last of them.
  cfg_aclconfctx_create(mctx, &actx);
  static const char *const names[] = {"allow-query", "allow-recursion", "blackhole",
                                      "allow-transfer", "sortlist", "filter-aaaa"};
  if (cfg_map_get(config, "options", &options) == KEL_R_SUCCESS) {
    for (const char *name : names) {
      const cfg_obj_t *aml = nullptr;
      // An option that the input leaves out is skipped, so the loop compiles just the lists
      // present.
      if (cfg_map_get(options, name, &aml) != KEL_R_SUCCESS) continue;
      dns_acl_t *acl = nullptr;
      // Compiling is the whole test: the finished list is dropped at once, and a refusal is as
      // good a result as a success.
      if (cfg_acl_fromconfig(aml, config, nullptr, actx, mctx, 0, &acl) == KEL_R_SUCCESS) {
        dns_acl_detach(&acl);
      }
    }
  }
  const cfg_obj_t *acls = nullptr;
  if (cfg_map_get(config, "acl", &acls) == KEL_R_SUCCESS) {
    for (const cfg_listelt_t *e = cfg_list_first(acls); e != nullptr; e = cfg_list_next(e)) {
      dns_acl_t *acl = nullptr;
      if (cfg_acl_fromconfig(cfg_tuple_get(cfg_listelt_value(e), "value"), config, nullptr,
                             actx, mctx, 0, &acl) == KEL_R_SUCCESS) {
        dns_acl_detach(&acl);
      }
    }
  }
  cfg_aclconfctx_detach(&actx);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 1 || size > 65536) return 0;
  static const cfg_type_t *const types[] = {
      &cfg_type_kestrelconf, &cfg_type_kctlconf, &cfg_type_kctlkey, &cfg_type_sessionkey,
      &cfg_type_wrenkeys,    &cfg_type_newzones, &cfg_type_addzoneconf};
  // The first byte picks the grammar and the rest is the text, which is why an empty input is
  // turned away above. With seven types, a byte of 9 gives index 2, cfg_type_kctlkey.
  const cfg_type_t *type = types[data[0] % (sizeof(types) / sizeof(types[0]))];
  std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
  // A plain substring test, so text with the word merely in a comment or a string is dropped too.
  if (text.find("include") != std::string::npos) return 0;  // no file access

  kel_mem_t *mctx = nullptr;
  // Each input gets its own context, so the objects, then the parser, must be gone before it is
  // destroyed at the end.
  if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
  cfg_parser_t *p = nullptr;
  cfg_parser_create(mctx, nullptr, &p);
  cfg_obj_t *obj = nullptr;
  if (parse(p, text, type, &obj) == KEL_R_SUCCESS) {
    std::string once;
    cfg_printx(obj, 0, append, &once);
    cfg_obj_t *again = nullptr;
    if (parse(p, once, type, &again) != KEL_R_SUCCESS) abort();
    std::string twice;
    cfg_printx(again, 0, append, &twice);
    // The input itself may differ from its printed form in spacing or comments, so the comparison
    // is between the first printing and the second.
    if (once != twice) abort();
    if (type == &cfg_type_kestrelconf) compile_acls(mctx, obj);
    cfg_obj_destroy(p, &again);
    cfg_obj_destroy(p, &obj);
  }
  cfg_parser_destroy(&p);
  kel_mem_destroy(&mctx);
  return 0;
}
