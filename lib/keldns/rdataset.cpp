// Rdatasets: the generic operations over a holder's methods, questions,
// master-file text and rendering with ordering and rollback.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <kel/assertions.h>
#include <kel/random.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdataclass.h>
#include <dns/rdatastruct.h>
#include <dns/rdataset.h>
#include <dns/rdatatype.h>
#include <dns/result.h>

#include "name/compressimpl.h"
#include "rdatasetimpl.h"

namespace {

// Gives callers one interface to rdatasets whatever holds their records: most operations check the
// handle and dispatch through its method table, with a fallback where a method is optional. A
// handle is initialized, then bound by a holder, by makequestion or by cloning, and returns to the
// unbound state through disassociate. Text output and rendering both iterate with first, next and
// current. Rendering collects the records, orders them, writes them with a shared compression
// context, and on failure rolls buffer and context back together.
void q_disassociate(dns_rdataset_t *) {}
kel_result_t q_first(dns_rdataset_t *) { return KEL_R_NOMORE; }
kel_result_t q_next(dns_rdataset_t *) { return KEL_R_NOMORE; }
// Unreachable in correct use, because q_first never succeeds and so there is no current record.
void q_current(dns_rdataset_t *, dns_rdata_t *) { INSIST(false); }
void q_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  *target = *source;
  target->link.prev = target->link.next = nullptr;
}
unsigned int q_count(dns_rdataset_t *) { return 0; }

const dns_rdatasetmethods_t question_methods = {
    q_disassociate, q_first, q_next,  q_current, q_clone, q_count, nullptr,
    nullptr,        nullptr, nullptr, nullptr,   nullptr, nullptr, nullptr,
    nullptr,        nullptr, nullptr,
};

// Fixed order is the order the records were added in (a zone's lines),
// where the holder keeps it apart from its iteration order.
void in_added_order(dns_rdataset_t *rds, dns_rdata_t *rdatas, std::size_t n) {
  if (rds->methods->loadorder == nullptr) return;
  const std::uint16_t *order = rds->methods->loadorder(rds);
  if (order == nullptr) return;
  // The permutation is read from a copy, since writing in place would overwrite records still to
  // be moved. With order {2, 0, 1}, records a, b, c become c, a, b. The order array needs n
  // entries, each below n.
  std::vector<dns_rdata_t> canonical(rdatas, rdatas + n);
  for (std::size_t k = 0; k < n; k++) rdatas[k] = canonical[order[k]];
}

// All or nothing: without room for n bytes, the buffer is left as it was.
kel_result_t put(kel_buffer_t *t, const char *s, unsigned int n) {
  if (kel_buffer_availablelength(t) < n) return KEL_R_NOSPACE;
  kel_buffer_putmem(t, s, n);
  return KEL_R_SUCCESS;
}
kel_result_t putstr(kel_buffer_t *t, const char *s) {
  return put(t, s, unsigned(std::strlen(s)));
}

// Needs a local named result and a label named fail in the enclosing function.
#define CHECK(x)                           \
  do {                                     \
    result = (x);                          \
    if (result != KEL_R_SUCCESS) goto fail; \
  } while (0)

// Buffer and compression table must go back to the same offset. A table entry left for bytes that
// were cut off would let a later name point at whatever is written there next.
void rollback(kel_buffer_t *target, dns_compress_t *cctx, unsigned int to) {
  kel_buffer_subtract(target, kel_buffer_usedlength(target) - to);
  if (cctx != nullptr) dns_compress_rollback(cctx, to);
}

