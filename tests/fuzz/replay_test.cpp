// Replays every committed fuzz input through its target, so that an input that once broke an
// invariant keeps guarding against the fault in the ordinary test build, with the targets' own
// code (the tovu_fuzz_targets library).

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <string>
#include <vector>

#include "fuzz.hpp"

namespace fuzz {
// Names the target in test listings.
void PrintTo(const NamedTarget& target, std::ostream* os) { *os << target.name; }
}  // namespace fuzz

namespace {
namespace replay_test {

namespace fs = std::filesystem;

class FuzzReplay : public testing::TestWithParam<fuzz::NamedTarget> {};

TEST_P(FuzzReplay, EveryCorpusInputKeepsTheInvariants) {
  const fuzz::NamedTarget target = GetParam();
  const fs::path dir = fs::path(TOVU_SOURCE_DIR) / "fuzz" / "corpus" / target.name;
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  ASSERT_FALSE(files.empty()) << "no seeds in " << dir;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A broken invariant aborts the run, which fails this test with the file's name on stderr.
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(fuzz::kTargets),
                         [](const testing::TestParamInfo<fuzz::NamedTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace replay_test
}  // namespace
