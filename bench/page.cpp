// The page in headless Chromium with a large catalogue: 500 servers and
// 1,000 library mods (100 mixes of 10 mods each) from the fake service, the
// real program serving the page. page.mjs measures the time from navigation
// to the rendered server list, the transfer size, and the script time of
// each operation-panel update while a slowed download is polled.
//
// Usage: bench_page [navigations]
#include <iostream>

#include "core/json.h"
#include "core/sha256.h"
#include "platform/net.h"
#include "support/demo_catalog.h"
#include "support/fake_service.h"
#include "support/game_fixture.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

using namespace cv;

int main(int argc, char** argv) {
  int navigations = argc > 1 ? std::atoi(argv[1]) : 15;
  test::Sandbox sb;
  test::FakeService svc;
  test::DemoCatalogOptions o;
  o.slowPadding = 64 << 20;  // long enough to poll for a while
  o.slowPiece = 64 << 10;
  o.slowPause = std::chrono::milliseconds(20);
  test::DemoCatalog catalog(svc, o);
  // 496 more servers: four of every five compatible.
  for (int i = 0; catalog.servers.size() < 500; ++i) {
    json::Value s = catalog.servers[i % 4];
    s["serverSlug"] = "bench-server-" + std::to_string(i);
    s["name"] = "Bench server " + std::to_string(i);
    s["description"] = "One of many servers, here to measure how the list renders.";
    if (i % 5 == 4) s["blueprint"]["testedGameVersion"] = "3.0";
    catalog.servers.push_back(s);
  }
  // 100 mixes with 10 distinct mods each: 1,000 library mods.
  catalog.blueprints = json::Value::array();
  const char* versions[] = {"2.6", "3.0", "3.3.0", "2.6", "3.1.0"};
  for (int b = 0; b < 100; ++b) {
    std::string slug = "bench-mix-" + std::to_string(b);
    std::string version = versions[b % 5];
    json::Value entries = json::Value::array();
    for (int m = 0; m < 10; ++m) {
      std::string id = "BenchMod" + std::to_string(b * 10 + m);
      entries.push_back({{"canonicalId", id},
                         {"displayName", "Bench mod " + std::to_string(b * 10 + m)},
                         {"provider", "Cindervale package"},
                         {"version", "1." + std::to_string(m)},
                         {"side", m % 3 ? "client" : "serverOnly"},
                         {"sha256", sha256Hex(id)}});
    }
    catalog.blueprints.push_back({{"id", "bp-" + std::to_string(b)},
                                  {"slug", slug},
                                  {"name", "Bench mix " + std::to_string(b)},
                                  {"summary", "A mix to measure with."},
                                  {"testedGameVersion", version},
                                  {"testedGameBuildId", "20563145"},
                                  {"modCount", 10},
                                  {"clientModCount", 7}});
    svc.setBlueprint(slug, {{"slug", slug}, {"name", "Bench mix " + std::to_string(b)}, {"entries", entries}});
  }
  catalog.publish();

  auto game = test::makeGameInstall(sb.root(), sb.env()["APPDATA"], "2.6", "20563145");
  test::addPersonalMod(game, "MyOwnMod");
  sb.env()["CV_PLAYER_GAME_DIR"] = game.gameDir.string();
  int port = platform::TcpListener::listen("127.0.0.1", 0).value().port();
  test::ServeProcess serve(sb, {"serve", "-open=false", "-port", std::to_string(port), "-api", svc.url()});
  if (serve.waitReady() != port) {
    std::cerr << "bench_page: the program did not start\n" << serve.err();
    return 1;
  }
  json::Value cfg{{"url", "http://127.0.0.1:" + std::to_string(port) + "/"},
                  {"navigations", navigations},
                  {"slowServer", "Emberfall Slow Burn"}};
  std::map<std::string, std::string> env{{"HOME", sb.home().string()}, {"PATH", "/usr/local/bin:/usr/bin:/bin"}};
  auto r = test::runProcess("/usr/bin/node", {std::string(CV_SOURCE_DIR) + "/bench/page.mjs", cfg.dump()}, env);
  std::cout << r.out;
  std::cerr << r.err;
  test::localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
  serve.waitExit(std::chrono::seconds(15));
  return r.exitCode;
}
