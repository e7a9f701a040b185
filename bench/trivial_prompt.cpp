// The least a program can do to reach the first prompt: print it, then read standard input to its
// end. Linked statically like the program, it is the floor for the start-up figures.

#include <unistd.h>

int main() {
  static const char kPrompt[] = "Tovu Token: ";
  if (::write(1, kPrompt, sizeof kPrompt - 1) < 0) return 1;
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}
