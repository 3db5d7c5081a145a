// Text of the private-type signing-state records.
#include <dns/private.h>

#include <cstdio>
#include <cstring>
#include <string>

#include <kel/assertions.h>
#include <kel/buffer.h>
#include <kel/hex.h>
#include <kel/region.h>

#include <dns/nsec3.h>
#include <dns/rdata.h>
#include <dns/result.h>
#include <dns/secalg.h>

// Describes one private-type record in words. A record of 5 bytes is read as the signing progress
// of a key; any other length goes through dns_nsec3param_fromprivate and is described as a change
// to an NSEC3 chain, or refused with DNS_R_FORMERR. The text is composed in full before the
// caller's buffer is touched, so a failure leaves that buffer as it was.
kel_result_t dns_private_totext(const dns_rdata_t *privaterdata, kel_buffer_t *buffer) {
  REQUIRE(privaterdata != nullptr && buffer != nullptr);
  std::string text;
  char line[512];
  const unsigned char *d = privaterdata->data;
  unsigned int len = privaterdata->length;
  if (len == 5) {
    char alg[32];
    dns_secalg_format(d[0], alg, sizeof(alg));
    // The key id is stored high byte first: 0x12 0x34 reads as 4660.
    unsigned int keyid = (unsigned(d[1]) << 8) | d[2];
    bool remove = d[3] != 0, done = d[4] != 0;
    const char *what = remove ? (done ? "Done removing signatures for key"
                                      : "Removing signatures for key")
                              : (done ? "Done signing with key" : "Signing with key");
    std::snprintf(line, sizeof(line), "%s %u/%s", what, keyid, alg);
    text = line;
  } else {
    unsigned char buf[DNS_NSEC3PARAM_BUFFERSIZE];
    dns_rdata_t param = DNS_RDATA_INIT;
    if (!dns_nsec3param_fromprivate(privaterdata, &param, buf, sizeof(buf)))
      return DNS_R_FORMERR;
    // The fields are read from buf, where the unwrapped NSEC3PARAM now lies without its leading
    // zero: hash, flags, two bytes of iterations, salt length, salt.
    unsigned int hash = buf[0], flags = buf[1];
    unsigned int iterations = (unsigned(buf[2]) << 8) | buf[3];
    unsigned int saltlen = buf[4];
    std::string salt = "-";
    if (saltlen > 0) {
      // The salt length is a single byte, so 255 bytes at two digits each is the most there can
      // be.
      char hex[2 * 255 + 1];
      kel_buffer_t hb;
      kel_buffer_init(&hb, hex, sizeof(hex));
      kel_region_t sr{buf + 5, saltlen};
      if (kel_hex_totext(&sr, 0, nullptr, &hb) != KEL_R_SUCCESS) return DNS_R_FORMERR;
      salt.assign(hex, kel_buffer_usedlength(&hb));
    }
    bool remove = (flags & DNS_NSEC3FLAG_REMOVE) != 0;
    bool create = (flags & DNS_NSEC3FLAG_CREATE) != 0;
    bool nonsec = (flags & DNS_NSEC3FLAG_NONSEC) != 0;
    // Removal wins when both the remove and create bits are set.
    const char *what = remove ? "Removing" : create ? "Creating" : "Pending";
    // The parameters as the NSEC3PARAM record shows them (opt-out only);
    // the salt after the fixed part, so that 255 bytes of it fit whole.
    std::snprintf(line, sizeof(line), "%s NSEC3 chain %u %u %u ", what, hash, flags & 0x01,
                  iterations);
    text = line;
    text += salt;
    if (remove && !nonsec) text += " / creating NSEC chain";
    if (create && (flags & DNS_NSEC3FLAG_INITIAL) != 0) text += " (initial)";
  }
  // The extra byte is for the terminating NUL, which is stored behind the text but not counted in
  // the buffer's used length.
  if (kel_buffer_availablelength(buffer) < text.size() + 1) return KEL_R_NOSPACE;
  kel_buffer_putmem(buffer, text.data(), static_cast<unsigned int>(text.size()));
  *kel_buffer_used(buffer) = '\0';
  return KEL_R_SUCCESS;
}
