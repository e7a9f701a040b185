#include "base/base64.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {
namespace base64_test {

// RFC 4648's vectors, bytes that are not text, and a user:password pair as proxies get it.
TEST(Base64, Encodes) {
  const struct {
    std::string bytes;
    std::string text;
  } cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\0\xff\xfe", 3), "AP/+"},
      {"agent:s3cr:et", "YWdlbnQ6czNjcjpldA=="},
  };
  for (const auto& c : cases) EXPECT_EQ(tovu::Base64(c.bytes), c.text) << c.bytes;
}

}  // namespace base64_test
}  // namespace
