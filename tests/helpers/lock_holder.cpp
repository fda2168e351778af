// Takes the operation lock in the data folder given as the only argument,
// prints "locked" and holds the lock until its input closes.
#include <cstdio>

#include "state/operation_lock.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: lock_holder DATA_DIR\n");
    return 2;
  }
  auto st = cv::withOperationLockAt(argv[1], [](const std::filesystem::path&) -> cv::Status {
    std::printf("locked\n");
    std::fflush(stdout);
    while (std::fgetc(stdin) != EOF) {
    }
    return {};
  });
  if (!st) {
    std::printf("%s\n", st.error().is(cv::errOperationLocked()) ? "busy" : st.error().message().c_str());
    return 3;
  }
  return 0;
}
