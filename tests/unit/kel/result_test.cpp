/*
 * Pins the result codes and their texts, the registration of further code ranges, and the ordering
 * of byte regions.
 */
#include <gtest/gtest.h>

#include <kel/result.h>
#include <kel/region.h>

TEST(Result, FixedNumbersAndTexts) {
  // Written as plain numbers so that a code added in between, which would shift these, fails here.
  EXPECT_EQ(KEL_R_NOSPACE, 19u);
  EXPECT_EQ(KEL_R_NOTFOUND, 23u);
  EXPECT_EQ(KEL_R_FAILURE, 25u);
  EXPECT_EQ(KEL_R_NOMORE, 29u);
  EXPECT_EQ(KEL_R_FILENOTFOUND, 38u);
  EXPECT_EQ(KEL_R_FAMILYNOSUPPORT, 48u);
  EXPECT_STREQ(kel_result_totext(KEL_R_SUCCESS), "success");
  EXPECT_STREQ(kel_result_totext(KEL_R_NOSPACE), "ran out of space");
  EXPECT_STREQ(kel_result_totext(0xdeadbeef), "unknown result");
}

TEST(Result, RegisterRange) {
  static const char *const texts[] = {"first", "second"};
  EXPECT_EQ(kel_result_register(0x90000, 2, texts), KEL_R_SUCCESS);
  // The same range with the same table may be registered again.
  EXPECT_EQ(kel_result_register(0x90000, 2, texts), KEL_R_SUCCESS);
  EXPECT_STREQ(kel_result_totext(0x90001), "second");
  // The range has two codes, 0x90000 and 0x90001, so this is one past its end. The single code
  // registered below falls inside it and is refused.
  EXPECT_STREQ(kel_result_totext(0x90002), "unknown result");
  static const char *const other[] = {"x"};
  EXPECT_EQ(kel_result_register(0x90001, 1, other), KEL_R_EXISTS);
}

TEST(Region, CompareOrdersByBytesThenLength) {
  unsigned char a[] = {1, 2, 3}, b[] = {1, 2};
  kel_region_t ra{a, 3}, rb{b, 2};
  // The first two bytes are equal, so the longer region is the greater.
  EXPECT_GT(kel_region_compare(&ra, &rb), 0);
  EXPECT_LT(kel_region_compare(&rb, &ra), 0);
  kel_region_consume(&ra, 1);
  EXPECT_EQ(ra.length, 2u);
  // ra is now {2, 3} against {1, 2}: equal lengths, decided by the first byte.
  EXPECT_GT(kel_region_compare(&ra, &rb), 0);
}
