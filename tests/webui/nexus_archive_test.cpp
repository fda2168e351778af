// The owner's Nexus archive transfer through the real program: pairing, the
// lookup on the fake Nexus API, the import that grants the archive, the
// download from a fake delivery network over TLS, the upload to the fake
// service and its quarantine polls; cancel; the nxm:// receive endpoint.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "app/nxm_command.h"
#include "core/json.h"
#include "core/sha256.h"
#include "platform/net.h"
#include "support/fake_nexus.h"
#include "support/owner_service.h"
#include "support/package_host.h"
#include "support/provider_archives.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeNexusAPI;
using test::HttpAnswer;
using test::localRequest;
using test::PackageFault;

// Long and distinctive, so that the leak search cannot match it by chance.
const std::string kKey = "nexus-personal-" + std::string(40, 'K');
// The blank in the name is deliberate: it must appear as %20 in the delivery path but unchanged in
// the cache file and in the upload.
const std::string kFileName = "Mod Pack.7z";
const std::string kPath = "/cdn/2380/678/Mod%20Pack.7z";
const std::string kCanonical = "CvNexusMod2380f678";
const std::string kFilePage = "https://www.nexusmods.com/7daystodie/mods/2380?tab=files&file_id=678";

// A body that is not JSON becomes a null value, so the caller's comparison fails there.
json::Value parsed(const HttpAnswer& a) {
  auto v = json::parseWhole(a.body);
  return v ? *v : json::Value();
}

// Without an error field the body itself comes back in angle brackets. It cannot equal an expected
// message, and the failure output shows what was really answered.
std::string error(const HttpAnswer& a) {
  auto v = json::parseWhole(a.body);
  return v && v->is_object() && v->contains("error") ? (*v)["error"].get<std::string>() : "<" + a.body + ">";
}

// A real 7z archive of about 400 KB.
std::string makeArchive(const fs::path& dir) {
  std::string data(400000, '\0');
  // Gives the same bytes on each run, yet hard to compress, so the archive stays near 400 KB and a
  // transfer can be interrupted half-way. For i = 1, 2654435761 >> 13 is 324027, whose low byte is
  // 187; for i = 2 the low byte is 119.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 2654435761u) >> 13);
  test::writeSevenZip(dir / "a.7z", {{"Mods/Pack/ModInfo.xml", "<xml/>"}, {"Mods/Pack/data.bin", data}});
  return test::readBinary(dir / "a.7z");
}

