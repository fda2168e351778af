// A stand-in for a running game: prints "running" and waits until its
// input closes.
#include <unistd.h>

#include <cstdio>

int main() {
  std::printf("running\n");
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  return 0;
}
