// The compression table against a plain model of what compression must
// give: every name points at the longest of its suffixes already written
// at an offset below 0x4000 (the same spelling when case-sensitive), the
// labels written out become targets while the table has room, and a
// rollback forgets what was written from there on.  Long random runs of
// names, filler, and rollbacks, across 0x4000 and past a full table; the
// same through the renderer of names under the suffix of the name before
// (dns_name_towiresibling), with runs of such siblings.
#include <dns/compress.h>
#include <dns/fixedname.h>
#include <dns/name.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <iterator>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;
using Labels = std::vector<std::string>;

std::string wire_of(const Labels &labels, std::size_t from, bool fold) {
  std::string w;
  for (std::size_t i = from; i < labels.size(); i++) {
    w.push_back(char(labels[i].size()));
    for (char c : labels[i]) w.push_back(fold ? char(std::tolower((unsigned char)c)) : c);
  }
  w.push_back('\0');
  return w;
}

struct Model {
  explicit Model(bool s) : sensitive(s) {}
  bool sensitive;
  Bytes msg = Bytes(12, 0);
  std::map<std::string, unsigned int> targets;  // suffix -> offset
  std::vector<std::pair<unsigned int, std::string>> added;

  void put(const Labels &labels) {
    std::size_t n = labels.size(), match = n;
    unsigned int pointer = 0;
    for (std::size_t i = 0; i < n; i++) {
      auto it = targets.find(wire_of(labels, i, !sensitive));
      if (it != targets.end()) {
        match = i;
        pointer = it->second;
        break;
      }
    }
    std::vector<unsigned int> offsets;
    for (std::size_t i = 0; i < match; i++) {
      offsets.push_back(unsigned(msg.size()));
      msg.push_back((unsigned char)labels[i].size());
      msg.insert(msg.end(), labels[i].begin(), labels[i].end());
    }
    if (match < n) {
      msg.push_back((unsigned char)(0xc0 | (pointer >> 8)));
      msg.push_back((unsigned char)pointer);
    } else {
      msg.push_back(0);
    }
    for (std::size_t j = 0; j < match; j++) {
      if (targets.size() >= DNS_COMPRESS_TABLESIZE || offsets[j] >= 0x4000) continue;
      std::string key = wire_of(labels, j, !sensitive);
      targets[key] = offsets[j];
      added.emplace_back(offsets[j], key);
    }
  }

  void rollback(unsigned int to) {
    while (!added.empty() && added.back().first >= to) {
      targets.erase(added.back().second);
      added.pop_back();
    }
    msg.resize(to);
  }
};

struct Real {
  std::vector<unsigned char> data = std::vector<unsigned char>(0x8000 + 1024, 0);
  kel_buffer_t b;
  dns_compress_t cctx;
  bool sibling;
  Real(bool sensitive, bool sib) : sibling(sib) {
    kel_buffer_init(&b, data.data(), unsigned(data.size()));
    kel_buffer_add(&b, 12);
    dns_compress_init(&cctx, -1, nullptr);
    dns_compress_setsensitive(&cctx, sensitive);
  }
  ~Real() { dns_compress_invalidate(&cctx); }
  Real(const Real &) = delete;
  Real &operator=(const Real &) = delete;

  void put(const Labels &labels) {
    std::string text;
    for (const std::string &l : labels) text += l + ".";
    if (text.empty()) text = ".";
    dns_fixedname_t fn;
    dns_name_t *name = dns_fixedname_initname(&fn);
    kel_buffer_t src;
    kel_buffer_init(&src, text.data(), unsigned(text.size()));
    kel_buffer_add(&src, unsigned(text.size()));
    ASSERT_EQ(dns_name_fromtext(name, &src, dns_rootname, 0, nullptr), KEL_R_SUCCESS) << text;
    ASSERT_EQ(sibling ? dns_name_towiresibling(name, &cctx, &b) : dns_name_towire(name, &cctx, &b),
              KEL_R_SUCCESS)
        << text;
  }
  Bytes bytes() const { return Bytes(data.begin(), data.begin() + kel_buffer_usedlength(&b)); }
};

struct ModelRun {
  const char *what;
  bool sensitive;
  unsigned int distinct;  // how many host labels there are to choose from
  unsigned int filler;    // at most this many filler octets between names (0: none)
  unsigned int seed;
  bool fills;  // the table must be full at some point
  unsigned int recross;  // times to go back below 0x4000 and cross it again
};

Labels random_name(std::mt19937 &rng, const ModelRun &run) {
  static const char *zones[] = {"example", "EXAMPLE", "Example", "abcdefgh", "x", "mail"};
  static const char *tops[] = {"com", "COM", "net", "org", "abcdefghijklmnopq"};
  Labels l;
  unsigned int shape = rng() % 8;
  if (shape == 0) return l;  // the root
  unsigned int hosts = shape < 3 ? 0 : shape < 7 ? 1 : 2;
  for (unsigned int i = 0; i < hosts; i++) {
    std::string h = (rng() % 2 ? "h" : "H") + std::to_string(rng() % run.distinct);
    if (rng() % 5 == 0) h += "-abcdefgh";  // labels past a word
    l.push_back(h);
  }
  if (shape != 1) l.push_back(zones[rng() % 6]);
  l.push_back(tops[rng() % 5]);
  return l;
}