// Shared core of all the rendering entry points. ownerat carries the message offset of an owner
// name already written, or kNoTarget; it is read and updated here, and reset on failure because
// the bytes it refers to may be gone. With partial set, records that fit are kept when space runs
// out; otherwise the rdataset is written whole or not at all.
kel_result_t towire_common(dns_rdataset_t *rds, const dns_name_t *owner, dns_compress_t *cctx,
                           kel_buffer_t *target, dns_rdatasetorderfunc_t order,
                           const void *order_arg, bool partial, unsigned int options,
                           unsigned int *countp, unsigned int &ownerat) {
  REQUIRE(DNS_RDATASET_VALID(rds) && rds->methods != nullptr);
  REQUIRE(owner != nullptr && cctx != nullptr && KEL_BUFFER_VALID(target) && countp != nullptr);
  *countp = 0;
  // A holder with its own renderer takes over completely: order and partial do not reach it. Where
  // it puts the owner is not reported, so no offset is passed on.
  if (rds->methods->towire != nullptr) {
    ownerat = dns_compress_impl::kNoTarget;
    return rds->methods->towire(rds, owner, cctx, target, options, countp);
  }

  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t result;
  if ((rds->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    result = dns_name_towire(owner, cctx, target);
    // Type and class take 2 bytes each; a question has no TTL or rdata. Checking here lets a name
    // without room for them be rolled back.
    if (result == KEL_R_SUCCESS && kel_buffer_availablelength(target) < 4) result = KEL_R_NOSPACE;
    if (result != KEL_R_SUCCESS) {
      rollback(target, cctx, start);
      ownerat = dns_compress_impl::kNoTarget;
      return result;
    }
    kel_buffer_putuint16(target, rds->type);
    kel_buffer_putuint16(target, rds->rdclass);
    *countp = 1;
    rds->attributes |= DNS_RDATASETATTR_RENDERED;
    return KEL_R_SUCCESS;
  }

  // Answers render without touching the heap: typical rdatasets fit the
  // array on the stack, only very large ones take a vector.
  constexpr std::size_t SMALL = 32;
  dns_rdata_t small[SMALL];
  std::vector<dns_rdata_t> large;
  std::size_t n = 0;
  for (result = dns_rdataset_first(rds); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(rds)) {
    dns_rdata_t r = DNS_RDATA_INIT;
    dns_rdataset_current(rds, &r);
    if (n < SMALL) {
      small[n] = r;
    } else {
      // At the 33rd record the first 32 are moved over, so the vector then holds the complete set
      // and the array is no longer used.
      if (large.empty()) large.assign(small, small + SMALL);
      large.push_back(r);
    }
    n++;
  }
  // KEL_R_NOMORE is the normal end of iteration. Nothing has been written yet, so another result
  // needs no rollback.
  if (result != KEL_R_NOMORE) {
    ownerat = dns_compress_impl::kNoTarget;
    return result;
  }
  dns_rdata_t *rdatas = n <= SMALL ? small : large.data();
  // Besides saving work, this keeps the modulo by n below away from zero for an empty rdataset,
  // which renders successfully with a count of 0.
  if (n > 1) {
    if ((rds->attributes & DNS_RDATASETATTR_RANDOMIZE) != 0) {
      // Fisher-Yates shuffle: each step settles position i with a pick from 0 to i inclusive, so
      // uniform draws make all orders equally likely.
      for (std::size_t i = n - 1; i > 0; i--)
        std::swap(rdatas[i], rdatas[kel_random_fastuniform(std::uint32_t(i + 1))]);
    } else if ((rds->attributes & DNS_RDATASETATTR_GIVENORDER) != 0) {
      // The same swaps as the shuffle, but with picks taken from count as mixed-radix digits, so a
      // given count always yields the same order. For three records a, b, c and count 4, 4 % 3 = 1
      // swaps c with b, then 4 / 3 = 1 and 1 % 2 = 1 swaps nothing: a, c, b. Counts 0 to 5 give
      // the six orders.
      std::uint32_t draws = rds->count;
      for (std::size_t i = n - 1; i > 0; i--) {
        std::swap(rdatas[i], rdatas[draws % (i + 1)]);
        draws /= std::uint32_t(i + 1);
      }
    } else if ((rds->attributes & DNS_RDATASETATTR_FIXEDORDER) != 0) {
      in_added_order(rds, rdatas, n);
    } else if (rds->count != DNS_RDATASET_COUNT_UNDEFINED) {
      // Cyclic order: with 3 records and count 7, the start is 7 % 3 = 1, giving b, c, a. An
      // undefined count keeps the iteration order.
      std::rotate(rdatas, rdatas + rds->count % n, rdatas + n);
    }
    // Runs after the ordering above, which therefore still decides among records of equal rank.
    // Lower ranks come first.
    if (order != nullptr) {
      // Stable insertion sort by rank: small sets, and no scratch memory.
      for (std::size_t i = 1; i < n; i++) {
        dns_rdata_t cur = rdatas[i];
        int rank = order(&cur, order_arg);
        std::size_t j = i;
        // The strict comparison is what keeps the sort stable: equal ranks are not moved past each
        // other.
        while (j > 0 && order(&rdatas[j - 1], order_arg) > rank) {
          rdatas[j] = rdatas[j - 1];
          j--;
        }
        rdatas[j] = cur;
      }
    }
  }

  // Every record after the first has the same owner: once it is in the
  // compression table, it is the pointer the table would give anyway.
  unsigned int written = 0;
  for (std::size_t k = 0; k < n; k++) {
    const dns_rdata_t &r = rdatas[k];
    unsigned int rstart = kel_buffer_usedlength(target);
    if (ownerat != dns_compress_impl::kNoTarget) {
      // Assumed until the two bytes of the pointer are known to fit.
      result = KEL_R_NOSPACE;
      if (kel_buffer_availablelength(target) >= 2) {
        // The two top bits mark a compression pointer and the other 14 hold the offset, so ownerat
        // must be below 0x4000. An owner at offset 12 gives 0xc00c.
        kel_buffer_putuint16(target, static_cast<std::uint16_t>(0xc000 | ownerat));
        result = KEL_R_SUCCESS;
      }
    } else {
      // Normally only the first record gets here; it writes the owner through the compression
      // table and records in ownerat where later ones can point.
      result = dns_compress_impl::towire(owner, cctx, target, &ownerat);
    }
    // The fixed part after the owner: type 2, class 2, TTL 4 and rdata length 2 bytes.
    if (result == KEL_R_SUCCESS && kel_buffer_availablelength(target) < 10) result = KEL_R_NOSPACE;
    if (result == KEL_R_SUCCESS) {
      kel_buffer_putuint16(target, rds->type);
      kel_buffer_putuint16(target, rds->rdclass);
      kel_buffer_putuint32(target, rds->ttl);
      // Placeholder for the rdata length, which is known only after names inside the rdata have
      // been compressed.
      kel_buffer_putuint16(target, 0);
      unsigned int rdstart = kel_buffer_usedlength(target);
      result = dns_rdata_towire(&r, cctx, target);
      if (result == KEL_R_SUCCESS) {
        unsigned int len = kel_buffer_usedlength(target) - rdstart;
        // The length field has 16 bits, so longer rdata cannot be expressed.
        if (len > 65535) {
          result = DNS_R_FORMERR;
        } else {
          // The length field is the two bytes just before the rdata and is filled in high byte
          // first: 300 becomes 01 2c.
          unsigned char *p = static_cast<unsigned char *>(target->base) + rdstart - 2;
          p[0] = std::uint8_t(len >> 8);
          p[1] = std::uint8_t(len);
        }
      }
    }
    if (result != KEL_R_SUCCESS) {
      ownerat = dns_compress_impl::kNoTarget;
      // Only lack of space leaves a partial result: the unfinished record is cut off, the complete
      // ones stay and *countp says how many. The caller still gets KEL_R_NOSPACE. Any other error
      // removes the whole rdataset, even in partial mode.
      if (partial && result == KEL_R_NOSPACE) {
        rollback(target, cctx, rstart);
        *countp = written;
        // Marked as rendered only if at least one record remains in the message.
        if (written > 0) rds->attributes |= DNS_RDATASETATTR_RENDERED;
      } else {
        rollback(target, cctx, start);
        *countp = 0;
      }
      return result;
    }
    written++;
  }
  *countp = written;
  rds->attributes |= DNS_RDATASETATTR_RENDERED;
  return KEL_R_SUCCESS;
}

}  // namespace

