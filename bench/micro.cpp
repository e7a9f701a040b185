// Micro-benchmarks of the per-report work: decoding a report, reading its frame, writing the
// request, and handing a report from the receiver thread to the main thread.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "chan/channel.hpp"
#include "cv_channel.hpp"
#include "protocol/request.hpp"
#include "support/fake_stream.hpp"
#include "utils/parse.hpp"
#include "view/stdout.hpp"
#include "ws/websocket.hpp"

namespace {

// A report as the service sends one.
constexpr std::string_view kReport =
    R"({"message":"","server":"edge-fra-01.cdn.example","code":200,"reconciled":true})";

void BM_ParseResponse(benchmark::State& state) {
  for (auto _ : state) {
    auto r = utils::Parse<protocol::Response>(kReport);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kReport.size()));
}
BENCHMARK(BM_ParseResponse);

void BM_FormatServerLine(benchmark::State& state) {
  auto r = utils::Parse<protocol::Response>(kReport);
  for (auto _ : state) {
    auto line = view::Stdout::FormatServer(**r);
    benchmark::DoNotOptimize(line);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FormatServerLine);

void BM_MarshalRequest(benchmark::State& state) {
  const protocol::Request req{tovu::Secret("tok-3f9a8c1e0b7d4a2f"), "cdn", "www.example.com",
                              "production"};
  for (auto _ : state) {
    auto json = protocol::MarshalRequest(req);
    benchmark::DoNotOptimize(json);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MarshalRequest);

std::string Frames(std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    out.push_back('\x81');
    out.push_back(static_cast<char>(kReport.size()));
    out.append(kReport);
  }
  return out;
}

void BM_FrameReader(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  const std::string frames = Frames(count);
  const auto chunk = state.range(1) != 0 ? static_cast<std::size_t>(state.range(1)) : SIZE_MAX;
  for (auto _ : state) {
    // The frames are served in reads of up to `chunk` bytes (the reader's whole buffer by
    // default; one frame when a service writes each report as it comes). Copying them in is
    // not what is measured.
    state.PauseTiming();
    auto stream = std::make_unique<support::FakeStream>(frames, chunk);
    state.ResumeTiming();
    wsproto::WebSocket ws(std::move(stream), "");
    std::size_t read = 0;
    while (auto m = ws.ReadMessage()) {
      benchmark::DoNotOptimize(m->payload.data());
      ++read;
    }
    if (read != count) state.SkipWithError("lost frames");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(frames.size()));
}
// Second argument: bytes per read, 0 for as many as the reader asks; 82 is one frame per read.
BENCHMARK(BM_FrameReader)->Args({10000, 0})->Args({10000, 2 + kReport.size()});

// One report handed from a producer thread to the consumer, per item; the mutex and condition
// variable version is the reference.
template <class Channel>
void Handover(benchmark::State& state) {
  const auto count = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    Channel ch;
    std::thread producer([&ch, count] {
      for (std::size_t i = 0; i < count; ++i) ch.Put(std::make_unique<protocol::Response>());
      ch.Close();
    });
    std::size_t taken = 0;
    while (auto r = ch.Take()) ++taken;
    producer.join();
    if (taken != count) state.SkipWithError("lost items");
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(count));
}
void BM_ChannelHandover(benchmark::State& state) {
  Handover<chan::Channel<protocol::Response>>(state);
}
void BM_ChannelHandoverMutexCv(benchmark::State& state) {
  Handover<cvchan::Channel<protocol::Response>>(state);
}
BENCHMARK(BM_ChannelHandover)->Arg(10000)->UseRealTime();
BENCHMARK(BM_ChannelHandoverMutexCv)->Arg(10000)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
