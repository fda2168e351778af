// The player's own Nexus access: the resolver of the player's preparations,
// the key and link endpoints, and a preparation that stops for the key, then
// for a website authorization, and resumes from the verified partial
// archive. The fake Nexus API and a fake Nexus delivery host run over TLS on
// loopback under their real names.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "core/sha256.h"
#include "provider/access_error.h"
#include "provider/client.h"
#include "provider/download.h"
#include "support/fake_nexus.h"
#include "support/provider_archives.h"
#include "support/test_tls.h"
#include "webui/player_fixture.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;

// Drives the player's Nexus access at three levels: calls into the resolver, HTTP posts to the key
// and link endpoints, and a whole connect operation. The fixture's SetUp prepares the fakes and
// the artifact, and startPlayer must run before a test touches ui() or posts. Link requests end in
// downloadLink, which picks its answer from needsWebsite and linkStatus and logs what was sent in
// linkQueries. Time is moved by clockShift, so session and link expiry are tested without waiting.
constexpr int64_t kProject = 1234;
constexpr int64_t kFile = 5678;
const std::string kPage = "https://www.nexusmods.com/7daystodie/mods/1234?tab=files&file_id=5678";
// 17 characters of prefix and 32 of filler make 49, between the refused lengths of 31 and 257 in
// KeyEndpoint. The text is distinctive enough to be searched for on disk in the last test.
const std::string kKey = "player-nexus-key-" + std::string(32, 'p');
const std::string kDeliveryPath = "/7daystodie/1234/Alpha-1-0.zip";

// Falls back to the whole body in angle brackets when there is no error field, so a failed
// comparison shows what the server really sent.
std::string errorOf(const HttpAnswer& a) {
  auto v = json::parseWhole(a.body);
  return v && v->is_object() && v->contains("error") ? (*v)["error"].get<std::string>() : "<" + a.body + ">";
}

class PlayerNexus : public test::PlayerFixture {
 protected:
  void SetUp() override {
    PlayerFixture::SetUp();
    test::applyTestTlsEnv(env, ca, {&nexus, &cdn});
    nexus.answer("/v1/users/validate.json", 200,
                 test::readText(test::dataPath("nexus/djkovrik__NXMods__users_validate_email-redacted.json")));
    // The handler works out its answer at each request, so a test can change needsWebsite or
    // linkStatus between two calls without registering the route again.
    nexus.route("GET", test::FakeNexusAPI::downloadLinkPath(kProject, kFile),
                [this](const httplib::Request& req, httplib::Response& res) { downloadLink(req, res); });
    // The author's archive on the delivery host.
    test::ZipBuilder zip;
    zip.file("Alpha/ModInfo.xml", "<xml><Name value=\"Alpha\"/><Version value=\"1.0\"/></xml>");
    // The resume test needs an archive longer than one 1024-byte range; this file gives it the
    // length.
    zip.file("Alpha/Config/items.xml", std::string(5000, 'i'));
    archive = zip.build();
    host = std::make_unique<test::PackageHost>(cdn, kDeliveryPath, archive);
    artifact = test::providerArtifact(archive, "zip", {"Alpha/ModInfo.xml"}, kChunk);
    // This delivery makes the resolver use the player's own key. The other values tried in
    // OtherDeliveriesAreResolvedByTheServiceEvenWithAKey go to the service instead, so the
    // service's resolve path is cleared below.
    artifact.providerDelivery = "nexus-local";
    artifact.providerResolve.clear();
    // Project, file and page describe the same Nexus file and must agree: the resolver refuses an
    // artifact whose page names another project.
    artifact.providerProject = std::to_string(kProject);
    artifact.providerFile = std::to_string(kFile);
    artifact.providerPage = kPage;
    artifact.fileName = "Alpha-1-0.zip";
  }

  // Nexus answers the link request: 403 for the key alone when it demands a
  // website authorization, else one delivery link.
  void downloadLink(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lk(mu);
    // Logged before the answer is chosen, so refused requests count too. An entry is
    // "expires/key", for example "1900000000/one-time-key", or an empty string when the request
    // came with the API key alone.
    linkQueries.push_back(req.has_param("key") ? req.get_param_value("expires") + "/" + req.get_param_value("key")
                                               : "");
    if (!req.has_param("key") && needsWebsite) {
      res.status = 403;
      res.set_content(
          R"({"code":403,"message":"You don't have permission to get download links from the API without visting nexusmods.com - this is for premium users only."})",
          "application/json");
      return;
    }
    // Reached once the website check has passed, so a test that wants this status for a key-only
    // request must leave needsWebsite false.
    if (linkStatus != 200) {
      res.status = linkStatus;
      res.set_content(R"({"message":"slow down"})", "application/json");
      return;
    }
    // The link is the same for each request, including its query, which lets a test compare the
    // resolver's result with the full URL.
    res.set_content(json::Value::array({{{"name", "Nexus CDN"},
                                         {"short_name", "Nexus CDN"},
                                         {"URI", cdn.origin() + kDeliveryPath + "?md5=abc&expires=1900000000"}}})
                        .dump(),
                    "application/json");
  }

