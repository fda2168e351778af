/*
 * Checks the client side of owner pairing, from building a request address to reading the finished
 * approval. The plain string rules come first: which origins and paths may form a request, which
 * approval links are accepted and what may be shown of a pairing. The later tests send begin and
 * poll calls to a local fake server, whose replies are swapped between calls. A begin yields a
 * pending state with an ID and a poll secret, and a poll takes that state and returns a renewed or
 * an approved one. Most refusals are compared by their exact message, so rewording an error breaks
 * these tables.
 */
#include <gtest/gtest.h>

#include "owner/pairing.h"
#include "support/fake_service.h"
#include "support/owner_service.h"
#include "support/raw_reply_server.h"

namespace cv::owner {
namespace {

using test::FakeService;
using test::OwnerServiceFake;

// Shared by the requests below and cancelled by none of them, so a failure comes from the address,
// the reply or the connection.
const Context ctx = Context::background();

TEST(OwnerOrigin, TrustedServiceTargetKeepsEveryCallOnTheConfiguredOrigin) {
  const std::string invalid = "the configured Cindervale address is invalid";
  const std::string https = "the configured Cindervale address must use HTTPS";
  const std::string badPath = "the Cindervale owner endpoint path is invalid";
  struct Case {
    std::string origin, path, want, error;
  } cases[] = {
      {"http://127.0.0.1", "/api/x", "http://127.0.0.1/api/x", ""},
      {"http://127.0.0.1:8080/", "/api/x?a=1", "http://127.0.0.1:8080/api/x?a=1", ""},
      {"  http://LOCALHOST:9/base/ ", "/api/x", "http://LOCALHOST:9/api/x", ""},
      {"http://[::1]:9", "/api/x", "http://[::1]:9/api/x", ""},
      {"https://svc.example.com", "/api/a/../b", "https://svc.example.com/api/b", ""},
      {"https://svc.example.com", "/../../b", "https://svc.example.com/b", ""},
      {"http://svc.example.com", "/api/x", "", https},
      {"http://localhost.example.com", "/api/x", "", https},
      {"ftp://svc.example.com", "/api/x", "", https},
      {"https://user:pw@svc.example.com", "/api/x", "", invalid},
      {"https://svc.example.com?x=1", "/api/x", "", invalid},
      {"https://svc.example.com#top", "/api/x", "", invalid},
      {"svc.example.com", "/api/x", "", invalid},
      {"", "/api/x", "", invalid},
      {"https://svc.example.com", "api/x", "", badPath},
      {"https://svc.example.com", "//evil.example.com/x", "", badPath},
      {"https://svc.example.com", "", "", badPath},
  };
  // Plain HTTP passes for loopback hosts alone, and the host is matched as a whole:
  // "localhost.example.com" merely starts like one and is refused. A path with two leading slashes
  // is refused because URL resolution would read its first part as another host.
  for (const auto& c : cases) {
    auto r = trustedServiceTarget(c.origin, c.path);
    if (c.error.empty()) {
      // An ASSERT is needed here, since the next line dereferences the result and a failed one
      // holds no address.
      ASSERT_TRUE(r) << c.origin << " " << c.path << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.origin << " " << c.path;
    } else {
      ASSERT_FALSE(r) << c.origin << " " << c.path << " gave " << *r;
      EXPECT_EQ(r.error().message(), c.error) << c.origin << " " << c.path;
    }
  }
  for (std::string host : {"localhost", "LocalHost", "127.0.0.1", "127.9.8.7", "::1"}) {
    EXPECT_TRUE(loopbackName(host)) << host;
  }
  for (std::string host : {"localhost.", "example.com", "10.0.0.1", "::", "0.0.0.0", "", "[::1]", "128.0.0.1"}) {
    EXPECT_FALSE(loopbackName(host)) << host;
  }
}

TEST(OwnerOrigin, ApprovalLinksMustBeTheModsPageOfThisPairing) {
  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string origin = "https://svc.example.com/";
  // The origin ends in a slash and the path begins with one, yet the result has a single slash
  // between them. Extra query fields such as "tab" are kept as they came.
  auto ok = trustedApprovalURL(origin, "/mods?companionPair=" + id + "&tab=1", id);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, "https://svc.example.com/mods?companionPair=" + id + "&tab=1");
  // The ID must match exactly, including letter case: the fifth link differs from the right one
  // only in its last digit, "F" for "f". A repeated companionPair is refused even when the second
  // value is right, because readers of the link could disagree on which one counts.
  for (const std::string& path : std::vector<std::string>{
           "https://evil.example.com/mods?companionPair=" + id,
           "//evil.example.com/mods?companionPair=" + id,
           "/mods/x?companionPair=" + id,
           "/Mods?companionPair=" + id,
           "/mods?companionPair=" + id.substr(0, 31) + "F",
           std::string("/mods?companionPair=0123456789ABCDEF0123456789abcdef"),
           "/mods?companionPair=" + id + "#x",
           "/mods?other=" + id,
           "/mods?companionPair=x&companionPair=" + id,
           "mods?companionPair=" + id,
       }) {
    auto r = trustedApprovalURL(origin, path, id);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "Cindervale returned an invalid owner approval link") << path;
  }
}

