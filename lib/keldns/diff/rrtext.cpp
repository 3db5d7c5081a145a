/*
 * Appends a record to the caller's string field by field, so when the rdata fails, the owner, TTL,
 * class and type before it stay in the string.
 */
#include "rrtext_p.h"

#include <vector>

#include <kel/buffer.h>
#include <kel/result.h>

#include <dns/rdataclass.h>
#include <dns/rdatatype.h>

namespace dns_internal {

bool rr_totext(const dns_name_t *name, dns_ttl_t ttl, const dns_rdata_t *rdata,
               std::string &out) {
  char namebuf[1100];
  kel_buffer_t b;
  kel_buffer_init(&b, namebuf, sizeof(namebuf) - 1);
  if (dns_name_totext(name, false, &b) != KEL_R_SUCCESS) return false;
  out.append(namebuf, kel_buffer_usedlength(&b));
  out += ' ';
  out += std::to_string(ttl);
  char cbuf[32], tbuf[32];
  dns_rdataclass_format(rdata->rdclass, cbuf, sizeof(cbuf));
  dns_rdatatype_format(rdata->type, tbuf, sizeof(tbuf));
  out += ' ';
  out += cbuf;
  out += ' ';
  out += tbuf;
  out += ' ';
  // Rdata text can be several times the wire size (base64, escapes).
  std::vector<char> text(rdata->length * 4 + 1024);
  for (;;) {
    // Starting the buffer afresh on each pass drops the partial text of an attempt that ran out of
    // room.
    kel_buffer_init(&b, text.data(), static_cast<unsigned int>(text.size()));
    kel_result_t r = dns_rdata_totext(rdata, nullptr, &b);
    if (r == KEL_R_SUCCESS) {
      out.append(text.data(), kel_buffer_usedlength(&b));
      return true;
    }
    // Only lack of space is worth a retry. The size is tested before doubling, so 100 bytes of
    // rdata start at 1424, and the last try is at 5832704, the first size above 4194304.
    if (r != KEL_R_NOSPACE || text.size() > (1u << 22)) {
      out += "<unprintable>";
      return false;
    }
    text.resize(text.size() * 2);
  }
}

}  // namespace dns_internal