  void startPlayer() {
    startServer([this](webui::LocalUI& ui) {
      // Only the clock of playerNexus is shifted. Time::now() in the tests and in nxmLink stays
      // real, so a link's lifetime as the player sees it is its ttl minus clockShift.
      ui.playerNexus.clock = [this] {
        Time t = Time::now();
        t.unixSeconds += clockShift.load();
        return t;
      };
      // The provider client proper refuses loopback addresses: the test
      // reaches its delivery host through one that trusts only the test CA.
      ui.providerClient = [] {
        HttpClientOptions o;
        // The delivery host is on loopback, so requests must go to it directly and not through a
        // proxy.
        o.useProxy = false;
        o.httpsOnly = true;
        // Redirects still pass through checkProviderRedirect, with the next URL and the length of
        // the chain so far, so the replacement client keeps that rule.
        o.checkRedirect = [](const RedirectHop& hop) { return checkProviderRedirect(hop.next.url, hop.via.size()); };
        return std::make_unique<HttpClient>(o);
      };
    });
  }
  webui::LocalUI& ui() { return *server->ui; }
  // Calls the resolver without an endpoint or a running operation. The service URL is passed along
  // for artifacts whose delivery is resolved there.
  Result<std::string> resolve(const ClientArtifact& a) {
    return ui().playerNexus.resolve(Context::background(), svc.url(), a);
  }
  HttpAnswer postKey(const std::string& body) {
    return server->post("/api/player/nexus/key", "authorize-player-nexus", body);
  }
  HttpAnswer postLink(const std::string& link) {
    return server->post("/api/player/nexus/nxm", "authorize-player-nxm", json::Value({{"nxmUrl", link}}).dump());
  }
  // A Download with Manager link for the file, valid for `ttl` seconds.
  static std::string nxmLink(int64_t file = kFile, int64_t ttl = 3600, const std::string& key = "one-time-key") {
    // The expiry counts from the real clock, and a negative ttl gives a link that has already
    // expired.
    return "nxm://7daystodie/mods/" + std::to_string(kProject) + "/files/" + std::to_string(file) + "?key=" + key +
           "&expires=" + std::to_string(Time::now().unixSeconds + ttl) + "&user_id=100354";
  }
  // The operation record waits for the player's access to the file.
  void awaitAccess(const PlayerProviderAccess& access) {
    // Puts the record in the waiting state directly, with no preparation behind it. It may be
    // called again while an earlier request for access is still open, as LinkEndpoint does.
    auto& op = ui().operation;
    ASSERT_TRUE(op.start("cinder-demo", "ashfall-pve", Context::background().withCancel()));
    ASSERT_TRUE(op.report({.event = webui::OperationEvent::Authorize,
                           .access = access,
                           .message = playerProviderAccessError(access).message()}));
  }
  void waitForNXM() { awaitAccess({"nxm", kPage, kProject, kFile}); }
  // Returns a copy taken under the lock, since the handler may append while a test reads.
  std::vector<std::string> queries() {
    std::lock_guard lk(mu);
    return linkQueries;
  }
  size_t nexusRequests(const std::string& path) {
    size_t n = 0;
    for (const auto& r : nexus.requests()) n += r.path == path;
    return n;
  }

  // Members are built in declaration order, and nexus and cdn take ca in their initialisers, so ca
  // must stay first. host uses cdn and, declared after it, is destroyed before it.
  test::TestCertificateAuthority ca;
  test::FakeNexusAPI nexus{ca};
  test::TlsFakeHost cdn{ca, {"files.nexus-cdn.com"}};
  std::string archive;
  std::unique_ptr<test::PackageHost> host;
  ClientArtifact artifact;
  // Seconds added to the player's clock. Atomic, because the test sets it while the server may be
  // reading the clock.
  std::atomic<int64_t> clockShift{0};
  std::mutex mu;
  bool needsWebsite = false;
  int linkStatus = 200;
  std::vector<std::string> linkQueries;
};

