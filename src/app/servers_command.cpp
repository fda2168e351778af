/*
 * Runs the `servers` command: parses an optional API address, fetches the server list and prints
 * one tab-separated line for each entry.
 */
#include "app/app.h"
#include "app/flags.h"
#include "core/context.h"
#include "service/catalog.h"
#include "state/config.h"

namespace cv::app {

Status listCommand(const std::vector<std::string>& args, Io io) {
  FlagSet fs("servers", io.err);
  std::string api;
  fs.stringFlag("api", &api, kDefaultServiceOrigin, "Cindervale API URL");
  if (auto st = fs.parse(args); !st) return st;

  auto servers = fetchServers(Context::background(), api);
  if (!servers) return fail(servers.error());
  // An empty list is a success, not an error; the sentence keeps the output from being blank.
  if (servers->empty()) {
    io.out << "No player-enabled Cindervale servers are currently listed.\n";
    return {};
  }
  for (const auto& s : *servers) {
    io.out << fmt::format("{}/{}\t{}\t{}\t{} client mod(s)\n", s.tenantSlug, s.serverSlug, s.name, s.connectAddress,
                          s.blueprint.clientModCount);
  }
  return {};
}

}  // namespace cv::app
