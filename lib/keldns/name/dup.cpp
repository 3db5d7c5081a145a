// Names in memory of a context.  Kept apart from the other name modules so
// programs that never copy names to the heap do not pull in the allocator.
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/result.h>

#include <kel/mem.h>

#include "nameimpl.h"

using namespace dns_nameimpl;

namespace {

// Copies names into memory taken from a context, gives that memory back, and builds names straight
// from C strings. Both duplicating functions use dup(), which makes one block of the wire form
// and, on request, the offset table right behind it. dns_name_free works out the block's size from
// the attributes, length and labels, so these must not change while the name owns the block.
kel_result_t dup(const dns_name_t *source, kel_mem_t *mctx, dns_name_t *target,
                 bool withoffsets) {
  REQUIRE(DNS_NAME_VALID(source) && DNS_NAME_VALID(target) && mctx != nullptr);
  REQUIRE(source->length > 0);
  REQUIRE((target->attributes & (DNS_NAMEATTR_READONLY | DNS_NAMEATTR_DYNAMIC)) == 0);
  std::size_t size = source->length + (withoffsets ? source->labels : 0);
  auto *p = static_cast<unsigned char *>(kel_mem_get(mctx, size));
  std::memcpy(p, source->ndata, source->length);
  target->attributes = DNS_NAMEATTR_DYNAMIC;
  if (withoffsets) {
    // Has to precede set_name, which fills the table through this pointer. A name of 7 octets and
    // 3 labels takes 10 octets, with the table at octet 7.
    target->offsets = p + source->length;
    target->attributes |= DNS_NAMEATTR_DYNOFFSETS;
  }
  set_name(target, p, source->length, source->labels, dns_name_isabsolute(source));
  return KEL_R_SUCCESS;
}

}  // namespace

kel_result_t dns_name_dup(const dns_name_t *source, kel_mem_t *mctx, dns_name_t *target) {
  return dup(source, mctx, target, false);
}

kel_result_t dns_name_dupwithoffsets(const dns_name_t *source, kel_mem_t *mctx,
                                     dns_name_t *target) {
  REQUIRE(DNS_NAME_VALID(target) && target->offsets == nullptr);
  return dup(source, mctx, target, true);
}

void dns_name_free(dns_name_t *name, kel_mem_t *mctx) {
  REQUIRE(DNS_NAME_VALID(name) && (name->attributes & DNS_NAMEATTR_DYNAMIC) != 0);
  bool dynoffsets = (name->attributes & DNS_NAMEATTR_DYNOFFSETS) != 0;
  std::size_t size = name->length + (dynoffsets ? name->labels : 0);
  kel_mem_put(mctx, name->ndata, size);
  // An offset table inside the block went with it, so that pointer is dropped; one supplied by the
  // caller is kept for reuse.
  dns_name_init(name, dynoffsets ? nullptr : name->offsets);
}

kel_result_t dns_name_fromstring2(dns_name_t *name, const char *src,
                                  const dns_name_t *origin, unsigned int options,
                                  kel_mem_t *mctx) {
  REQUIRE(DNS_NAME_VALID(name) && src != nullptr);
  REQUIRE(name->buffer != nullptr || mctx != nullptr);
  kel_buffer_t b;
  kel_buffer_init(&b, const_cast<char *>(src), static_cast<unsigned int>(std::strlen(src)));
  kel_buffer_add(&b, static_cast<unsigned int>(std::strlen(src)));
  dns_fixedname_t fn;
  dns_name_t *n = dns_fixedname_initname(&fn);
  kel_result_t result = dns_name_fromtext(n, &b, origin, options, nullptr);
  if (result != KEL_R_SUCCESS) return result;
  // The parsed name lives on the stack, so it is copied out: into the name's own buffer if there
  // is one, otherwise into memory that dns_name_free must return.
  if (name->buffer != nullptr) return dns_name_copy(n, name, nullptr);
  if (name->offsets != nullptr) return dns_name_dup(n, mctx, name);
  return dns_name_dupwithoffsets(n, mctx, name);
}

kel_result_t dns_name_fromstring(dns_name_t *name, const char *src, unsigned int options,
                                 kel_mem_t *mctx) {
  // With the root as origin, text without a final dot still becomes absolute: ab and ab. give the
  // same name.
  return dns_name_fromstring2(name, src, dns_rootname, options, mctx);
}