// Runs the launcher as a child process against three fakes: the Nexus API, the delivery hosts and
// the owner service. Tests act only through its local HTTP endpoints, then compare the status
// record with what the fakes received.
class NexusArchiveTransfer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Must come before the ServeProcess below, because a child gets its environment when it
    // starts.
    for (const auto& [k, v] : test::testTlsEnv(ca, {&nexus, &cdn})) sb.env()[k] = v;
    nexus.setMod(2380, test::sevenDaysMod(2380));
    json::Value files = {{"files",
                          {{{"file_id", 678},
                            {"category_id", 1},
                            {"file_name", kFileName},
                            {"version", "1.0"},
                            {"size_kb", static_cast<double>(archive.size()) / 1024.0}}}}};
    nexus.setFiles(2380, files);
    nexus.route(
        "GET", FakeNexusAPI::downloadLinkPath(2380, 678), [this](const httplib::Request& req, httplib::Response& res) {
          // Only a request without a key is refused, so a transfer resumed with an nxm link passes
          // while the flag is still set.
          if (needsWebsiteAuthorization && !req.has_param("key")) {
            res.status = 403;
            res.set_content(R"({"message":"You don't have permission to get download links"})", "application/json");
            return;
          }
          json::Value links = json::Value::array();
          // Both links have the same path and differ only in their host. Their order matters: the
          // rotation test expects the first host, then the second, then the first again.
          for (size_t i = 0; i < 2; ++i) links.push_back({{"name", "CDN"}, {"URI", cdn.origin(i) + kPath}});
          res.set_content(links.dump(), "application/json");
        });
    // One state for each poll, so a finished transfer makes exactly three polls.
    owner.acceptArchiveUploads(kCanonical, {"queued", "inspecting", "succeeded"});
    // Port 0 lets the system pick a free port. The listener is a temporary that ends with this
    // statement, which leaves the number for the child to bind.
    int free = platform::TcpListener::listen("127.0.0.1", 0).value().port();
    serve = std::make_unique<test::ServeProcess>(
        sb, std::vector<std::string>{"serve", "-open=false", "-port", std::to_string(free), "-api", svc.url()});
    port = serve->waitReady();
    ASSERT_NE(port, 0) << serve->err();
  }
  void TearDown() override {
    // Ends the child through its own quit endpoint, so each test also checks that it exits with
    // code 0 within 15 s.
    localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
    EXPECT_EQ(serve->waitExit(15s), 0);
  }

  HttpAnswer record(HttpAnswer a) {
    // Keeps the body of each answer for expectNoSecretsLeaked, so requests should go through get
    // and post to be covered by that search.
    answers += a.body;
    return a;
  }
  HttpAnswer get(const std::string& path) { return record(localRequest(port, "GET", path)); }
  HttpAnswer post(const std::string& path, const std::string& action, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty action sends no header at all, which is how the tests provoke a 403.
    if (!action.empty()) headers.emplace_back("X-Cindervale-Action", action);
    return record(localRequest(port, "POST", path, headers, body));
  }
  json::Value status() { return parsed(get("/api/nexus/archive/status")); }

  // Pairing, lookup and the import that grants the archive.
  void grant() {
    ASSERT_EQ(post("/api/owner-pair/start", "start-owner-pairing").status, 200);
    // The approval has to fall between the start of the pairing and the status request, which
    // expects to find it.
    owner.approve();
    ASSERT_EQ(parsed(get("/api/owner-pair/status"))["state"], "approved");
    // The API key is handed over only here; the later start request names just the project and the
    // file. The same "3.0" is expected again with the upload.
    json::Value lookup = {{"apiKey", kKey}, {"project", "2380"}, {"gameVersion", "3.0"}, {"side", "clientOnly"}};
    ASSERT_EQ(post("/api/nexus/lookup", "lookup-nexus-metadata", lookup.dump()).status, 200);
    json::Value capability = owner.archiveCapability(2380, 678, kFileName, static_cast<int64_t>(archive.size()));
    ticket = capability["ticket"];
    // The service's reply contains the ticket, while the page's answer is recorded for the leak
    // search. The launcher must therefore keep the ticket to itself and tell the page only that
    // the archive is ready.
    owner.setImportReply(200, json::Value{{"archive", capability}, {"imported", true}}.dump());
    auto imported = post("/api/nexus/import-direct", "import-nexus-catalog", R"({"provider":"nexus"})");
    ASSERT_EQ(imported.status, 200) << imported.body;
    ASSERT_EQ(parsed(imported)["archive"]["ready"], true);
    ASSERT_EQ(status()["state"], "ready");
  }
  HttpAnswer startTransfer(const std::string& nxm = "") {
    json::Value body = {{"projectId", 2380}, {"fileId", 678}};
    // An empty link leaves nxmUrl out of the body instead of sending an empty string.
    if (!nxm.empty()) body["nxmUrl"] = nxm;
    return post("/api/nexus/archive/start", "acquire-nexus-archive", body.dump());
  }
  // Polls the record until `done` holds (or 60 s pass); every record seen.
  std::vector<json::Value> pollUntil(const std::function<bool(const json::Value&)>& done) {
    std::vector<json::Value> seen;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // The record is stored before it is tested, so the result is not empty. After a timeout its
      // last entry does not satisfy `done`, which is why callers check the state again. At one
      // poll per 50 ms a very short stage can be missed.
      seen.push_back(status());
      if (done(seen.back())) break;
      std::this_thread::sleep_for(50ms);
    }
    return seen;
  }
  fs::path cacheDir() const { return sb.dataDir() / "provider-cache" / "nexus" / "2380" / "678"; }
  // The expiry is counted in seconds from now: the default gives one hour, and a test passes 86401
  // to go one second beyond a day.
  std::string nxmLink(int64_t file, int64_t expiresIn = 3600) const {
    const int64_t expires =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
        expiresIn;
    return "nxm://7daystodie/mods/2380/files/" + std::to_string(file) +
           "?key=Wk9aJ2x-Q1bXcZ7mN0pLrA&expires=" + std::to_string(expires) + "&user_id=41275740";
  }
  // Nothing secret in any answer, output line or file of the data folder.
  void expectNoSecretsLeaked() {
    // Takes in what the child has printed so far, so call this after the last step that could
    // print a secret.
    std::string everything = answers + serve->out() + serve->err();
    for (const auto& entry : fs::recursive_directory_iterator(sb.root())) {
      // Files of 1 MiB (1 << 20 bytes) or more are skipped; the archive of about 400 KB is below
      // that and is searched as well.
      if (entry.is_regular_file() && entry.file_size() < (1 << 20)) everything += test::readText(entry.path());
    }
    for (const auto& secret : {kKey, ticket, owner.accessToken(), std::string("Wk9aJ2x-Q1bXcZ7mN0pLrA")}) {
      // An empty string is found at position 0 of any text. This check separates a secret that was
      // never set, such as the ticket without grant(), from a real leak.
      ASSERT_FALSE(secret.empty());
      EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
    }
  }

  // The order of the members matters, since they are built from top to bottom: makeArchive needs
  // tmp, owner needs svc, nexus and cdn need ca, and host needs cdn and archive.
  test::TempDir tmp;
  const std::string archive = makeArchive(tmp.path());
  test::Sandbox sb;
  test::FakeService svc;
  test::OwnerServiceFake owner{svc};
  test::TestCertificateAuthority ca;
  FakeNexusAPI nexus{ca};
  // The positions match cdn.origin(0) and cdn.origin(1) in the link reply.
  test::TlsFakeHost cdn{ca, {"cf-files.nexusmods.com", "amsterdam-premium.nexus-cdn.com"}};
  test::PackageHost host{cdn, kPath, archive};
  // Atomic because the test sets it while the fake API's handler reads it on a server thread.
  std::atomic<bool> needsWebsiteAuthorization = false;
  std::unique_ptr<test::ServeProcess> serve;
  int port = 0;
  std::string ticket;
  std::string answers;
};

