// SIG(0) signing and verification: they need DST private and public keys,
// which this build does not have yet.
#include <kel/assertions.h>

#include <dns/message.h>
#include <dns/sig0.h>

kel_result_t dns_sig0_sign(dns_message_t *msg) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && msg->sig0key != nullptr);
  return KEL_R_NOTIMPLEMENTED;
}

kel_result_t dns_sig0_verify(kel_buffer_t *source, dns_message_t *msg, dst_key_t *key) {
  REQUIRE(DNS_MESSAGE_VALID(msg) && KEL_BUFFER_VALID(source));
  (void)key;
  return KEL_R_NOTIMPLEMENTED;
}
