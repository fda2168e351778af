/*
 * Follows a Nexus download from the website's one-time nxm link to the list of delivery URLs. Pure
 * functions come first: parsing a link against one mod and file at a fixed time, then the rules
 * for delivery hosts and archive names. The fixture tests after them put a fake API behind test
 * TLS settings, register an answer, call the resolver, and check both its result and the request
 * the fake recorded. The answer has to be registered before the call that should receive it.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "provider/nexus_api.h"
#include "provider/nexus_download.h"
#include "support/fake_nexus.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace cv {
namespace {

using test::FakeNexusAPI;

const Context ctx = Context::background();
const std::string kKey = std::string(40, 'k');

// Builds a time from whole seconds so that expiry checks do not depend on the wall clock.
Time at(int64_t unix) {
  Time t;
  t.unixSeconds = unix;
  return t;
}

// Reads one link per line and skips empty lines, so blank lines in the data file add no entries.
// File order matters, because the test below takes the second link as the fallout76 one.
std::vector<std::string> realNXMLinks() {
  std::istringstream in(test::readText(test::dataPath("nexus/nxm_links.txt")));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The three messages separate three kinds of refusal: text that is no usable nxm link for this
// game, a path without the mods/ID/files/ID shape, and a well-shaped link whose IDs, key or expiry
// do not fit.
TEST(NXMAuthorization, OnlyTheExactFileWithAFreshKeyIsAccepted) {
  // Expiries are written relative to this instant, which is also the clock given to the parser. A
  // link expiring exactly now is refused, now + 86400 is the last second accepted, and now + 86401
  // is refused.
  const int64_t now = 1700000000;
  const std::string paste = "paste the one-time nxm://7daystodie link created by Nexus for this file";
  const std::string notFile = "the NXM authorization link does not identify a mod file";
  const std::string bad = "the NXM authorization is expired, malformed, or belongs to a different Nexus file";
  // The key goes in unescaped, so a case can pass percent escapes or a raw plus. Expires comes
  // last, so text appended to the link lands on its value: an expiry of 0 plus "x" reads as "0x".
  auto link = [&](std::string path, std::string key, int64_t expires) {
    return "nxm://7daystodie/" + path + "?key=" + key + "&expires=" + std::to_string(expires);
  };
  const std::string key = "XnbXtdAspojLzUAn7x-Grw";  // the shape of a real key
  // The second key is the decoded one expected back, and it is compared on accepted rows only.
  // "a%2Fb%3Dcdefgh" must come back as "a/b=cdefgh". Lengths 8 and 256 pass while 7 and 257 fail,
  // and when key appears twice the first one counts.
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string key = "XnbXtdAspojLzUAn7x-Grw";
  } cases[] = {
      {link("mods/124/files/13539", key, now + 3600), ""},
      {"  " + link("mods/124/files/13539", key, now + 3600) + "\n", ""},
      {"NXM://7DaysToDie/Mods/124/FILES/13539/?expires=" + std::to_string(now + 60) + "&key=" + key +
           "&user_id=41275740&key=second",
       ""},
      {"nxm://7daystodie//mods/124/files/13539//?key=" + key + "&expires=" + std::to_string(now + 60), ""},
      {link("mods/124/files/13539", key, now + 86400), ""},
      {link("mods/124/files/13539", std::string(8, 'a'), now + 60), "", std::string(8, 'a')},
      {link("mods/124/files/13539", std::string(256, 'a'), now + 60), "", std::string(256, 'a')},
      {link("mods/124/files/13539", "a%2Fb%3Dcdefgh", now + 60), "", "a/b=cdefgh"},
      // Expiry window, key shape, IDs.
      {link("mods/124/files/13539", key, now + 86401), bad},
      {link("mods/124/files/13539", key, now), bad},
      {link("mods/124/files/13539", key, now - 1), bad},
      {link("mods/124/files/13539", key, 0), bad},
      {link("mods/124/files/13540", key, now + 60), bad},
      {link("mods/125/files/13539", key, now + 60), bad},
      {link("mods/+124/files/13539", key, now + 60), bad},
      {link("mods/124/files/13539", std::string(7, 'a'), now + 60), bad},
      {link("mods/124/files/13539", std::string(257, 'a'), now + 60), bad},
      {link("mods/124/files/13539", "abcd+efgh", now + 60), bad},
      {link("mods/124/files/13539", "abcd%09efgh", now + 60), bad},
      {"nxm://7daystodie/mods/124/files/13539?key=" + key, bad},
      {"nxm://7daystodie/mods/124/files/13539?expires=" + std::to_string(now + 60), bad},
      {link("mods/124/files/13539", key, 0) + "x", bad},
      // Path shape.
      {link("mods/124/files", key, now + 60), notFile},
      {link("mods/124/files/13539/more", key, now + 60), notFile},
      {link("mods/124//files/13539", key, now + 60), notFile},
      {link("mod/124/files/13539", key, now + 60), notFile},
      // Scheme, game, user information, fragment.
      {"https://7daystodie/mods/124/files/13539?key=" + key + "&expires=" + std::to_string(now + 60), paste},
      {"nxm://skyrimse/mods/124/files/13539?key=" + key + "&expires=" + std::to_string(now + 60), paste},
      {"nxm://owner@7daystodie/mods/124/files/13539?key=" + key + "&expires=" + std::to_string(now + 60), paste},
      {link("mods/124/files/13539", key, now + 60) + "#top", paste},
      {"nxm:7daystodie/mods/124/files/13539", paste},
      {"nxm://7daystodie/mods/124/files/13539\x01?key=" + key, paste},
      {"", paste},
  };
  for (const auto& c : cases) {
    auto r = parseNXMDownloadAuthorization(c.text, 124, 13539, at(now));
    if (c.error.empty()) {
      // ASSERT is needed here because the next line reads through r, which holds no value after a
      // refusal.
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(r->key, c.key) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }

  // The real links: other games are refused; the fallout76 link moved to
  // this game is accepted while its expiry lies within a day.
  auto real = realNXMLinks();
  // Fixes the count before real[1] is used below.
  ASSERT_EQ(real.size(), 2u);
  for (const auto& text : real) {
    auto r = parseNXMDownloadAuthorization(text, 124, 13539, at(now));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), paste);
  }
  std::string moved = real[1];
  // 9 is the length of "fallout76". If the data file lost that name, find would return npos and
  // replace would throw.
  moved.replace(moved.find("fallout76"), 9, "7daystodie");
  // The clock is set one hour before the link's own expiry, inside the one-day window. The same
  // link read 86401 seconds before its expiry is refused below.
  auto r = parseNXMDownloadAuthorization(moved, 124, 13539, at(1779733241 - 3600));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->key, "J_5JcycEZ32XNFuKn-gcXg");
  EXPECT_EQ(r->expires, 1779733241);
  EXPECT_FALSE(parseNXMDownloadAuthorization(moved, 124, 13539, at(1779733241 - 86401)));
  // Same link and clock as the accepted call, so the refusal can come only from the different mod
  // and file IDs.
  EXPECT_FALSE(parseNXMDownloadAuthorization(moved, 8850, 27772, at(1779733241 - 3600)));
}

// A host matches when it is one of the two domains or ends in a dot plus that domain:
// a.b.nexus-cdn.com passes, evilnexusmods.com does not, and neither does a name that merely starts
// with the domain. Unlike the provider link rule, port 8443 and blanks in the path are accepted
// here. An escaped dot in the host is refused, not decoded.
TEST(NexusDeliveryHosts, OnlyHTTPSOnTheWebsiteAndContentDomains) {
  struct Case {
    std::string url;
    bool trusted;
  } cases[] = {
      {"https://cf-files.nexusmods.com/cdn/2590/546/a.zip?md5=x&expires=1", true},
      {"https://amsterdam-premium.nexus-cdn.com/2590/546/Quick Configuration v1.zip", true},
      {"HTTPS://NEXUSMODS.COM/file.zip", true},
      {"https://nexus-cdn.com:8443/file.zip", true},
      {"https://a.b.nexus-cdn.com/file.zip", true},
      {"http://cf-files.nexusmods.com/a.zip", false},
      {"https://user@cf-files.nexusmods.com/a.zip", false},
      {"https://evilnexusmods.com/a.zip", false},
      {"https://nexusmods.com.evil.example/a.zip", false},
      {"https://nexus-cdn.com.evil.example/a.zip", false},
      {"https://cf-files%2enexusmods.com/a.zip", false},
      {"https://127.0.0.1/a.zip", false},
      {"cf-files.nexusmods.com/a.zip", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedNexusDownloadURL(c.url), c.trusted) << c.url;
  // Blanks become %20 in both path and query, and the case of the path is kept.
  EXPECT_EQ(canonicalNexusURL("HTTPS://CF-Files.NexusMods.com/cdn/Quick Configuration v1.zip?md5=a b"),
            "https://cf-files.nexusmods.com/cdn/Quick%20Configuration%20v1.zip?md5=a%20b");
  // A control character gives no URL at all, whereas a blank is escaped.
  EXPECT_FALSE(canonicalNexusURL("https://cf-files.nexusmods.com/a\n.zip"));
}

// The limit is 512 bytes with the extension: 508 + 4 passes and 509 + 4 fails. The last extension
// decides, in any case, so mod.zip.exe is refused. The row with a NUL passes its length of 8
// explicitly, because building the string from the literal alone would stop at the NUL and test
// plain "mod".
TEST(NexusArchiveNames, PlainNamesOfTheThreeFormats) {
  struct Case {
    std::string name;
    bool safe;
  } cases[] = {
      {"Quick Configuration v1.12.9-546-v1-12-9-1753040884.zip", true},
      {"mod.7z", true},
      {"MOD.RAR", true},
      {"a.Zip", true},
      {std::string(508, 'a') + ".zip", true},
      {std::string(509, 'a') + ".zip", false},
      {"", false},
      {"mod.tar.gz", false},
      {"mod", false},
      {"mod.zip.exe", false},
      {"../mod.zip", false},
      {"dir/mod.zip", false},
      {"dir\\mod.zip", false},
      {"C:mod.zip", false},
      {std::string("mod\0.zip", 8), false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeNexusArchiveName(c.name), c.safe) << c.name;
}

class NexusLinksTest : public ::testing::Test {
 protected:
  // The body runs once the members below exist, so the TLS settings are in place before links()
  // asks for the API client.
  NexusLinksTest() { test::applyTestTlsEnv(env, ca, {&nexus}); }

  // The extra slash on the base and the blanks around the version are deliberate: the request
  // checks expect a path without a doubled slash and a version of exactly 0.3.17.
  Result<std::vector<std::string>> links(std::optional<NexusDownloadAuthorization> auth = std::nullopt) {
    return resolveNexusDownloadLinks(ctx, nexusAPIClient(), std::string(kNexusAPIBase) + "/", kKey, 2380, 678, auth,
                                     " 0.3.17 ");
  }
  // Turns either outcome into text, so an unexpected success shows up as "<ok>" in a comparison
  // instead of reading an error that is not there.
  std::string error(const Result<std::vector<std::string>>& r) { return r ? std::string("<ok>") : r.error().message(); }
  // The IDs must equal the ones links() asks for, or the answer would be registered under a path
  // that is not requested.
  void answer(int status, std::string body) {
    nexus.answer(FakeNexusAPI::downloadLinkPath(2380, 678), status, std::move(body));
  }

  // Declaration order matters: nexus is built from ca, so ca must come first. Destruction runs
  // backwards, so env goes while the server and its authority still exist.
  test::TestCertificateAuthority ca;
  FakeNexusAPI nexus{ca};
  test::ScopedEnv env;
};

// The recorded body lists links for file 546 of another game while the request names mod 2380 and
// file 678, so this covers order, canonical form and the request itself, not a match between IDs
// and links.
TEST_F(NexusLinksTest, RealLinkListsComeBackCanonicalAndInOrder) {
  answer(200,
         test::readText(test::dataPath("nexus/FelisDiligens__QuickConfiguration2__download_link_fallout76_546.json")));
  auto r = links();
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 7u);
  EXPECT_EQ((*r)[0],
            "https://cf-files.nexusmods.com/cdn/2590/546/Quick%20Configuration%20v1.12.9-546-v1-12-9-1753040884.zip"
            "?md5=zDc-PAn46WqbiFznKFXIEA&expires=1777734522&user_id=41275740");
  EXPECT_TRUE((*r)[6].starts_with("https://dallas-premium.nexus-cdn.com/2590/546/Quick%20Configuration"));

  auto requests = nexus.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/v1/games/7daystodie/mods/2380/files/678/download_link");
  EXPECT_EQ(requests[0].query, "");
  const auto& h = requests[0].headers;
  EXPECT_EQ(h.find("APIKEY")->second, kKey);
  EXPECT_EQ(h.find("Accept")->second, "application/json");
  EXPECT_EQ(h.find("Application-Name")->second, "Cindervale-Player");
  EXPECT_EQ(h.find("Application-Version")->second, "0.3.17");
  EXPECT_EQ(h.find("Protocol-Version")->second, "1.7.1");
  EXPECT_EQ(h.find("User-Agent")->second, "Cindervale-Player/0.3.17");

  // With an authorization, expires first, then the escaped key.
  answer(200, test::readText(test::dataPath("nexus/dandels__dmodman__download_link_skyrimse_74484.json")));
  // The key is form-encoded: the blank becomes "+", the slash %2F and the plus %2B.
  auto authorized = links(NexusDownloadAuthorization{"a b/c+d", 1779733241});
  ASSERT_TRUE(authorized) << authorized.error().message();
  EXPECT_EQ(authorized->size(), 8u);
  // The fake also still holds the first call's request, so the newest one is read from the back.
  EXPECT_EQ(nexus.requests().back().query, "expires=1779733241&key=a+b%2Fc%2Bd");
}

// 401 and 403 have two meanings. Without an authorization they give the typed
// NexusAuthorizationRequired error, which a caller can tell apart from other failures. With one,
// they give an ordinary error saying that the authorization was rejected or expired.
TEST_F(NexusLinksTest, RefusalsLimitsAndUntrustedLinks) {
  // A refusal without a website authorization asks for one.
  for (int status : {401, 403}) {
    answer(status, R"({"message":"premium only"})");
    auto r = links();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "Nexus requires a one-time website download authorization for this account");
    ASSERT_NE(r.error().as<NexusAuthorizationRequired>(), nullptr) << status;
    // The resolver leaves the page empty.
    EXPECT_EQ(r.error().as<NexusAuthorizationRequired>()->providerPage, "");
  }
  const NexusDownloadAuthorization auth{"abcdefgh", 1779733241};
  // Longer than the 240 characters of a reply body that an error message keeps, so the expected
  // text ends in an ellipsis.
  std::string long300(300, 'x');
  const std::string invalid = "Nexus returned an invalid download-link response";
  const std::string outside = "Nexus returned a delivery URL outside its trusted network";
  // The URI is pasted in without JSON escaping, so it must not contain quotes or backslashes.
  auto entry = [](const std::string& uri) { return R"({"URI":")" + uri + R"("})"; };
  // Builds an array of n identical links, with commas before the second and later ones, so the
  // count is what varies.
  auto many = [&](int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? "," : "") + entry("https://cf-files.nexusmods.com/a.zip");
    return out + "]";
  };
  // Replies with status 200 fail in two ways: a wrong shape or count is invalid, while a link to
  // another host, over http or blank is outside. One bad link refuses the whole list, even after a
  // good one. An empty error body leaves the message ending in a colon and a blank.
  struct Case {
    int status;
    std::string body;
    bool authorized;
    std::string error;
  } cases[] = {
      {401, "", true, "Nexus rejected or expired that one-time Download with Manager authorization"},
      {403, "", true, "Nexus rejected or expired that one-time Download with Manager authorization"},
      {429, "", false, "Nexus rate limit reached while authorizing the archive; wait for the provider quota to reset"},
      {404, "", false, "Nexus download authorization returned 404 Not Found: "},
      {500, long300, false,
       "Nexus download authorization returned 500 Internal Server Error: " + std::string(240, 'x') + "\u2026"},
      {200, "[]", false, invalid},
      {200, "{}", false, invalid},
      {200, "[1]", false, invalid},
      {200, R"([{"name":"x"}])", false, invalid},
      {200, R"([{"URI":7}])", false, invalid},
      {200, many(21), false, invalid},
      {200, "[" + entry("https://cf-files.nexusmods.com/a.zip") + "," + entry("https://files.example.com/a.zip") + "]",
       false, outside},
      {200, "[" + entry("http://cf-files.nexusmods.com/a.zip") + "]", false, outside},
      {200, "[" + entry("  ") + "]", false, outside},
  };
  for (const auto& c : cases) {
    answer(c.status, c.body);
    auto r = links(c.authorized ? std::optional(auth) : std::nullopt);
    EXPECT_EQ(error(r), c.error) << c.status << " " << c.body.substr(0, 80);
    // None of these failures may carry the typed error, including the 401 and 403 rows that were
    // sent with an authorization.
    if (!r) {
      EXPECT_EQ(r.error().as<NexusAuthorizationRequired>(), nullptr) << c.status;
    }
  }

  // Twenty links are fine; keys match in any case.
  answer(200, many(20));
  auto twenty = links();
  ASSERT_TRUE(twenty) << twenty.error().message();
  EXPECT_EQ(twenty->size(), 20u);
  // Also shows that blanks around a link are trimmed.
  answer(200, R"([{"uri":" https://cf-files.nexusmods.com/b.zip "}])");
  EXPECT_EQ(links().value(), std::vector<std::string>{"https://cf-files.nexusmods.com/b.zip"});

  // 1 MiB of reply is read; a longer declared body is refused.
  std::string exact = many(1);
  // The padding goes in before the closing bracket, so the body is exactly kNexusDownloadLinkLimit
  // bytes and still valid JSON. One more blank then crosses the limit.
  exact.insert(exact.size() - 1, std::string(kNexusDownloadLinkLimit - exact.size(), ' '));
  answer(200, exact);
  EXPECT_EQ(error(links()), "<ok>");
  answer(200, exact + " ");
  EXPECT_EQ(error(links()), "Nexus returned too many download-link bytes");

  nexus.stop();
  // The server is stopped, so the call fails in transport. Just the prefix is compared, because
  // the rest of the message comes from the connection error.
  auto down = error(links());
  EXPECT_TRUE(down.starts_with("Nexus download authorization failed: ")) << down;
}

}  // namespace
}  // namespace cv