TEST_F(NexusArchiveTransfer, FromLookupToAnArchiveTheServiceApproved) {
  grant();
  // A partial download from an earlier run; the first delivery host is busy,
  // the second drops the connection half-way, the first then finishes.
  fs::create_directories(cacheDir());
  const int64_t seeded = 50000;
  // The seed is a true beginning of the archive, so the finished file can still match its hash.
  test::writeBinary(cacheDir() / (kFileName + ".part"), archive.substr(0, seeded));
  // Faults are used up in order, one per download request: the first gets 503, the second is cut
  // off and the third runs to the end.
  host.pushFault(PackageFault::httpStatus(503));
  host.pushFault(PackageFault::dropMidBody());

  auto started = startTransfer();
  ASSERT_EQ(started.status, 200) << started.body;
  auto first = parsed(started);
  EXPECT_EQ(first["state"], "running");
  EXPECT_EQ(first["stage"], "authorizing");
  EXPECT_EQ(first["message"], "Requesting a short-lived Nexus delivery link…");
  EXPECT_EQ(first["providerPage"], kFilePage);
  // The total is the full archive size, although 50000 bytes are already on disk.
  EXPECT_EQ(first["bytesTotal"], archive.size());
  EXPECT_EQ(error(startTransfer()), "another Nexus archive transfer is already running");

  auto seen = pollUntil([](const json::Value& s) { return s["state"] != "running"; });
  const auto& last = seen.back();
  ASSERT_EQ(last["state"], "succeeded") << last.dump();
  EXPECT_EQ(last["stage"], "ready");
  EXPECT_EQ(last["message"], "Archive approved and package-ready in the Cindervale Mod Library.");
  EXPECT_EQ(last["archiveSha256"], sha256Hex(archive));
  EXPECT_EQ(last["bytesDone"], archive.size());
  EXPECT_EQ(last["jobId"].get<std::string>().size(), 32u);
  EXPECT_EQ(last["canonicalId"], kCanonical);
  EXPECT_NE(last["startedUtc"], "0001-01-01T00:00:00Z");

  // The page saw the download resume on later connections, then quarantine.
  std::set<std::string> stages;
  int maxAttempt = 0;
  std::set<std::string> quarantine;
  for (const auto& s : seen) {
    stages.insert(s["stage"].get<std::string>());
    // Not each record has an attempt, so the field is looked for before it is read. Two faults and
    // one clean run make 3 the highest number.
    if (s.contains("attempt")) maxAttempt = std::max(maxAttempt, s["attempt"].get<int>());
    if (s["stage"] == "quarantine") quarantine.insert(s["message"].get<std::string>());
    if (s["stage"] == "downloading" && s.contains("bytesDone")) {
      // Progress includes the saved bytes: a value below 50000 would mean that the download had
      // started over.
      EXPECT_GE(s["bytesDone"].get<int64_t>(), seeded);
    }
  }
  EXPECT_TRUE(stages.count("downloading"));
  EXPECT_TRUE(stages.count("quarantine"));
  EXPECT_EQ(maxAttempt, 3);
  EXPECT_TRUE(quarantine.count("Archive is secured and waiting for the isolated inspection worker…"));
  EXPECT_TRUE(quarantine.count("Inspecting archive paths, manifests, hashes, and staging safety…"));

  // Resumed from the saved bytes, rotating between the two delivery hosts.
  auto ranges = host.requests();
  ASSERT_EQ(ranges.size(), 3u);
  // The 503 delivered no bytes, so the second request asks for the same range as the first.
  EXPECT_EQ(ranges[0].range, "bytes=50000-");
  EXPECT_EQ(ranges[1].range, "bytes=50000-");
  // The cut comes half-way through what was still to be sent. With an archive of 400200 bytes,
  // (400200 - 50000) / 2 = 175100 arrive, so the third request starts at 225100.
  EXPECT_EQ(ranges[2].range, "bytes=" + std::to_string(seeded + (archive.size() - seeded) / 2) + "-");
  std::vector<std::string> hosts;
  for (const auto& r : cdn.requests()) hosts.push_back(r.headers.find("Host")->second);
  EXPECT_EQ(hosts, (std::vector<std::string>{"cf-files.nexusmods.com", "amsterdam-premium.nexus-cdn.com",
                                             "cf-files.nexusmods.com"}));
  // One link request for each attempt: a retry asks for new links and does not reuse the old ones.
  EXPECT_EQ(nexus.requestCount(FakeNexusAPI::downloadLinkPath(2380, 678)), 3u);

  // The exact bytes reached the service with the ticket and nothing else of ours.
  auto uploads = owner.archiveUploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].body, archive);
  EXPECT_EQ(uploads[0].contentType, "application/x-7z-compressed");
  EXPECT_EQ(uploads[0].action, "import-browser-relay");
  EXPECT_EQ(uploads[0].fileName, kFileName);
  EXPECT_EQ(uploads[0].ticket, ticket);
  EXPECT_EQ(uploads[0].query, "3.0");
  // User agent and accept are expected to be empty, so default headers of an HTTP client would
  // fail here.
  EXPECT_EQ(uploads[0].userAgent, "");
  EXPECT_EQ(uploads[0].accept, "");
  for (const auto& t : owner.archivePollTickets()) EXPECT_EQ(t, ticket);
  // Matches the three states queued, inspecting and succeeded; polling stops at the last.
  EXPECT_EQ(owner.archivePollTickets().size(), 3u);

  // The cache keeps nothing once the service has the archive.
  EXPECT_TRUE(fs::is_empty(cacheDir()));
  expectNoSecretsLeaked();
}

