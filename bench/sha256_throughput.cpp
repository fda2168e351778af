// SHA-256 throughput of the program's hasher (Windows CNG in the Windows
// build, OpenSSL on Linux), in 1 MiB blocks as downloads feed it.
//
//   bench_sha256 [MiB] [runs]
//
// Prints key=value lines.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/sha256.h"

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 512;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::string block(1 << 20, '\0');
  for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 2654435761u >> 24);
  std::vector<double> rates;
  std::string digest;
  for (int r = 0; r < runs; ++r) {
    cv::Sha256 h;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < mib; ++i) h.update(block);
    digest = h.finishHex();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    rates.push_back(mib / 1024.0 / s);
  }
  std::sort(rates.begin(), rates.end());
  std::printf("bytes=%lld\nruns=%d\nmedian_gib_per_s=%.3f\nbest_gib_per_s=%.3f\ndigest=%s\n",
              static_cast<long long>(mib) << 20, runs, rates[rates.size() / 2], rates.back(), digest.c_str());
  return 0;
}
