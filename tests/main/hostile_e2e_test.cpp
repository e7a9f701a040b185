// The whole program against a service that means harm: what it sends must not take over the
// user's terminal, and the token must be gone from the program's memory once it has been sent.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "route/proxy_servers.hpp"
#include "status-service/service.hpp"
#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace hostile_e2e_test {

using namespace std::chrono_literals;
using support::Dialogue;
using support::step::Text;

constexpr std::uint16_t kPort = TOVU_E2E_PORT;

// The program with `input` on a stdin pipe and `env`, its stdout on a pseudo-terminal or a pipe.
support::Launch Program(std::string input, std::vector<std::string> env, bool terminal) {
  return {.exe = TOVU_E2E_EXE,
          .input = std::move(input),
          .env = std::move(env),
          .terminal = terminal ? support::Terminal::kOutput : support::Terminal::kNone};
}

// `text` as a terminal shows it: each line feed written as CR LF.
std::string OnTerminal(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

class EndToEndHostile : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.ok());
    ASSERT_EQ(pki_.error(), "");
  }

  support::ServerOptions OnOurPort() const {
    support::ServerOptions options;
    options.port = kPort;
    return options;
  }

  // Every test here needs the one port the program is built for.
  support::PortLock lock_{kPort};
  support::TestPki pki_;
};

std::string Report(std::string server, std::int64_t code, bool reconciled, std::string message) {
  return statussvc::MarshalResponse({.Message = std::move(message),
                                     .Server = std::move(server),
                                     .Code = code,
                                     .Reconciled = reconciled});
}

TEST_F(EndToEndHostile, ATerminalShowsWhatTheServiceSentAndAPipeGetsItByteForByte) {
  struct Case {
    const char* what;
    std::string report;
    std::string piped;  // what the view has always printed
    std::string shown;  // what stands on a terminal
  };
  const Case cases[] = {
      {"window title and bell", Report("\x1b]0;owned\x07x.y", 200, true, ""),
       "    \x1b]0;owned\x07x: OK\n", "\\u001b]0;owned\\u0007x: OK\n"},
      {"clear the screen", Report("", 500, false, "\x1b[2J\x1b[Hboom"),
       "[error] 500: \x1b[2J\x1b[Hboom\n", "[error] 500: \\u001b[2J\\u001b[Hboom\n"},
      {"carriage return overwrites", Report("bad\redge", 500, true, ""),
       "       bad\redge: Error\n", "  bad\\u000dedge: Error\n"},
      {"backspaces", Report("x\b\b\b", 200, false, ""), "           x\b\b\b: Stale\n",
       "x\\u0008\\u0008\\u0008: Stale\n"},
      {"a forged second line", Report("", 404, false, "gone\n      edge-fra1: OK"),
       "[error] 404: gone\n      edge-fra1: OK\n", "[error] 404: gone\\u000a      edge-fra1: OK\n"},
      {"right-to-left override", Report("\u202eKO :a", 200, true, ""), "         \u202eKO :a: OK\n",
       "    \\u202eKO :a: OK\n"},
      {"C1 control, isolate, tab and DEL", Report("", 1, false, "\u0085\u2067\t\x7f"),
       "[error] 1: \u0085\u2067\t\x7f\n", "[error] 1: \\u0085\\u2067\\u0009\\u007f\n"},
      {"a backslash cannot forge an escape", Report("a\\u001b", 200, true, ""),
       "        a\\u001b: OK\n", "       a\\\\u001b: OK\n"},
  };
  std::vector<support::Step> script = {support::step::Read()};
  std::string piped = Dialogue("name");
  std::string shown = Dialogue("name");
  for (const auto& c : cases) {
    script.push_back(Text(c.report));
    piped += c.piped;
    shown += c.shown;
  }
  script.push_back(support::step::Close(1000, ""));

  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "through a pipe");
    support::WsServer server(pki_.paths(), script, OnOurPort());
    ASSERT_EQ(server.error(), "");
    const auto end = support::RunProcess(
        Program("tok\n1\nns\nname\n", support::TrustingEnv(pki_.paths()), terminal));
    ASSERT_EQ(end.failure, "");
    EXPECT_FALSE(end.killed);
    EXPECT_EQ(end.exitCode, 0);
    EXPECT_EQ(end.out, terminal ? OnTerminal(shown) : piped);
    server.Wait();
  }
}