const char *dns_trust_totext(dns_trust_t trust) {
  // Indexed by the numeric trust value, so the order here must follow that of the trust levels;
  // values past the end give "bad".
  static const char *const texts[] = {
      "none",   "pending-additional", "pending-answer", "additional", "glue",
      "answer", "authauthority",      "authanswer",     "secure",     "local"};
  return trust < sizeof(texts) / sizeof(texts[0]) ? texts[trust] : "bad";
}

void dns_rdataset_init(dns_rdataset_t *rdataset) {
  REQUIRE(rdataset != nullptr);
#if defined(__SSE2__)
  // Several rdatasets per answer: wide stores of zero, which for a struct
  // this small cost less than the string instruction an assignment becomes.
  static_assert(std::is_trivially_copyable_v<dns_rdataset_t> && sizeof(dns_rdataset_t) % 16 == 0);
  // The assertion above guarantees that 16-byte stores cover the struct exactly; a field that
  // breaks the multiple stops the build instead of leaving a tail unset. The stores are unaligned
  // ones, so the struct needs no special alignment.
  auto *p = reinterpret_cast<__m128i *>(rdataset);
  [p]<std::size_t... i>(std::index_sequence<i...>) {
    (_mm_storeu_si128(p + i, _mm_setzero_si128()), ...);
  }(std::make_index_sequence<sizeof(dns_rdataset_t) / 16>{});
#else
  *rdataset = dns_rdataset_t{};
#endif
  // Set after the zeroing, which would otherwise wipe it; the validity checks depend on it.
  rdataset->magic = DNS_RDATASET_MAGIC;
  // Zero would be a real rotation count, so the undefined value is what tells rendering to leave
  // the order alone.
  rdataset->count = DNS_RDATASET_COUNT_UNDEFINED;
}

