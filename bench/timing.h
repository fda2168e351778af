// Timing helpers shared by the benchmarks.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

using Clock = std::chrono::steady_clock;

inline double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Runs a reference command through the shell and returns its wall time; a
// failing reference ends the benchmark.
inline double timeCommand(const std::string& command) {
  auto start = Clock::now();
  int rc = std::system(command.c_str());
  double s = seconds(Clock::now() - start);
  if (rc != 0) {
    std::fprintf(stderr, "reference command failed (%d): %s\n", rc, command.c_str());
    std::exit(1);
  }
  return s;
}

}  // namespace bench