// A proxy's refusal travels in clear text, and its reason phrase becomes the connect failure
// line: on a terminal it is shown like a report, through a pipe it stays as sent.
TEST(EndToEndHostileProxy, ARefusalsWordsAreShownOnATerminalAndKeptInAPipe) {
  // An 8-bit CSI, a right-to-left override, a tab, a byte that is no UTF-8 and a right-to-left
  // mark: all that HTTP lets a reason phrase hold.
  const std::string reason =
      "Denied \xc2\x9b"
      "31m \xe2\x80\xae won\t\x9b\xe2\x80\x8f!";
  proxytest::LoopbackServer proxy([&reason](int fd) {
    proxytest::ReadThrough(fd, "\r\n\r\n");
    proxytest::WriteAll(fd, "HTTP/1.1 403 " + reason + "\r\nContent-Length: 0\r\n\r\n");
  });
  const std::string at = "http://127.0.0.1:" + std::to_string(proxy.port());
  const std::vector<std::string> env = {"HTTPS_PROXY=" + at, "https_proxy=" + at,
                                        "NO_PROXY=", "no_proxy="};
  const std::string line = "[error] unable to connect to server, error: ";
  for (bool terminal : {false, true}) {
    SCOPED_TRACE(terminal ? "on a terminal" : "through a pipe");
    support::Launch launch = Program("tok\n1\nns\nname\n", env, terminal);
    launch.exe = TOVU_EXE;  // the far endpoint, which goes through the proxy
    const auto end = support::RunProcess(launch);
    ASSERT_EQ(end.failure, "");
    EXPECT_EQ(end.exitCode, 1);
    EXPECT_EQ(end.out, terminal ? OnTerminal(Dialogue("name") + line +
                                             "Denied \\u009b31m \\u202e won\\u0009\xEF\xBF\xBD"
                                             "\\u200f!\n")
                                : Dialogue("name") + line + reason + "\n");
  }
}

// Every readable region of process `pid` that holds pages, searched for each needle; counts the
// bytes read. The scan runs while the program waits under its own read limit, so it must stay
// quick on a slow machine under a sanitizer: regions with nothing resident (a sanitizer's
// reservations, guard pages) are skipped, and each window is searched where it was read.
struct Scan {
  std::size_t bytes = 0;
  std::string error;
};

struct Region {
  std::uint64_t begin = 0;
  std::uint64_t end = 0;
  bool readable = false;
  std::uint64_t resident_kb = 0;
};

std::vector<Region> ResidentRegions(pid_t pid) {
  std::vector<Region> regions;
  std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    std::istringstream fields(line);
    std::string first, second;
    fields >> first >> second;
    if (const auto dash = first.find('-'); dash != std::string::npos && first.back() != ':') {
      Region r;
      r.begin = std::stoull(first.substr(0, dash), nullptr, 16);
      r.end = std::stoull(first.substr(dash + 1), nullptr, 16);
      r.readable = !second.empty() && second[0] == 'r';
      regions.push_back(r);
    } else if (first == "Rss:" && !regions.empty()) {
      regions.back().resident_kb = std::stoull(second);
    }
  }
  // Sanitizers reserve shadow memory by the terabyte; nothing of ours lives in such a region.
  std::erase_if(regions, [](const Region& r) {
    return !r.readable || r.resident_kb == 0 || r.end - r.begin > (std::uint64_t{1} << 32);
  });
  return regions;
}

Scan ScanMemory(pid_t pid, const std::vector<std::string>& needles,
                std::vector<std::size_t>& hits) {
  Scan scan;
  hits.assign(needles.size(), 0);
  const auto regions = ResidentRegions(pid);
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (regions.empty() || mem < 0) {
    scan.error = std::string("cannot open the memory of the program: ") + std::strerror(errno);
    if (mem >= 0) ::close(mem);
    return scan;
  }
  std::size_t longest = 0;
  for (const auto& n : needles) longest = std::max(longest, n.size());
  constexpr std::size_t kWindow = 1 << 20;
  std::string buf(longest + kWindow, '\0');
  for (const auto& region : regions) {
    // The last bytes of the previous window stay in front, so a needle across two is found once.
    std::size_t carry = 0;
    for (std::uint64_t at = region.begin; at < region.end;) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(region.end - at, kWindow));
      const ssize_t got = ::pread(mem, buf.data() + carry, want, static_cast<off_t>(at));
      if (got <= 0) break;  // [vvar] and the like cannot be read
      scan.bytes += static_cast<std::size_t>(got);
      const std::string_view window(buf.data(), carry + static_cast<std::size_t>(got));
      for (std::size_t i = 0; i < needles.size(); ++i) {
        for (auto hit = window.find(needles[i]); hit != std::string_view::npos;
             hit = window.find(needles[i], hit + 1)) {
          if (hit + needles[i].size() > carry) ++hits[i];
        }
      }
      const std::size_t keep = std::min(window.size(), longest - 1);
      std::memmove(buf.data(), window.data() + window.size() - keep, keep);
      carry = keep;
      at += static_cast<std::uint64_t>(got);
    }
  }
  ::close(mem);
  return scan;
}