// Gives nullptr both for a link and for an error of another kind. The pointer refers into the
// result's own error, so callers keep the result in a named variable while they use it.
const PlayerProviderAccess* accessOf(const Result<std::string>& r) {
  return r ? nullptr : r.error().as<PlayerProviderAccess>();
}

TEST_F(PlayerNexus, ResolverAsksForTheKeyThenUsesItForEightHours) {
  startPlayer();
  auto none = resolve(artifact);
  ASSERT_TRUE(accessOf(none)) << (none ? *none : none.error().message());
  EXPECT_EQ(accessOf(none)->kind, "key");
  EXPECT_EQ(accessOf(none)->providerPage, kPage);
  EXPECT_EQ(accessOf(none)->projectID, kProject);
  EXPECT_EQ(accessOf(none)->fileID, kFile);
  EXPECT_EQ(none.error().message(),
            "This Blueprint contains a Nexus-hosted player mod. Add your personal Nexus API key locally to authorize "
            "the original-provider download.");
  // Without a key the resolver stops before it asks Nexus for a link.
  EXPECT_TRUE(queries().empty());

  // Stores the key directly, skipping the endpoint's check with Nexus, and starts the eight hours.
  ui().playerNexus.acceptKey(kKey);
  auto link = resolve(artifact);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(*link, cdn.origin() + kDeliveryPath + "?md5=abc&expires=1900000000");
  EXPECT_EQ(nexus.requests().back().headers.find("APIKEY")->second, kKey);
  // Still usable just before the eighth hour ends, not after it.
  clockShift = 8 * 3600 - 5;
  EXPECT_TRUE(resolve(artifact));
  // Eight hours are 28800 seconds. The shifts of 28795 and 28805 leave five seconds either way,
  // because the real clock keeps running between acceptKey and these calls.
  clockShift = 8 * 3600 + 5;
  auto expired = resolve(artifact);
  ASSERT_TRUE(accessOf(expired));
  EXPECT_EQ(accessOf(expired)->kind, "key");
  // The two entries are the first link and the one at 28795 seconds.
  EXPECT_EQ(queries().size(), 2u) << "an expired key is not sent";
}

TEST_F(PlayerNexus, ResolverAsksForAWebsiteAuthorizationWhenNexusRefusesTheKeyAlone) {
  needsWebsite = true;
  startPlayer();
  ui().playerNexus.acceptKey(kKey);
  // The key is sent and Nexus answers 403, which the resolver turns into a request for a website
  // link rather than a plain error.
  auto refused = resolve(artifact);
  ASSERT_TRUE(accessOf(refused)) << (refused ? *refused : refused.error().message());
  EXPECT_EQ(accessOf(refused)->kind, "nxm");
  EXPECT_EQ(accessOf(refused)->providerPage, kPage);
  EXPECT_EQ(refused.error().message(),
            "Nexus needs one website-approved Download with Manager link for this exact file. The verified partial "
            "download is ready to resume.");

  // With the one-time authorization the key and the link's values go along.
  const int64_t expires = Time::now().unixSeconds + 600;
  ASSERT_TRUE(ui().playerNexus.authorize(kProject, kFile, {"one-time-key", expires}));
  auto link = resolve(artifact);
  ASSERT_TRUE(link) << link.error().message();
  EXPECT_EQ(queries().back(), std::to_string(expires) + "/one-time-key");
  // An authorization whose expiry has passed is not sent.
  clockShift = 601;
  // The authorization ends at now + 600, so a shift of 601 is past it, while the key's eight hours
  // have hardly begun. The request is therefore for a link and not for a key.
  auto again = resolve(artifact);
  ASSERT_TRUE(accessOf(again));
  EXPECT_EQ(accessOf(again)->kind, "nxm");
  // Nexus was asked again, this time with the key alone, and refused as before.
  EXPECT_EQ(queries().back(), "");
}