// The rdataset must be disassociated first. With the magic cleared, later calls that check
// validity will assert until it is initialized again.
void dns_rdataset_invalidate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == nullptr);
  rdataset->magic = 0;
}

void dns_rdataset_disassociate(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  // The holder goes first, while its private pointers are still there; the initialization below
  // erases them.
  rdataset->methods->disassociate(rdataset);
  // Kept across the reset because the rdataset may be on a list, and zeroed links would break the
  // chain.
  auto link = rdataset->link;
  dns_rdataset_init(rdataset);
  rdataset->link = link;
}

// Binds an unbound rdataset to the methods that have no records; the attribute is what makes
// rendering and text output write the question form.
void dns_rdataset_makequestion(dns_rdataset_t *rdataset, dns_rdataclass_t rdclass,
                               dns_rdatatype_t type) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods == nullptr);
  rdataset->methods = &question_methods;
  rdataset->rdclass = rdclass;
  rdataset->type = type;
  rdataset->attributes |= DNS_RDATASETATTR_QUESTION;
}

// The target must be unbound, since the holder's clone method may overwrite it entirely and a
// previous binding would be lost without being released.
void dns_rdataset_clone(dns_rdataset_t *source, dns_rdataset_t *target) {
  REQUIRE(DNS_RDATASET_VALID(source) && source->methods != nullptr);
  REQUIRE(DNS_RDATASET_VALID(target) && target->methods == nullptr);
  source->methods->clone(source, target);
}

