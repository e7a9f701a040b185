// Start-up cost: CPU time and peak RSS of the program for a run that ends at its first answer
// (standard input at its end, no network), beside a trivial static program that prints the
// prompt and reads its input, and beside a baseline build when one is given. The runs alternate
// so that all see the same machine. A small parent of its own, because a child forked from a big
// process (Python) would count the parent's memory as its peak until it execs.
//
// Each program is run from a copy written a page at a time. How a file was written decides the
// size of the blocks its cached pages come in (a file written in large blocks is cached in large
// ones), and a fault maps the whole block, so the same bytes show up to twice the peak RSS when
// written by a tool that writes large blocks. Copied alike, all are measured alike.
//
// startup <runs> <program> <trivial program> [<baseline program>]

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct Sample {
  double cpu_ms;
  double rss_mb;
};

// `from` copied to `to`, a page at a time, executable.
bool CopyByPages(const std::string& from, const std::string& to) {
  const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755);
  bool ok = in >= 0 && out >= 0;
  char page[4096];
  for (ssize_t n; ok && (n = ::read(in, page, sizeof page)) != 0;) {
    ok = n > 0 && ::write(out, page, static_cast<std::size_t>(n)) == n;
  }
  if (in >= 0) ::close(in);
  if (out >= 0) ok = ::close(out) == 0 && ok;
  return ok;
}

bool RunOnce(const char* exe, Sample& out) {
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    const int fd = ::open("/dev/null", O_RDWR);
    ::dup2(fd, 0);
    ::dup2(fd, 1);
    ::execl(exe, exe, static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) == 127)
    return false;
  const auto cpu = std::chrono::seconds(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                   std::chrono::microseconds(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec);
  out.cpu_ms = std::chrono::duration<double, std::milli>(cpu).count();
  out.rss_mb = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes
  return true;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: startup <runs> <program> <trivial program> [<baseline>]\n");
    return 2;
  }
  const int runs = std::atoi(argv[1]);
  const std::vector<std::string> names = {"program", "trivial", "baseline"};
  const auto n = static_cast<std::size_t>(std::min(argc - 2, 3));  // 2 or 3: argc >= 4
  char dir[] = "/tmp/tovu-startup-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 1;
  std::vector<std::string> copies;
  for (std::size_t i = 0; i < n; ++i) {
    copies.push_back(std::string(dir) + "/" + names[i]);
    if (!CopyByPages(argv[2 + i], copies.back())) {
      std::fprintf(stderr, "startup: cannot copy %s\n", argv[2 + i]);
      return 1;
    }
  }
  std::vector<std::vector<double>> cpu(n), rss(n);
  for (int r = 0; r < runs; ++r) {
    for (std::size_t i = 0; i < n; ++i) {
      Sample s{};
      if (!RunOnce(copies[i].c_str(), s)) {
        std::fprintf(stderr, "startup: %s did not run to its end\n", argv[2 + i]);
        return 1;
      }
      cpu[i].push_back(s.cpu_ms);
      rss[i].push_back(s.rss_mb);
    }
  }
  std::printf("start-up to the first answer (%d alternating runs each, medians):\n", runs);
  std::printf("%-9s %7s %10s %10s\n", "who", "CPU ms", "peak RSS", "size");
  std::vector<double> cpu_med(n), rss_med(n);
  for (std::size_t i = 0; i < n; ++i) {
    cpu_med[i] = Median(cpu[i]);
    rss_med[i] = Median(rss[i]);
    struct stat st {};
    ::stat(argv[2 + i], &st);
    std::printf("%-9s %7.3f %8.2fMB %8.2fMB\n", names[i].c_str(), cpu_med[i], rss_med[i],
                static_cast<double>(st.st_size) / 1e6);
  }
  const double ratio = cpu_med[0] / cpu_med[1];
  std::printf("bars:\n  [%s] CPU to the first answer at most 1.3x the trivial program's: %.2fx\n",
              ratio <= 1.3 ? "met" : "MISSED", ratio);
  std::printf("  [%s] peak RSS to the first answer at most 2.5 MB: %.2f MB\n",
              rss_med[0] <= 2.5 ? "met" : "MISSED", rss_med[0]);
  for (const auto& c : copies) ::unlink(c.c_str());
  ::rmdir(dir);
  if (n > 2) {
    std::printf("  baseline: CPU %.2fx, peak RSS %.2fx the program's\n", cpu_med[2] / cpu_med[0],
                rss_med[2] / rss_med[0]);
  }
  return 0;
}
