// Apart from string.cpp: the only string helper that needs a memory
// context.
#include <kel/string.h>

#include <cstring>

#include <kel/assertions.h>
#include <kel/mem.h>
#include <kel/region.h>

char *kel_string_regiondup(kel_mem_t *mctx, const kel_region_t *source) {
  REQUIRE(mctx != nullptr && source != nullptr);
  REQUIRE(source->base != nullptr || source->length == 0);
  auto *s = static_cast<char *>(kel_mem_allocate(mctx, std::size_t(source->length) + 1));
  if (source->length > 0) std::memcpy(s, source->base, source->length);
  s[source->length] = '\0';
  return s;
}
