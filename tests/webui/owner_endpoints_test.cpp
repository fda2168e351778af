// The owner companion's endpoints, through the real program: pairing with
// the fake service, the Nexus lookup against the fake Nexus API over TLS,
// and the catalogue import.
#include <gtest/gtest.h>

#include <thread>

#include "core/json.h"
#include "platform/net.h"
#include "support/fake_nexus.h"
#include "support/owner_service.h"
#include "support/sandbox.h"
#include "support/serve_process.h"

namespace cv {
namespace {

using namespace std::chrono_literals;
using test::FakeNexusAPI;
using test::HttpAnswer;
using test::localRequest;

// Drives the owner companion's local HTTP endpoints in a separately started program, with fakes
// standing in for the Cindervale service and the Nexus API. Requests go from the test to the
// program's local port; the program then asks a fake, and the tests check both the answer that
// comes back and what the fake received. Pairing is the state most steps depend on: a start makes
// it pending, a status poll after approval makes it approved, and expiry or a refused token ends
// it. The answers collected through the fixture are searched at the end of several tests for
// secrets that must stay inside the program.
const std::string kKey = "nexus-personal-" + std::string(40, 'K');

// Port 0 lets the system pick an unused port. The listener is a temporary that ends with the
// statement, so only the number is kept for the program to bind.
int freePort() { return platform::TcpListener::listen("127.0.0.1", 0).value().port(); }

// A body that is not JSON gives a default value, so the expectation that reads it reports the
// failure and an empty parse result is not dereferenced.
json::Value parsed(const HttpAnswer& a) {
  auto v = json::parseWhole(a.body);
  return v ? *v : json::Value();
}

// One running program per test, paired with its own fakes. Tests call get, post and the helpers
// built on them, because those pass through record and so feed the secret searches.
class OwnerEndpoints : public ::testing::Test {
 protected:
  // The sandbox environment has to be filled before the program is started, since a process
  // receives its environment at launch. A port of 0 means the program did not become ready; its
  // error output is shown and the test body is skipped.
  void SetUp() override {
    for (const auto& [k, v] : test::testTlsEnv(ca, {&nexus})) sb.env()[k] = v;
    serve = std::make_unique<test::ServeProcess>(
        sb, std::vector<std::string>{"serve", "-open=false", "-port", std::to_string(freePort()), "-api", svc.url()});
    port = serve->waitReady();
    ASSERT_NE(port, 0) << serve->err();
  }
  // Quits through the program's own endpoint and gives it up to ten seconds to exit. The request
  // bypasses post, so its answer is not recorded.
  void TearDown() override {
    localRequest(port, "POST", "/api/quit", {{"X-Cindervale-Action", "close-launcher"}});
    serve->waitExit(10s);
  }

  HttpAnswer get(const std::string& path) { return record(localRequest(port, "GET", path)); }
  HttpAnswer post(const std::string& path, const std::string& action, const std::string& body = "") {
    std::vector<std::pair<std::string, std::string>> headers;
    // An empty action sends no header at all, which lets a test tell a missing action from a wrong
    // one.
    if (!action.empty()) headers.emplace_back("X-Cindervale-Action", action);
    return record(localRequest(port, "POST", path, headers, body));
  }
  HttpAnswer start() { return post("/api/owner-pair/start", "start-owner-pairing"); }
  HttpAnswer status() { return get("/api/owner-pair/status"); }
  // Pairs and approves; the status answer after approval.
  HttpAnswer approved() {
    // Approval at the fake alone changes nothing in the program; the status call after it is the
    // poll that fetches the approval. EXPECT is used because ASSERT returns without a value and
    // cannot stand in a function that returns one.
    EXPECT_EQ(start().status, 200);
    owner.approve();
    return status();
  }
  HttpAnswer lookup(const json::Value& body) { return post("/api/nexus/lookup", "lookup-nexus-metadata", body.dump()); }
  HttpAnswer importDirect(const std::string& body) {
    return post("/api/nexus/import-direct", "import-nexus-catalog", body);
  }
  // An answer without an error field comes back as its whole body in angle brackets, so {} becomes
  // <{}>. It cannot equal an expected message, and the failure output shows what arrived.
  static std::string error(const HttpAnswer& a) {
    auto v = json::parseWhole(a.body);
    return v && v->is_object() && v->contains("error") ? (*v)["error"].get<std::string>() : "<" + a.body + ">";
  }
  // Adds the body and each header to the collected text, then hands the answer back so that
  // callers can wrap a request in it.
  HttpAnswer record(HttpAnswer a) {
    answers += a.body;
    for (const auto& [k, v] : a.headers) answers += k + ": " + v + "\n";
    return a;
  }