// Appends one line per record in master-file form. On any failure the target is cut back to its
// starting length, so no half-written text remains.
kel_result_t dns_rdataset_totext(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 bool omit_final_dot, bool question, kel_buffer_t *target) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  REQUIRE(owner_name != nullptr && KEL_BUFFER_VALID(target));
  unsigned int start = kel_buffer_usedlength(target);
  kel_result_t result = KEL_R_SUCCESS;
  char ttl[16];
  // The question argument forces this form for any rdataset: a leading semicolon, and neither TTL
  // nor rdata.
  if (question || (rdataset->attributes & DNS_RDATASETATTR_QUESTION) != 0) {
    CHECK(putstr(target, ";"));
    CHECK(dns_name_totext(owner_name, omit_final_dot, target));
    CHECK(putstr(target, "\t\t"));
    CHECK(dns_rdataclass_totext(rdataset->rdclass, target));
    CHECK(putstr(target, "\t"));
    CHECK(dns_rdatatype_totext(rdataset->type, target));
    CHECK(putstr(target, "\n"));
    return KEL_R_SUCCESS;
  }
  // Ten digits at most for a 32-bit TTL, plus two tabs and the terminator, make 13 bytes, which
  // fit in 16.
  std::snprintf(ttl, sizeof(ttl), "\t%u\t", rdataset->ttl);
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) {
    // A negative entry has no records of its own to show.
    CHECK(putstr(target, ";"));
    CHECK(dns_name_totext(owner_name, omit_final_dot, target));
    CHECK(putstr(target, ttl));
    CHECK(dns_rdataclass_totext(rdataset->rdclass, target));
    CHECK(putstr(target, "\t\\-"));
    // The type shown is the one whose absence is recorded, so covers is printed and not the
    // rdataset's own type.
    CHECK(dns_rdatatype_totext(rdataset->covers, target));
    CHECK(putstr(target, (rdataset->attributes & DNS_RDATASETATTR_NXDOMAIN) != 0
                           ? "\t;-$NXDOMAIN\n"
                           : "\t;-$NXRRSET\n"));
    return KEL_R_SUCCESS;
  }
  for (result = dns_rdataset_first(rdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    kel_result_t r;
    // The chain stops at the first failure. r is separate from result, which holds the state of
    // the iteration.
    if ((r = dns_name_totext(owner_name, omit_final_dot, target)) != KEL_R_SUCCESS ||
        (r = putstr(target, ttl)) != KEL_R_SUCCESS ||
        (r = dns_rdataclass_totext(rdataset->rdclass, target)) != KEL_R_SUCCESS ||
        (r = putstr(target, "\t")) != KEL_R_SUCCESS ||
        (r = dns_rdatatype_totext(rdataset->type, target)) != KEL_R_SUCCESS ||
        (r = putstr(target, "\t")) != KEL_R_SUCCESS ||
        (r = dns_rdata_totext(&rdata, nullptr, target)) != KEL_R_SUCCESS ||
        (r = putstr(target, "\n")) != KEL_R_SUCCESS) {
      result = r;
      goto fail;
    }
  }
  // Running out of records is success, so an empty rdataset adds no text.
  if (result != KEL_R_NOMORE) goto fail;
  return KEL_R_SUCCESS;
fail:
  kel_buffer_subtract(target, kel_buffer_usedlength(target) - start);
  return result;
}

kel_result_t dns_rdataset_towire(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                 dns_compress_t *cctx, kel_buffer_t *target,
                                 unsigned int options, unsigned int *countp) {
  // With no known offset, the first record's owner goes through the compression table.
  unsigned int ownerat = dns_compress_impl::kNoTarget;
  return towire_common(rdataset, owner_name, cctx, target, nullptr, nullptr, false, options,
                       countp, ownerat);
}

