// The program confines itself once connected: every thread under the filter while it streams,
// none at its prompts; and the rarely used paths of a stream (a huge message, TLS key changes,
// a storm of pings, each kind of stdout, job control) still end as they should, not by SIGSYS.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "sandbox/table.hpp"
#include "status-service/service.hpp"
#include "support/e2e.hpp"
#include "support/process.hpp"
#include "support/ws_server.hpp"

namespace {
namespace lockdown_e2e_test {

using support::Dialogue;
using support::step::Text;

// The program under test is built to connect to wss://localhost:<kPort>.
constexpr std::uint16_t kPort = TOVU_E2E_PORT;
const std::string kInput = "tok\n1\nns\nname\n";

std::string Report(std::string_view server, std::string message = "") {
  return statussvc::MarshalResponse({.Message = std::move(message),
                                     .Server = std::string(server),
                                     .Code = 200,
                                     .Reconciled = true});
}

// The seccomp mode and no_new_privs of one thread, as /proc shows them.
struct Confinement {
  int seccomp = -1;
  int no_new_privs = -1;
  bool operator==(const Confinement&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Confinement& c) {
  return os << "Seccomp: " << c.seccomp << ", NoNewPrivs: " << c.no_new_privs;
}

// Of every thread of process `pid`.
std::vector<Confinement> Threads(pid_t pid) {
  std::vector<Confinement> threads;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream status(task.path() / "status");
    Confinement c;
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Seccomp:")) c.seccomp = std::stoi(line.substr(8));
      if (line.starts_with("NoNewPrivs:")) c.no_new_privs = std::stoi(line.substr(11));
    }
    threads.push_back(c);
  }
  return threads;
}

// The state letters of every thread of process `pid` (/proc/PID/task/TID/stat).
std::string States(pid_t pid) {
  std::string states;
  std::error_code ec;
  const auto tasks = std::filesystem::path("/proc") / std::to_string(pid) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    if (const char state = support::ProcState(task.path() / "stat")) states += state;
  }
  return states;
}