  // The declaration order matters: owner needs svc and nexus needs ca when they are constructed.
  // Members are destroyed in reverse, so the process object goes before the fakes and the sandbox
  // it uses.
  test::Sandbox sb;
  test::FakeService svc;
  test::OwnerServiceFake owner{svc};
  test::TestCertificateAuthority ca;
  FakeNexusAPI nexus{ca};
  std::unique_ptr<test::ServeProcess> serve;
  int port = 0;
  std::string answers;  // every answer the page got, headers included
};

// Follows one pairing from nothing to approved, then shows that unsuccessful new starts leave it
// in place.
TEST_F(OwnerEndpoints, PairingFromDisconnectedToApproved) {
  auto first = status();
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.body, "{\"state\":\"disconnected\"}\n");
  EXPECT_EQ(first.header("content-type"), "application/json");

  EXPECT_EQ(post("/api/owner-pair/start", "").status, 403);
  EXPECT_EQ(error(post("/api/owner-pair/start", "start-owner-pairing-x")),
            "the local launcher rejected an untrusted browser action");
  EXPECT_EQ(get("/api/owner-pair/start").status, 405);
  EXPECT_EQ(post("/api/owner-pair/status", "x").status, 405);
  // The disconnected status and the refused requests were all answered locally; none of them
  // reached the service.
  EXPECT_EQ(svc.requests().size(), 0u);

  auto started = start();
  ASSERT_EQ(started.status, 200) << started.body;
  auto view = parsed(started);
  const std::string id = owner.pairID();
  EXPECT_EQ(view["state"], "pending");
  // The code shown to the owner is the first four characters of the id, a dash, and the rest from
  // position 28, in upper case. The id 0123456789abcdef0123456789abcdef would give 0123-CDEF.
  std::string code = id.substr(0, 4) + "-" + id.substr(28);
  for (char& c : code) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(view["pairCode"], code);
  EXPECT_EQ(view["approvalUrl"], svc.url() + "/mods?companionPair=" + id);
  EXPECT_TRUE(view["expiresAt"].get<std::string>().ends_with("Z"));
  // Exactly the four fields checked above, so an extra one such as the poll secret would fail
  // here.
  EXPECT_EQ(view.size(), 4u);
  EXPECT_EQ(owner.nonces().size(), 1u);

  auto pending = status();
  EXPECT_EQ(pending.status, 200);
  EXPECT_EQ(parsed(pending)["state"], "pending");
  EXPECT_EQ(svc.requestCount("/api/mods/companion/pairs/" + id), 1u);

  // The owner opens the approval link in the browser and approves there.
  owner.approveOnVisit();
  httplib::Client browser(svc.url());
  // The client already holds the service's base URL, so that prefix is cut off and only the path
  // and query are requested.
  auto page = browser.Get(parsed(started)["approvalUrl"].get<std::string>().substr(svc.url().size()));
  ASSERT_TRUE(page);
  EXPECT_NE(page->body.find("approved"), std::string::npos);
  auto done = status();
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(parsed(done)["state"], "approved");
  EXPECT_EQ(parsed(done)["pairCode"], code);
  // Approved: answered from memory, the service is not asked again.
  EXPECT_EQ(parsed(status())["state"], "approved");
  // One poll while pending and one that found the approval; the status call after that added none.
  EXPECT_EQ(svc.requestCount("/api/mods/companion/pairs/" + id), 2u);

  // A failed start keeps the approved pairing; a new start replaces it.
  owner.setStartReply(503, "{}");
  auto failed = start();
  EXPECT_EQ(failed.status, 502);
  EXPECT_EQ(error(failed), "Cindervale could not begin owner pairing (503)");
  EXPECT_EQ(parsed(status())["state"], "approved");
  owner.setStartReply(200, R"({"pairId":"0123456789abcdef0123456789abcdef","pollSecret":")" + std::string(40, 's') +
                               R"(","expiresAt":"2000-01-01T00:00:00Z","approvalPath":"/mods"})");
  // The reply has status 200, but its expiry in the year 2000 has passed, so the program refuses
  // it and the approved pairing stays.
  EXPECT_EQ(error(start()), "Cindervale returned an invalid or expired owner pairing response");
  EXPECT_EQ(parsed(status())["state"], "approved");

  for (const auto& secret : {owner.pollSecret(), owner.accessToken()}) {
    // Searching for an empty string matches at position 0, so an unset secret must stop the test
    // here with a clear cause.
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(answers.find(secret), std::string::npos);
  }
}

