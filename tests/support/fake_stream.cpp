/*
 * Plays the far end of a connection from memory: reads hand out the scripted chunks, writes pile
 * up in one string. Both calls go through Injected before they touch that data, so an operation
 * chosen to fail neither consumes nor records a byte. The Wire is shared with the test; the read
 * offset belongs to the stream alone.
 */
#include "support/fake_stream.hpp"

#include <algorithm>
#include <utility>

namespace support {
namespace {

// Once the count is reached the connection stays broken, as a real one does.
tovu::Result<void> Injected(Wire& wire, bool read) {
  ++wire.operations;
  // With fail_at 3, operations 1 and 2 pass and the third and later ones fail; 0 injects nothing.
  if (wire.fail_at == 0 || wire.operations < wire.fail_at) return {};
  switch (wire.fault) {
    case Fault::kError:
      return tovu::Fail(read ? "read: injected fault" : "write: injected fault");
    case Fault::kReset:
      return tovu::Fail(read ? "read: Connection reset by peer"
                             : "write: Connection reset by peer");
    case Fault::kEnd:
      break;
  }
  return tovu::Fail(read ? "read: end of stream" : "write: Broken pipe");
}

}  // namespace

FakeStream::FakeStream(std::string bytes, std::size_t chunk) : wire_(std::make_shared<Wire>()) {
  wire_->incoming.push_back(std::move(bytes));
  wire_->chunk = chunk;
}

tovu::Result<std::size_t> FakeStream::ReadSome(std::span<char> buf, net::Clock::time_point) {
  Wire& w = *wire_;
  if (auto r = Injected(w, true); !r) return std::unexpected(r.error());
  // The offset spares a copy of what is left of a chunk on every read.
  const auto drop_read = [&] {
    // Empty chunks are dropped here too; one left in front would make a read return 0 bytes.
    while (!w.incoming.empty() && offset_ == w.incoming.front().size()) {
      w.incoming.pop_front();
      offset_ = 0;
    }
  };
  drop_read();
  if (w.incoming.empty() && w.on_empty) {
    // Taken out before the call, so the hook runs once unless it installs another.
    auto hook = std::exchange(w.on_empty, nullptr);
    hook(w);
    drop_read();
  }
  if (w.incoming.empty()) return tovu::Fail("read: end of stream");
  const std::string& front = w.incoming.front();
  const std::size_t n = std::min({buf.size(), front.size() - offset_, w.chunk});
  std::copy_n(front.data() + offset_, n, buf.data());
  offset_ += n;
  return n;
}

tovu::Result<void> FakeStream::WriteAll(std::string_view bytes, net::Clock::time_point) {
  Wire& w = *wire_;
  ++w.writes;
  if (auto r = Injected(w, false); !r) return r;
  if (!w.write_error.empty()) return tovu::Fail(w.write_error);
  w.written.append(bytes);
  return {};
}

}  // namespace support
