// A child program for the crash tests of the managed-mod switch.
//
//   activation_crash_child switch <data> <game> <next.json|-> <k> <log>
//     runs the switch to the state in next.json (or to none) and kills itself
//     with SIGKILL (Windows: TerminateProcess, exit code 137) just before its k-th file-system change (k = 0: never);
//     every change is appended to <log> first, one "op path" line each.
//   activation_crash_child recover <data> <game>
//     runs the recovery as the next start of the program would.
//   activation_crash_child connect <data> <service> <server> <k> <log>
//     prepares the server of tenant "tenant" without starting Steam (the game
//     folder comes from the data folder's config.json) and kills itself just
//     before its k-th file-system change of the stage build, the switch or
//     the clean-up, logging each change as above.
//
// Exit code 0 on success, 1 with the error on standard error.
#ifdef _WIN32
#include <windows.h>
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "activation/mutation.h"
#include "activation/recovery.h"
#include "activation/switch.h"
#include "core/json.h"
#include "prepare/pipeline.h"
#include "support/sandbox.h"

namespace {

int report(const cv::Status& st) {
  if (st) return 0;
  std::fprintf(stderr, "%s\n", st.error().message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace cv;
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "recover" && argc == 4) {
    auto config = loadConfig(argv[2]);
    if (!config) return report(fail(config.error()));
    return report(recoverActivation(Mutator(), argv[2], argv[3], *config));
  }
  if ((mode != "switch" && mode != "connect") || argc != 7) {
    std::fprintf(stderr, "usage: activation_crash_child switch|connect|recover ...\n");
    return 2;
  }
  const long killAt = std::strtol(argv[5], nullptr, 10);
  std::ofstream log(argv[6], std::ios::app);
  long calls = 0;
  const MutationHook killer = [&](std::string_view op, const std::filesystem::path& path) -> Status {
    log << op << ' ' << path.string() << '\n';
    log.flush();
    if (++calls == killAt) {
#ifdef _WIN32
      // Ends the process at once, as SIGKILL does: no destructors, no flushes.
      TerminateProcess(GetCurrentProcess(), 128 + 9);
#else
      std::raise(SIGKILL);
#endif
    }
    return {};
  };
  auto config = loadConfig(argv[2]);
  if (!config) return report(fail(config.error()));
  if (mode == "connect") {
    PrepareOptions options;
    options.noLaunch = true;
    options.seams.mutationHook = killer;
    return report(connectWithProgressAndProviderResolver(Context::background(), options, argv[2], *config, argv[3],
                                                         "tenant", argv[4]));
  }
  std::optional<ActiveState> next;
  if (std::string(argv[4]) != "-") {
    ActiveState s;
    if (auto st = json::decodeWhole(test::readText(argv[4]), s); !st) return report(st);
    next = s;
  }
  return report(switchManagedMods(Context::background(), Mutator(killer), argv[2], argv[3], *config, next));
}