TEST(OwnerPairing, PublicViewShowsOnlyThePairCodeLinkAndExpiry) {
  // An ID is 32 hex digits in either case. The refused ones have 31 digits, 33 digits, a "g" as
  // the last of 32, and nothing at all.
  EXPECT_TRUE(safePairID("0123456789abcdefABCDEF0123456789"));
  for (std::string id : {"0123456789abcdef0123456789abcde", "0123456789abcdef0123456789abcdef0",
                         "0123456789abcdef0123456789abcdeg", ""}) {
    EXPECT_FALSE(safePairID(id)) << id;
  }
  // Every field is filled, both secrets included, so that a secret leaking into the public view
  // would show up in the text comparison below.
  OwnerPairingState s;
  s.state = PairingState::Approved;
  s.pairID = "0123456789abcdef0123456789abcdef";
  s.pollSecret = "poll-secret-value";
  s.accessToken = "cvc_the-access-token";
  s.approvalURL = "https://svc.example.com/mods?companionPair=" + s.pairID;
  s.expiresAt = parseRFC3339("2030-01-02T03:04:05.678+02:00").value();
  std::string text = json::encode(publicOwnerPair(s));
  // Comparing the whole text proves that neither the poll secret nor the access token is in it.
  // The pair code is the first and last four digits of the ID in capitals, so "0123…cdef" becomes
  // "0123-CDEF". The expiry is turned into UTC and loses its fraction: 03:04:05.678 at +02:00 is
  // 01:04:05Z.
  EXPECT_EQ(text, R"({"state":"approved","pairCode":"0123-CDEF","approvalUrl":")" + s.approvalURL +
                      R"(","expiresAt":"2030-01-02T01:04:05Z"})");
  // A state without a pairing leaves the other keys out instead of sending them empty.
  EXPECT_EQ(json::encode(publicOwnerPair({})), R"({"state":"disconnected"})");
  // An ID of the wrong shape yields no code at all, rather than one cut from too few characters.
  s.pairID = "short";
  EXPECT_EQ(publicOwnerPair(s).pairCode, "");
}

TEST(OwnerPairing, ServiceProblemsAndTheCredentialScan) {
  // The service's own text is used trimmed and without the status. The fallback gets the status in
  // brackets, and it is used when the error is absent, blank or not a string, or when the body is
  // not an object.
  EXPECT_EQ(serviceProblem(409, R"({"error":"  pairing limit reached \n"})", "fallback").message(),
            "pairing limit reached");
  EXPECT_EQ(serviceProblem(503, "{}", "Cindervale could not begin owner pairing").message(),
            "Cindervale could not begin owner pairing (503)");
  EXPECT_EQ(serviceProblem(500, R"({"error":"   "})", "x").message(), "x (500)");
  EXPECT_EQ(serviceProblem(500, R"({"error":42})", "x").message(), "x (500)");
  EXPECT_EQ(serviceProblem(500, R"([1])", "x").message(), "x (500)");

  // The scan looks at key names at any depth and ignores their values, so null, "" and {} still
  // count. Case, hyphens and underscores do not matter, so "Api-Key" and "ACCESS_TOKEN" match. The
  // whole name has to match: "apiKeys" does not, and neither does the bare word "token" or a
  // string that is merely a value or an array element.
  struct Case {
    std::string json;
    bool credential;
  } cases[] = {
      {R"([{"a":1},{"outer":{"Api-Key":"v"}}])", true},
      {R"({"ACCESS_TOKEN":null})", true},
      {R"({"x":[[{"poll_secret":1}]]})", true},
      {R"({"Pass-Word":""})", true},
      {R"({"cookie":{}})", true},
      {R"({"Authorization":"Bearer x"})", true},
      {R"({"token":"abc"})", false},
      {R"({"note":"password"})", false},
      {R"(["apiKey"])", false},
      {R"({"apiKeys":1,"passwords":2})", false},
      {R"("password")", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containsCredentialField(json::parseWhole(c.json).value()), c.credential) << c.json;
  }
}

