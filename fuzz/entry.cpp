// libFuzzer's entry point for one target, chosen when the executable is built.

#include "fuzz.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ::fuzz::TOVU_FUZZ_TARGET(data, size);
}
