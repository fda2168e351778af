/*
 * Starts the local web interface and keeps it running until it is shut down. takePort() comes
 * first and either yields a listener or opens an instance that already runs, which ends the
 * command with success. Under the operation lock the configuration is then loaded, an earlier mod
 * switch is recovered and the result is saved. After that block the server takes over the
 * listener, and the launcher state is closed once serving has ended.
 */
#include "app/serve.h"

#include <future>
#include <memory>
#include <optional>

#include "activation/mutation.h"
#include "activation/records.h"
#include "activation/recovery.h"
#include "core/http.h"
#include "game/detect.h"
#include "game/process.h"
#include "launcher/local_ui.h"
#include "platform/net.h"
#include "platform/utf8.h"
#include "service/catalog.h"
#include "state/config.h"
#include "state/operation_lock.h"
#include "webui/server.h"

namespace cv::app {

namespace fs = std::filesystem;
using webui::LocalServer;
using webui::LocalUI;

bool existingLauncher(const std::string& pageLink) {
  std::string base = pageLink;
  while (!base.empty() && base.back() == '/') base.pop_back();
  HttpClientOptions opts;
  opts.timeout = std::chrono::milliseconds(1500);
  opts.useProxy = false;
  HttpClient client(opts);
  HttpRequest req;
  req.url = base + "/api/status";
  LimitedBody body;
  auto res = sendAndRead(
      client, Context::background(), req, [](const HttpResponse&) { return int64_t{65536}; }, body);
  if (!res || res->status != 200) return false;
  struct StatusProbe {
    std::string launcherVersion;
    static constexpr auto jsonFields() {
      return std::make_tuple(json::field("launcherVersion", &StatusProbe::launcherVersion));
    }
  } probe;
  // Another program on the port may also answer with status 200; the non-empty version field is
  // what tells a launcher apart.
  if (!json::decodeFirst(body.data, probe)) return false;
  return !probe.launcherVersion.empty();
}

namespace {

std::string pageLinkFor(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

// Takes the port (or, for the default port only, the first free fallback);
// nullopt with success when a running instance was opened instead.
Result<std::optional<platform::TcpListener>> takePort(const ServeOptions& o) {
  // Binding is tried before probing, so a free port costs no HTTP request.
  auto first = platform::TcpListener::listen("127.0.0.1", o.port);
  if (first) return std::optional<platform::TcpListener>(std::move(*first));
  // Counts as opened only when the browser really got the page. With o.open false no instance is
  // looked for, and a busy port stays an error or leads to the fallbacks.
  auto opened = [&](int port) {
    std::string link = pageLinkFor(port);
    return o.open && existingLauncher(link) && openURL(link).has_value();
  };
  if (opened(o.port)) return std::optional<platform::TcpListener>();
  if (o.port == kDefaultPort) {
    // Tries 8790 to 8799, which together with the default is the range the nxm hand-off searches.
    // Another port chosen by the user gets no fallback.
    for (int port = kDefaultPort + 1; port <= kDefaultPort + 10; ++port) {
      auto l = platform::TcpListener::listen("127.0.0.1", port);
      if (l) return std::optional<platform::TcpListener>(std::move(*l));
      if (opened(port)) return std::optional<platform::TcpListener>();
    }
  }
  // Reports the failure of the requested port, not that of the last fallback.
  return fail(Error::withCause(
      fmt::format("could not start the local launcher on 127.0.0.1:{}: {}", o.port, first.error().message()),
      first.error()));
}

}  // namespace

Status runServe(const ServeOptions& o, std::ostream& out) {
  if (o.port < 1024 || o.port > 65535) return fail("-port must be between 1024 and 65535");
  auto root = dataRoot();
  if (!root) return fail(root.error());

  auto taken = takePort(o);
  if (!taken) return fail(taken.error());
  std::optional<platform::TcpListener>& listening = *taken;
  if (!listening) return {};
  platform::TcpListener listener = std::move(*listening);
  // Built from the port actually bound, which can be a fallback rather than o.port.
  std::string link = pageLinkFor(listener.port());

  std::string flagAPI = normalizeAPI(o.api);
  std::string origin;
  std::optional<ActiveState> active;
  Status started = withOperationLockAt(*root, [&](const fs::path& dataDir) -> Status {
    auto config = loadConfig(dataDir);
    if (!config) return fail(config.error());
    if (!o.gameDir.empty()) {
      if (auto st = setConfiguredGameDir(*config, o.gameDir); !st) return st;
    }
    // The first non-empty one wins: the given address, the saved one, the built-in one. The choice
    // is saved below with the configuration.
    origin = !flagAPI.empty() ? flagAPI : !config->apiUrl.empty() ? config->apiUrl : kDefaultServiceOrigin;
    config->apiUrl = origin;
    // Recovery needs a detected installation and a game that is not running. Without them start-up
    // goes on and skips it, but a recovery that was tried and failed stops the command.
    if (auto install = detectGameInstall(config->gameDir); install && !gameRunning()) {
      if (auto st = recoverActivation(Mutator(), dataDir, pathFromText(install->path), *config); !st) {
        return fail(st.error().wrap("recover previous managed-mod switch"));
      }
    }
    if (auto st = saveConfig(dataDir, config->apiUrl, config->gameDir, config->active); !st) return st;
    active = config->active;
    return {};
  });
  if (!started) return started;

  LocalServer server;
  std::promise<void> shutdownDone;
  auto shutdownFinished = shutdownDone.get_future();
  // The promise can be fulfilled once only, a second set_value() throws, so this callback must not
  // run twice.
  auto ui = std::make_unique<LocalUI>(*root, origin, [&] {
    server.shutdown();
    shutdownDone.set_value();
  });
  ui->startGameWatch(active, 0);
  server.attach(*ui);

  out << "Cindervale Player is ready at " << link << "\n";
  out.flush();
  // The port is already listening, so the browser's connection can wait until serve() accepts it.
  if (o.open) (void)openURL(link);

  Status served = server.serve(std::move(listener));
  // serve() can return while the callback is still running, and the callback uses locals of this
  // function, so its end is awaited. After a failed serve() the callback may never run, and
  // waiting could block forever.
  if (served) shutdownFinished.wait();
  // Serving has ended with every handler returned: nothing reaches the
  // launcher state any more.
  ui->close();
  return served;
}

}  // namespace cv::app
