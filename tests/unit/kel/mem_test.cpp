#include <gtest/gtest.h>

#include <kel/mem.h>
#include <kel/result.h>

TEST(Mem, GetPutAccounting) {
  kel_mem_t *m = nullptr;
  ASSERT_EQ(kel_mem_create(&m), KEL_R_SUCCESS);
  void *p = kel_mem_get(m, 100);
  char *s = kel_mem_strdup(m, "hello");
  EXPECT_STREQ(s, "hello");
  EXPECT_GE(kel_mem_inuse(m), 106u);
  kel_mem_put(m, p, 100);
  kel_mem_free(m, s);
  EXPECT_EQ(kel_mem_inuse(m), 0u);
  kel_mem_destroy(&m);
  EXPECT_EQ(m, nullptr);
}