// Separates failures that leave the pairing alone from expiry, which removes it. The lifetimes are
// a few seconds so that the test can wait them out.
TEST_F(OwnerEndpoints, FailedPollsKeepThePairingAndExpiryEndsIt) {
  owner.pairingLifetime = 3s;
  ASSERT_EQ(start().status, 200);
  owner.setPollReply(500, R"({"error":"  pairing store is down "})");
  auto failed = status();
  EXPECT_EQ(failed.status, 502);
  // The service's 500 becomes a 502 that carries its error text with the surrounding blanks
  // trimmed.
  EXPECT_EQ(error(failed), "pairing store is down");
  owner.setPollReply(
      200, R"({"state":"approved","accessToken":"cvc_short","expiresAt":")" + test::rfc3339FromNow(3600s) + "\"}");
  // The expiry lies an hour ahead, so it is the short token that makes this approval invalid. The
  // next poll still says pending, which shows that nothing of the bad approval was kept.
  EXPECT_EQ(error(status()), "Cindervale returned an invalid owner pairing approval");
  owner.clearPollReply();
  EXPECT_EQ(parsed(status())["state"], "pending");

  // The pending pairing's expiry passes: 410 once, then disconnected.
  owner.setPollDelay(0ms);
  // Four seconds outlast the three-second pairing lifetime set at the top.
  std::this_thread::sleep_for(4s);
  auto expired = status();
  EXPECT_EQ(expired.status, 410);
  EXPECT_EQ(error(expired), "owner pairing expired; connect the companion again");
  EXPECT_EQ(status().body, "{\"state\":\"disconnected\"}\n");

  // So does an approved pairing's token expiry.
  owner.tokenLifetime = 2s;
  // A fresh pairing is made here, as the expired one is gone. Its token lives two seconds and the
  // wait is three, so the next status answers 410 and the one after it disconnected.
  EXPECT_EQ(parsed(approved())["state"], "approved");
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(status().status, 410);
  EXPECT_EQ(parsed(status())["state"], "disconnected");
}

// A poll result belongs to the pairing it was sent for. If it were stored without checking that
// the pairing is still current, the old approval would replace the new pending one.
TEST_F(OwnerEndpoints, ASlowPollDoesNotOverwriteAPairingStartedMeanwhile) {
  ASSERT_EQ(start().status, 200);
  const std::string oldID = owner.pairID();
  owner.approve();
  owner.setPollDelay(1500ms);
  HttpAnswer slow;
  // Calls localRequest directly, because status would append to the shared answers string while
  // the main thread's start does the same.
  std::thread poller([&] { slow = localRequest(port, "GET", "/api/owner-pair/status"); });
  // The poll is held for 1500 ms, so a start after 500 ms falls about a second before its reply.
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(start().status, 200);  // a new pairing while the old one is polled
  poller.join();
  EXPECT_EQ(slow.status, 200);
  // The waiting caller still learns that the old pairing was approved, although the program has
  // moved on to the new one.
  EXPECT_EQ(parsed(slow)["state"], "approved");
  owner.setPollDelay(0ms);
  ASSERT_NE(owner.pairID(), oldID);
  auto now = status();
  EXPECT_EQ(parsed(now)["state"], "pending");
  std::string newPrefix = owner.pairID().substr(0, 4);
  for (char& c : newPrefix) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(parsed(now)["pairCode"].get<std::string>().starts_with(newPrefix));
}

