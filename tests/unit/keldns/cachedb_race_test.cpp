// The cache database's readers take no lock: readers racing writers that
// replace rrsets, a size limit small enough that writers drop names all
// the time, flushes, and cleaning rounds (size and expired data) on their
// own thread.  Every answer a reader gets must be the data written for
// that name, whole; the sanitizers (address and thread) catch a reader in
// freed memory or a race.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <kel/mem.h>
#include <kel/result.h>

#include <dns/db.h>
#include <dns/fixedname.h>
#include <dns/rdataset.h>
#include <dns/rdatasetiter.h>
#include <dns/result.h>

#include "../../../lib/keldns/db/cachedb_p.h"
#include "db_testutil.h"

namespace {

using dbtest::Name;
using dbtest::Records;

constexpr kel_stdtime_t kStart = 1000000;
constexpr unsigned int kNames = 600;
// Half the reads and writes go to these few names, so that readers are
// often inside a node's rrsets while a writer replaces them.
constexpr unsigned int kHot = 8;
constexpr unsigned int kZones = 20;
constexpr int kWriters = 3;
constexpr int kReaders = 4;
constexpr int kWrites = 12000;
constexpr int kReads = 15000;

std::string host(unsigned int i) { return "h" + std::to_string(i) + ".race.example."; }
std::string zone(unsigned int k) { return "z" + std::to_string(k) + ".race.example."; }
std::string address(unsigned int i) {
  return "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".7";
}

struct Fixture {
  kel_mem_t *mctx = nullptr;
  dns_db_t *db = nullptr;
  std::atomic<kel_stdtime_t> clock{kStart};
  std::atomic<int> writers_left{kWriters};
  std::atomic<long> answers{0};
};

// Names parsed before the race (the text parser is slow: a thread busy
// parsing is seldom inside the cache).
struct Names {
  std::vector<std::unique_ptr<Name>> hosts, zones, below;
  Names() {
    for (unsigned int i = 0; i < kNames; i++)
      hosts.push_back(std::make_unique<Name>(host(i).c_str()));
    for (unsigned int k = 0; k < kZones; k++) {
      zones.push_back(std::make_unique<Name>(zone(k).c_str()));
      below.push_back(std::make_unique<Name>(("www." + zone(k)).c_str()));
    }
  }
};

// What each writer adds, made before the race.
struct WriterData {
  Names names;
  std::vector<std::unique_ptr<Records>> hosts;
  std::vector<std::unique_ptr<Records>> zones;
};

WriterData make_writer_data(kel_mem_t *mctx) {
  WriterData d;
  for (unsigned int i = 0; i < kNames; i++)
    d.hosts.push_back(std::make_unique<Records>(mctx, "A", std::vector<std::string>{address(i)},
                                                1 + i % 20));
  for (unsigned int k = 0; k < kZones; k++)
    d.zones.push_back(std::make_unique<Records>(
        mctx, "NS", std::vector<std::string>{"ns." + zone(k)}, 5 + k % 10));
  return d;
}

void add(dns_db_t *db, Name &owner, Records &r, dns_trust_t trust, kel_stdtime_t now) {
  dns_dbnode_t *node = nullptr;
  ASSERT_EQ(dns_db_findnode(db, owner, true, &node), KEL_R_SUCCESS);
  r.rds.trust = trust;
  kel_result_t result = dns_db_addrdataset(db, node, nullptr, now, &r.rds, 0, nullptr);
  ASSERT_TRUE(result == KEL_R_SUCCESS || result == DNS_R_UNCHANGED) << kel_result_totext(result);
  dns_db_detachnode(db, &node);
}

void writer(Fixture &f, WriterData &d, int id) {
  std::mt19937 rng(id + 1);
  const dns_trust_t trusts[] = {dns_trust_glue, dns_trust_answer, dns_trust_authanswer};
  for (int op = 0; op < kWrites; op++) {
    kel_stdtime_t now = f.clock.load();
    unsigned int pick = rng();
    if (pick % 10 == 0) {
      unsigned int k = rng() % kZones;
      add(f.db, *d.names.zones[k], *d.zones[k], dns_trust_authauthority, now);
    } else {
      unsigned int i = rng() % (pick % 2 == 0 ? kHot : kNames);
      add(f.db, *d.names.hosts[i], *d.hosts[i], trusts[pick % 3], now);
    }
    if (id == 0 && op % 97 == 0) {
      Name &n = *d.names.hosts[rng() % kNames];
      EXPECT_EQ(kel_dns_cachedb_flushname(f.db, n, false), KEL_R_SUCCESS);
    }
    if (id == 1 && op % 499 == 0) {
      Name &n = *d.names.zones[rng() % kZones];
      EXPECT_EQ(kel_dns_cachedb_flushname(f.db, n, true), KEL_R_SUCCESS);
    }
    if (id == 0 && op % 300 == 0) f.clock.fetch_add(1);
  }
  f.writers_left.fetch_sub(1);
}

// The first record's rdata, as raw bytes.
std::string first_rdata(dns_rdataset_t *rds) {
  if (dns_rdataset_first(rds) != KEL_R_SUCCESS) return {};
  dns_rdata_t rdata = DNS_RDATA_INIT;
  dns_rdataset_current(rds, &rdata);
  return std::string(reinterpret_cast<const char *>(rdata.data), rdata.length);
}

std::string wire_address(unsigned int i) {
  const unsigned char b[4] = {10, static_cast<unsigned char>(i / 256),
                              static_cast<unsigned char>(i % 256), 7};
  return std::string(reinterpret_cast<const char *>(b), 4);
}

void reader(Fixture &f, int id) {
  Names names;
  std::mt19937 rng(100 + id);
  dns_fixedname_t fixed;
  dns_name_t *found = dns_fixedname_initname(&fixed);
  for (int op = 0; op < kReads; op++) {
    kel_stdtime_t now = f.clock.load();
    dns_rdataset_t rds;
    dns_rdataset_init(&rds);
    dns_dbnode_t *node = nullptr;
    if (op % 5 == 0) {
      // Below a cut: the deepest delegation, or nothing.
      unsigned int k = rng() % kZones;
      kel_result_t r = dns_db_find(f.db, *names.below[k], nullptr, dns_rdatatype_a, 0, now, &node, found,
                                   &rds, nullptr);
      ASSERT_TRUE(r == DNS_R_DELEGATION || r == KEL_R_NOTFOUND) << kel_result_totext(r);
      if (r == DNS_R_DELEGATION) {
        EXPECT_TRUE(dns_name_equal(found, *names.zones[k])) << dbtest::totext(found);
        EXPECT_EQ(dns_rdataset_count(&rds), 1u);
      }
    } else {
      unsigned int i = rng() % (op % 2 == 0 ? kHot : kNames);
      kel_result_t r =
          dns_db_find(f.db, *names.hosts[i], nullptr, dns_rdatatype_a, DNS_DBFIND_GLUEOK, now, &node, found, &rds,
                      nullptr);
      ASSERT_TRUE(r == KEL_R_SUCCESS || r == DNS_R_GLUE || r == KEL_R_NOTFOUND)
          << kel_result_totext(r);
      if (r != KEL_R_NOTFOUND) {
        ASSERT_EQ(first_rdata(&rds), wire_address(i)) << host(i);
        f.answers.fetch_add(1, std::memory_order_relaxed);
      }
    }
    if (dns_rdataset_isassociated(&rds)) dns_rdataset_disassociate(&rds);
    if (node != nullptr) {
      // A held node may leave the table meanwhile: still readable.
      std::this_thread::yield();
      dns_rdatasetiter_t *it = nullptr;
      ASSERT_EQ(dns_db_allrdatasets(f.db, node, nullptr, now, &it), KEL_R_SUCCESS);
      for (kel_result_t r = dns_rdatasetiter_first(it); r == KEL_R_SUCCESS;
           r = dns_rdatasetiter_next(it)) {
        dns_rdataset_t each;
        dns_rdataset_init(&each);
        dns_rdatasetiter_current(it, &each);
        EXPECT_GE(dns_rdataset_count(&each), 1u);
        dns_rdataset_disassociate(&each);
      }
      dns_rdatasetiter_destroy(&it);
      dns_db_detachnode(f.db, &node);
    }
  }
}

void cleaner(Fixture &f) {
  for (int round = 0; f.writers_left.load() > 0; round++) {
    kel_dns_cachedb_clean(f.db, f.clock.load(), round % 2 == 0);
    std::this_thread::yield();
  }
}

TEST(CacheDbRaceTest, ReadersRaceWritersAndTheCleaner) {
  dns_result_register();
  Fixture f;
  ASSERT_EQ(kel_mem_create(&f.mctx), KEL_R_SUCCESS);
  ASSERT_EQ(dns_db_create(f.mctx, "rbt", dns_rootname, dns_dbtype_cache, dns_rdataclass_in, 0,
                          nullptr, &f.db),
            KEL_R_SUCCESS);
  // Small: about a third of the names fit, so writers and the cleaner
  // drop names all the time.
  kel_dns_cachedb_setmaxsize(f.db, 64 * 1024);
  std::vector<WriterData> data;
  for (int w = 0; w < kWriters; w++) data.push_back(make_writer_data(f.mctx));

  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; w++) threads.emplace_back(writer, std::ref(f), std::ref(data[w]), w);
  for (int r = 0; r < kReaders; r++) threads.emplace_back(reader, std::ref(f), r);
  threads.emplace_back(cleaner, std::ref(f));
  for (std::thread &t : threads) t.join();

  // The race was one: readers found data while it was being replaced.
  EXPECT_GT(f.answers.load(), 0);
  EXPECT_LE(kel_dns_cachedb_bytes(f.db), 64u * 1024);
  data.clear();
  dns_db_detach(&f.db);
  kel_mem_detach(&f.mctx);
}

}  // namespace