// As dns_rdataset_towire, but with a final stable sort by the caller's rank function; a null order
// skips it.
kel_result_t dns_rdataset_towiresorted(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                       dns_compress_t *cctx, kel_buffer_t *target,
                                       dns_rdatasetorderfunc_t order, const void *order_arg,
                                       unsigned int options, unsigned int *countp) {
  unsigned int ownerat = dns_compress_impl::kNoTarget;
  return towire_common(rdataset, owner_name, cctx, target, order, order_arg, false, options,
                       countp, ownerat);
}

// Keeps the records that fit when the buffer fills up, so on KEL_R_NOSPACE *countp can be above
// zero. The state argument is ignored and there is no resuming from it.
kel_result_t dns_rdataset_towirepartial(dns_rdataset_t *rdataset, const dns_name_t *owner_name,
                                        dns_compress_t *cctx, kel_buffer_t *target,
                                        dns_rdatasetorderfunc_t order, const void *order_arg,
                                        unsigned int options, unsigned int *countp,
                                        void **state) {
  (void)state;
  unsigned int ownerat = dns_compress_impl::kNoTarget;
  return towire_common(rdataset, owner_name, cctx, target, order, order_arg, true, options,
                       countp, ownerat);
}

// Unlike the public calls, this one lets the caller supply and keep the owner's offset, so
// consecutive rdatasets with the same owner can use a pointer from the first record on. The offset
// must belong to the same owner and message.
kel_result_t dns_rdatasetimpl::towire(dns_rdataset_t *rds, const dns_name_t *owner,
                                      dns_compress_t *cctx, kel_buffer_t *target,
                                      dns_rdatasetorderfunc_t order, const void *order_arg,
                                      bool partial, unsigned int options, unsigned int *countp,
                                      unsigned int *ownerat) {
  return towire_common(rds, owner, cctx, target, order, order_arg, partial, options, countp,
                       *ownerat);
}

kel_result_t dns_rdataset_additionaldata(dns_rdataset_t *rdataset,
                                         dns_additionaldatafunc_t add, void *arg) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr && add != nullptr);
  // A negative entry has no records that could refer to other names.
  if ((rdataset->attributes & DNS_RDATASETATTR_NEGATIVE) != 0) return KEL_R_SUCCESS;
  kel_result_t result;
  for (result = dns_rdataset_first(rdataset); result == KEL_R_SUCCESS;
       result = dns_rdataset_next(rdataset)) {
    dns_rdata_t rdata = DNS_RDATA_INIT;
    dns_rdataset_current(rdataset, &rdata);
    kel_result_t r = dns_rdata_additionaldata(&rdata, add, arg);
    // The first failure from the callback ends the walk and is returned as it is.
    if (r != KEL_R_SUCCESS) return r;
  }
  return result == KEL_R_NOMORE ? KEL_R_SUCCESS : result;
}

kel_result_t dns_rdataset_getadditional(dns_rdataset_t *rdataset, const dns_name_t *target,
                                        unsigned int source, dns_rdatatype_t type,
                                        dns_acache_t *acache, dns_db_t *db,
                                        dns_dbversion_t *version, unsigned int options,
                                        const dns_acacheentry_t **entryp) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  REQUIRE(target != nullptr && acache != nullptr && entryp != nullptr);
  // A holder without this method looks like a cache miss, so callers need no special case.
  if (rdataset->methods->getadditional == nullptr) return KEL_R_NOTFOUND;
  return rdataset->methods->getadditional(rdataset, target, source, type, acache, db, version,
                                          options, entryp);
}

kel_result_t dns_rdataset_setadditional(dns_rdataset_t *rdataset, const dns_name_t *target,
                                        unsigned int source, dns_rdatatype_t type,
                                        dns_acache_t *acache, dns_db_t *db,
                                        dns_dbversion_t *version, unsigned int options,
                                        dns_dbnode_t *node, const dns_name_t *foundname,
                                        const dns_acacheentry_t **entryp) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  REQUIRE(target != nullptr && acache != nullptr && entryp != nullptr);
  // A node needs the name it was found under; without a node, foundname may be null.
  REQUIRE(node == nullptr || foundname != nullptr);
  if (rdataset->methods->setadditional == nullptr) return KEL_R_NOTIMPLEMENTED;
  return rdataset->methods->setadditional(rdataset, target, source, type, acache, db, version,
                                          options, node, foundname, entryp);
}