TEST_F(PlayerNexus, ResolverErrorsThatAreNoAccessRequest) {
  startPlayer();
  ui().playerNexus.acceptKey(kKey);
  // A rate limit is an ordinary error, retried by the download.
  linkStatus = 429;
  auto limited = resolve(artifact);
  ASSERT_FALSE(limited);
  // The null pointer matters: an access error here would stop the operation to wait for the player
  // instead of leaving a retry possible.
  EXPECT_EQ(accessOf(limited), nullptr);
  EXPECT_EQ(limited.error().message(),
            "Nexus rate limit reached while authorizing the archive; wait for the provider quota to reset");
  // A page that names another project fails before any Nexus call.
  size_t before = queries().size();
  ClientArtifact other = artifact;
  other.providerPage = "https://www.nexusmods.com/7daystodie/mods/999?tab=files&file_id=5678";
  auto invalid = resolve(other);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "the Blueprint contains invalid Nexus provider coordinates");
  // Starts again from the good artifact, so the wrong page of the previous case does not carry
  // over.
  other = artifact;
  other.providerProject = "0";
  EXPECT_EQ(resolve(other).error().message(), "the Blueprint contains invalid Nexus provider coordinates");
  EXPECT_EQ(queries().size(), before);
}

TEST_F(PlayerNexus, OtherDeliveriesAreResolvedByTheServiceEvenWithAKey) {
  startPlayer();
  ui().playerNexus.acceptKey(kKey);
  ClientArtifact viaService = test::providerArtifact(archive, "zip", {"Alpha/ModInfo.xml"}, kChunk);
  // The service's answer repeats the artifact's hash, size and file name beside the download URL.
  svc.reply(viaService.providerResolve, 200,
            json::Value{{"downloadUrl", "https://files.provider.example/alpha.zip?sig=1"},
                        {"sourceSha256", viaService.sourceSHA},
                        {"sizeBytes", viaService.sourceSize},
                        {"fileName", viaService.fileName}}
                .dump());
  // The last value has capitals and surrounding spaces, and must still lead to the service
  // although a player key is stored.
  for (const char* delivery : {"", "service", "provider-direct", " Nexus-Direct "}) {
    viaService.providerDelivery = delivery;
    auto link = resolve(viaService);
    ASSERT_TRUE(link) << delivery << ": " << link.error().message();
    EXPECT_EQ(*link, "https://files.provider.example/alpha.zip?sig=1");
  }
  EXPECT_TRUE(queries().empty());
}

TEST_F(PlayerNexus, KeyEndpoint) {
  startPlayer();
  // Refused before Nexus is asked.
  struct Case {
    // The cases fall into two groups. Text that cannot be a key (31 characters, 257 characters, a
    // space inside) gets the longer message; a body that is not the expected object gets the
    // shorter one.
    std::string body, error;
  } refused[] = {
      {R"({"apiKey":")" + std::string(31, 'k') + "\"}",
       "enter a valid Nexus personal API key; it stays only in this launcher memory"},
      {R"({"apiKey":")" + std::string(20, 'k') + " " + std::string(20, 'k') + "\"}",
       "enter a valid Nexus personal API key; it stays only in this launcher memory"},
      {R"({"apiKey":")" + std::string(257, 'k') + "\"}",
       "enter a valid Nexus personal API key; it stays only in this launcher memory"},
      {R"({"apiKey":")" + kKey + R"(","remember":true})", "enter a Nexus personal API key"},
      {R"({"apiKey":5})", "enter a Nexus personal API key"},
      {"not json", "enter a Nexus personal API key"},
      {R"({"apiKey":")" + kKey + "\"," + std::string(5000, ' ') + "}", "enter a Nexus personal API key"},
  };
  for (const auto& c : refused) {
    auto a = postKey(c.body);
    // The failure text is cut to 80 characters because one body carries 5000 spaces.
    EXPECT_EQ(a.status, 400) << c.body.substr(0, 80);
    EXPECT_EQ(errorOf(a), c.error) << c.body.substr(0, 80);
  }
  EXPECT_EQ(nexusRequests("/v1/users/validate.json"), 0u);

  // Trimmed and accepted; the answer names the account, never the key.
  auto ok = postKey(json::Value({{"apiKey", "  " + kKey + "\t"}}).dump());
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ready\":true,\"account\":\"djkovrik\",\"expiresInHours\":8}\n");
  EXPECT_EQ(nexus.requests().back().headers.find("APIKEY")->second, kKey);
  // Resolving now works without acceptKey, so the endpoint itself has stored the key.
  EXPECT_TRUE(resolve(artifact));

  // A name without a user ID confirms; neither does not; Nexus refusing
  // the key is shown in its words.
  nexus.answer("/v1/users/validate.json", 200, R"({"user_id":0,"name":" Ada "})");
  EXPECT_EQ(postKey(json::Value({{"apiKey", kKey}}).dump()).body,
            "{\"ready\":true,\"account\":\"Ada\",\"expiresInHours\":8}\n");
  nexus.answer("/v1/users/validate.json", 200, R"({"user_id":0,"name":"  "})");
  // The blank name is empty once trimmed and the user ID is 0, so nothing identifies an account.
  EXPECT_EQ(errorOf(postKey(json::Value({{"apiKey", kKey}}).dump())), "Nexus did not confirm that personal API key");
  nexus.answer("/v1/users/validate.json", 401, R"({"message":"Please provide a valid API Key"})");
  EXPECT_EQ(errorOf(postKey(json::Value({{"apiKey", kKey}}).dump())),
            "Nexus rejected that API key; check it in the local companion and try again");
  // A failed check leaves the access as it was.
  EXPECT_TRUE(resolve(artifact));

  EXPECT_EQ(server->get("/api/player/nexus/key").status, 405);
  // Each endpoint has its own action name; the link endpoint's name does not open this one.
  EXPECT_EQ(server->post("/api/player/nexus/key", "authorize-player-nxm", "{}").status, 403);
}

