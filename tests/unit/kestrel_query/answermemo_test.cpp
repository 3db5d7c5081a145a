// The per-thread memo of rendered answers: what its key tells apart, that
// it gives back exactly the bytes kept, and that it stays within its
// slots.
#include <kestrel/answermemo.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

int view_a, view_b, db_a, db_b;

// A response: header, the question (name as given, type, class), and a
// tail that tells responses apart.
std::vector<unsigned char> response(const std::vector<unsigned char> &name,
                                    const std::string &tail) {
  std::vector<unsigned char> w = {0x12, 0x34, 0x84, 0x00, 0, 1, 0, 1, 0, 0, 0, 0};
  w.insert(w.end(), name.begin(), name.end());
  w.insert(w.end(), {0, 1, 0, 1});
  w.insert(w.end(), tail.begin(), tail.end());
  return w;
}

std::vector<unsigned char> wirename(const std::string &dotted) {
  std::vector<unsigned char> out;
  std::size_t start = 0;
  while (start < dotted.size()) {
    std::size_t dot = dotted.find('.', start);
    if (dot == std::string::npos) dot = dotted.size();
    out.push_back(static_cast<unsigned char>(dot - start));
    out.insert(out.end(), dotted.begin() + static_cast<long>(start),
               dotted.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

ns_memo::Key key_for(const std::vector<unsigned char> &name) {
  ns_memo::Key k{};
  k.view = &view_a;
  k.ztstamp = 7;
  k.db = &db_a;
  k.serial = 3;
  k.epoch = 11;
  k.bits = 0x0100;
  k.qtype = 1;
  k.qclass = 1;
  k.udpsize = 1232;
  k.ednssize = 4096;
  k.ednsttl = 0;
  k.name = name.data();
  k.namelen = static_cast<unsigned int>(name.size());
  return k;
}

bool store(ns_memo::Table &t, const ns_memo::Key &k, const std::vector<unsigned char> &wire,
           std::int16_t counter = 5) {
  ns_memo::Answer a{};
  a.wire = wire.data();
  a.length = static_cast<unsigned int>(wire.size());
  a.authcounter = 2;
  a.counter = counter;
  return t.store(k, ns_memo::hash(k), a);
}

bool found(ns_memo::Table &t, const ns_memo::Key &k, std::vector<unsigned char> *wire = nullptr,
           ns_memo::Answer *out = nullptr) {
  ns_memo::Answer a{};
  if (!t.lookup(k, ns_memo::hash(k), &a)) return false;
  if (wire != nullptr) wire->assign(a.wire, a.wire + a.length);
  if (out != nullptr) *out = a;
  return true;
}

}  // namespace

TEST(AnswerMemo, GivesBackTheBytesAndCountersKept) {
  ns_memo::Table t(64);
  const auto name = wirename("www.example");
  const auto wire = response(name, "answer");
  const ns_memo::Key k = key_for(name);
  EXPECT_FALSE(found(t, k));
  ASSERT_TRUE(store(t, k, wire, 9));
  std::vector<unsigned char> got;
  ns_memo::Answer a{};
  ASSERT_TRUE(found(t, k, &got, &a));
  EXPECT_EQ(got, wire);
  EXPECT_EQ(a.authcounter, 2);
  EXPECT_EQ(a.counter, 9);
  // The key's name is read, not kept: another buffer of the same bytes
  // finds it.
  const auto copy = name;
  EXPECT_TRUE(found(t, key_for(copy)));
}

// Every part of the key tells answers apart: a new version of the zone, a
// database replaced, another view or zone table, another request bit.
TEST(AnswerMemo, EachPartOfTheKeyTellsAnswersApart) {
  const auto name = wirename("www.example");
  const std::vector<std::pair<const char *, std::function<void(ns_memo::Key &)>>> changes = {
      {"view", [](ns_memo::Key &k) { k.view = &view_b; }},
      {"zone table stamp", [](ns_memo::Key &k) { k.ztstamp++; }},
      {"database", [](ns_memo::Key &k) { k.db = &db_b; }},
      {"version serial", [](ns_memo::Key &k) { k.serial++; }},
      {"databases replaced", [](ns_memo::Key &k) { k.epoch++; }},
      {"RD flag", [](ns_memo::Key &k) { k.bits ^= 0x0100; }},
      {"DO flag", [](ns_memo::Key &k) { k.bits ^= std::uint64_t(0x8000) << 16; }},
      {"transport", [](ns_memo::Key &k) { k.bits ^= std::uint64_t(1) << 32; }},
      {"EDNS present", [](ns_memo::Key &k) { k.bits ^= std::uint64_t(1) << 48; }},
      {"type", [](ns_memo::Key &k) { k.qtype = 28; }},
      {"class", [](ns_memo::Key &k) { k.qclass = 3; }},
      {"UDP size", [](ns_memo::Key &k) { k.udpsize = 512; }},
      {"offered size", [](ns_memo::Key &k) { k.ednssize = 1232; }},
      {"OPT flags", [](ns_memo::Key &k) { k.ednsttl = 0x8000; }},
      {"order of random rrsets", [](ns_memo::Key &k) { k.variant = 1; }},
  };
  for (const auto &[what, change] : changes) {
    SCOPED_TRACE(what);
    ns_memo::Table t(64);
    const ns_memo::Key k = key_for(name);
    ASSERT_TRUE(store(t, k, response(name, "old")));
    ns_memo::Key other = k;
    change(other);
    EXPECT_FALSE(found(t, other));
    // Kept apart: each answers with its own bytes.
    ASSERT_TRUE(store(t, other, response(name, "new")));
    std::vector<unsigned char> got;
    ASSERT_TRUE(found(t, k, &got));
    EXPECT_EQ(got, response(name, "old"));
    ASSERT_TRUE(found(t, other, &got));
    EXPECT_EQ(got, response(name, "new"));
  }
}

// The name is matched exactly as asked: another spelling of it is another
// answer (its compression and question differ), and each keeps its case.
TEST(AnswerMemo, TheNameIsMatchedWithItsCase) {
  ns_memo::Table t(64);
  const std::vector<std::vector<unsigned char>> names = {
      wirename("www.example"), wirename("WWW.example"), wirename("wWw.ExAmple"),
      wirename("www.example.sub"), wirename("ww.example")};
  for (const auto &n : names) ASSERT_TRUE(store(t, key_for(n), response(n, "x")));
  for (const auto &n : names) {
    std::vector<unsigned char> got;
    ASSERT_TRUE(found(t, key_for(n), &got));
    EXPECT_EQ(got, response(n, "x"));
  }
  EXPECT_FALSE(found(t, key_for(wirename("Www.example"))));
}

TEST(AnswerMemo, KeepsOnlyResponsesThatFitAndHoldTheQuestion) {
  ns_memo::Table t(64);
  const auto name = wirename("www.example");
  const ns_memo::Key k = key_for(name);
  // Too long for a slot.
  const std::string big(ns_memo::kMaxWire, 'x');
  EXPECT_FALSE(store(t, k, response(name, big)));
  EXPECT_FALSE(found(t, k));
  // Exactly the largest kept.
  const auto fits = response(name, std::string(ns_memo::kMaxWire - 12 - name.size() - 4, 'y'));
  ASSERT_EQ(fits.size(), ns_memo::kMaxWire);
  EXPECT_TRUE(store(t, k, fits));
  EXPECT_TRUE(found(t, k));
  // A response whose question is not the key's name (or is cut short).
  ns_memo::Table u(64);
  EXPECT_FALSE(store(u, k, response(wirename("ftp.example"), "z")));
  std::vector<unsigned char> cut = response(name, "");
  cut.resize(12 + name.size());
  EXPECT_FALSE(store(u, k, cut));
  EXPECT_FALSE(found(u, k));
}

// However many answers go in, the table holds at most its slots, two to a
// set, and the one of a set used last stays.
// Every octet of the name counts in the hash, at every length (the last
// word is read ending with the name).
TEST(AnswerMemo, EveryOctetOfTheNameCountsInTheHash) {
  for (unsigned int len = 1; len <= 40; len++) {
    std::vector<unsigned char> name(len);
    for (unsigned int i = 0; i < len; i++) name[i] = static_cast<unsigned char>('a' + i % 26);
    const std::uint64_t h = ns_memo::hash(key_for(name));
    for (unsigned int i = 0; i < len; i++) {
      auto other = name;
      other[i] ^= 0x20;
      EXPECT_NE(ns_memo::hash(key_for(other)), h) << "length " << len << ", octet " << i;
    }
  }
}

TEST(AnswerMemo, StaysWithinItsSlots) {
  ns_memo::Table t(4);
  ASSERT_EQ(t.slots(), 8U);
  std::vector<std::vector<unsigned char>> names;
  for (int i = 0; i < 200; i++) names.push_back(wirename("h" + std::to_string(i) + ".example"));
  for (const auto &n : names) ASSERT_TRUE(store(t, key_for(n), response(n, "a")));
  unsigned int kept = 0;
  for (const auto &n : names) kept += found(t, key_for(n)) ? 1 : 0;
  EXPECT_LE(kept, t.slots());
  EXPECT_GT(kept, 0U);

  // One set: a, b in; a used; c in evicts b, not a.
  ns_memo::Table one(1);
  const auto a = wirename("a.example"), b = wirename("b.example"), c = wirename("c.example");
  ASSERT_TRUE(store(one, key_for(a), response(a, "a")));
  ASSERT_TRUE(store(one, key_for(b), response(b, "b")));
  ASSERT_TRUE(found(one, key_for(a)));
  ASSERT_TRUE(store(one, key_for(c), response(c, "c")));
  EXPECT_TRUE(found(one, key_for(a)));
  EXPECT_FALSE(found(one, key_for(b)));
  EXPECT_TRUE(found(one, key_for(c)));
  // The same key stored again replaces its own slot.
  ASSERT_TRUE(store(one, key_for(c), response(c, "c2")));
  std::vector<unsigned char> got;
  ASSERT_TRUE(found(one, key_for(c), &got));
  EXPECT_EQ(got, response(c, "c2"));
  EXPECT_TRUE(found(one, key_for(a)));
}

// A thread whose questions hardly repeat leaves the memo alone for a
// pause, then tries it again; one whose questions repeat keeps it.
TEST(AnswerMemo, TheGateClosesWhenQuestionsDoNotRepeat) {
  using G = ns_memo::Gate;
  ns_memo::Gate g;
  // Just enough hits: open throughout.
  for (unsigned int w = 0; w < 3; w++) {
    for (unsigned int i = 0; i < G::kWindow; i++) {
      ASSERT_TRUE(g.open());
      g.asked(i < G::kMinHits);
    }
  }
  // One hit short: closed for the pause, then open again.
  for (unsigned int i = 0; i < G::kWindow; i++) {
    ASSERT_TRUE(g.open());
    g.asked(i + 1 < G::kMinHits);
  }
  for (unsigned int i = 0; i < G::kPause; i++) ASSERT_FALSE(g.open()) << i;
  EXPECT_TRUE(g.open());
  // The trial window starts counting afresh.
  for (unsigned int i = 0; i < G::kWindow - 1; i++) g.asked(false);
  EXPECT_TRUE(g.open());
  g.asked(false);
  EXPECT_FALSE(g.open());
}

// A slip is kept beside its answer only as the answer's header-less parts
// allow (the question, and the answer's last octets: its OPT record), and
// is given back exactly; the limiter's inputs come back with the answer.
TEST(AnswerMemo, ASlipIsKeptBesideItsAnswerAndRebuiltExactly) {
  ns_memo::Table t(4);
  const auto name = wirename("www.flood.test");
  const ns_memo::Key k = key_for(name);
  // The answer's tail: some records, then an OPT record's 11 octets.
  const std::string opt("\x00\x00\x29\x10\x00\x00\x00\x00\x00\x00\x00", 11);
  auto answer = response(name, "records" + opt);
  ns_memo::Answer a{};
  a.wire = answer.data();
  a.length = static_cast<unsigned int>(answer.size());
  a.rrlasked = true;
  a.rrlfirst = 1;
  a.rrlkind = 7;
  ASSERT_TRUE(t.store(k, ns_memo::hash(k), a));

  auto slip_with = [&](const std::string &tail, unsigned char flags) {
    auto w = response(name, tail);
    w[2] = flags;
    w[7] = 0;  // no answer
    return w;
  };
  struct Case {
    const char *what;
    std::vector<unsigned char> slip;
    bool kept;
  };
  auto other_question = response(wirename("www.flood.tesu"), opt);
  const std::vector<Case> cases = {
      {"a tail the answer does not end with", slip_with("x" + opt, 0x86), false},
      {"another question", other_question, false},
      {"longer than the answer", slip_with("records" + opt + "more", 0x86), false},
      {"too short for the question", std::vector<unsigned char>(answer.begin(), answer.begin() + 20),
       false},
      {"the question alone", slip_with("", 0x87), true},
      {"the question and the OPT record", slip_with(opt, 0x86), true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    ns_memo::Answer before{};
    ASSERT_TRUE(t.lookup(k, ns_memo::hash(k), &before));
    const unsigned int had = before.sliplength;
    EXPECT_EQ(t.storeslip(k, ns_memo::hash(k), c.slip.data(),
                          static_cast<unsigned int>(c.slip.size()), 3, 9),
              c.kept);
    ns_memo::Answer got{};
    ASSERT_TRUE(t.lookup(k, ns_memo::hash(k), &got));
    EXPECT_TRUE(got.rrlasked);
    EXPECT_EQ(got.rrlfirst, 1);
    EXPECT_EQ(got.rrlkind, 7u);
    unsigned char out[ns_memo::kMaxWire];
    const unsigned int n = ns_memo::slipwire(got, k.namelen, out);
    if (!c.kept) {
      EXPECT_EQ(got.sliplength, had);
      continue;
    }
    EXPECT_EQ(std::vector<unsigned char>(out, out + n), c.slip);
    EXPECT_EQ(got.slipauthcounter, 3);
    EXPECT_EQ(got.slipcounter, 9);
  }
  // Storing the answer again forgets its slip; a key not kept takes none.
  ASSERT_TRUE(t.store(k, ns_memo::hash(k), a));
  ns_memo::Answer again{};
  ASSERT_TRUE(t.lookup(k, ns_memo::hash(k), &again));
  EXPECT_EQ(again.sliplength, 0u);
  ns_memo::Key other = k;
  other.serial = 4;
  const auto slip = slip_with(opt, 0x86);
  EXPECT_FALSE(t.storeslip(other, ns_memo::hash(other), slip.data(),
                           static_cast<unsigned int>(slip.size()), 3, 9));
}
