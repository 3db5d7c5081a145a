// The configuration corpus of tests/configs: valid files round-trip,
// invalid ones fail at the line their first comment names.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <kel/buffer.h>
#include <kel/mem.h>
#include <kel/result.h>
#include <kelcfg/cfg.h>
#include <kelcfg/grammar.h>

namespace fs = std::filesystem;

namespace {

const fs::path corpus = fs::path(TEST_SOURCE_DIR) / ".." / ".." / "configs";

// Output callback for cfg_printx: closure is the std::string to add to, and len, not a terminating
// NUL, says how much of text to take.
void append(void *closure, const char *text, int len) {
  static_cast<std::string *>(closure)->append(text, static_cast<std::size_t>(len));
}

std::string print(const cfg_obj_t *obj) {
  std::string s;
  cfg_printx(obj, 0, append, &s);
  return s;
}

class CorpusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(kel_mem_create(&mctx_), KEL_R_SUCCESS);
    ASSERT_EQ(cfg_parser_create(mctx_, nullptr, &parser_), KEL_R_SUCCESS);
  }
  // The parser goes before the memory context it was made from.
  void TearDown() override {
    cfg_parser_destroy(&parser_);
    kel_mem_destroy(&mctx_);
  }
  // Parses text held in memory. kel_buffer_init only sets up the space, and kel_buffer_add then
  // marks all of it as filled, so the parser has bytes to read.
  kel_result_t parse_text(const std::string &text, cfg_obj_t **obj) {
    kel_buffer_t b;
    kel_buffer_init(&b, const_cast<char *>(text.data()), static_cast<unsigned>(text.size()));
    kel_buffer_add(&b, static_cast<unsigned>(text.size()));
    return cfg_parse_buffer2(parser_, &b, "printed", &cfg_type_kestrelconf, obj);
  }
  kel_mem_t *mctx_ = nullptr;
  cfg_parser_t *parser_ = nullptr;
};

// Two printed forms are compared, not the print with the file, since the file's comments and
// spacing need not survive.
TEST_F(CorpusTest, ValidFilesPrintAndParseBackTheSame) {
  unsigned int n = 0;
  for (const auto &entry : fs::directory_iterator(corpus / "valid")) {
    if (entry.path().extension() != ".conf") continue;
    n++;
    SCOPED_TRACE(entry.path().string());
    cfg_obj_t *obj = nullptr;
    testing::internal::CaptureStderr();
    kel_result_t r = cfg_parse_file(parser_, entry.path().c_str(), &cfg_type_kestrelconf, &obj);
    std::string errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, KEL_R_SUCCESS) << errors;
    std::string once = print(obj);
    cfg_obj_t *again = nullptr;
    testing::internal::CaptureStderr();
    r = parse_text(once, &again);
    errors = testing::internal::GetCapturedStderr();
    ASSERT_EQ(r, KEL_R_SUCCESS) << errors << once;
    EXPECT_EQ(print(again), once);
    cfg_obj_destroy(parser_, &again);
    cfg_obj_destroy(parser_, &obj);
  }
  // Guards against a test that passes because few or no files were found.
  EXPECT_GE(n, 4u);
}

TEST_F(CorpusTest, InvalidFilesFailAtTheirLine) {
  unsigned int n = 0;
  for (const auto &entry : fs::directory_iterator(corpus / "invalid")) {
    if (entry.path().extension() != ".conf") continue;
    n++;
    SCOPED_TRACE(entry.path().string());
    std::ifstream in(entry.path());
    std::string first;
    std::getline(in, first);
    const std::string tag = "# expect: ";
    // rfind with start 0 can only match at the beginning, so this demands the tag as a prefix.
    ASSERT_EQ(first.rfind(tag, 0), 0u) << first;
    std::istringstream expect(first.substr(tag.size()));
    unsigned int line = 0;
    expect >> line;
    std::string message;
    std::getline(expect >> std::ws, message);
    cfg_obj_t *obj = nullptr;
    testing::internal::CaptureStderr();
    kel_result_t r = cfg_parse_file(parser_, entry.path().c_str(), &cfg_type_kestrelconf, &obj);
    std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_NE(r, KEL_R_SUCCESS);
    // A failed parse must leave the caller's pointer null, so there is nothing to destroy.
    EXPECT_EQ(obj, nullptr);
    std::string where = entry.path().string() + ":" + std::to_string(line) + ": ";
    EXPECT_NE(errors.find(where), std::string::npos) << errors;
    EXPECT_NE(errors.find(message), std::string::npos) << errors;
  }
  EXPECT_GE(n, 20u);
}

}  // namespace
