#include "support/fake_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {
namespace fake_stream_test {

std::string Outcome(const tovu::Result<std::size_t>& r, const char* buf) {
  return r ? std::string(buf, *r) : r.error().text;
}

std::string Outcome(const tovu::Result<void>& r) { return r ? "ok" : r.error().text; }

// The fault loops of other tests rely on this: operations before the n-th succeed, the n-th and
// every one after it fail the same way, reads and writes counted together.
TEST(FakeStream, FailsFromTheNthOperationOn) {
  const struct {
    support::Fault fault;
    std::string read_error;
    std::string write_error;
  } faults[] = {
      {support::Fault::kError, "read: injected fault", "write: injected fault"},
      {support::Fault::kReset, "read: Connection reset by peer", "write: Connection reset by peer"},
      {support::Fault::kEnd, "read: end of stream", "write: Broken pipe"},
  };
  for (const auto& f : faults) {
    auto wire = std::make_shared<support::Wire>();
    wire->incoming = {"abcdef"};
    wire->chunk = 2;
    wire->fail_at = 3;
    wire->fault = f.fault;
    support::FakeStream s(wire);
    char buf[16];
    const auto t = net::Clock::now();
    EXPECT_EQ(Outcome(s.ReadSome(buf, t), buf), "ab");
    EXPECT_EQ(Outcome(s.WriteAll("x", t)), "ok");
    EXPECT_EQ(Outcome(s.ReadSome(buf, t), buf), f.read_error);
    EXPECT_EQ(Outcome(s.WriteAll("y", t)), f.write_error);
    EXPECT_EQ(Outcome(s.ReadSome(buf, t), buf), f.read_error);
    EXPECT_EQ(wire->written, "x");
    EXPECT_EQ(wire->operations, 5u);
  }
}

// Chunks are served in order, never more than asked for or than `chunk`, then the read error;
// the hook answers once, when a read finds nothing left.
TEST(FakeStream, ServesChunksThenTheHookThenTheEnd) {
  auto wire = std::make_shared<support::Wire>();
  wire->incoming = {"abc", "", "de"};
  wire->on_empty = [](support::Wire& w) { w.incoming.push_back("answer to " + w.written); };
  support::FakeStream s(wire);
  const auto t = net::Clock::now();
  char buf[2];
  std::vector<std::string> got;
  ASSERT_TRUE(s.WriteAll("q", t));
  for (int i = 0; i < 10; ++i) got.push_back(Outcome(s.ReadSome(buf, t), buf));
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "c", "de", "an", "sw", "er", " t", "o ", "q",
                                           "read: end of stream"}));
}

}  // namespace fake_stream_test
}  // namespace
