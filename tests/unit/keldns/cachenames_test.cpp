// The cache's open-addressing name table, checked against a plain map over
// long random runs of inserts and erases: with real name hashes, with
// hashes crowded onto a few homes (long runs that wrap around the end of
// the slot array) and with every name on one hash.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <dns/fixedname.h>
#include <dns/name.h>

#include "../../../lib/keldns/db/cachenames_p.h"
#include "db_testutil.h"

namespace {

struct TestNode {
  dns_fixedname_t fn;
  std::uint32_t hash = 0;
  const dns_name_t *name() const { return &fn.name; }
};

constexpr unsigned int kShardBits = 6;

std::unique_ptr<TestNode> make_node(const std::string &text, std::uint32_t hash) {
  auto n = std::make_unique<TestNode>();
  dns_fixedname_init(&n->fn);
  dbtest::Name parsed(text.c_str());
  EXPECT_EQ(dns_name_copy(parsed.get(), &n->fn.name, nullptr), KEL_R_SUCCESS);
  n->hash = hash;
  return n;
}

enum class Hashes { real, crowded, one };

void run(Hashes kind, unsigned int seed) {
  SCOPED_TRACE(testing::Message() << "hashes " << int(kind) << " seed " << seed);
  std::mt19937 rng(seed);
  kel_cdb::NameTable<TestNode> table(kShardBits);
  std::map<std::string, std::unique_ptr<TestNode>> model;
  const unsigned int universe = kind == Hashes::one ? 60 : 1500;
  auto key_of = [](unsigned int i) { return "n" + std::to_string(i) + ".Example."; };
  // The probes differ from the stored names in case only.
  std::vector<std::unique_ptr<dbtest::Name>> probes;
  for (unsigned int j = 0; j < universe; j++)
    probes.push_back(std::make_unique<dbtest::Name>(("N" + std::to_string(j) + ".example.").c_str()));
  auto hash_of = [&](unsigned int i) -> std::uint32_t {
    switch (kind) {
      case Hashes::real: return dns_name_hash(probes[i]->get(), false);
      // Homes 0..3 and the last few slots of any table size: runs collide
      // and wrap.
      case Hashes::crowded: return (i % 7 < 4 ? i % 4 : 0xffffffffu - i % 3) << kShardBits;
      case Hashes::one: return 5u << kShardBits;
    }
    return 0;
  };
  for (unsigned int step = 0; step < 12000; step++) {
    unsigned int i = rng() % universe;
    std::string text = key_of(i);
    auto it = model.find(text);
    if (it == model.end()) {
      auto node = make_node(text, hash_of(i));
      table.insert(node.get());
      model.emplace(text, std::move(node));
    } else if (rng() % 3 != 0) {
      table.erase(it->second.get());
      model.erase(it);
    }
    if (step % 499 == 0 || step > 11980) {
      ASSERT_EQ(table.size(), model.size());
      for (unsigned int j = 0; j < universe; j++) {
        auto m = model.find(key_of(j));
        TestNode *found = table.find(hash_of(j), probes[j]->get());
        ASSERT_EQ(found, m == model.end() ? nullptr : m->second.get()) << key_of(j);
      }
      std::size_t visited = 0;
      table.for_each([&](TestNode *) { visited++; });
      ASSERT_EQ(visited, model.size());
    }
  }
}

TEST(CacheNameTableTest, MatchesAMapOverRandomRuns) {
  for (Hashes kind : {Hashes::real, Hashes::crowded, Hashes::one})
    for (unsigned int seed : {1u, 2u, 3u}) run(kind, seed);
}

TEST(CacheNameTableTest, EraseOfAnAbsentNodeChangesNothing) {
  kel_cdb::NameTable<TestNode> table(kShardBits);
  auto in = make_node("a.example.", 7u << kShardBits);
  auto out = make_node("b.example.", 7u << kShardBits);
  table.erase(out.get());  // empty table
  table.insert(in.get());
  table.erase(out.get());  // same home, not there
  EXPECT_EQ(table.size(), 1u);
  EXPECT_EQ(table.find(in->hash, in->name()), in.get());
  table.clear();
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.find(in->hash, in->name()), nullptr);
}

}  // namespace
