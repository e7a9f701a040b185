// The floor for the end-to-end benchmark: N status lines of the program's form, each in one
// write(2) to standard output and nothing else.

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  const long n = argc > 1 ? std::atol(argv[1]) : 200000;
  std::string line;
  for (long i = 0; i < n; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "edge-%05ld", i % 100000);
    line.assign(15 - 10, ' ').append(name).append(i % 5 != 0 ? ": OK\n" : ": Stale\n");
    (void)!::write(1, line.data(), line.size());
  }
  return 0;
}