// Goes from lookup through selection to import, with the pairing missing, approved and then ended
// by the service. It closes with a search for secrets in the recorded answers, the program's
// output and the sandbox's files.
TEST_F(OwnerEndpoints, LookupRemembersNothingItShowsAndImportsOnlyWithAnApprovedPairing) {
  nexus.setMod(2380, test::sevenDaysMod(2380), {{"X-RL-Daily-Remaining", "2400"}});
  nexus.setFiles(2380, test::nexusReply("dandels__dmodman__files_morrowind_46599.json"));
  json::Value request = {{"apiKey", " " + kKey + " "},
                         {"project", "https://www.nexusmods.com/7daystodie/mods/2380"},
                         {"gameVersion", "3.0"},
                         {"side", "clientOnly"}};

  EXPECT_EQ(post("/api/nexus/lookup", "", request.dump()).status, 403);
  EXPECT_EQ(get("/api/nexus/lookup").status, 405);
  auto found = lookup(request);
  ASSERT_EQ(found.status, 200) << found.body;
  auto body = parsed(found);
  EXPECT_EQ(body["project"]["title"], "RED4ext");
  EXPECT_EQ(body["files"].size(), 4u);
  EXPECT_EQ(body["dailyRemaining"], "2400");
  // The request carried the key with a blank on each side; the API receives it trimmed.
  EXPECT_EQ(nexus.requests().back().headers.find("APIKEY")->second, kKey);

  // Unknown keys, oversized and broken bodies, and validation errors.
  json::Value extra = request;
  extra["token"] = "x";
  auto unknown = lookup(extra);
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(error(unknown).starts_with("invalid Nexus lookup request: ")) << unknown.body;
  EXPECT_NE(error(unknown).find("token"), std::string::npos);
  json::Value padded = request;
  padded["project"] = std::string(16400, '1');
  // The 16400 digits make the body too large, and the error comes from reading it, not from the
  // project value.
  EXPECT_EQ(error(lookup(padded)), "invalid Nexus lookup request: http: request body too large");
  EXPECT_TRUE(
      error(post("/api/nexus/lookup", "lookup-nexus-metadata", "{")).starts_with("invalid Nexus lookup request: "));
  json::Value wrongSide = request;
  // The side is matched with its case: the request above is accepted with clientOnly, while this
  // capitalised form counts as no choice.
  wrongSide["side"] = "ServerOnly";
  auto refused = lookup(wrongSide);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(error(refused), "choose whether this mod is server-only, client-only, or required on both sides");

  // The selection the page builds from the lookup.
  json::Value selection = {{"provider", "nexus"}, {"project", body["project"]}, {"file", body["files"][1]}};
  // The text is kept as one string because the import is later compared with it byte for byte.
  const std::string text = selection.dump();
  auto unpaired = importDirect(text);
  EXPECT_EQ(unpaired.status, 401);
  EXPECT_EQ(error(unpaired), "connect and approve this companion before sending a Nexus selection");
  // There is still no pairing, so a 403 and not a 401 shows that the action is checked before the
  // pairing.
  EXPECT_EQ(post("/api/nexus/import-direct", "", text).status, 403);

  ASSERT_EQ(parsed(approved())["state"], "approved");
  auto imported = importDirect(text);
  EXPECT_EQ(imported.status, 200);
  EXPECT_EQ(imported.body, R"({"imported":true})");
  EXPECT_EQ(imported.header("content-type"), "application/json");
  ASSERT_EQ(owner.imports().size(), 1u);
  EXPECT_EQ(owner.imports()[0], text);  // forwarded byte for byte
  auto sent = svc.requests().back();
  EXPECT_EQ(sent.headers.find("User-Agent")->second, "Cindervale-Player/0.3.17");
  EXPECT_EQ(sent.headers.find("Accept")->second, "application/json");

  // Each body is refused before anything is forwarded. "1" parses but is not an object, and "{}
  // {}" has a second value after the first. Credential names are found at any depth shown here and
  // in several spellings, such as Api-Key inside an array, and ACCESS_TOKEN is refused even with a
  // null value.
  struct Case {
    std::string body;
    int status;
    std::string error;
  } cases[] = {
      {"", 400, "Nexus metadata selection is empty or invalid"},
      {"1", 400, "Nexus metadata selection is empty or invalid"},
      {"{\"a\":", 400, "Nexus metadata selection is empty or invalid"},
      {"{} {}", 400, "Nexus metadata selection is empty or invalid"},
      {R"({"file":{"links":[{"Api-Key":"x"}]}})", 400, "Cindervale rejected metadata that may contain a credential"},
      {R"({"ACCESS_TOKEN":null})", 400, "Cindervale rejected metadata that may contain a credential"},
      // Nesting far past any stack: refused as invalid, or scanned to its
      // deepest key without the program ending.
      {std::string(50000, '['), 400, "Nexus metadata selection is empty or invalid"},
      {std::string(50000, '[') + R"({"apiKey":"x"})" + std::string(50000, ']'), 400,
       "Cindervale rejected metadata that may contain a credential"},
  };
  for (const auto& c : cases) {
    auto a = importDirect(c.body);
    // Only the first 60 characters are printed, since two of the bodies hold 50000 brackets or
    // more.
    EXPECT_EQ(a.status, c.status) << c.body.substr(0, 60);
    EXPECT_EQ(error(a), c.error) << c.body.substr(0, 60);
  }
  EXPECT_EQ(owner.imports().size(), 1u);

  // Exactly 8 MiB is read and forwarded; one byte more is refused.
  std::string big = R"({"pad":")" + std::string((8 << 20) - 10, 'p') + "\"}";
  // The text around the padding takes 10 bytes, 8 before it and 2 after, so 8388598 letters give
  // exactly 8388608.
  ASSERT_EQ(big.size(), static_cast<size_t>(8 << 20));
  EXPECT_EQ(importDirect(big).status, 200);
  EXPECT_EQ(owner.imports().size(), 2u);
  // A trailing blank leaves the JSON valid, so size is the only reason for the refusal.
  auto over = importDirect(big + " ");
  EXPECT_EQ(over.status, 413);
  EXPECT_EQ(error(over), "Nexus metadata selection exceeds the 8 MiB safety limit");
  EXPECT_EQ(owner.imports().size(), 2u);

  // Other service answers are relayed as they are.
  owner.setImportReply(422, R"({"error":"that file is already in the library"})");
  auto rejected = importDirect(text);
  EXPECT_EQ(rejected.status, 422);
  EXPECT_EQ(rejected.body, R"({"error":"that file is already in the library"})");

  // The service refuses the token: its answer is relayed and the pairing ends.
  owner.revokeToken();
  auto revoked = importDirect(text);
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(error(revoked), "the companion token is not valid");
  EXPECT_EQ(parsed(status())["state"], "disconnected");
  // With the pairing gone, a further import is a 401 again, as it was before pairing.
  EXPECT_EQ(importDirect(text).status, 401);
  // So does a 403.
  ASSERT_EQ(parsed(approved())["state"], "approved");
  owner.setImportReply(403, R"({"error":"this account may not import mods"})");
  EXPECT_EQ(importDirect(text).status, 403);
  EXPECT_EQ(parsed(status())["state"], "disconnected");

  // No secret in any answer, any output line or any file of the data folder.
  std::string everything = answers + serve->out() + serve->err();
  // Walks the whole sandbox root, so a secret written to any regular file there would be found as
  // well.
  for (const auto& entry : std::filesystem::recursive_directory_iterator(sb.root())) {
    if (entry.is_regular_file()) everything += test::readText(entry.path());
  }
  for (const auto& secret : {kKey, owner.pollSecret(), owner.accessToken()}) {
    ASSERT_FALSE(secret.empty());
    EXPECT_EQ(everything.find(secret), std::string::npos) << secret;
  }
}