TEST(CompressModel, EveryNameAsThePlainModelRendersIt) {
  const ModelRun runs[] = {
      {"few names, no filler", false, 20, 0, 1, false, 0},
      {"few names, no filler, case-sensitive", true, 20, 0, 2, false, 0},
      {"many names fill the table below 0x4000", false, 5000, 0, 3, true, 0},
      {"many names fill the table, case-sensitive", true, 5000, 0, 4, true, 0},
      {"names spread across 0x4000", false, 300, 40, 5, false, 0},
      {"names spread across 0x4000, case-sensitive", true, 300, 40, 6, false, 0},
      {"long filler", false, 100, 400, 7, false, 0},
      // The name written across 0x4000 keeps its first labels as targets:
      // later names find them, and what lies under them, every time.
      {"few names across 0x4000 again and again", false, 6, 30, 8, false, 40},
      {"few names across 0x4000 again and again, case-sensitive", true, 6, 30, 9, false, 40},
      {"the table filled again and again", false, 5000, 0, 10, true, 40},
  };
  // Every run through the plain renderer, then through the sibling one.
  const std::size_t nruns = std::size(runs);
  for (std::size_t pass = 0; pass < 2 * nruns; pass++) {
    const ModelRun &run = runs[pass % nruns];
    const bool sibling = pass >= nruns;
    SCOPED_TRACE(run.what);
    SCOPED_TRACE(sibling ? "sibling renderer" : "plain renderer");
    std::mt19937 rng(run.seed);
    Model model(run.sensitive);
    Real real(run.sensitive, sibling);
    Labels before;
    std::vector<unsigned int> marks;
    unsigned int rollbacks = 0, steps = 0, most = 0, recrossed = 0;
    unsigned int edge = 0x3ff0;
    while (model.msg.size() < 0x7000) {
      steps++;
      unsigned int what = rng() % 20;
      if (what == 0 && run.filler > 0) {
        unsigned int n = 1 + rng() % run.filler;
        for (unsigned int i = 0; i < n; i++) {
          unsigned char c = (unsigned char)rng();
          model.msg.push_back(c);
          real.data[kel_buffer_usedlength(&real.b)] = c;
          kel_buffer_add(&real.b, 1);
        }
      } else if (what == 2 && recrossed < run.recross && model.msg.size() > edge + 0x200) {
        // Back to the last boundary before the edge (0x4000, or where the
        // table became full), to cross it again.
        std::size_t pick = marks.size();
        while (pick > 0 && marks[pick - 1] >= edge) pick--;
        if (pick == 0) continue;
        unsigned int to = marks[pick - 1];
        marks.resize(pick);
        model.rollback(to);
        kel_buffer_subtract(&real.b, kel_buffer_usedlength(&real.b) - to);
        dns_compress_rollback(&real.cctx, to);
        recrossed++;
      } else if (what == 1 && !marks.empty()) {
        // Take back what came after a recent name or filler boundary.
        unsigned int pick = marks.size() - 1 - rng() % std::min<std::size_t>(marks.size(), 4);
        unsigned int to = marks[pick];
        marks.resize(pick);
        model.rollback(to);
        kel_buffer_subtract(&real.b, kel_buffer_usedlength(&real.b) - to);
        dns_compress_rollback(&real.cctx, to);
        rollbacks++;
      } else {
        Labels name = random_name(rng, run);
        // Often the name before with another first label (a zone's
        // hosts in order), or in another case.
        if (sibling && before.size() >= 2 && rng() % 2 == 0) {
          Labels next = before;
          next[0] = (rng() % 2 ? "s" : "S") + std::to_string(rng() % run.distinct);
          if (rng() % 4 == 0) next[1][0] = char(next[1][0] ^ 0x20);
          name = next;
        }
        before = name;
        model.put(name);
        real.put(name);
        if (testing::Test::HasFatalFailure()) return;
      }
      marks.push_back(kel_buffer_usedlength(&real.b));
      ASSERT_EQ(real.bytes(), model.msg) << "step " << steps;
      EXPECT_LE(real.cctx.count, DNS_COMPRESS_TABLESIZE);
      most = std::max(most, real.cctx.count);
      if (run.fills && real.cctx.count == DNS_COMPRESS_TABLESIZE && edge == 0x3ff0)
        edge = kel_buffer_usedlength(&real.b) - 40;
    }
    if (run.fills) {
      EXPECT_EQ(most, DNS_COMPRESS_TABLESIZE);
    }
    EXPECT_GT(rollbacks, 10u);
    EXPECT_EQ(recrossed, run.recross);
    EXPECT_EQ(real.cctx.count, model.added.size());
  }
}

}  // namespace