TEST(OwnerServiceRequest, LimitsRedirectsAndJsonReplies) {
  FakeService svc;
  HttpHeaders headers;
  // Set in lower case and with another value on purpose: the request has to replace it, not send a
  // second Accept header beside it.
  headers.set("accept", "text/plain");
  headers.set("X-Extra", "1");
  svc.route("GET", "/exact", [](const httplib::Request&, httplib::Response& res) {
    // The two quotes count towards the size, so the limit minus 2 letters makes a body of exactly
    // the limit. The next route has one letter more and is therefore one byte over.
    std::string body = "\"" + std::string(kOwnerResponseLimit - 2, 'a') + "\"";
    res.set_content(body, "application/json");
  });
  svc.route("GET", "/over", [](const httplib::Request&, httplib::Response& res) {
    std::string body = "\"" + std::string(kOwnerResponseLimit - 1, 'a') + "\"";
    res.set_content(body, "application/json");
  });
  // The body is valid JSON and the target is a route that answers well, so a client that followed
  // the redirect would succeed and fail the check below.
  svc.route("GET", "/redirect", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/exact");
    res.set_content("{}", "application/json");
  });
  svc.reply("/text", 200, "hello", "text/plain");
  svc.reply("/empty", 404, "", "application/json");
  svc.reply("/refused", 418, R"({"error":"no"})");

  auto exact = ownerServiceRequest(ctx, svc.url(), "GET", "/exact", headers, "");
  ASSERT_TRUE(exact) << exact.error().message();
  EXPECT_EQ(exact->body.size(), static_cast<size_t>(kOwnerResponseLimit));
  // Taken before the next request, because back() then refers to a later one.
  auto seen = svc.requests().back();
  EXPECT_EQ(seen.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(seen.headers.count("Accept"), 1u);
  EXPECT_EQ(seen.headers.find("User-Agent")->second, "Cindervale-Player/0.3.17");
  EXPECT_EQ(seen.headers.find("X-Extra")->second, "1");

  // An error status with a JSON body is a successful result here. The caller gets the status and
  // decides what it means.
  auto refused = ownerServiceRequest(ctx, svc.url(), "GET", "/refused", {}, "");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 418);

  // The empty reply has status 404 but fails for its body, so the JSON check applies to error
  // statuses too.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"/over", "Cindervale owner response exceeded the local safety limit"},
      {"/text", "Cindervale owner endpoint returned an invalid response"},
      {"/empty", "Cindervale owner endpoint returned an invalid response"},
  };
  for (const auto& c : cases) {
    auto r = ownerServiceRequest(ctx, svc.url(), "GET", c.path, {}, "");
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.error) << c.path;
  }
  auto redirect = ownerServiceRequest(ctx, svc.url(), "GET", "/redirect", {}, "");
  ASSERT_FALSE(redirect);
  EXPECT_TRUE(redirect.error().message().starts_with("Cindervale owner connection failed: "));
  EXPECT_NE(redirect.error().message().find("Cindervale owner pairing does not follow redirects"), std::string::npos);

  // A declared length over the limit is refused before any body byte.
  test::RawReplyServer declared(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1048577\r\n"
      "Connection: close\r\n\r\n{}");
  // Only two bytes of body are sent while the header declares 1048577, one more than 1 MiB. The
  // limit message can therefore come only from the declared length.
  auto big = ownerServiceRequest(ctx, declared.url(), "GET", "/x", {}, "");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "Cindervale owner response exceeded the local safety limit");

  // Relies on nothing listening on port 9 of this machine.
  auto unreachable = ownerServiceRequest(ctx, "http://127.0.0.1:9", "GET", "/x", {}, "");
  ASSERT_FALSE(unreachable);
  EXPECT_TRUE(unreachable.error().message().starts_with("Cindervale owner connection failed: "));
}