TEST_F(NexusArchiveTransfer, CancelKeepsThePartialDownloadForTheNextStart) {
  grant();
  // With nothing running a cancel is no error, it only reports that nothing was cancelled.
  EXPECT_EQ(parsed(post("/api/nexus/archive/cancel", "cancel-nexus-archive"))["cancelled"], false);
  host.setPace(8192, 40ms);
  ASSERT_EQ(startTransfer().status, 200);
  // Slowed down and with more than 20000 bytes done, the transfer is surely in mid-download when
  // it is cancelled. Records without bytesDone count as 0.
  pollUntil([](const json::Value& s) { return s["stage"] == "downloading" && s.value("bytesDone", 0) > 20000; });
  // Neither the request without the action header nor the GET may stop the transfer: the proper
  // cancel below still finds it running and answers true.
  EXPECT_EQ(post("/api/nexus/archive/cancel", "").status, 403);
  EXPECT_EQ(get("/api/nexus/archive/cancel").status, 405);
  auto cancel = post("/api/nexus/archive/cancel", "cancel-nexus-archive");
  ASSERT_EQ(cancel.status, 200);
  EXPECT_EQ(cancel.body, "{\"cancelled\":true}\n");
  // The cancel answers before the transfer has wound down, so the final record has to be polled
  // for.
  auto last = pollUntil([](const json::Value& s) { return s["state"] != "running"; }).back();
  EXPECT_EQ(last["state"], "cancelled");
  EXPECT_EQ(last["stage"], "downloading");
  EXPECT_EQ(last["message"], "Transfer cancelled safely. A verified partial download was kept for resume.");
  const fs::path partial = cacheDir() / (kFileName + ".part");
  ASSERT_TRUE(fs::exists(partial));
  const auto kept = fs::file_size(partial);
  EXPECT_GT(kept, 0u);
  EXPECT_LT(kept, archive.size());
  EXPECT_EQ(fs::status(partial).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Climbs from the file's folder up to the data folder, which is not checked itself: 678, 2380,
  // nexus and provider-cache must each be open to the owner only.
  for (fs::path dir = cacheDir(); dir != sb.dataDir(); dir = dir.parent_path()) {
    EXPECT_EQ(fs::status(dir).permissions() & fs::perms::all, fs::perms::owner_all) << dir;
  }
  EXPECT_EQ(parsed(post("/api/nexus/archive/cancel", "cancel-nexus-archive"))["cancelled"], false);
  EXPECT_TRUE(owner.archiveUploads().empty());

  // The permit stays: a new start resumes from the kept bytes.
  host.setPace(0, 0ms);
  ASSERT_EQ(startTransfer().status, 200);
  last = pollUntil([](const json::Value& s) { return s["state"] != "running"; }).back();
  EXPECT_EQ(last["state"], "succeeded") << last.dump();
  // The range starts at the size of the kept file: 24576 bytes on disk would give "bytes=24576-".
  EXPECT_EQ(host.requests().back().range, "bytes=" + std::to_string(kept) + "-");
  ASSERT_EQ(owner.archiveUploads().size(), 1u);
  EXPECT_EQ(owner.archiveUploads()[0].body, archive);
}

TEST_F(NexusArchiveTransfer, AnNXMLinkResumesATransferThatNeedsWebsiteAuthorization) {
  const std::string nxm = "/api/nexus/nxm";
  auto handoff = [&](const std::string& body) { return post(nxm, "receive-nxm-link", body); };
  // Sent before grant(), so there is no indexed file yet that the link could belong to.
  auto none = handoff(json::Value{{"url", nxmLink(678)}}.dump());
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(error(none), "inspect and index the exact Nexus file before using Download with Manager");
  EXPECT_EQ(get(nxm).status, 405);
  EXPECT_EQ(post(nxm, "", json::Value{{"url", nxmLink(678)}}.dump()).status, 403);
  // A url of the wrong type, an unknown extra field, broken JSON and 16400 blanks all get the same
  // answer.
  for (std::string body :
       std::vector<std::string>{R"({"url":1})", R"({"url":"nxm://x","more":1})", "[", std::string(16400, ' ')}) {
    auto bad = handoff(body);
    EXPECT_EQ(bad.status, 400) << body.substr(0, 40);
    EXPECT_EQ(error(bad), "invalid NXM handoff request");
  }

  grant();
  EXPECT_EQ(
      post("/api/nexus/archive/start", "acquire-nexus-archive", R"({"projectId":2380,"fileId":678,"x":1})").status,
      400);
  // Only the file id differs from the granted one: a permit covers one exact file, not the whole
  // project.
  auto notIndexed = post("/api/nexus/archive/start", "acquire-nexus-archive", R"({"projectId":2380,"fileId":679})");
  EXPECT_EQ(notIndexed.status, 409);
  EXPECT_EQ(error(notIndexed),
            "index this exact Nexus file through the approved owner connection before acquiring its archive");

  // Nexus wants the website's approval: the transfer waits for a link.
  needsWebsiteAuthorization = true;
  ASSERT_EQ(startTransfer().status, 200);
  auto waiting = pollUntil([](const json::Value& s) { return s["state"] != "running"; }).back();
  ASSERT_EQ(waiting["state"], "authorization_required") << waiting.dump();
  EXPECT_EQ(waiting["stage"], "authorize");
  EXPECT_EQ(waiting["providerPage"], kFilePage);
  EXPECT_EQ(waiting["message"],
            "This Nexus account needs one website-approved Download with Manager link. Paste that one-time nxm:// "
            "link below to continue automatically.");

  auto otherFile = handoff(json::Value{{"url", nxmLink(679)}}.dump());
  EXPECT_EQ(otherFile.status, 409);
  EXPECT_EQ(error(otherFile), "the NXM authorization is expired, malformed, or belongs to a different Nexus file");
  // One second more than 24 hours ahead is refused, though the link names the right file. The
  // answer is the same as for a link to another file.
  auto tooLate = handoff(json::Value{{"url", nxmLink(678, 86401)}}.dump());
  EXPECT_EQ(error(tooLate), "the NXM authorization is expired, malformed, or belongs to a different Nexus file");

  // The link arrives as the nxm command hands it over: this test process
  // plays the short-lived process the system starts for the link.
  host.setPace(16384, 30ms);
  std::vector<std::string> opened;
  app::NXMHandOff options;
  // Only this test's port is tried, and the replaced open call records the address instead of
  // starting a browser.
  options.ports = {port};
  options.open = [&](std::string_view url) -> Status {
    opened.emplace_back(url);
    return {};
  };
  // The blanks and the newline around the link must be trimmed, or it would not be accepted.
  auto handed = app::handOffNXMLink({"  " + nxmLink(678) + "\n"}, options);
  ASSERT_TRUE(handed) << handed.error().message();
  EXPECT_EQ(opened, std::vector<std::string>{"http://127.0.0.1:" + std::to_string(port) + "/?view=nexus"});
  auto resumed = status();
  EXPECT_NE(resumed["state"], "authorization_required");
  // The slow pace keeps the resumed transfer busy, so a second link meets a running transfer and
  // is turned away.
  auto again = handoff(json::Value{{"url", nxmLink(678)}}.dump());
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(error(again), "another Nexus archive transfer is already running");
  host.setPace(0, 0ms);
  auto done = pollUntil([](const json::Value& s) { return s["state"] != "running"; }).back();
  EXPECT_EQ(done["state"], "succeeded") << done.dump();
  auto linkRequests = nexus.requests();
  ASSERT_FALSE(linkRequests.empty());
  // The website flag is still set, so the last link request could succeed only with the key from
  // the link. The checks below also fix the order, expires before key.
  const auto& q = linkRequests.back().query;
  EXPECT_TRUE(q.starts_with("expires=")) << q;
  EXPECT_NE(q.find("&key=Wk9aJ2x-Q1bXcZ7mN0pLrA"), std::string::npos) << q;
  expectNoSecretsLeaked();
}

}  // namespace
}  // namespace cv
