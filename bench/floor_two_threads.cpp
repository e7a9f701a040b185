// The two-thread floor for the end-to-end benchmark: the floor_writer's N status lines, made on
// one thread and handed one at a time through the program's own unbuffered channel to a second
// thread, which writes each in one write(2). What the program's design costs at the least.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include "chan/channel.hpp"

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  chan::Channel<std::string> ch;
  std::thread maker([&ch, n] {
    // Lines go back and forth for reuse, as the program's reports do.
    auto line = std::make_unique<std::string>();
    for (long i = 0; i < n; ++i) {
      if (!line) line = std::make_unique<std::string>();
      char name[32];
      std::snprintf(name, sizeof name, "edge-%05ld", i % 100000);
      line->assign(15 - 10, ' ').append(name).append(i % 5 != 0 ? ": OK\n" : ": Stale\n");
      ch.Put(std::move(line));
      line = ch.Reuse();
    }
    ch.Close();
  });
  std::unique_ptr<std::string> written;
  while (auto line = ch.Take(std::move(written))) {
    (void)!::write(1, line->data(), line->size());
    written = std::move(line);
  }
  maker.join();
  return 0;
}
