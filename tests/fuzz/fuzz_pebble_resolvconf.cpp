// The host's resolver file as pebbled reads it when it has no
// configuration of its own: arbitrary bytes as the file, turned into the
// daemon's configuration text.  A text made must parse, and hold nothing
// but what the file can say: forwarders and a sort list in "options",
// the search list, ndots and listen-on in "pebble".  A file (often written
// from DHCP) that added a statement of its own would abort.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>

#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

#include <kestrel/log.h>
#include <kestrel/pebbled.h>

// The daemon's main module defines it; nothing logs here.
kel_logmodule_t *ns_g_modules = nullptr;

namespace {

// The clauses of map written among `allowed`, and no other.
bool only(const cfg_obj_t *map, std::initializer_list<const char *> allowed) {
  unsigned int found = 0;
  for (const char *name : allowed) {
    const cfg_obj_t *obj = nullptr;
    if (cfg_map_get(map, name, &obj) == KEL_R_SUCCESS) found++;
  }
  return cfg_map_count(map) == found;
}

// The one statement of that name (a repeatable one is a list).
const cfg_obj_t *statement(const cfg_obj_t *conf, const char *name) {
  const cfg_obj_t *obj = nullptr;
  if (cfg_map_get(conf, name, &obj) != KEL_R_SUCCESS) return nullptr;
  if (cfg_obj_islist(obj)) {
    if (cfg_list_length(obj, false) != 1) return nullptr;
    obj = cfg_listelt_value(cfg_list_first(obj));
  }
  return cfg_obj_ismap(obj) ? obj : nullptr;
}

void check(kel_mem_t *mctx, std::string text) {
  cfg_parser_t *parser = nullptr;
  if (cfg_parser_create(mctx, nullptr, &parser) != KEL_R_SUCCESS) return;
  cfg_obj_t *conf = nullptr;
  kel_buffer_t b;
  kel_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
  kel_buffer_add(&b, static_cast<unsigned int>(text.size()));
  if (cfg_parse_buffer(parser, &b, &cfg_type_kestrelconf, &conf) != KEL_R_SUCCESS) {
    std::fprintf(stderr, "the text made does not parse:\n%s", text.c_str());
    std::abort();
  }
  const cfg_obj_t *options = statement(conf, "options"), *pebble = statement(conf, "pebble");
  const bool ok = only(conf, {"options", "pebble"}) && options != nullptr && pebble != nullptr &&
                  only(options, {"forwarders", "sortlist"}) &&
                  only(pebble, {"search", "ndots", "listen-on"});
  if (!ok) {
    std::fprintf(stderr, "the text made says more than the file can:\n%s", text.c_str());
    std::abort();
  }
  cfg_obj_destroy(parser, &conf);
  cfg_parser_destroy(&parser);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static kel_mem_t *mctx = nullptr;
  static char path[64];
  if (mctx == nullptr) {
    if (kel_mem_create(&mctx) != KEL_R_SUCCESS) return 0;
    std::snprintf(path, sizeof(path), "/tmp/fuzz_pebble_resolvconf.%d", int(getpid()));
  }
  FILE *f = std::fopen(path, "wb");
  if (f == nullptr) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  std::string text;
  if (ns_pebbled_resolvconftext(mctx, path, &text) == KEL_R_SUCCESS) check(mctx, text);
  std::remove(path);
  return 0;
}