void dns_rdataset_putadditional(dns_acache_t *acache, dns_rdataset_t *rdataset,
                                const dns_name_t *target, unsigned int source,
                                dns_rdatatype_t type) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  REQUIRE(target != nullptr && acache != nullptr);
  // Releasing is a no-op for holders that keep no such entries.
  if (rdataset->methods->putadditional != nullptr)
    rdataset->methods->putadditional(rdataset, target, source, type, acache);
}

kel_result_t dns_rdataset_addnoqname(dns_rdataset_t *rdataset, const dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  // Holders that cannot store the proof say so, rather than seeming to have kept it.
  if (rdataset->methods->addnoqname == nullptr) return KEL_R_NOTIMPLEMENTED;
  return rdataset->methods->addnoqname(rdataset, name);
}

kel_result_t dns_rdataset_getnoqname(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  // The outputs are not touched when the holder lacks the method.
  if (rdataset->methods->getnoqname == nullptr) return KEL_R_NOTIMPLEMENTED;
  return rdataset->methods->getnoqname(rdataset, name, neg, negsig);
}

kel_result_t dns_rdataset_addclosest(dns_rdataset_t *rdataset, const dns_name_t *name) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->addclosest == nullptr) return KEL_R_NOTIMPLEMENTED;
  return rdataset->methods->addclosest(rdataset, name);
}

kel_result_t dns_rdataset_getclosest(dns_rdataset_t *rdataset, dns_name_t *name,
                                     dns_rdataset_t *neg, dns_rdataset_t *negsig) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->getclosest == nullptr) return KEL_R_NOTIMPLEMENTED;
  return rdataset->methods->getclosest(rdataset, name, neg, negsig);
}

void dns_rdataset_settrust(dns_rdataset_t *rdataset, dns_trust_t trust) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  // The holder is told first if it tracks trust itself; the handle's own field is set in either
  // case, so both agree.
  if (rdataset->methods->settrust != nullptr) rdataset->methods->settrust(rdataset, trust);
  rdataset->trust = trust;
}

// Does nothing for holders that have no notion of expiry.
void dns_rdataset_expire(dns_rdataset_t *rdataset) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && rdataset->methods != nullptr);
  if (rdataset->methods->expire != nullptr) rdataset->methods->expire(rdataset);
}

// Gives a signed rdataset and its signatures one common TTL, bounded by both current TTLs, the
// signature's original TTL and the time until it expires. With 3600, 7200, 1800 and 600 seconds
// left, both become 600.
void dns_rdataset_trimttl(dns_rdataset_t *rdataset, dns_rdataset_t *sigrdataset,
                          const dns_rdata_rrsig *rrsig, kel_stdtime_t now, bool acceptexpired) {
  REQUIRE(DNS_RDATASET_VALID(rdataset) && DNS_RDATASET_VALID(sigrdataset) && rrsig != nullptr);
  dns_ttl_t ttl = std::min({rdataset->ttl, sigrdataset->ttl, rrsig->originalttl});
  // Serial arithmetic (RFC 4034 §3.1.5): the expiry may have wrapped.
  std::int32_t left = std::int32_t(rrsig->timeexpire - now);
  // The signed difference handles wraparound: expiry 0x10 and now 0xfffffff0 leave 32 seconds.
  // Exactly 0 counts as expired.
  if (left > 0)
    ttl = std::min(ttl, dns_ttl_t(left));
  else
    ttl = acceptexpired ? std::min(ttl, dns_ttl_t(120)) : 0;
  rdataset->ttl = ttl;
  sigrdataset->ttl = ttl;
}
