// Rendering of rdatasets for the message renderer, which renders several
// rdatasets of one owner in a row.
#pragma once

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/compress.h>
#include <dns/name.h>
#include <dns/rdataset.h>

namespace dns_rdatasetimpl {

// dns_rdataset_towiresorted (partial: dns_rdataset_towirepartial) with
// `*ownerat` the offset a pointer to the owner may use, or
// dns_compress_impl::kNoTarget when there is none yet.  It is updated for
// the owner's next rdataset, and is kNoTarget after a failure (what was
// written may have been taken back).
kel_result_t towire(dns_rdataset_t *rds, const dns_name_t *owner, dns_compress_t *cctx,
                    kel_buffer_t *target, dns_rdatasetorderfunc_t order, const void *order_arg,
                    bool partial, unsigned int options, unsigned int *countp,
                    unsigned int *ownerat);

}  // namespace dns_rdatasetimpl
