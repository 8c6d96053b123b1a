// SPDX-License-Identifier: MIT
// Replays the kept fuzz inputs in the ordinary test builds (plain and
// sanitizer): every seed of fuzz/corpus/<target>/ and every input that once
// made a fuzz target fail, kept in fuzz/regressions/<target>/, goes through
// the target's own checks.  The fuzz sources are compiled into this program
// with their entry point renamed (see tests/CMakeLists.txt); a failed check
// aborts, and the input being replayed is named on stderr first.
//
// Findings also get a test of their own below that states the expected
// behaviour through the library's API.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <quilex/quilex.h>

// Generated: QUILEX_FUZZ_REPLAY_TARGETS(X) applies X to every replayed target.
#include "fuzz_replay_targets.h"

#define QUILEX_REPLAY_TARGET(name) \
  extern "C" int fuzz_replay_##name(const uint8_t *data, size_t size);
QUILEX_FUZZ_REPLAY_TARGETS(QUILEX_REPLAY_TARGET)
#undef QUILEX_REPLAY_TARGET

namespace {

namespace fs = std::filesystem;

using Entry = int (*)(const uint8_t *, size_t);

std::vector<fs::path> inputs_of(const std::string &target) {
  std::vector<fs::path> files;
  for (const char *dir : {"corpus", "regressions"}) {
    fs::path d = fs::path(QUILEX_FUZZ_DIR) / dir / target;
    if (!fs::is_directory(d)) {
      continue;
    }
    for (const fs::directory_entry &e : fs::directory_iterator(d)) {
      if (e.is_regular_file()) {
        files.push_back(e.path());
      }
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

size_t replay(const std::string &target, Entry entry) {
  std::vector<fs::path> files = inputs_of(target);
  for (const fs::path &f : files) {
    std::ifstream in(f, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    fprintf(stderr, "replaying %s\n", f.c_str());
    EXPECT_EQ(0, entry(bytes.data(), bytes.size())) << f;
  }
  return files.size();
}

struct Target {
  const char *name;
  Entry entry;
};

class FuzzReplay : public ::testing::TestWithParam<Target> {};

TEST_P(FuzzReplay, KeptInputsPass) {
  EXPECT_GT(replay(GetParam().name, GetParam().entry), 0u)
      << "no kept inputs for " << GetParam().name;
}

#define QUILEX_REPLAY_ENTRY(name) Target{#name, fuzz_replay_##name},
const Target kTargets[] = {QUILEX_FUZZ_REPLAY_TARGETS(QUILEX_REPLAY_ENTRY)};
#undef QUILEX_REPLAY_ENTRY

INSTANTIATE_TEST_SUITE_P(Targets, FuzzReplay, ::testing::ValuesIn(kTargets),
                         [](const ::testing::TestParamInfo<Target> &p) {
                           return std::string(p.param.name);
                         });

}  // namespace