TEST_F(PlayerNexus, LinkEndpoint) {
  needsWebsite = true;
  startPlayer();
  const std::string none = "no Nexus file is currently waiting for website authorization";
  // No operation has been started yet. The next case has one, but it waits for a key, and a link
  // is refused just the same.
  EXPECT_EQ(errorOf(postLink(nxmLink())), none);
  awaitAccess({"key", kPage, kProject, kFile});
  EXPECT_EQ(errorOf(postLink(nxmLink())), none);

  waitForNXM();
  // The link endpoint also needs a live key session, so the key comes before the links are tried.
  ASSERT_EQ(postKey(json::Value({{"apiKey", kKey}}).dump()).status, 200);
  const std::string mismatch = "the NXM authorization is expired, malformed, or belongs to a different Nexus file";
  // The three refused links are for file 5679 instead of 5678, expired ten seconds ago, and valid
  // for 86460 seconds, a minute over a day.
  EXPECT_EQ(errorOf(postLink(nxmLink(kFile + 1))), mismatch);
  EXPECT_EQ(errorOf(postLink(nxmLink(kFile, -10))), mismatch);
  EXPECT_EQ(errorOf(postLink(nxmLink(kFile, 86400 + 60))), mismatch);
  EXPECT_EQ(errorOf(server->post("/api/player/nexus/nxm", "authorize-player-nxm",
                                 json::Value({{"nxmUrl", nxmLink()}, {"apiKey", kKey}}).dump())),
            "paste the one-time Nexus Download with Manager link");

  auto ok = postLink("  " + nxmLink() + " ");
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.body, "{\"ready\":true,\"projectId\":\"1234\",\"fileId\":\"5678\"}\n");
  // needsWebsite is set, so a link can come back only if the stored authorization was sent with
  // the key.
  ASSERT_TRUE(resolve(artifact));
  EXPECT_NE(queries().back(), "");

  // A new key discards every stored authorization.
  ASSERT_EQ(postKey(json::Value({{"apiKey", kKey + "2"}}).dump()).status, 200);
  // The pasted link still had almost an hour to run, so its loss comes from the change of key and
  // not from expiry.
  auto again = resolve(artifact);
  ASSERT_TRUE(accessOf(again));
  EXPECT_EQ(accessOf(again)->kind, "nxm");
  EXPECT_EQ(queries().back(), "");

  // Eight hours later the session has expired: the link is refused, the
  // next preparation asks for the key.
  clockShift = 8 * 3600 + 1;
  // With the clock 28801 seconds ahead, a ttl of 32400 still leaves about 3599 seconds. The link
  // itself is current, so the refusal can only come from the expired session.
  EXPECT_EQ(errorOf(postLink(nxmLink(kFile, 9 * 3600))),
            "the local Nexus access session expired; add the API key again");
}