TEST_F(EndToEndHostile, OnceSentTheTokenIsNowhereInTheProgramsMemory) {
  const std::string token = "tovu-memscan-token-5f1c9a0e7d3b28c4e6a1f09b3d7c5e2a8f4b6d1c0e9a7b3f";
  // Not a secret: it stays in the request, so finding it shows that the scan sees the heap.
  const std::string ns = "tovu-memscan-namespace-9e2b7c41d0a6f3e85b";
  Scan scan;
  std::vector<std::size_t> hits;
  bool seen_first = false;
  support::Process* running = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  support::WsServer server(
      pki_.paths(),
      {support::step::Read(), Text(Report("first.x", 200, true, "")), support::step::Call([&] {
         // The first report is on the screen: the program has sent the request long since and
         // now waits for the next report.
         std::unique_lock lock(mu);
         cv.wait_for(lock, support::kHang, [&] { return running != nullptr; });
         if (running == nullptr) return;
         seen_first = running->WaitFor("first: OK\n", support::kHang);
         scan = ScanMemory(running->pid(), {token, ns}, hits);
       }),
       Text(Report("second.x", 200, false, "")), support::step::Close(1000, "")},
      OnOurPort());
  ASSERT_EQ(server.error(), "");
  support::Process child(
      Program(token + "\n1\n" + ns + "\nname\n", support::TrustingEnv(pki_.paths()), false));
  ASSERT_EQ(child.error(), "");
  {
    std::lock_guard lock(mu);
    running = &child;
    cv.notify_all();
  }
  auto records = server.Wait();
  const auto end = child.Finish(support::kHang);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.out, Dialogue("name") + "          first: OK\n         second: Stale\n");
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].messages.size(), 1u);
  EXPECT_NE(records[0].messages[0].find(token), std::string::npos);  // it was sent

  ASSERT_TRUE(seen_first);
  ASSERT_EQ(scan.error, "");
  EXPECT_GT(scan.bytes, std::size_t{1} << 20);
  EXPECT_GE(hits[1], 1u) << "the scan did not find the namespace, so it proves nothing";
  EXPECT_EQ(hits[0], 0u) << "copies of the token left in memory";
}

// Whether a process of user `uid` may open the memory of process `pid`: a shell run as that user
// tries.
bool MemoryOpenableAs(uid_t uid, pid_t pid) {
  const auto r = support::RunProcess(
      {.exe = "/bin/sh",
       .args = {"-c", "{ true 3<\"$0\"; } 2>/dev/null && echo open || echo closed",
                "/proc/" + std::to_string(pid) + "/mem"},
       .user = std::pair{uid, uid},
       .deadline = support::kHang});
  EXPECT_EQ(r.failure, "") << "cannot run as user " << uid;
  EXPECT_TRUE(r.out == "open\n" || r.out == "closed\n") << r.out;
  return r.out == "open\n";
}

// Another process of the same user can neither attach to the program nor read its memory; the
// same user's ordinary process (here `cat`) is open to it, so the check itself can tell.
TEST(EndToEndNonDumpable, NoOtherProcessOfTheUserCanReadTheProgramsMemory) {
  constexpr uid_t kNobody = 65534;
  for (const bool program : {false, true}) {
    SCOPED_TRACE(program ? "the program" : "a shell");
    // Each says something once it runs as that user, then waits on a stdin that stays open; the
    // program at its first question.
    std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                     "--clear-groups", "--"};
    if (program) {
      argv.push_back(TOVU_E2E_EXE);
    } else {
      argv.insert(argv.end(), {"/bin/sh", "-c", "echo ready; exec cat"});
    }
    support::Process child({.exe = argv.front(),
                            .args = {argv.begin() + 1, argv.end()},
                            .input = "",
                            .keepInputOpen = true});
    ASSERT_EQ(child.error(), "");
    ASSERT_TRUE(child.WaitFor(program ? "Tovu Token: " : "ready", support::kHang));
    EXPECT_EQ(MemoryOpenableAs(kNobody, child.pid()), !program);
    child.CloseInput();
    child.Finish(support::kHang);
  }
}

}  // namespace hostile_e2e_test
}  // namespace
