/*
 * Exercises the kel logging library through its C interface, plus the lookup of syslog facility
 * names. A fixture gives each log test its own temporary directory, memory context, log context
 * and configuration. A typical test defines channels that write to files in that directory, routes
 * categories to them by channel name, writes lines, then reads the files back and compares them
 * with what the routes and levels should let through. A configuration that is put in use replaces
 * the one before it, so from then on a test has to work with the new one.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <kel/log.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kel/syslog.h>

namespace fs = std::filesystem;

namespace {

// Both tables end at the entry with a null name. They can't be const, because registering them
// fills in the ids, which start at 0 here. They also outlive each test's context, so every SetUp
// registers the same entries again.
kel_logcategory_t test_categories[] = {{"alpha", 0}, {"beta", 0}, {nullptr, 0}};
kel_logmodule_t test_modules[] = {{"m1", 0}, {"m2", 0}, {nullptr, 0}};

// A file that does not exist gives an empty string, the same as an empty file, so tests that care
// about the difference ask fs::exists as well.
std::string slurp(const fs::path &p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Newlines are stripped, and text after the last newline still counts as a line. A file that can't
// be opened gives an empty vector.
std::vector<std::string> lines_of(const fs::path &p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Swaps file descriptor 2 rather than the stderr object, so that output is caught whichever way it
// is written to that descriptor.
std::string capture_stderr(const std::function<void()> &fn) {
  // Text buffered before the swap belongs to the real stderr, so it is pushed out first.
  std::fflush(stderr);
  FILE *tmp = std::tmpfile();
  int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  fn();
  // What fn left in the buffer must go out while descriptor 2 still points at the temporary file.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // Descriptor 2 and tmp share one file offset, which now stands after the captured text; reading
  // has to start again at the beginning.
  std::rewind(tmp);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

// Fixture for the log tests. Everything a test changes through lcfg takes effect at once, since
// that configuration is already the one in use.
class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kel-log-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir = tmpl;
    ASSERT_EQ(kel_mem_create(&mctx), KEL_R_SUCCESS);
    // Hands back both the context and its first configuration.
    ASSERT_EQ(kel_log_create(mctx, &lctx, &lcfg), KEL_R_SUCCESS);
    kel_log_registercategories(lctx, test_categories);
    kel_log_registermodules(lctx, test_modules);
  }
  void TearDown() override {
    // Some tests destroy the context themselves, which sets lctx to null. The log context has to
    // go before the memory context it was created from, and the directory goes last, when no
    // channel can still write into it.
    if (lctx != nullptr) kel_log_destroy(&lctx);
    kel_mem_destroy(&mctx);
    fs::remove_all(dir);
  }

  // A file channel in the configuration.
  kel_result_t file_channel(const char *name, const fs::path &path, int level,
                            unsigned int flags, int versions = KEL_LOG_ROLLNEVER,
                            std::int64_t size = 0, kel_logconfig_t *cfg = nullptr) {
    // The defaults describe a file that never rolls and has no size limit. A null cfg stands for
    // the fixture's own configuration; tests that prepare a replacement pass that instead.
    kel_logdestination_t d;
    // A named local, so that the pointer stored in d stays valid during the call.
    std::string p = path.string();
    // In order: an open stream, a path, the number of old versions to keep, and the size limit in
    // bytes. A file channel gives a path and no stream; StreamChannel does the reverse.
    d.file = {nullptr, p.c_str(), versions, size};
    return kel_log_createchannel(cfg != nullptr ? cfg : lcfg, name, KEL_LOG_TOFILE, level,
                                 &d, flags);
  }

  fs::path dir;
  kel_mem_t *mctx = nullptr;
  kel_log_t *lctx = nullptr;
  // Valid until kel_logconfig_use puts another configuration in its place, which destroys this
  // one. After that, use the new pointer or kel_logconfig_get.
  kel_logconfig_t *lcfg = nullptr;
};

// These point into the registered tables, so the lookup tests can compare addresses and prove that
// a lookup returns the caller's own entry.
kel_logcategory_t *const ALPHA = &test_categories[0];
kel_logcategory_t *const BETA = &test_categories[1];
kel_logmodule_t *const M1 = &test_modules[0];
kel_logmodule_t *const M2 = &test_modules[1];

// Lookup by name covers built-in and registered entries alike, and an unknown name gives null.
TEST_F(Log, RegistrationAndLookupByName) {
  EXPECT_EQ(kel_log_categorybyname(lctx, "default"), KEL_LOGCATEGORY_DEFAULT);
  EXPECT_EQ(kel_log_categorybyname(lctx, "general"), KEL_LOGCATEGORY_GENERAL);
  EXPECT_EQ(kel_log_categorybyname(lctx, "beta"), BETA);
  EXPECT_EQ(kel_log_categorybyname(lctx, "gamma"), nullptr);
  EXPECT_EQ(kel_log_modulebyname(lctx, "socket"), KEL_LOGMODULE_SOCKET);
  EXPECT_EQ(kel_log_modulebyname(lctx, "m2"), M2);
  EXPECT_EQ(kel_log_modulebyname(lctx, "m3"), nullptr);
  EXPECT_EQ(KEL_LOGCATEGORY_DEFAULT->id, 0u);
  // Numbered after the base ones; registering again changes nothing.
  const unsigned int beta = BETA->id;
  // Ids follow table order, so beta comes directly after alpha.
  EXPECT_EQ(beta, ALPHA->id + 1);
  EXPECT_GT(ALPHA->id, KEL_LOGCATEGORY_GENERAL->id);
  kel_log_registercategories(lctx, test_categories);
  EXPECT_EQ(BETA->id, beta);
  EXPECT_EQ(kel_log_categorybyname(lctx, "beta"), BETA);
}

// The default category's routes serve only categories that have no route of their own. Having a
// route that fails to match is not the same as having none: "beta m2" finds beta's route, fails on
// the module, and is written nowhere, not even to d.log.
TEST_F(Log, RoutingByCategoryAndModule) {
  ASSERT_EQ(file_channel("a", dir / "a.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("b", dir / "b.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("d", dir / "d.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  // A null module matches every module, so both alpha lines arrive here.
  ASSERT_EQ(kel_log_usechannel(lcfg, "a", ALPHA, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "b", BETA, M1), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "d", KEL_LOGCATEGORY_DEFAULT, nullptr), KEL_R_SUCCESS);
  // Two routes to one channel still write the line once.
  ASSERT_EQ(kel_log_usechannel(lcfg, "a", ALPHA, M1), KEL_R_SUCCESS);
  // Channels are looked up by name when the route is made, so a channel must be defined before it
  // is used.
  EXPECT_EQ(kel_log_usechannel(lcfg, "nosuch", ALPHA, nullptr), KEL_R_NOTFOUND);

  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "alpha m1");
  kel_log_write(lctx, ALPHA, M2, KEL_LOG_INFO, "alpha m2");
  kel_log_write(lctx, BETA, M1, KEL_LOG_INFO, "beta m1");
  kel_log_write(lctx, BETA, M2, KEL_LOG_INFO, "beta m2");  // routed, module mismatch
  kel_log_write(lctx, KEL_LOGCATEGORY_GENERAL, KEL_LOGMODULE_SOCKET, KEL_LOG_INFO,
                "general %d", 7);  // no route of its own: default's
  // A line without a category is treated like one without a route and ends up with the default
  // category's channel.
  kel_log_write(lctx, nullptr, nullptr, KEL_LOG_INFO, "nothing named");

  EXPECT_EQ(slurp(dir / "a.log"), "alpha m1\nalpha m2\n");
  EXPECT_EQ(slurp(dir / "b.log"), "beta m1\n");
  EXPECT_EQ(slurp(dir / "d.log"), "general 7\nnothing named\n");
}

// A null category makes a route that applies to all categories. The printed prefix is still the
// category of the line itself, not that of the route.
TEST_F(Log, EveryCategoryRoute) {
  ASSERT_EQ(file_channel("all", dir / "all.log", KEL_LOG_INFO, KEL_LOG_PRINTCATEGORY),
            KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "all", nullptr, nullptr), KEL_R_SUCCESS);
  kel_log_write(lctx, BETA, M2, KEL_LOG_ERROR, "one");
  kel_log_write(lctx, KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_ERROR, "two");
  EXPECT_EQ(slurp(dir / "all.log"), "beta: one\ngeneral: two\n");
}

// No kel_log_usechannel call is made here on purpose: with no routes at all, lines go to whichever
// channel is currently named default_stderr.
TEST_F(Log, UnroutedConfigurationFallsBackToDefaultStderr) {
  // The predefined channel may be redefined; here into a file we can read.
  ASSERT_EQ(file_channel("default_stderr", dir / "fallback.log", KEL_LOG_INFO, 0),
            KEL_R_SUCCESS);
  EXPECT_TRUE(kel_log_wouldlog(lctx, KEL_LOG_INFO));
  // The redefined channel stops at info, so the bound that wouldlog reports follows the new
  // definition.
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_DEBUG(1)));
  kel_log_write(lctx, BETA, M1, KEL_LOG_WARNING, "orphan");
  kel_log_write(lctx, BETA, M1, KEL_LOG_DEBUG(1), "too verbose");
  EXPECT_EQ(slurp(dir / "fallback.log"), "orphan\n");
}

// Levels are ordered numbers: critical is -5, warning -3, notice -2, info -1, and debug levels
// count up from 1. A channel takes a line when the line's level is not above its own.
// KEL_LOG_DYNAMIC puts the context's debug level in place of a fixed one, and KEL_LOG_DEBUGONLY
// shuts the channel while that debug level is 0.
TEST_F(Log, LevelsDynamicAndDebugOnly) {
  struct Chan {
    const char *name;
    int level;
    unsigned int flags;
  };
  const Chan chans[] = {
      {"info", KEL_LOG_INFO, 0},
      {"warning", KEL_LOG_WARNING, 0},
      {"debug3", KEL_LOG_DEBUG(3), 0},
      {"dynamic", KEL_LOG_DYNAMIC, 0},
      {"debugonly", KEL_LOG_DYNAMIC, KEL_LOG_DEBUGONLY},
  };
  for (const Chan &c : chans) {
    ASSERT_EQ(file_channel(c.name, dir / c.name, c.level, c.flags), KEL_R_SUCCESS);
    // All five channels get every line, so the files differ only by their level and flags.
    ASSERT_EQ(kel_log_usechannel(lcfg, c.name, nullptr, nullptr), KEL_R_SUCCESS);
  }
  // The phase letter and level number make up the line, so "b 2" in a file means that debug 2 got
  // through in the second phase.
  auto write_all = [&](const char *phase) {
    const int levels[] = {KEL_LOG_CRITICAL, KEL_LOG_WARNING, KEL_LOG_NOTICE, KEL_LOG_INFO,
                          1, 2, 3, 4};
    for (int l : levels) kel_log_write(lctx, ALPHA, M1, l, "%s %d", phase, l);
  };
  // At debug level 0 the dynamic channel stops at info, while debug3 has a fixed level and already
  // takes "a 1" to "a 3".
  write_all("a");  // debug level 0
  kel_log_setdebuglevel(lctx, 2);
  EXPECT_EQ(kel_log_getdebuglevel(lctx), 2u);
  write_all("b");
  kel_log_setdebuglevel(lctx, 500);  // clamped
  EXPECT_EQ(kel_log_getdebuglevel(lctx), KEL_LOG_MAXDEBUGLEVEL);

  EXPECT_EQ(slurp(dir / "info"), "a -5\na -3\na -2\na -1\nb -5\nb -3\nb -2\nb -1\n");
  EXPECT_EQ(slurp(dir / "warning"), "a -5\na -3\nb -5\nb -3\n");
  // "a 4" and "b 4" are absent because 4 is above the fixed level 3; changing the debug level made
  // no difference to this file.
  EXPECT_EQ(slurp(dir / "debug3"),
            "a -5\na -3\na -2\na -1\na 1\na 2\na 3\nb -5\nb -3\nb -2\nb -1\nb 1\nb 2\nb 3\n");
  EXPECT_EQ(slurp(dir / "dynamic"),
            "a -5\na -3\na -2\na -1\nb -5\nb -3\nb -2\nb -1\nb 1\nb 2\n");
  // Nothing from phase "a" is here, not even the critical line, because the debug level was still
  // 0.
  EXPECT_EQ(slurp(dir / "debugonly"), "b -5\nb -3\nb -2\nb -1\nb 1\nb 2\n");
}

// A channel's file is opened by the first line it accepts, not when the channel is defined, so a
// debug-only channel leaves no file behind until debugging is switched on.
TEST_F(Log, DebugOnlyFileIsNotCreatedAtLevelZero) {
  ASSERT_EQ(file_channel("default_debug", dir / "kestrel.run", KEL_LOG_DYNAMIC,
                         KEL_LOG_PRINTTIME | KEL_LOG_DEBUGONLY),
            KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "default_debug", KEL_LOGCATEGORY_DEFAULT, nullptr),
            KEL_R_SUCCESS);
  // The only route leads to a closed debug-only channel, so even critical counts as not worth
  // writing.
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_CRITICAL));
  kel_log_write(lctx, KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_CRITICAL, "quiet");
  EXPECT_FALSE(fs::exists(dir / "kestrel.run"));
  kel_log_setdebuglevel(lctx, 1);
  kel_log_write(lctx, KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_DEBUG(1), "loud");
  auto lines = lines_of(dir / "kestrel.run");
  ASSERT_EQ(lines.size(), 1u);
  // The eight characters after the date are hh:mm:ss, followed by milliseconds. The match covers
  // the whole line, so nothing else may be printed.
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d\d-\w\w\w-\d{4} [\d:]{8}\.\d{3} loud)")))
      << lines[0];
}

// kel_log_wouldlog answers for the context as a whole: could a line at this level be written by
// some route? The bound must move with new routes, the debug level, forcing and a change of
// configuration.
TEST_F(Log, WouldLogFollowsRoutesLevelsAndForce) {
  // Route the default category to null only: nothing can be written.
  ASSERT_EQ(kel_log_usechannel(lcfg, "null", KEL_LOGCATEGORY_DEFAULT, nullptr), KEL_R_SUCCESS);
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_CRITICAL));
  // A null context is allowed and logs nothing.
  EXPECT_FALSE(kel_log_wouldlog(nullptr, KEL_LOG_CRITICAL));

  ASSERT_EQ(file_channel("dyn", dir / "dyn", KEL_LOG_DYNAMIC, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "dyn", BETA, nullptr), KEL_R_SUCCESS);
  // Only beta has a route to a real file, yet that is enough for the whole context to say yes.
  EXPECT_TRUE(kel_log_wouldlog(lctx, KEL_LOG_INFO));
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_DEBUG(1)));
  kel_log_setdebuglevel(lctx, 5);
  EXPECT_TRUE(kel_log_wouldlog(lctx, KEL_LOG_DEBUG(5)));
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_DEBUG(6)));

  kel_log_setforcelog(lctx, true);
  EXPECT_TRUE(kel_log_wouldlog(lctx, KEL_LOG_DEBUG(99)));
  // Debug 50 is far above the debug level of 5, so only forcing can get this line into the file.
  // The same write after forcing ends must leave no trace.
  kel_log_write(lctx, BETA, nullptr, KEL_LOG_DEBUG(50), "forced");
  kel_log_setforcelog(lctx, false);
  kel_log_write(lctx, BETA, nullptr, KEL_LOG_DEBUG(50), "not forced");
  EXPECT_EQ(slurp(dir / "dyn"), "forced\n");

  // A new configuration in use brings its own bound.
  kel_logconfig_t *next = nullptr;
  ASSERT_EQ(kel_logconfig_create(lctx, &next), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(next, "null", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_logconfig_use(lctx, next), KEL_R_SUCCESS);
  // From here on lcfg is no longer usable; the context answers with the new configuration.
  EXPECT_EQ(kel_logconfig_get(lctx), next);
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_CRITICAL));
}

// Checks the per-category question against real writes: for each category and level, the answer
// has to equal the expected bound and also whether the line turned up in one of the files.
TEST_F(Log, WouldLogOfACategoryIsExactlyWhatItsLinesReach) {
  // alpha to a file at info, beta to null only, the rest to the default
  // category's file at warning; then a route of every category at a
  // dynamic level.
  ASSERT_EQ(file_channel("a", dir / "a.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("d", dir / "d.log", KEL_LOG_WARNING, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("e", dir / "e.log", KEL_LOG_DYNAMIC, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "a", ALPHA, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "null", BETA, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "d", KEL_LOGCATEGORY_DEFAULT, nullptr), KEL_R_SUCCESS);
  kel_logcategory_t *const cats[] = {ALPHA, BETA, KEL_LOGCATEGORY_GENERAL};
  const int levels[] = {KEL_LOG_CRITICAL, KEL_LOG_WARNING, KEL_LOG_INFO, KEL_LOG_DEBUG(1),
                        KEL_LOG_DEBUG(3)};
  // The changes add up: each step runs on top of those before it, so the order of the table
  // matters.
  struct Step {
    const char *what;
    std::function<void()> change;
    // expected per category, the most verbose level written (INT_MIN: none)
    int alpha, beta, general;
  } steps[] = {
      {"own routes", [] {}, KEL_LOG_INFO, INT_MIN, KEL_LOG_WARNING},
      {"every category at the debug level (0)",
       [&] { ASSERT_EQ(kel_log_usechannel(lcfg, "e", nullptr, nullptr), KEL_R_SUCCESS); },
       KEL_LOG_INFO, KEL_LOG_INFO, KEL_LOG_INFO},
      {"debug level 1", [&] { kel_log_setdebuglevel(lctx, 1); }, KEL_LOG_DEBUG(1),
       KEL_LOG_DEBUG(1), KEL_LOG_DEBUG(1)},
  };
  int n = 0;
  for (const auto &step : steps) {
    SCOPED_TRACE(step.what);
    step.change();
    const int expected[] = {step.alpha, step.beta, step.general};
    for (std::size_t c = 0; c < std::size(cats); c++) {
      for (int level : levels) {
        const bool would = kel_log_wouldlogcategory(lctx, cats[c], level);
        // INT_MIN is below every level, so a category expected to write nothing fails this
        // comparison even for critical.
        EXPECT_EQ(would, level <= expected[c]) << cats[c]->name << " " << level;
        // And what is written agrees.
        const std::string line = "line " + std::to_string(n++);
        kel_log_write(lctx, cats[c], M1, level, "%s", line.c_str());
        const bool written = slurp(dir / "a.log").find(line + "\n") != std::string::npos ||
                             slurp(dir / "d.log").find(line + "\n") != std::string::npos ||
                             slurp(dir / "e.log").find(line + "\n") != std::string::npos;
        EXPECT_EQ(written, would) << cats[c]->name << " " << level;
      }
    }
  }
  kel_log_setforcelog(lctx, true);
  EXPECT_TRUE(kel_log_wouldlogcategory(lctx, BETA, KEL_LOG_DEBUG(99)));
  kel_log_setforcelog(lctx, false);
  EXPECT_FALSE(kel_log_wouldlogcategory(nullptr, ALPHA, KEL_LOG_CRITICAL));
}

// The echo callback is a plain function and can't capture a local, so it collects into this
// variable. Any test that uses it must clear it first.
std::vector<std::string> echoed;
void echo_to_vector(int, const char *text) { echoed.emplace_back(text); }

// The echo is a second way out of the log with its own level. It counts towards the wouldlog bound
// just as a route does, and it belongs to the context, not to a configuration.
TEST_F(Log, EchoTakesLinesAtItsLevelWhateverTheRoutes) {
  // Routed to null only: the echo alone makes errors worth writing.
  ASSERT_EQ(kel_log_usechannel(lcfg, "null", KEL_LOGCATEGORY_DEFAULT, nullptr), KEL_R_SUCCESS);
  echoed.clear();
  kel_log_setecho(lctx, KEL_LOG_ERROR, echo_to_vector);
  // Error and anything more severe now pass although the only channel is null; warning is one step
  // too verbose.
  EXPECT_TRUE(kel_log_wouldlog(lctx, KEL_LOG_ERROR));
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_WARNING));
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_CRITICAL, "critical %d", 1);
  kel_log_write(lctx, BETA, nullptr, KEL_LOG_ERROR, "error %d", 2);
  kel_log_write(lctx, BETA, nullptr, KEL_LOG_WARNING, "warning %d", 3);
  // A new configuration in use keeps it.
  kel_logconfig_t *next = nullptr;
  ASSERT_EQ(kel_logconfig_create(lctx, &next), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(next, "null", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_logconfig_use(lctx, next), KEL_R_SUCCESS);
  kel_log_write(lctx, ALPHA, nullptr, KEL_LOG_ERROR, "after the change");
  // The echoed text is the formatted message without a trailing newline.
  EXPECT_EQ(echoed, (std::vector<std::string>{"critical 1", "error 2", "after the change"}));
  // Ended: nothing more, and the bound is the routes' again.
  kel_log_setecho(lctx, KEL_LOG_ERROR, nullptr);
  EXPECT_FALSE(kel_log_wouldlog(lctx, KEL_LOG_CRITICAL));
  kel_log_write(lctx, ALPHA, nullptr, KEL_LOG_CRITICAL, "gone");
  EXPECT_EQ(echoed.size(), 3U);
}

// kel_log_mightlog takes no context: it is one gate for all of them, set to the most verbose bound
// that any live context has. It must drop again when the context that raised it is quieted or
// destroyed.
TEST_F(Log, GateIsTheMostVerboseLevelOfAnyContext) {
  // A second context, routed to null only; this one to null and "dyn".
  kel_log_t *other = nullptr;
  kel_logconfig_t *othercfg = nullptr;
  ASSERT_EQ(kel_log_create(mctx, &other, &othercfg), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(othercfg, "null", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "null", KEL_LOGCATEGORY_DEFAULT, nullptr), KEL_R_SUCCESS);
  // This holds only if every live context writes nothing, which is why both were routed to null
  // first.
  EXPECT_FALSE(kel_log_mightlog(KEL_LOG_CRITICAL));
  ASSERT_EQ(file_channel("dyn", dir / "dyn", KEL_LOG_DYNAMIC, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "dyn", BETA, nullptr), KEL_R_SUCCESS);
  kel_log_setdebuglevel(lctx, 5);

  // The changes are cumulative. They capture nothing, so they fit a plain function pointer, and
  // they get the second context by address so that destroying it can also set the pointer to null.
  struct Step {
    const char *what;
    void (*change)(kel_log_t *self, kel_log_t **other);
    int below, above;  // the gate admits `below` and not `above`
  } steps[] = {
      {"debug 5 here", [](kel_log_t *, kel_log_t **) {}, KEL_LOG_DEBUG(5), KEL_LOG_DEBUG(6)},
      {"the other forces", [](kel_log_t *, kel_log_t **o) { kel_log_setforcelog(*o, true); },
       KEL_LOG_DEBUG(99), INT_MAX},  // nothing is above a forced context
      {"the other stops forcing",
       [](kel_log_t *, kel_log_t **o) { kel_log_setforcelog(*o, false); }, KEL_LOG_DEBUG(5),
       KEL_LOG_DEBUG(6)},
      {"the other goes debug 9 then away",
       [](kel_log_t *, kel_log_t **o) {
         // A destroyed context must not leave its level behind: the gate has to be back at this
         // context's debug 5 afterwards.
         kel_log_setdebuglevel(*o, 9);
         kel_log_destroy(o);
       },
       KEL_LOG_DEBUG(5), KEL_LOG_DEBUG(6)},
      {"debug 0 here", [](kel_log_t *self, kel_log_t **) { kel_log_setdebuglevel(self, 0); },
       KEL_LOG_INFO, KEL_LOG_DEBUG(1)},
  };
  for (const Step &st : steps) {
    st.change(lctx, &other);
    EXPECT_TRUE(kel_log_mightlog(st.below)) << st.what;
    if (st.above != INT_MAX) {
      EXPECT_FALSE(kel_log_mightlog(st.above)) << st.what;
    }
    // Whatever a context would log, the gate lets through.
    for (int level : {int(KEL_LOG_CRITICAL), int(KEL_LOG_INFO), KEL_LOG_DEBUG(1),
                      KEL_LOG_DEBUG(5), KEL_LOG_DEBUG(50)}) {
      // The implication runs one way only. The gate may admit a level that a given context then
      // rejects, but it must not hold back one that a context would write.
      bool would = kel_log_wouldlog(lctx, level) ||
                   (other != nullptr && kel_log_wouldlog(other, level));
      if (would) {
        EXPECT_TRUE(kel_log_mightlog(level)) << st.what << " " << level;
      }
    }
  }
  // The table destroys the second context, so it is gone before TearDown frees the memory context
  // it came from.
  EXPECT_EQ(other, nullptr);
}

// Checks each prefix flag. With all of them on, the order is time, tag, category, module, level,
// then the message, each part after the time ending in a colon and a space.
TEST_F(Log, LinePrefixes) {
  kel_log_settag(lcfg, "prog");
  EXPECT_STREQ(kel_log_gettag(lcfg), "prog");
  struct Case {
    const char *name;
    unsigned int flags;
    int level;
    const char *pattern;
  };
  const Case cases[] = {
      {"plain", 0, KEL_LOG_WARNING, "hello"},
      {"all", KEL_LOG_PRINTALL, KEL_LOG_WARNING,
       R"(\d\d-(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec)-\d{4} \d\d:\d\d:\d\d\.\d{3} )"
       "prog: general: socket: warning: hello"},
      {"tag-level", KEL_LOG_PRINTTAG | KEL_LOG_PRINTLEVEL, KEL_LOG_CRITICAL,
       "prog: critical: hello"},
      {"cat-module", KEL_LOG_PRINTCATEGORY | KEL_LOG_PRINTMODULE, KEL_LOG_INFO,
       "general: socket: hello"},
      {"debug", KEL_LOG_PRINTLEVEL, KEL_LOG_DEBUG(3), "debug 3: hello"},
      {"error", KEL_LOG_PRINTLEVEL, KEL_LOG_ERROR, "error: hello"},
      {"notice", KEL_LOG_PRINTLEVEL, KEL_LOG_NOTICE, "notice: hello"},
      {"info", KEL_LOG_PRINTLEVEL, KEL_LOG_INFO, "info: hello"},
  };
  // Needed for the debug 3 case: the channels are dynamic and would drop that line at a lower
  // debug level.
  kel_log_setdebuglevel(lctx, 3);
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Each case builds a fresh configuration, so "f" can be defined anew with other flags and only
    // this case's channel gets the line.
    kel_logconfig_t *cfg = nullptr;
    ASSERT_EQ(kel_logconfig_create(lctx, &cfg), KEL_R_SUCCESS);
    // The tag is part of the configuration, so a new one has to be given it again.
    kel_log_settag(cfg, "prog");
    ASSERT_EQ(file_channel("f", dir / c.name, KEL_LOG_DYNAMIC, c.flags, KEL_LOG_ROLLNEVER, 0,
                           cfg),
              KEL_R_SUCCESS);
    ASSERT_EQ(kel_log_usechannel(cfg, "f", nullptr, nullptr), KEL_R_SUCCESS);
    ASSERT_EQ(kel_logconfig_use(lctx, cfg), KEL_R_SUCCESS);
    kel_log_write(lctx, KEL_LOGCATEGORY_GENERAL, KEL_LOGMODULE_SOCKET, c.level, "hello");
    auto lines = lines_of(dir / c.name);
    ASSERT_EQ(lines.size(), 1u);
    // regex_match has to cover the entire line, so a prefix that was not asked for fails the case
    // too.
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.pattern))) << lines[0];
  }
  // A tag that is not set prints nothing.
  kel_log_settag(kel_logconfig_get(lctx), nullptr);
  EXPECT_EQ(kel_log_gettag(kel_logconfig_get(lctx)), nullptr);
}

// A channel can write to a stream the caller has opened. The caller keeps ownership of it: the log
// neither reopens nor closes it.
TEST_F(Log, StreamChannel) {
  FILE *tmp = std::tmpfile();
  ASSERT_NE(tmp, nullptr);
  kel_log_settag(lcfg, "sift");
  kel_logdestination_t d;
  d.file = {tmp, nullptr, KEL_LOG_ROLLNEVER, 0};
  ASSERT_EQ(kel_log_createchannel(lcfg, "stderr", KEL_LOG_TOFILEDESC, KEL_LOG_DYNAMIC, &d,
                                  KEL_LOG_PRINTTAG | KEL_LOG_PRINTLEVEL),
            KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "stderr", nullptr, nullptr), KEL_R_SUCCESS);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_WARNING, "zone %s: %u records", "example.", 3u);
  // The channel is dynamic and the debug level is 0, so debug 1 is dropped.
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_DEBUG(1), "hidden");
  // Closing file logs leaves the caller's stream alone.
  kel_log_closefilelogs(lctx);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_ERROR, "after");
  // C requires a repositioning call between writing to a stream and reading from it; this also
  // moves back to the start.
  std::rewind(tmp);
  char buf[512] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, tmp);
  EXPECT_EQ(std::string(buf, n),
            "sift: warning: zone example.: 3 records\nsift: error: after\n");
  // The channel still refers to tmp, so the context goes first and the stream is closed after it.
  kel_log_destroy(&lctx);
  std::fclose(tmp);
}

TEST_F(Log, FileRollsOnOpen) {
  const fs::path f = dir / "roll.log";
  std::ofstream(f) << "old\n";
  ASSERT_EQ(file_channel("r", f, KEL_LOG_INFO, 0, 2), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "r", nullptr, nullptr), KEL_R_SUCCESS);
  for (const char *msg : {"first", "second", "third"}) {
    kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "%s", msg);
    kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "%s again", msg);  // same open file
    kel_log_closefilelogs(lctx);                                    // next write reopens
  }
  EXPECT_EQ(slurp(f), "third\nthird again\n");
  EXPECT_EQ(slurp(dir / "roll.log.0"), "second\nsecond again\n");
  EXPECT_EQ(slurp(dir / "roll.log.1"), "first\nfirst again\n");
  EXPECT_FALSE(fs::exists(dir / "roll.log.2"));  // "old" aged out
}

// KEL_LOG_ROLLINFINITE shifts every old version up by one and drops none. A count of 0 keeps no
// old version, so the previous content is discarded when the file is opened.
TEST_F(Log, FileRollsUnlimitedAndZeroVersions) {
  const fs::path u = dir / "u.log";
  std::ofstream(u) << "u\n";
  std::ofstream(dir / "u.log.0") << "u0\n";
  std::ofstream(dir / "u.log.1") << "u1\n";
  const fs::path z = dir / "z.log";
  std::ofstream(z) << "z\n";
  ASSERT_EQ(file_channel("u", u, KEL_LOG_INFO, 0, KEL_LOG_ROLLINFINITE), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("z", z, KEL_LOG_INFO, 0, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "u", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "z", nullptr, nullptr), KEL_R_SUCCESS);
  // One line is enough, since it makes both channels open their files and thereby roll them.
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "new");
  EXPECT_EQ(slurp(u), "new\n");
  EXPECT_EQ(slurp(dir / "u.log.0"), "u\n");
  EXPECT_EQ(slurp(dir / "u.log.1"), "u0\n");
  // The highest number has to move first: .1 becomes .2, then .0 becomes .1, then the base file
  // becomes .0. In another order one would overwrite the next.
  EXPECT_EQ(slurp(dir / "u.log.2"), "u1\n");
  EXPECT_EQ(slurp(z), "new\n");
  EXPECT_FALSE(fs::exists(dir / "z.log.0"));
}

// A line that would take the file past its limit goes into a new file, and the full one is rolled.
TEST_F(Log, FileRollsAtSizeLimit) {
  const fs::path f = dir / "size.log";
  ASSERT_EQ(file_channel("s", f, KEL_LOG_INFO, 0, 3, 100), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "s", nullptr, nullptr), KEL_R_SUCCESS);
  const std::string pad(21, '.');
  for (int i = 0; i < 20; i++) {
    kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "line %02d %s", i, pad.c_str());
  }
  // 30-byte lines, 100-byte files: three lines each, newest in the base file.
  const char *names[] = {"size.log", "size.log.0", "size.log.1", "size.log.2"};
  int expect_first[] = {18, 15, 12, 9};
  for (int i = 0; i < 4; i++) {
    SCOPED_TRACE(names[i]);
    ASSERT_TRUE(fs::exists(dir / names[i]));
    EXPECT_LE(fs::file_size(dir / names[i]), 100u);
    auto lines = lines_of(dir / names[i]);
    ASSERT_FALSE(lines.empty());
    char want[8];
    std::snprintf(want, sizeof want, "line %02d", expect_first[i]);
    EXPECT_EQ(lines[0].substr(0, 7), want);
  }
  EXPECT_FALSE(fs::exists(dir / "size.log.3"));

  // A file still below the limit is appended to when reopened.
  kel_log_closefilelogs(lctx);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "x");
  // The base file held two lines, 60 bytes, so "x" is added as the third and nothing rolls.
  EXPECT_EQ(lines_of(f).size(), 3u);
  EXPECT_EQ(lines_of(f).back(), "x");
}

// Without rolling, a file that already exists is appended to, and one with a size limit simply
// takes no more lines once the next would not fit.
TEST_F(Log, NeverRollAppendsAndStopsAtLimit) {
  const fs::path keep = dir / "keep.log";
  std::ofstream(keep) << "before\n";
  const fs::path cap = dir / "cap.log";
  ASSERT_EQ(file_channel("keep", keep, KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("cap", cap, KEL_LOG_INFO, 0, KEL_LOG_ROLLNEVER, 50), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "keep", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "cap", nullptr, nullptr), KEL_R_SUCCESS);
  for (int i = 0; i < 10; i++) kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "entry %d", i);
  kel_log_closefilelogs(lctx);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "after reopen");
  auto kept = lines_of(keep);
  // One line from before, ten entries and one after reopening.
  ASSERT_EQ(kept.size(), 12u);
  EXPECT_EQ(kept.front(), "before");
  EXPECT_EQ(kept.back(), "after reopen");
  EXPECT_FALSE(fs::exists(dir / "keep.log.0"));
  // Each entry is 8 bytes with its newline. Six make 48 and a seventh would make 56, over the
  // limit of 50. Closing and reopening does not lift the limit, so "after reopen" is not here
  // either.
  EXPECT_EQ(slurp(cap), "entry 0\nentry 1\nentry 2\nentry 3\nentry 4\nentry 5\n");
  EXPECT_FALSE(fs::exists(dir / "cap.log.0"));
}

// A channel whose file can't be opened must not stop other channels from getting the line, and
// must not complain again for every line.
TEST_F(Log, OpenErrorIsReportedOnceAndNotFatal) {
  ASSERT_EQ(file_channel("bad", dir / "missing" / "x.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("good", dir / "good.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "bad", nullptr, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "good", nullptr, nullptr), KEL_R_SUCCESS);
  std::string err = capture_stderr([&] {
    kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "one");
    kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "two");
  });
  EXPECT_NE(err.find("cannot open"), std::string::npos) << err;
  // The first and the last occurrence are at the same position, so the message was printed exactly
  // once for two writes.
  EXPECT_EQ(err.find("cannot open"), err.rfind("cannot open")) << err;
  EXPECT_EQ(slurp(dir / "good.log"), "one\ntwo\n");
  // Once the directory exists, reopening the logs recovers.
  fs::create_directory(dir / "missing");
  // Closing makes the channel try to open its file again; until then a failed one stays silent.
  kel_log_closefilelogs(lctx);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "three");
  EXPECT_EQ(slurp(dir / "missing" / "x.log"), "three\n");
}

// Eight threads write to one file while the main thread keeps replacing the configuration. Each
// line must arrive whole, once, and in its thread's order.
TEST_F(Log, ConcurrentWritersDoNotInterleave) {
  const fs::path f = dir / "threads.log";
  ASSERT_EQ(file_channel("t", f, KEL_LOG_INFO, KEL_LOG_PRINTLEVEL), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "t", nullptr, nullptr), KEL_R_SUCCESS);
  constexpr int kThreads = 8, kLines = 1000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([this, t] {
      // Every thread has its own letter and its own length, from 50 up to 330 characters, so a
      // line that was cut or mixed with another shows up in the checks below.
      std::string pad(50 + t * 40, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) {
        kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "T%d %d %s", t, i, pad.c_str());
      }
    });
  }
  // Configuration changes meanwhile must not disturb the writers: the
  // replaced configuration is destroyed while they run.
  for (int i = 0; i < 50; i++) {
    kel_log_setdebuglevel(lctx, static_cast<unsigned int>(i % 3));
    kel_logconfig_t *next = nullptr;
    // EXPECT and not ASSERT in this loop: an ASSERT would return from the test with threads still
    // joinable, and destroying those ends the program.
    EXPECT_EQ(kel_logconfig_create(lctx, &next), KEL_R_SUCCESS);
    // The same path, never rolling, so every new configuration appends to the same file and no
    // line ends up elsewhere.
    EXPECT_EQ(file_channel("t", f, KEL_LOG_INFO, KEL_LOG_PRINTLEVEL, KEL_LOG_ROLLNEVER, 0, next),
              KEL_R_SUCCESS);
    EXPECT_EQ(kel_log_usechannel(next, "t", nullptr, nullptr), KEL_R_SUCCESS);
    EXPECT_EQ(kel_logconfig_use(lctx, next), KEL_R_SUCCESS);
    std::this_thread::yield();
  }
  // The file is complete only after all the writers have finished.
  for (auto &th : threads) th.join();
  const std::regex line(R"(info: T(\d) (\d+) ([a-h]+))");
  // The line number expected next from each thread. Lines of different threads may mix freely, but
  // each thread's own numbers must run 0, 1, 2 and so on.
  std::vector<int> next(kThreads, 0);
  int total = 0;
  for (const std::string &l : lines_of(f)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(l, m, line)) << l.substr(0, 80);
    int t = std::stoi(m[1]);
    EXPECT_EQ(std::stoi(m[2]), next[t]++);  // each thread's lines in order
    EXPECT_EQ(m[3].length(), static_cast<std::size_t>(50 + t * 40));
    total++;
  }
  // Together with the order check, this shows that no line was lost or written twice during the
  // changes of configuration.
  EXPECT_EQ(total, kThreads * kLines);
}

// kel_log_write1 drops a line whose formatted text was already written through it within the
// interval, which is in seconds and belongs to the configuration.
TEST_F(Log, WriteOneDropsRepeatsWithinTheInterval) {
  ASSERT_EQ(file_channel("d", dir / "dup.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "d", nullptr, nullptr), KEL_R_SUCCESS);
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "same");
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "same");  // interval 0: no suppression
  kel_log_setduplicateinterval(lcfg, 60);
  EXPECT_EQ(kel_log_getduplicateinterval(lcfg), 60u);
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "again %d", 1);
  // Only the text is compared, so another category and module don't help: this one is dropped. The
  // next line has a different number and is written.
  kel_log_write1(lctx, BETA, M2, KEL_LOG_INFO, "again %d", 1);
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "again %d", 2);
  kel_log_write(lctx, ALPHA, M1, KEL_LOG_INFO, "again %d", 1);  // plain write always writes
  EXPECT_EQ(slurp(dir / "dup.log"), "same\nsame\nagain 1\nagain 2\nagain 1\n");
}

// The memory for repeated messages is limited, so an old message can be forgotten, and written
// again, before its interval is over.
TEST_F(Log, WriteOneRemembersABoundedNumberOfMessages) {
  ASSERT_EQ(kel_log_createchannel(lcfg, "n", KEL_LOG_TONULL, KEL_LOG_INFO, nullptr, 0),
            KEL_R_SUCCESS);
  ASSERT_EQ(file_channel("d", dir / "dup.log", KEL_LOG_INFO, 0), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "d", ALPHA, nullptr), KEL_R_SUCCESS);
  ASSERT_EQ(kel_log_usechannel(lcfg, "n", BETA, nullptr), KEL_R_SUCCESS);
  // An hour is far longer than the test runs, so "msg 0" can come back only because it was pushed
  // out, not because it expired.
  kel_log_setduplicateinterval(lcfg, 3600);
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "msg %d", 0);
  // Many distinct messages (to a channel that drops them) push the first out.
  for (int i = 1; i < 10000; i++) kel_log_write1(lctx, BETA, M1, KEL_LOG_INFO, "msg %d", i);
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "msg %d", 0);
  // This text was seen only through beta, whose channel discards it, yet it still counts as a
  // repeat for alpha.
  kel_log_write1(lctx, ALPHA, M1, KEL_LOG_INFO, "msg %d", 9999);  // recent: still dropped
  EXPECT_EQ(slurp(dir / "dup.log"), "msg 0\nmsg 0\n");
}

// A bad type, level or version count gives KEL_R_RANGE, while a destination that lacks what its
// type needs gives KEL_R_FAILURE.
TEST_F(Log, CreateChannelChecksItsArguments) {
  kel_logdestination_t d;
  // Neither a stream nor a path, so it suits neither file type below.
  d.file = {nullptr, nullptr, KEL_LOG_ROLLNEVER, 0};
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", 5, KEL_LOG_INFO, &d, 0), KEL_R_RANGE);
  // One past each end of the level range is refused: 100 is too verbose, and -6 is below critical,
  // which is -5.
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", KEL_LOG_TONULL, 100, nullptr, 0), KEL_R_RANGE);
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", KEL_LOG_TONULL, -6, nullptr, 0), KEL_R_RANGE);
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", KEL_LOG_TOFILE, KEL_LOG_INFO, &d, 0),
            KEL_R_FAILURE);
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", KEL_LOG_TOFILEDESC, KEL_LOG_INFO, &d, 0),
            KEL_R_FAILURE);
  EXPECT_EQ(kel_log_createchannel(lcfg, "x", KEL_LOG_TOSYSLOG, KEL_LOG_INFO, nullptr, 0),
            KEL_R_FAILURE);
  EXPECT_EQ(file_channel("x", dir / "v", KEL_LOG_INFO, 0, -3), KEL_R_RANGE);
  // None of these defined "x".
  EXPECT_EQ(kel_log_usechannel(lcfg, "x", nullptr, nullptr), KEL_R_NOTFOUND);
  // The predefined channels exist.
  for (const char *name : {"default_syslog", "default_debug", "default_stderr", "null"}) {
    EXPECT_EQ(kel_log_usechannel(lcfg, name, BETA, M2), KEL_R_SUCCESS) << name;
  }
}

// The library context is a pointer shared by the whole process. Destroying the context it names
// must reset it to null, or later writes through it would use freed memory.
TEST_F(Log, LibraryContextIsClearedWithItsContext) {
  kel_log_setcontext(lctx);
  EXPECT_EQ(kel_log_getcontext(), lctx);
  kel_log_destroy(&lctx);
  EXPECT_EQ(lctx, nullptr);
  EXPECT_EQ(kel_log_getcontext(), nullptr);
  // Writing to no context is harmless.
  kel_log_write(kel_log_getcontext(), KEL_LOGCATEGORY_GENERAL, nullptr, KEL_LOG_CRITICAL, "x");
}

// Names match as whole words without regard to case: "DAEMON" is found, while "dae" and "daemons"
// are not.
TEST(Syslog, FacilityNames) {
  const std::pair<const char *, int> known[] = {
      {"kern", LOG_KERN},     {"user", LOG_USER},     {"mail", LOG_MAIL},
      {"daemon", LOG_DAEMON}, {"auth", LOG_AUTH},     {"syslog", LOG_SYSLOG},
      {"lpr", LOG_LPR},       {"news", LOG_NEWS},     {"uucp", LOG_UUCP},
      {"cron", LOG_CRON},     {"authpriv", LOG_AUTHPRIV}, {"ftp", LOG_FTP},
      {"local0", LOG_LOCAL0}, {"local7", LOG_LOCAL7}, {"DAEMON", LOG_DAEMON},
      {"Local3", LOG_LOCAL3},
  };
  for (const auto &[name, value] : known) {
    // Starts at a value that is no facility, so a call that reports success without storing
    // anything is noticed; 0 would not do, as LOG_KERN is 0.
    int f = -1;
    EXPECT_EQ(kel_syslog_facilityfromstring(name, &f), KEL_R_SUCCESS) << name;
    EXPECT_EQ(f, value) << name;
  }
  for (const char *bad : {"", "local8", "daemons", "dae"}) {
    // Starts at a real facility to show that a failed lookup leaves the caller's value as it was.
    int f = LOG_DAEMON;
    EXPECT_EQ(kel_syslog_facilityfromstring(bad, &f), KEL_R_NOTFOUND) << bad;
    EXPECT_EQ(f, LOG_DAEMON) << bad;
  }
}

}  // namespace