TEST_F(PlayerNexus, APreparationStopsForTheKeyAndTheLinkThenResumesFromTheVerifiedPartial) {
  startPlayer();
  ServerManifest m;
  m.server = {"cinder", "nexus-night", "Nexus Night", "", "203.0.113.9:26900"};
  m.blueprint.slug = "bp-nexus";
  m.blueprint.name = "Blueprint";
  m.blueprint.testedGameVersion = "2.0";
  m.blueprint.testedGameBuildID = "18221413";
  m.blueprint.manifestFingerprint = sha256Hex("nexus night");
  m.clientArtifacts.present = true;
  m.clientArtifacts.push_back(artifact);
  // The path carries the same tenant and server slugs as the manifest, and the connect calls below
  // ask for that server.
  svc.reply("/api/player-servers/cinder/nexus-night", 200, json::encode(m));

  // No key: the operation waits for one.
  ASSERT_EQ(connect("nexus-night").status, 202);
  // The 202 only says that the operation has started. Its outcome is read from the record, and
  // waiting for authorization counts as finished here.
  auto op = waitFor(finished());
  ASSERT_TRUE(op);
  EXPECT_EQ((*op)["state"], "authorization_required") << op->dump();
  EXPECT_EQ((*op)["stage"], "authorize");
  EXPECT_EQ((*op)["authorizationKind"], "key");
  EXPECT_EQ((*op)["authorizationProvider"], "Nexus Mods");
  EXPECT_EQ((*op)["authorizationPage"], kPage);
  EXPECT_EQ((*op)["authorizationProjectId"], kProject);
  EXPECT_EQ((*op)["authorizationFileId"], kFile);
  EXPECT_EQ((*op)["retryServerSlug"], "nexus-night");
  // The stop comes before any contact with the delivery host.
  EXPECT_EQ(host->requestCount(), 0u);

  // With the key the first range arrives; then the link expires and Nexus
  // wants a website authorization for a new one.
  ASSERT_EQ(postKey(json::Value({{"apiKey", kKey}}).dump()).status, 200);
  // Faults are used up in order, one per request: the first range is served, the second request
  // gets 403, and later requests are served normally.
  host->pushFault(test::PackageFault::none());
  host->pushFault(test::PackageFault::httpStatus(403));
  {
    std::lock_guard lk(mu);
    linkQueries.clear();
  }
  // Replaces the route from SetUp. The flag sits behind a shared pointer because the lambda is not
  // mutable and its copies must share one value.
  nexus.route("GET", test::FakeNexusAPI::downloadLinkPath(kProject, kFile),
              [this, first = std::make_shared<bool>(true)](const httplib::Request& req, httplib::Response& res) {
                {
                  // The inner block releases mu before downloadLink locks it again; std::mutex is
                  // not recursive, so holding it across the call would deadlock.
                  std::lock_guard lk(mu);
                  // False for the first link request and true for the later ones, so the
                  // replacement link asked for after the 403 needs a website authorization.
                  needsWebsite = !*first;
                  *first = false;
                }
                downloadLink(req, res);
              });
  ASSERT_EQ(connect("nexus-night").status, 202);
  op = waitFor(finished());
  ASSERT_TRUE(op);
  EXPECT_EQ((*op)["state"], "authorization_required") << op->dump();
  EXPECT_EQ((*op)["authorizationKind"], "nxm");
  auto partial = sb.dataDir() / "provider-packages" / (providerArchiveFileName(artifact) + ".partial");
  ASSERT_TRUE(std::filesystem::exists(partial));
  // Exactly the first range is kept; nothing from the refused second request has been added.
  EXPECT_EQ(std::filesystem::file_size(partial), static_cast<uintmax_t>(kChunk));

  // The pasted link: the download resumes after the verified first range.
  ASSERT_EQ(postLink(nxmLink()).status, 200);
  ASSERT_EQ(connect("nexus-night").status, 202);
  op = waitFor(finished());
  ASSERT_TRUE(op);
  EXPECT_EQ((*op)["state"], "succeeded") << op->dump();
  // At least three, because further ranges may follow the resumed one. The list covers both
  // connects that reached the host.
  auto requests = host->requests();
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[0].range, "bytes=0-1023");
  EXPECT_EQ(requests[1].status, 403);
  // The partial holds bytes 0 to 1023, so the next range starts at 1024 and the first is not
  // fetched again.
  EXPECT_EQ(requests[2].range, "bytes=1024-2047") << "resumed after the verified range";
  EXPECT_NE(queries().back(), "");
  EXPECT_EQ(modsFolders(), (std::vector<std::string>{"MyOwnMod", "Provider-Mod"}));
  expectPersonalModUntouched();
  // The key went to Nexus only.
  std::string everything;
  // Runs after the successful download, so the scan covers the files left in the sandbox by all
  // three attempts, saved state included.
  for (const auto& e : std::filesystem::recursive_directory_iterator(sb.root())) {
    if (e.is_regular_file()) everything += test::readText(e.path());
  }
  EXPECT_EQ(everything.find(kKey), std::string::npos);
}

}  // namespace
}  // namespace cv
