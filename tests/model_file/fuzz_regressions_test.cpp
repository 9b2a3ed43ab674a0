// Replays the inputs in fuzz/regressions/ (inputs that once broke a reader:
// runaway sizes, truncated blocks, stray bytes) through the same check as
// the fuzz target: each must load consistently or end in a reader error.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fuzz/model_file_input.h"

namespace quorvel::testing {
namespace {

namespace fs = std::filesystem;

TEST(FuzzRegressions, EveryInputEndsInALoadOrAReaderError) {
  const fs::path dir = fs::path(QUORVEL_SOURCE_DIR) / "fuzz" / "regressions";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  int replayed = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    EXPECT_NO_THROW(fuzzing::read_model_input(bytes.str()));
    ++replayed;
  }
  EXPECT_GT(replayed, 0);
}

// The runaway-size inputs are refused with their own messages.
TEST(FuzzRegressions, RunawaySizesAreRefusedWithClearMessages) {
  const fs::path dir = fs::path(QUORVEL_SOURCE_DIR) / "fuzz" / "regressions";
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"counted-spin-block-at-end-of-file.txt", "spin header line count exceeds the lines in the file"},
      {"counted-spin-block-huge-count.txt", "spin header line count exceeds the lines in the file"},
      {"counted-spin-line-missing.txt", "spin header line count exceeds the lines in the file"},
      {"spin-descriptor-dimension-overflow.txt", "spin descriptor dimension is too large"},
      {"spin-coefficient-count-overflow.txt", "model parameter count is too large"},
      {"neighbor-capacity-overflow.txt", "maximum neighbor count is too large"},
      {"largest-header-ten-line-body.txt", "unexpected end of model parameters"},
      {"flexible-zbl-table-cut-short.txt", "unexpected end of flexible zbl parameters"},
  };
  for (const auto& [name, message] : expected) {
    SCOPED_TRACE(name);
    std::ifstream in(dir / name, std::ios::binary);
    ASSERT_TRUE(in.is_open());
    try {
      cuda_backend::read_model_file(in);
      ADD_FAILURE() << "read without error";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing
