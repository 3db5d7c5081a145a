/*
 * Builds an SOA record into a caller's buffer, reads its numbers back as text and through the
 * getters, then overwrites them with the setters and reads the text again. The same rdata is used
 * throughout, so the second text shows both that the new numbers arrived and that the two names
 * before them were left alone.
 */
#include <dns/fixedname.h>
#include <dns/name.h>
#include <dns/rdata.h>
#include <dns/soa.h>

#include <kel/buffer.h>
#include <kel/result.h>

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SoaTest, BuildReadAndChangeInPlace) {
  dns_fixedname_t o, c;
  ASSERT_EQ(dns_name_fromstring(dns_fixedname_initname(&o), "ns.example.", 0, nullptr),
            KEL_R_SUCCESS);
  ASSERT_EQ(dns_name_fromstring(dns_fixedname_initname(&c), "hostmaster.example.", 0, nullptr),
            KEL_R_SUCCESS);
  unsigned char buf[DNS_SOA_BUFFERSIZE];
  dns_rdata_t rdata;
  ASSERT_EQ(dns_soa_buildrdata(&o.name, &c.name, dns_rdataclass_in, 0, 28800, 7200, 604800,
                               86400, buf, &rdata),
            KEL_R_SUCCESS);
  EXPECT_EQ(rdata.type, dns_rdatatype_soa);
  char text[512];
  kel_buffer_t b;
  kel_buffer_init(&b, text, sizeof(text));
  ASSERT_EQ(dns_rdata_totext(&rdata, nullptr, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(text, kel_buffer_usedlength(&b)),
            "ns.example. hostmaster.example. 0 28800 7200 604800 86400");
  EXPECT_EQ(dns_soa_getserial(&rdata), 0u);
  EXPECT_EQ(dns_soa_getrefresh(&rdata), 28800u);
  EXPECT_EQ(dns_soa_getretry(&rdata), 7200u);
  EXPECT_EQ(dns_soa_getexpire(&rdata), 604800u);
  EXPECT_EQ(dns_soa_getminimum(&rdata), 86400u);
  // 4294967294 does not fit a signed 32-bit number, so a serial handled as signed anywhere on the
  // way would show up in the text.
  dns_soa_setserial(0xfffffffeU, &rdata);
  dns_soa_setrefresh(1, &rdata);
  dns_soa_setretry(2, &rdata);
  dns_soa_setexpire(3, &rdata);
  dns_soa_setminimum(4, &rdata);
  // Starts the buffer again from empty, so that the used length below covers the second text only.
  kel_buffer_init(&b, text, sizeof(text));
  ASSERT_EQ(dns_rdata_totext(&rdata, nullptr, &b), KEL_R_SUCCESS);
  EXPECT_EQ(std::string(text, kel_buffer_usedlength(&b)),
            "ns.example. hostmaster.example. 4294967294 1 2 3 4");
}

}  // namespace