// Builds a start reply in which the approval path follows the given ID. A row with a bad ID thus
// has a link that agrees with it, and the fault under test is the ID itself.
json::Value startReply(const std::string& id, const std::string& secret, const std::string& expires) {
  return {
      {"pairId", id}, {"pollSecret", secret}, {"expiresAt", expires}, {"approvalPath", "/mods?companionPair=" + id}};
}

TEST(OwnerPairing, BeginChecksEveryValueOfTheStartReply) {
  FakeService svc;
  OwnerServiceFake owner(svc);

  auto ok = beginOwnerPairing(ctx, svc.url());
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->state, PairingState::Pending);
  EXPECT_EQ(ok->pairID, owner.pairID());
  EXPECT_EQ(ok->pollSecret, owner.pollSecret());
  EXPECT_EQ(ok->approvalURL, svc.url() + "/mods?companionPair=" + owner.pairID());
  auto nonces = owner.nonces();
  ASSERT_EQ(nonces.size(), 1u);
  // 43 characters is the length of 32 bytes in base64url without padding: 256 bits at 6 bits a
  // character, rounded up.
  EXPECT_EQ(nonces[0].size(), 43u);
  EXPECT_EQ(nonces[0].find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // Compared as a whole, so the request may carry nothing besides the nonce.
  EXPECT_EQ(svc.requests().back().body, R"({"clientNonce":")" + nonces[0] + "\"}");
  // A second begin has to send a new nonce, so that two attempts cannot be taken for the same one.
  ASSERT_TRUE(beginOwnerPairing(ctx, svc.url()));
  EXPECT_NE(owner.nonces()[1], nonces[0]);

  const std::string id = "0123456789abcdef0123456789abcdef";
  const std::string later = test::rfc3339FromNow(std::chrono::seconds(600));
  const std::string expired = "Cindervale returned an invalid or expired owner pairing response";
  // The secret may be 32 to 160 characters long, and the rows with 31 and 161 sit just outside.
  // The expiry must parse and lie ahead of the clock; a fraction of nine digits is fine. A field
  // of the wrong type gets a different message from a value out of range. In the last row all
  // other values are good, so only the link check can refuse it.
  struct Case {
    std::string body;
    std::string error;  // "" when accepted
  } cases[] = {
      {startReply(id, std::string(32, 's'), later).dump(), ""},
      {startReply(id, std::string(160, 's'), "2099-01-01T00:00:00.123456789Z").dump(), ""},
      {startReply(id, std::string(31, 's'), later).dump(), expired},
      {startReply(id, std::string(161, 's'), later).dump(), expired},
      {startReply(id.substr(1), std::string(40, 's'), later).dump(), expired},
      {startReply(id + "0", std::string(40, 's'), later).dump(), expired},
      {startReply(id.substr(1) + "g", std::string(40, 's'), later).dump(), expired},
      {startReply(id, std::string(40, 's'), test::rfc3339FromNow(std::chrono::seconds(-5))).dump(), expired},
      {startReply(id, std::string(40, 's'), "tomorrow").dump(), expired},
      {R"({"pairId":1})", "Cindervale returned an invalid owner pairing response"},
      {json::Value{{"pairId", id},
                   {"pollSecret", std::string(40, 's')},
                   {"expiresAt", later},
                   {"approvalPath", "https://evil.example.com/mods?companionPair=" + id}}
           .dump(),
       "Cindervale returned an invalid owner approval link"},
  };
  for (const auto& c : cases) {
    // Replaces the canned reply, so it has to come before the call it is meant for.
    owner.setStartReply(200, c.body);
    auto r = beginOwnerPairing(ctx, svc.url());
    if (c.error.empty()) {
      EXPECT_TRUE(r) << c.body << ": " << r.error().message();
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().message(), c.error) << c.body;
    }
  }
  owner.setStartReply(503, "{}");
  auto down = beginOwnerPairing(ctx, svc.url());
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().message(), "Cindervale could not begin owner pairing (503)");
}

