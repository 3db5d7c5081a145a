/*
 * Tests an option parser in the style of getopt that keeps its state in global variables. A helper
 * builds an argument vector, sets the reset flag and calls the parser until it returns -1,
 * recording the return value, option and argument of each call. A table compares those records and
 * the final index with what is expected. Further tests restart the parser part way through and
 * capture its messages from standard error. As the state is global, each new parse has to begin
 * with a reset.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <kel/commandline.h>

namespace {

struct Step {
  int ret;
  int option;           // checked when ret is not -1
  const char *argument; // NULL: no argument expected
};

struct Case {
  const char *what;
  const char *options;
  std::vector<const char *> args;  // after argv[0]
  std::vector<Step> steps;         // ends with the -1 step
  // Counts the program name, so one word fully consumed gives 2. After parsing it is the position
  // of the first operand.
  int final_index;
};

// Runs the parser from the start over the words; returns what it saw.
std::vector<Step> run(const char *options, std::vector<const char *> args,
                      std::vector<std::string> &storage) {
  // The caller owns the strings because the recorded arguments point into them and are read after
  // this function returns.
  storage.assign(1, "/usr/bin/prog");
  for (const char *a : args) storage.emplace_back(a);
  std::vector<char *> argv;
  // Pointers are taken only once storage has stopped growing, since growth could move the strings.
  for (auto &s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  // Set once for the whole loop, so the parser has to clear the flag itself; otherwise each call
  // would start again at the first word.
  kel_commandline_reset = true;
  std::vector<Step> seen;
  // The limit keeps a parser that never returns -1 from hanging the test; the number of steps then
  // fails to match.
  for (int i = 0; i < 20; i++) {
    int ch = kel_commandline_parse(static_cast<int>(storage.size()), argv.data(), options);
    seen.push_back({ch, ch == -1 ? 0 : kel_commandline_option,
                    ch == -1 ? nullptr : kel_commandline_argument});
    if (ch == -1) break;
  }
  return seen;
}

class CommandLine : public ::testing::Test {
 protected:
  // Many table cases are errors on purpose and would print messages. The flag is global, so
  // TearDown turns it on again.
  void SetUp() override { kel_commandline_errprint = false; }
  void TearDown() override { kel_commandline_errprint = true; }
};

TEST_F(CommandLine, Table) {
  // In a failing step the return value and the option differ: a missing argument for x returns ?
  // with option x, or : when the option string starts with a colon. An unknown letter returns ? in
  // both modes. In the daemon case six words are consumed, so the index stops at 7, on "zone".
  const std::vector<Case> cases = {
      {"no arguments", "ab", {}, {{-1, 0, nullptr}}, 1},
      {"cluster", "ab", {"-ab", "x"}, {{'a', 'a', nullptr}, {'b', 'b', nullptr}, {-1, 0, nullptr}}, 2},
      {"attached argument", "x:", {"-xfoo"}, {{'x', 'x', "foo"}, {-1, 0, nullptr}}, 2},
      {"separate argument", "x:", {"-x", "foo", "op"}, {{'x', 'x', "foo"}, {-1, 0, nullptr}}, 3},
      {"argument after a cluster", "ax:", {"-axval", "b"},
       {{'a', 'a', nullptr}, {'x', 'x', "val"}, {-1, 0, nullptr}}, 2},
      {"cluster ending in an argument letter", "ax:", {"-ax", "val"},
       {{'a', 'a', nullptr}, {'x', 'x', "val"}, {-1, 0, nullptr}}, 3},
      {"argument that looks like an option", "a:b", {"-a", "-b"},
       {{'a', 'a', "-b"}, {-1, 0, nullptr}}, 3},
      {"missing argument", "x:", {"-x"}, {{'?', 'x', nullptr}, {-1, 0, nullptr}}, 2},
      {"missing argument, colon mode", ":x:", {"-x"}, {{':', 'x', nullptr}, {-1, 0, nullptr}}, 2},
      {"unknown letter in colon mode", ":x:", {"-q"}, {{'?', 'q', nullptr}, {-1, 0, nullptr}}, 2},
      {"x:: is x:", "x::", {"-x", "val"}, {{'x', 'x', "val"}, {-1, 0, nullptr}}, 3},
      {"question mark", "ab", {"-?"}, {{'?', '?', nullptr}, {-1, 0, nullptr}}, 2},
      {"unknown letter", "ab", {"-c"}, {{'?', 'c', nullptr}, {-1, 0, nullptr}}, 2},
      {"unknown letter inside a cluster", "ab", {"-acb"},
       {{'a', 'a', nullptr}, {'?', 'c', nullptr}, {'b', 'b', nullptr}, {-1, 0, nullptr}}, 2},
      {"colon is never an option", "a:", {"-:"}, {{'?', ':', nullptr}, {-1, 0, nullptr}}, 2},
      {"double dash ends options", "ab", {"-a", "--", "-b"},
       {{'a', 'a', nullptr}, {-1, 0, nullptr}}, 3},
      {"lone dash is an operand", "ab", {"-", "-a"}, {{-1, 0, nullptr}}, 1},
      {"stops at the first operand", "ab", {"-a", "op", "-b"},
       {{'a', 'a', nullptr}, {-1, 0, nullptr}}, 2},
      {"empty word is an operand", "ab", {"", "-a"}, {{-1, 0, nullptr}}, 1},
      {"daemon string", "46c:C:d:E:fFgi:lm:n:N:p:P:sS:t:T:U:u:vVx:",
       {"-g", "-c", "/etc/k.conf", "-n4", "-T", "nosyslog", "zone"},
       {{'g', 'g', nullptr}, {'c', 'c', "/etc/k.conf"}, {'n', 'n', "4"},
        {'T', 'T', "nosyslog"}, {-1, 0, nullptr}}, 7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> storage;
    auto seen = run(c.options, c.args, storage);
    // Must stop the test on a mismatch, as the loop below uses one index for both vectors.
    ASSERT_EQ(seen.size(), c.steps.size());
    for (std::size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].ret, c.steps[i].ret) << "step " << i;
      if (c.steps[i].ret == -1) continue;
      EXPECT_EQ(seen[i].option, c.steps[i].option) << "step " << i;
      if (c.steps[i].argument == nullptr) {
        EXPECT_EQ(seen[i].argument, nullptr) << "step " << i;
      } else {
        ASSERT_NE(seen[i].argument, nullptr) << "step " << i;
        EXPECT_STREQ(seen[i].argument, c.steps[i].argument) << "step " << i;
      }
    }
    EXPECT_EQ(kel_commandline_index, c.final_index);
  }
}

TEST_F(CommandLine, ResetStartsASecondPass) {
  std::string w[] = {"prog", "-m", "usage", "-ab", "-x", "file"};
  char *argv[] = {w[0].data(), w[1].data(), w[2].data(), w[3].data(), w[4].data(),
                  w[5].data(), nullptr};
  const char *opts = "abm:x:";
  auto pass = [&] {
    // Only the return values are collected: -m takes "usage", -ab gives two letters and -x takes
    // "file", hence "mabx" and an index of 6, equal to the argument count.
    std::string letters;
    int ch;
    while ((ch = kel_commandline_parse(6, argv, opts)) != -1) letters += static_cast<char>(ch);
    return letters;
  };
  kel_commandline_reset = true;
  EXPECT_EQ(pass(), "mabx");
  EXPECT_EQ(kel_commandline_index, 6);
  kel_commandline_reset = true;
  EXPECT_EQ(pass(), "mabx");

  // A reset in the middle of a cluster forgets the rest of it.
  kel_commandline_reset = true;
  EXPECT_EQ(kel_commandline_parse(6, argv, opts), 'm');
  EXPECT_EQ(kel_commandline_parse(6, argv, opts), 'a');
  kel_commandline_reset = true;
  // The b of -ab was still waiting; without a full reset it would come out here instead of m.
  EXPECT_EQ(kel_commandline_parse(6, argv, opts), 'm');
  EXPECT_STREQ(kel_commandline_argument, "usage");
  EXPECT_EQ(kel_commandline_parse(6, argv, opts), 'a');
  EXPECT_EQ(kel_commandline_parse(6, argv, opts), 'b');
}

// Standard error of fn, through a temporary file.
std::string capture_stderr(const std::function<void()> &fn) {
  // Sends text already buffered to the real standard error before descriptor 2 is switched.
  std::fflush(stderr);
  FILE *tmp = std::tmpfile();
  int saved = ::dup(2);
  ::dup2(::fileno(tmp), 2);
  fn();
  // Has to happen while descriptor 2 still leads to the temporary file, or the captured text would
  // end up on the terminal.
  std::fflush(stderr);
  ::dup2(saved, 2);
  ::close(saved);
  // The duplicated descriptor shares its file position with tmp, which now stands after the
  // written text.
  std::rewind(tmp);
  std::string out;
  char buf[256];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, tmp)) > 0) out.append(buf, n);
  std::fclose(tmp);
  return out;
}

TEST_F(CommandLine, ErrorMessagesFollowErrprint) {
  std::vector<std::string> storage;
  kel_commandline_progname = nullptr;  // taken again from argv[0]
  kel_commandline_errprint = true;
  // c is unknown and b is the last word, so its argument is missing. The path in argv[0] is cut
  // down to "prog".
  EXPECT_EQ(capture_stderr([&] { run("ab:", {"-c", "-b"}, storage); }),
            "prog: illegal option -- c\n"
            "prog: option requires an argument -- b\n");
  // A leading colon in the option string silences the messages even with errprint on.
  EXPECT_EQ(capture_stderr([&] { run(":ab:", {"-c", "-b"}, storage); }), "");
  kel_commandline_errprint = false;
  EXPECT_EQ(capture_stderr([&] { run("ab:", {"-c", "-b"}, storage); }), "");
}

}  // namespace
