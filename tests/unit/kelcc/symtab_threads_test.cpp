/*
 * Lets four threads offer the same 200 messages to one symbol table and counts how many offers it
 * accepts. The messages are built and parsed on the main thread before the others start, and each
 * thread walks the whole list, so there are 800 calls to kelcc_cc_checkdup, of which 200 must
 * succeed. The counter is atomic because the threads share it.
 */
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include <kel/buffer.h>

#include <kelcc/cc.h>
#include <kelcc/symtab.h>

namespace {

// Listeners on several workers share one table: a message raced in from
// two connections at once is taken by exactly one of them.
TEST(KelccReplayShared, ARaceAdmitsEachMessageOnce) {
  kelcc_symtab_t *tab = nullptr;
  ASSERT_EQ(kelcc_cc_createsymtab(&tab), KEL_R_SUCCESS);
  std::string secret = "shared";
  kel_region_t s = {reinterpret_cast<unsigned char *>(secret.data()),
                    static_cast<unsigned int>(secret.size())};
  std::vector<kelcc_sexpr_t *> msgs;
  for (std::uint32_t i = 0; i < 200; i++) {
    kelcc_sexpr_t *m = nullptr;
    ASSERT_EQ(kelcc_cc_createmessage(1, i, 50, 0, &m), KEL_R_SUCCESS);
    unsigned char space[512];
    kel_buffer_t b;
    kel_buffer_init(&b, space, sizeof(space));
    ASSERT_EQ(kelcc_cc_towire(m, &b, &s), KEL_R_SUCCESS);
    kelcc_sexpr_free(&m);
    kel_region_t r = {space, b.used};
    ASSERT_EQ(kelcc_cc_fromwire(&r, &m, &s), KEL_R_SUCCESS);
    msgs.push_back(m);
  }
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&] {
      for (auto *m : msgs) {
        if (kelcc_cc_checkdup(tab, m, 50) == KEL_R_SUCCESS) admitted++;
      }
    });
  }
  // The join comes before the count is read and the messages and the table are freed, since the
  // threads use all of these.
  for (auto &t : threads) t.join();
  EXPECT_EQ(admitted.load(), 200);
  for (auto *m : msgs) kelcc_sexpr_free(&m);
  kelcc_symtab_destroy(&tab);
}

}  // namespace