TEST(OwnerPairing, PollMovesAPendingPairingOnOnlyWithAValidToken) {
  FakeService svc;
  OwnerServiceFake owner(svc);
  auto pending = beginOwnerPairing(ctx, svc.url());
  ASSERT_TRUE(pending);

  // Lengthened after the begin, so the poll's reply carries a later expiry. A poll that kept the
  // old expiry would fail the comparison below.
  owner.pairingLifetime = std::chrono::seconds(3000);
  auto renewed = pollOwnerPairing(ctx, svc.url(), *pending);
  ASSERT_TRUE(renewed) << renewed.error().message();
  EXPECT_EQ(renewed->state, PairingState::Pending);
  EXPECT_GT(renewed->expiresAt, pending->expiresAt);
  // The secret has to survive a pending reply, because the next poll sends it again.
  EXPECT_EQ(renewed->pollSecret, pending->pollSecret);
  auto poll = svc.requests().back();
  // The path holds the ID and the secret goes in a header, which keeps it out of the address.
  EXPECT_EQ(poll.path, "/api/mods/companion/pairs/" + pending->pairID);
  EXPECT_EQ(poll.headers.find("X-Cindervale-Pair-Secret")->second, pending->pollSecret);

  const std::string prefix(kCompanionTokenPrefix);
  const std::string invalid = "Cindervale returned an invalid owner pairing approval";
  // After the prefix a token may have 36 to 156 characters; 35 and 157 are refused. The two rows
  // with 60 letters have a fitting length and fail for the prefix alone.
  struct Case {
    std::string token, error;
  } cases[] = {
      {prefix + std::string(35, 't'), invalid}, {prefix + std::string(157, 't'), invalid},
      {"xyz_" + std::string(60, 't'), invalid}, {std::string(60, 't'), invalid},
      {prefix + std::string(36, 't'), ""},      {prefix + std::string(156, 't'), ""},
  };
  // Each case polls from the same pending state, and the next state is read from the return value.
  for (const auto& c : cases) {
    owner.approve(c.token);
    auto r = pollOwnerPairing(ctx, svc.url(), *pending);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.token.size() << ": " << r.error().message();
      EXPECT_EQ(r->state, PairingState::Approved);
      EXPECT_EQ(r->accessToken, c.token);
      // Once approved, the poll secret is dropped while the ID and link carry over.
      EXPECT_EQ(r->pollSecret, "");
      EXPECT_EQ(r->pairID, pending->pairID);
      EXPECT_EQ(r->approvalURL, pending->approvalURL);
    } else {
      ASSERT_FALSE(r) << c.token;
      EXPECT_EQ(r.error().message(), c.error) << c.token;
    }
  }

  // The "rejected" row has an expiry 60 seconds ahead, so it is refused for its state and not for
  // its age. A pending reply without an expiry is treated like one that has run out.
  struct Reply {
    int status;
    std::string body, error;
  } replies[] = {
      {200, R"({"state":"rejected","expiresAt":")" + test::rfc3339FromNow(std::chrono::seconds(60)) + "\"}", invalid},
      {200, R"({"state":"pending","expiresAt":")" + test::rfc3339FromNow(std::chrono::seconds(-1)) + "\"}",
       "owner pairing expired; connect the companion again"},
      {200, R"({"state":"pending"})", "owner pairing expired; connect the companion again"},
      {200, R"({"state":7})", "Cindervale returned an invalid owner pairing status"},
      {410, R"({"error":" this pairing was declined "})", "this pairing was declined"},
      {500, R"({})", "owner pairing could not be checked (500)"},
  };
  for (const auto& r : replies) {
    owner.setPollReply(r.status, r.body);
    auto got = pollOwnerPairing(ctx, svc.url(), *pending);
    ASSERT_FALSE(got) << r.body;
    EXPECT_EQ(got.error().message(), r.error) << r.body;
  }
}

}  // namespace
}  // namespace cv::owner