// The service may answer an import with a capability to fetch the archive. The program must match
// it against the looked-up file, keep the ticket to itself and pass on the rest.
TEST_F(OwnerEndpoints, AnArchiveCapabilityForTheLookedUpFileBecomesReadyWithoutItsTicket) {
  nexus.setMod(2380, test::sevenDaysMod(2380));
  nexus.setFiles(2380, test::nexusReply("dandels__dmodman__files_morrowind_46599.json"));
  // The lookup has to come first, because it sets the file that later capabilities are compared
  // with.
  ASSERT_EQ(lookup({{"apiKey", kKey}, {"project", "2380"}, {"gameVersion", "3.0"}, {"side", "clientOnly"}}).status,
            200);
  ASSERT_EQ(parsed(approved())["state"], "approved");
  const std::string name = "Graphic Herbalism MWSE - OpenMW-46599-1-04-1558643353.7z";
  // 3953 KiB are 4047872 bytes, the sizeBytes expected in the answer below.
  const int64_t size = 3953 * 1024;
  // Sends one capability through a complete import. The mod object has z before id so that a
  // change of its key order would show.
  auto offer = [&](json::Value capability) {
    json::Value reply = {{"mod", {{"z", 1}, {"id", "m1"}}}, {"archive", capability}, {"imported", true}};
    owner.setImportReply(200, reply.dump());
    return importDirect(R"({"provider":"nexus"})");
  };

  json::Value capability = owner.archiveCapability(2380, 1000014601, name, size);
  const std::string ticket = capability["ticket"];
  // A second copy of the ticket under an upper-case key must be dropped too, and the false ready
  // value must not be relayed.
  capability["TICKET"] = ticket;
  capability["ready"] = false;
  auto a = offer(capability);
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body.find(ticket), std::string::npos);
  // The top level and the archive object come out with sorted keys, while mod keeps the service's
  // order. The ready field is true although the service sent false.
  EXPECT_EQ(a.body,
            R"({"archive":{"canonicalId":"CvNexusMod2380f1000014601","expiresAt":")" +
                capability["expiresAt"].get<std::string>() + R"(","fileId":"1000014601","fileName":")" + name +
                R"(","gameVersion":"3.0","library":"nexus","projectId":"2380","ready":true,"sizeBytes":4047872},)"
                R"("imported":true,"mod":{"z":1,"id":"m1"}})");
  auto ready = parsed(get("/api/nexus/archive/status"));
  EXPECT_EQ(ready["state"], "ready");
  EXPECT_EQ(ready["stage"], "ready");
  EXPECT_EQ(ready["message"], "The exact provider file is authorized for direct companion transfer.");
  EXPECT_EQ(ready["fileName"], name);
  EXPECT_EQ(ready["bytesTotal"], size);
  EXPECT_EQ(ready["canonicalId"], "CvNexusMod2380f1000014601");
  EXPECT_EQ(ready["startedUtc"], "0001-01-01T00:00:00Z");

  // Anything but exactly the looked-up file, or an expiry within a minute.
  const std::string mismatch = "Cindervale archive capability did not match the locally selected Nexus file";
  const std::string invalid = "Cindervale returned an invalid or expired archive transfer capability";
  // Each case changes one property of the capability accepted above. A well-formed one for another
  // size, name, file or project is a mismatch; a short expiry, a path in the name or a file id of
  // 0 makes it invalid in itself.
  struct Case {
    json::Value capability;
    std::string error;
  } cases[] = {
      {owner.archiveCapability(2380, 1000014601, name, size + 1), mismatch},
      {owner.archiveCapability(2380, 1000014601, "graphic Herbalism MWSE - OpenMW-46599-1-04-1558643353.7z", size),
       mismatch},
      {owner.archiveCapability(2380, 1000014602, name, size), mismatch},
      {owner.archiveCapability(2381, 1000014601, name, size), mismatch},
      {owner.archiveCapability(2380, 1000014601, name, size, std::chrono::seconds(59)), invalid},
      {owner.archiveCapability(2380, 1000014601, "../" + name, size), invalid},
      {owner.archiveCapability(2380, 0, name, size), invalid},
  };
  for (const auto& c : cases) {
    auto r = offer(c.capability);
    EXPECT_EQ(r.status, 502) << c.capability.dump();
    EXPECT_EQ(error(r), c.error) << c.capability.dump();
  }
  json::Value shortTicket = owner.archiveCapability(2380, 1000014601, name, size);
  shortTicket["ticket"] = "cvt_" + std::string(35, 't');
  EXPECT_EQ(error(offer(shortTicket)), invalid);
  // 61 seconds is accepted where 59 was refused, which pins the one-minute limit from both sides.
  EXPECT_EQ(offer(owner.archiveCapability(2380, 1000014601, name, size, std::chrono::seconds(61))).status, 200);

  owner.setImportReply(200, R"({"archive":null,"imported":true} )");
  // Without a capability the body is relayed untouched; the blank at its end would be lost if it
  // were parsed and written again.
  EXPECT_EQ(importDirect(R"({"provider":"nexus"})").body, R"({"archive":null,"imported":true} )");
  owner.setImportReply(200, R"({"archive":"cvt_x"})");
  auto bad = importDirect(R"({"provider":"nexus"})");
  EXPECT_EQ(bad.status, 502);
  EXPECT_EQ(error(bad), "Cindervale returned an invalid archive transfer capability");
  owner.setImportReply(200, R"([1])");
  // Valid JSON that is not an object gets a different message from text that does not parse at
  // all, which follows.
  EXPECT_EQ(error(importDirect(R"({"provider":"nexus"})")), "Cindervale returned an invalid Nexus import response");
  owner.setImportReply(200, "not json");
  auto broken = importDirect(R"({"provider":"nexus"})");
  EXPECT_EQ(broken.status, 502);
  EXPECT_EQ(error(broken), "Cindervale owner endpoint returned an invalid response");
  EXPECT_EQ(answers.find(ticket), std::string::npos);
}

}  // namespace
}  // namespace cv
