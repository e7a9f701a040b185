// Replays every committed fuzz input through its target, so that an input that once broke an
// invariant keeps guarding against the fault in the ordinary test build, with the targets' own
// code (the tovu_fuzz_targets library). Then runs a fixed number of seeded mutations of that
// corpus through the target: without coverage feedback it reaches less than libFuzzer, but an
// invariant the code has outgrown, or a crash a few edits away from a seed, fails every tree
// (plain, sanitizers) without a second compiler or build.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#include <sanitizer/common_interface_defs.h>
#endif

#include "fuzz.hpp"

namespace fuzz {
// Names the target in test listings.
void PrintTo(const NamedTarget& target, std::ostream* os) { *os << target.name; }
}  // namespace fuzz

namespace {
namespace replay_test {

namespace fs = std::filesystem;

// Mutations per target in the suite. The stale tunnel invariant broke on the first hundred;
// these take a few seconds per target in the slowest tree. TOVU_FUZZ_MUTATIONS and
// TOVU_FUZZ_SEED widen the search by hand.
constexpr unsigned long kMutations = 10000;
constexpr unsigned long kSeed = 1;
// As `make fuzz` runs libFuzzer (-max_len).
constexpr std::size_t kMaxLen = 8192;

unsigned long FromEnv(const char* name, unsigned long fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::strtoul(value, nullptr, 10) : fallback;
}

fs::path CorpusDir(const fuzz::NamedTarget& target) {
  return fs::path(TOVU_SOURCE_DIR) / "fuzz" / "corpus" / target.name;
}

// The seed files of `dir`, sorted: directory order differs between file systems, and the
// mutations must not.
std::vector<fs::path> SeedFiles(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.is_regular_file()) files.push_back(entry.path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

std::string Contents(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> Corpus(const fuzz::NamedTarget& target) {
  std::vector<std::string> inputs;
  for (const fs::path& file : SeedFiles(CorpusDir(target))) inputs.push_back(Contents(file));
  return inputs;
}

// libFuzzer's kinds of edit, chosen and stacked at random: bits and bytes changed, bytes
// inserted (at the end too, where a parser's "what comes after" lives) or erased, pieces copied
// within the input or spliced from another seed.
class Mutator {
 public:
  Mutator(unsigned long seed, const std::vector<std::string>& corpus)
      : rng_(seed), corpus_(corpus) {}

  std::string Next() {
    std::string data = corpus_[Below(corpus_.size())];
    for (std::size_t edits = 1 + Below(4); edits > 0; --edits) Edit(data);
    if (data.size() > kMaxLen) data.resize(kMaxLen);
    return data;
  }

 private:
  std::size_t Below(std::size_t n) {
    return n == 0 ? 0 : std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }
  char Byte() { return static_cast<char>(Below(256)); }

  void Edit(std::string& data) {
    static constexpr char kInteresting[] = {'\0', '\x01', '\x7f', '\x80', '\xff', '\r', '\n', ' '};
    const std::size_t size = data.size();
    switch (Below(8)) {
      case 0:
        if (size > 0) data[Below(size)] ^= static_cast<char>(1u << Below(8));
        break;
      case 1:
        if (size > 0) data[Below(size)] = Byte();
        break;
      case 2:
        if (size > 0) data[Below(size)] = kInteresting[Below(sizeof kInteresting)];
        break;
      case 3: {
        std::string bytes(1 + Below(16), '\0');
        for (char& c : bytes) c = Byte();
        data.insert(Below(size + 1), bytes);
        break;
      }
      case 4:
        if (size > 0) {
          const std::size_t at = Below(size);
          data.erase(at, 1 + Below(std::min<std::size_t>(size - at, 16)));
        }
        break;
      case 5:
        if (size > 0) {
          const std::size_t from = Below(size);
          const std::string piece = data.substr(from, 1 + Below(size - from));
          data.insert(Below(size + 1), piece);
        }
        break;
      case 6: {
        const std::string& other = corpus_[Below(corpus_.size())];
        data = data.substr(0, Below(size + 1)) + other.substr(Below(other.size() + 1));
        break;
      }
      default:
        data.resize(Below(size + 1));
        break;
    }
  }

  std::mt19937_64 rng_;
  const std::vector<std::string>& corpus_;
};

// The input being run when a broken invariant or a sanitizer ends the process: written to a
// file from the signal or death handler (open/write/close only), ready for fuzz/corpus/ or
// for the libFuzzer executable.
struct Pending {
  const std::string* input = nullptr;
  unsigned long index = 0;
  char path[4096] = {};
};
Pending pending;

void SavePending() {
  if (pending.input == nullptr) return;
  const int fd = ::open(pending.path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  const char* p = pending.input->data();
  for (std::size_t left = pending.input->size(); left > 0;) {
    const ssize_t n = ::write(fd, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  ::close(fd);
  // The mutation's number, for TOVU_FUZZ_MUTATIONS: digits by hand, as nothing else is safe here.
  char digits[24];
  char* d = digits + sizeof digits;
  unsigned long i = pending.index;
  do {
    *--d = static_cast<char>('0' + i % 10);
    i /= 10;
  } while (i != 0);
  static constexpr char kMutation[] = "mutation ";
  static constexpr char kNote[] = " broke it; the input is in ";
  (void)!::write(STDERR_FILENO, kMutation, sizeof kMutation - 1);
  (void)!::write(STDERR_FILENO, d, static_cast<std::size_t>(digits + sizeof digits - d));
  (void)!::write(STDERR_FILENO, kNote, sizeof kNote - 1);
  (void)!::write(STDERR_FILENO, pending.path, std::char_traits<char>::length(pending.path));
  (void)!::write(STDERR_FILENO, "\n", 1);
}

extern "C" void OnAbort(int sig) {
  SavePending();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

class FuzzReplay : public testing::TestWithParam<fuzz::NamedTarget> {};

TEST_P(FuzzReplay, EveryCorpusInputKeepsTheInvariants) {
  const fuzz::NamedTarget target = GetParam();
  const fs::path dir = CorpusDir(target);
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  const std::vector<fs::path> files = SeedFiles(dir);
  ASSERT_FALSE(files.empty()) << "no seeds in " << dir;
  for (const fs::path& file : files) {
    SCOPED_TRACE(file.string());
    const std::string bytes = Contents(file);
    // A broken invariant aborts the run, which fails this test with the file's name on stderr.
    std::fprintf(stderr, "replaying %s\n", file.c_str());
    EXPECT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), 0);
  }
}

TEST_P(FuzzReplay, SeededMutationsKeepTheInvariants) {
  const fuzz::NamedTarget target = GetParam();
  const std::vector<std::string> corpus = Corpus(target);
  ASSERT_FALSE(corpus.empty()) << "no seeds for " << target.name;
  const unsigned long seed = FromEnv("TOVU_FUZZ_SEED", kSeed);
  const unsigned long count = FromEnv("TOVU_FUZZ_MUTATIONS", kMutations);

  const fs::path out = fs::absolute("fuzz-mutation-" + std::string(target.name));
  ASSERT_LT(out.native().size(), sizeof pending.path);
  std::copy(out.native().begin(), out.native().end(), pending.path);
  std::signal(SIGABRT, OnAbort);
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  __sanitizer_set_death_callback(SavePending);
#endif
  std::fprintf(stderr, "%lu mutations of %zu seeds, seed %lu (TOVU_FUZZ_SEED)\n", count,
               corpus.size(), seed);

  Mutator mutator(seed, corpus);
  for (unsigned long i = 0; i < count; ++i) {
    const std::string input = mutator.Next();
    pending.input = &input;
    pending.index = i;
    ASSERT_EQ(target.run(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()), 0)
        << "mutation " << i;
  }
  pending.input = nullptr;
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, testing::ValuesIn(fuzz::kTargets),
                         [](const testing::TestParamInfo<fuzz::NamedTarget>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace replay_test
}  // namespace