// Waits until the threads of process `pid` are in `states` ("SS": both asleep, "TT": stopped).
// A sanitizer's runtime adds a thread of its own, which must then be in the same state.
bool WaitForAll(pid_t pid, std::string_view states) {
  const auto until = std::chrono::steady_clock::now() + support::kHang;
  while (std::chrono::steady_clock::now() < until) {
    const std::string now = States(pid);
    if (now.size() >= states.size() && now.find_first_not_of(states.front()) == std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class EndToEndLockdown : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(lock_.ok());
    ASSERT_EQ(pki_.error(), "");
  }

  support::ServerOptions OnOurPort() {
    support::ServerOptions options;
    options.port = kPort;
    return options;
  }

  support::Launch Program() {
    return {.exe = TOVU_E2E_EXE,
            .input = kInput,
            .env = support::TrustingEnv(pki_.paths()),
            .deadline = std::chrono::seconds(120)};
  }

  support::PortLock lock_{kPort};
  support::TestPki pki_;
};

// Without a vDSO (a kernel booted with vdso=0, some emulators) the C library asks the kernel for
// the time, which OpenSSL reads in every generate of its random bytes: the request's masking
// key, each pong's.
TEST_F(EndToEndLockdown, EveryThreadIsConfinedWhileItStreams) {
  if (!sandbox::detail::InThisBuild()) GTEST_SKIP() << "no lockdown in sanitizer builds";
  auto without_vdso = Program();
  without_vdso.exe = TOVU_NO_VDSO;
  without_vdso.args = {TOVU_E2E_EXE};
  const struct {
    const char* name;
    support::Launch launch;
  } cases[] = {{"with the vDSO", Program()}, {"without a vDSO", without_vdso}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<pid_t> pid = 0;
    std::vector<Confinement> streaming;
    support::WsServer server(pki_.paths(),
                             {support::step::Read(), Text(Report("a.x")),
                              support::step::Pings(3, std::chrono::milliseconds(1)),
                              support::step::Call([&] { streaming = Threads(pid); }),
                              Text(Report("b.x")), support::step::Close(1000, "")},
                             OnOurPort());
    ASSERT_EQ(server.error(), "");
    support::Process program(c.launch);
    ASSERT_EQ(program.error(), "");
    pid = program.pid();
    const auto r = program.Finish(support::kHang);
    EXPECT_EQ(r.out, Dialogue("name") + "              a: OK\n              b: OK\n");
    EXPECT_EQ(r.exitCode, 0);
    const auto records = server.Wait();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");
    // The screen's thread and the receiver.
    EXPECT_EQ(streaming, std::vector<Confinement>(2, {2, 1}));
  }
}

// A call that no rule names fails with ENOSYS and the run goes on, so nothing but a trace shows
// one that the program has begun to make: every call from the filter's load on is one the table
// allows or refuses, through the rarer paths of a stream too (a message that grows the heap, new
// TLS keys, pings to answer).
TEST_F(EndToEndLockdown, AfterTheLockdownEveryCallIsOneTheTableNames) {
  if (!sandbox::detail::InThisBuild()) GTEST_SKIP() << "no lockdown in sanitizer builds";
  std::set<std::string> named;
  std::set<std::string> no_exec;
  for (const auto& rule : sandbox::detail::Rules()) {
    if (std::holds_alternative<sandbox::detail::Kill>(rule.action)) continue;
    named.emplace(rule.call);
    if (std::holds_alternative<sandbox::detail::AllowWithoutExec>(rule.action)) {
      no_exec.emplace(rule.call);
    }
  }
  const struct {
    const char* name;
    bool tls12;
    support::Step keys;
  } cases[] = {{"TLS 1.3, new keys", false, support::step::KeyUpdate()},
               {"TLS 1.2, a new handshake", true, support::step::Renegotiate()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto options = OnOurPort();
    options.tls12_only = c.tls12;
    support::WsServer server(pki_.paths(),
                             {support::step::Read(), Text(Report("a.x")),
                              Text(Report("big.x", std::string(4 << 20, 'm'))), c.keys,
                              support::step::Pings(3, std::chrono::milliseconds(1)),
                              Text(Report("b.x")), support::step::Close(1000, "")},
                             options);
    ASSERT_EQ(server.error(), "");
    const auto trace = pki_.paths().ca_cert.parent_path() / "trace";
    auto launch = Program();
    launch.exe = "/usr/bin/strace";
    launch.args = {"-f", "-qq", "-o", trace.string(), TOVU_E2E_EXE};
    support::Process program(launch);
    ASSERT_EQ(program.error(), "");
    const auto r = program.Finish(support::kHang);
    EXPECT_EQ(r.out, Dialogue("name") + "              a: OK\n            big: OK\n" +
                         "              b: OK\n");
    EXPECT_EQ(r.exitCode, 0);
    const auto records = server.Wait();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");

    std::ifstream in(trace);
    bool confined = false;
    std::set<std::string> seen;
    // "PID name(arguments) = result", or "PID <... name resumed> ...", a call begun earlier.
    const std::regex call("^[0-9]+ +([a-z0-9_]+)\\(");
    for (std::string line; std::getline(in, line);) {
      std::smatch m;
      if (!std::regex_search(line, m, call)) continue;
      const std::string name = m[1];
      // libseccomp first asks what the kernel can do, a filter of none among it; the load is
      // the one that succeeds.
      if (!confined) {
        confined = name == "seccomp" && line.find("SECCOMP_SET_MODE_FILTER") != std::string::npos &&
                   line.ends_with(") = 0");
        continue;
      }
      seen.insert(name);
      EXPECT_TRUE(named.contains(name)) << "no rule: " << line;
      if (no_exec.contains(name)) {
        EXPECT_EQ(line.find("PROT_EXEC"), std::string::npos) << line;
      }
      EXPECT_EQ(line.find("ENOSYS"), std::string::npos) << line;
    }
    ASSERT_TRUE(confined) << "no filter loaded in the trace";
    // The stream itself was traced: the request sent, the socket read, the screen written, the
    // end.
    for (const char* name : {"sendto", "read", "write", "exit_group"}) {
      EXPECT_TRUE(seen.contains(name)) << name;
    }
  }
}

TEST_F(EndToEndLockdown, NothingIsConfinedAtTheFirstPrompt) {
  if (!sandbox::detail::InThisBuild()) GTEST_SKIP() << "no lockdown in sanitizer builds";
  auto launch = Program();
  launch.input = "";
  launch.keepInputOpen = true;
  support::Process program(launch);
  ASSERT_EQ(program.error(), "");
  ASSERT_TRUE(program.WaitFor("Tovu Token: ", support::kHang));
  EXPECT_EQ(Threads(program.pid()), std::vector<Confinement>(1, {0, 0}));
  program.CloseInput();
  const auto r = program.Finish(support::kHang);
  EXPECT_EQ(r.exitCode, 1);
}

// A named pipe that nothing reads until the test says so: standard output that fills up.
class FullPipe {
 public:
  explicit FullPipe(const std::filesystem::path& path) : path_(path) {
    if (::mkfifo(path.c_str(), 0600) == 0) fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
  }
  ~FullPipe() {
    if (drain_.joinable()) drain_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  const std::filesystem::path& path() const { return path_; }
  // Waits until the pipe holds `bytes`, then reads it to the end on a thread of its own.
  bool WaitThenDrain(int bytes) {
    const auto until = std::chrono::steady_clock::now() + support::kHang;
    int held = 0;
    while ((::ioctl(fd_, FIONREAD, &held) != 0 || held < bytes) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ::fcntl(fd_, F_SETFL, 0);
    drain_ = std::thread([this] {
      char buf[65536];
      for (ssize_t n; (n = ::read(fd_, buf, sizeof buf)) != 0;) {
        if (n > 0) out_.append(buf, static_cast<std::size_t>(n));
      }
    });
    return held >= bytes;
  }
  // Everything read, once the writer has ended.
  std::string Out() {
    if (drain_.joinable()) drain_.join();
    return out_;
  }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
  std::thread drain_;
  std::string out_;
};

TEST_F(EndToEndLockdown, RarePathsOfAStreamEndAsTheyShould) {
  std::atomic<pid_t> pid = 0;
  const std::string a = "              a: OK\n";
  const std::string b = "              b: OK\n";
  // Lines of about a kilobyte, many more than a pipe holds.
  const std::string filler(1000, 'f');
  std::vector<support::Step> many;
  std::string many_out;
  for (int i = 0; i < 100; ++i) {
    many.push_back(Text(R"({"code":500,"message":")" + filler + "\"}"));
    many_out += "[error] 500: " + filler + "\n";
  }
  FullPipe full(pki_.paths().ca_cert.parent_path() / "stdout");
  std::atomic<bool> was_full = false;

  // Both threads asleep: the screen's waits for the next report, so the receiver waits for the
  // socket, in a call that the stop interrupts and that starts again after SIGCONT. The stop
  // signal of a terminal may be dropped (an orphaned process group); SIGSTOP is not.
  std::atomic<bool> asleep = false, stopped = false;
  const auto job_control = support::step::Call([&] {
    asleep = WaitForAll(pid, "SS");
    ::kill(pid, SIGTSTP);
    ::kill(pid, SIGSTOP);
    stopped = WaitForAll(pid, "TT");
    ::kill(pid, SIGCONT);
    ::kill(pid, SIGWINCH);
  });

  struct Case {
    const char* name;
    std::vector<support::Step> middle{};  // between the reports a and b
    bool tls12 = false;
    support::Terminal terminal = support::Terminal::kNone;
    bool full_pipe = false;
    std::string between{};  // what the program prints between a and b
  };
  std::vector<Case> cases = {
      {.name = "a 64 MB message",
       .middle = {Text(Report("big.x", std::string(64 << 20, 'm')))},
       .between = "            big: OK\n"},
      {.name = "a TLS 1.3 key update", .middle = {support::step::KeyUpdate()}},
      {.name = "a TLS 1.2 renegotiation", .middle = {support::step::Renegotiate()}, .tls12 = true},
      {.name = "a ping every 2 ms",
       .middle = {support::step::Pings(200, std::chrono::milliseconds(2))}},
      {.name = "stdout a terminal", .terminal = support::Terminal::kOutput},
      {.name = "stdout a full pipe", .middle = many, .full_pipe = true, .between = many_out},
      {.name = "SIGTSTP, SIGSTOP, SIGCONT and SIGWINCH", .middle = {job_control}},
  };
  // The full pipe is read once the program has filled it and waits. A pipe holds 64 KiB in pages
  // that whole lines fill, each line written whole or waiting: full stops short of the last byte.
  cases[5].middle.push_back(support::step::Call([&] { was_full = full.WaitThenDrain(60 * 1024); }));

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<support::Step> script = {support::step::Read(), Text(Report("a.x"))};
    script.insert(script.end(), c.middle.begin(), c.middle.end());
    script.push_back(Text(Report("b.x")));
    script.push_back(support::step::Close(1000, ""));
    auto options = OnOurPort();
    options.tls12_only = c.tls12;
    options.step_timeout = std::chrono::seconds(60);
    support::WsServer server(pki_.paths(), std::move(script), options);
    ASSERT_EQ(server.error(), "");
    auto launch = Program();
    launch.terminal = c.terminal;
    if (c.full_pipe) launch.log = full.path();
    support::Process program(launch);
    ASSERT_EQ(program.error(), "");
    pid = program.pid();
    const auto r = program.Finish(std::chrono::seconds(120));
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0);
    const auto records = server.Wait();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].error, "");
    std::string out = c.full_pipe ? full.Out() : r.out;
    if (c.terminal == support::Terminal::kOutput) {
      // The terminal writes each line end as CR LF.
      for (auto at = out.find("\r\n"); at != std::string::npos; at = out.find("\r\n", at)) {
        out.erase(at, 1);
      }
    }
    EXPECT_TRUE(out.ends_with(a + c.between + b)) << out.substr(0, 300);
  }
  EXPECT_TRUE(was_full);
  EXPECT_TRUE(asleep);
  EXPECT_TRUE(stopped);
}

}  // namespace lockdown_e2e_test
}  // namespace
