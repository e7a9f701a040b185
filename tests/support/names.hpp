#pragma once
// Names of parameterised tests that stay the same from run to run and read as what they test.

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace support {

/// `text` as a test name: ASCII letters and digits kept, every run of anything else one '_',
/// none at either end; "empty" for a text with no letter or digit.
inline std::string Identifier(std::string_view text) {
  std::string name;
  bool gap = false;
  for (const char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = !name.empty();
      continue;
    }
    if (gap) name += '_';
    gap = false;
    name += c;
  }
  return name.empty() ? "empty" : name;
}

/// A name generator for INSTANTIATE_TEST_SUITE_P: the case's place in its table, then the
/// parameter as its PrintTo shows it, as an Identifier. The place keeps apart cases that differ
/// only in punctuation ("*.tovu.example" and ".tovu.example").
struct PrintedName {
  template <class T>
  std::string operator()(const testing::TestParamInfo<T>& info) const {
    return std::to_string(info.index) + "_" + Identifier(testing::PrintToString(info.param));
  }
};

}  // namespace support
