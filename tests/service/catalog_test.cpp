/*
 * Checks how service links are built and how catalog replies are fetched, decoded and merged. The
 * address tests compare strings alone, while the others register replies by path on a local
 * FakeService and pass its URL to the fetch functions. A later reply for the same path takes over
 * from the earlier one, so the order of registration and call matters. The library test follows
 * the blueprint list through the entries of its blueprints into one merged list of mods.
 */
#include <gtest/gtest.h>

#include <thread>

#include "service/catalog.h"
#include "support/fake_service.h"

namespace cv {
namespace {

using json::Value;
using test::FakeService;

// A reference is resolved as in a browser: a leading slash replaces the whole path, a relative one
// replaces the last segment, so /prefix/v1 with files/p.zip gives /prefix/files/p.zip, and a bare
// query keeps the path. An escaped %2F is not decoded. When the base or the reference cannot be
// parsed, the reference comes back unchanged and no error is raised.
TEST(Endpoint, ResolvesServicePathsAndKeepsAbsoluteLinks) {
  struct Case {
    std::string base, ref, want;
  } cases[] = {
      {"https://svc.example", "/api/modsets", "https://svc.example/api/modsets"},
      {"  https://svc.example///  ", "/api/modsets", "https://svc.example/api/modsets"},
      {"https://svc.example/prefix/v1", "/api/modsets", "https://svc.example/api/modsets"},
      {"https://svc.example/prefix/v1", "files/p.zip", "https://svc.example/prefix/files/p.zip"},
      {"https://svc.example", "https://cdn.example/p.zip?x=1", "https://cdn.example/p.zip?x=1"},
      {"http://127.0.0.1:9", "HTTP://Other/p", "HTTP://Other/p"},
      {"https://svc.example", "//cdn.example/p.zip", "https://cdn.example/p.zip"},
      {"https://svc.example/a", "?q=1", "https://svc.example/a?q=1"},
      {"https://svc.example/a/b", "../c/./d", "https://svc.example/c/d"},
      {"https://svc.example", "/api/player-servers/a%2Fb/c", "https://svc.example/api/player-servers/a%2Fb/c"},
      {"not a url", "/api/x", "/api/x"},
      {"https://svc.example", "bad ref with space", "bad ref with space"},
      {"http://127.0.0.1:4321", "0/pkg.zip", "http://127.0.0.1:4321/0/pkg.zip"},
      {"http://127.0.0.1:4321/", "0/pkg.zip", "http://127.0.0.1:4321/0/pkg.zip"},
      // A port that is not all digits leaves no base to resolve against.
      {"http://127.0.0.1:4321x", "0/pkg.zip", "0/pkg.zip"},
      {"http://127.0.0.1:4321x", "/api/modsets", "/api/modsets"},
      {"http://[::1]x", "0/pkg.zip", "0/pkg.zip"},
  };
  for (const auto& c : cases) EXPECT_EQ(endpoint(c.base, c.ref), c.want) << c.base << " + " << c.ref;
  // Blanks are trimmed before the trailing slashes; otherwise the last blank would shield them.
  EXPECT_EQ(normalizeAPI("  http://x/// "), "http://x");
  // Unicode spaces are trimmed too. The zero-width U+200B is not white space, so it stays, and the
  // slash before it is then not at the end and stays as well.
  EXPECT_EQ(normalizeAPI("\u3000https://svc.example/\u00a0"), "https://svc.example");
  EXPECT_EQ(normalizeAPI("https://svc.example/\u200b"), "https://svc.example/\u200b");
}

// Escaping the slash keeps a slug in one path segment. Text is escaped byte by byte, so the two
// UTF-8 bytes of an accented e become %C3%A9.
TEST(Endpoint, EscapesPathSegments) {
  EXPECT_EQ(escapePathSegment("abc-_.~:@&=+$XYZ09"), "abc-_.~:@&=+$XYZ09");
  EXPECT_EQ(escapePathSegment("a/b?c;d,e%f g#"), "a%2Fb%3Fc%3Bd%2Ce%25f%20g%23");
  EXPECT_EQ(escapePathSegment("caf\xc3\xa9"), "caf%C3%A9");
}

// The message is the status line, followed by a colon and the service's error text if the body has
// one. HTML and an empty error leave the status line alone.
TEST(GetJSON, StatusHandlingAndErrorBodies) {
  FakeService svc;
  svc.reply("/api/player-servers/a/b", 404, R"({"error":"server not found"})");
  svc.reply("/api/player-servers/c/d", 503, "<html>down</html>", "text/html");
  svc.reply("/api/player-servers/e/f", 500, R"({"error":""})");
  auto ctx = Context::background();

  auto notFound = fetchManifest(ctx, svc.url(), "a", "b");
  ASSERT_FALSE(notFound);
  EXPECT_EQ(notFound.error().message(), "404 Not Found: server not found");
  EXPECT_EQ(fetchManifest(ctx, svc.url(), "c", "d").error().message(), "503 Service Unavailable");
  EXPECT_EQ(fetchManifest(ctx, svc.url(), "e", "f").error().message(), "500 Internal Server Error");
}

TEST(GetJSON, MalformedWrongTypeAndOversizedBodiesFail) {
  FakeService svc;
  // The count is text where a number belongs, and that one wrong type fails the whole list.
  svc.reply("/api/player-servers", 200, R"([{"tenantSlug":"t","blueprint":{"clientModCount":"2"}}])");
  svc.reply("/api/modsets", 200, R"([{"slug":"a"},)");
  // A complete first value inside the limit is read; trailing bytes are ignored.
  svc.reply("/api/modsets/ok", 200, R"({"slug":"ok"} {"slug":"ignored"})");
  // 9 << 20 is 9 MiB of text inside one string. The JSON is complete, yet the call reports an
  // unexpected end of input, the same message as for the truncated list: an oversized body is cut,
  // not named as too large.
  std::string big = R"({"slug":")" + std::string(9 << 20, 'x') + R"("})";
  svc.reply("/api/modsets/big", 200, big);
  auto ctx = Context::background();

  EXPECT_FALSE(fetchServers(ctx, svc.url()));
  auto truncated = fetchBlueprints(ctx, svc.url());
  ASSERT_FALSE(truncated);
  EXPECT_EQ(truncated.error().message(), "unexpected end of JSON input");
  auto ok = fetchBlueprint(ctx, svc.url(), "ok");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->slug, "ok");
  auto tooBig = fetchBlueprint(ctx, svc.url(), "big");
  ASSERT_FALSE(tooBig);
  EXPECT_EQ(tooBig.error().message(), "unexpected end of JSON input");
}

// The handler waits 1500 ms against a deadline of 200 ms, so the call must end by the deadline and
// not by the reply. The error has to stay recognisable as a deadline and still name the path.
TEST(GetJSON, SlowRepliesEndAtTheCallersDeadline) {
  FakeService svc;
  svc.route("GET", "/api/player-servers", [](const httplib::Request&, httplib::Response& res) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    res.set_content("[]", "application/json");
  });
  auto r = fetchServers(Context::background().withTimeout(std::chrono::milliseconds(200)), svc.url());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errDeadlineExceeded()));
  EXPECT_NE(r.error().message().find("/api/player-servers"), std::string::npos);
}

TEST(FetchManifest, EscapesSlugsAndRequiresAFingerprint) {
  FakeService svc;
  Value manifest = {{"server", {{"tenantSlug", "t"}, {"connectAddress", "1.2.3.4:26900"}}},
                    {"blueprint", {{"slug", "b"}, {"manifestFingerprint", ""}}},
                    {"clientArtifacts", Value::array()}};
  // Registered under the escaped path, so a request with raw slugs would miss it. The base passed
  // below ends in a slash, which must not be doubled.
  svc.reply("/api/player-servers/a%2Fb/c%20d", 200, manifest.dump());
  auto r = fetchManifest(Context::background(), svc.url() + "/", "a/b", "c d");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "server did not provide a verified blueprint fingerprint");

  // dump() made a copy of the text, so changing the manifest has no effect on the fake until the
  // reply is registered again.
  manifest["blueprint"]["manifestFingerprint"] = std::string(64, 'F');
  // The outermost braces make an array that holds one artifact object.
  manifest["clientArtifacts"] = {{{"canonicalId", "abc"}, {"sizeBytes", 10}, {"packageChunkSha256", {"x"}}}};
  svc.reply("/api/player-servers/a%2Fb/c%20d", 200, manifest.dump());
  r = fetchManifest(Context::background(), svc.url(), "a/b", "c d");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->server.connectAddress, "1.2.3.4:26900");
  ASSERT_EQ(r->clientArtifacts.size(), 1u);
  EXPECT_EQ(r->clientArtifacts[0].sizeBytes, 10);
  EXPECT_EQ(r->clientArtifacts[0].packageChunks.size(), 1u);
}

// Mods are merged by ID and digest together: six entries hold three distinct pairs, m1/aa, m1/cc
// and m2/bb. The result is sorted by display name, so Alpha comes first although m1 is listed
// first. The blueprint references of a mod are not merged, so m2 has one from "one" and two from
// "two".
TEST(FetchLibraryMods, DeduplicatesByIdAndDigestInBlueprintOrder) {
  FakeService svc;
  svc.setBlueprints(Value::array({{{"slug", "one"}, {"name", "One"}, {"testedGameVersion", "2.0"}},
                                  {{"slug", "two"}, {"name", "Two"}, {"testedGameVersion", "2.1"}}}));
  auto entry = [](const char* id, const char* name, const char* sha) {
    return Value{{"canonicalId", id}, {"displayName", name}, {"sha256", sha}, {"provider", "service"}};
  };
  svc.setBlueprint("one", {{"slug", "one"}, {"entries", {entry("m1", "Zeta", "aa"), entry("m2", "Alpha", "bb")}}});
  svc.setBlueprint("two", {{"slug", "two"},
                           {"entries",
                            {entry("m1", "Zeta", "aa"), entry("m1", "Zeta", "cc"), entry("m2", "Alpha", "bb"),
                             entry("m2", "Alpha", "bb")}}});
  auto mods = fetchLibraryMods(Context::background(), svc.url());
  ASSERT_TRUE(mods) << mods.error().message();
  ASSERT_EQ(mods->size(), 3u);
  EXPECT_EQ((*mods)[0].displayName, "Alpha");
  ASSERT_EQ((*mods)[0].blueprints.size(), 3u);  // listed twice under "two"
  EXPECT_EQ((*mods)[0].blueprints[0].slug, "one");
  EXPECT_EQ((*mods)[0].blueprints[2].slug, "two");
  EXPECT_EQ((*mods)[1].displayName, "Zeta");
  EXPECT_EQ((*mods)[2].displayName, "Zeta");
  // Both Zeta mods have the same name, so their digests are compared as a set and their relative
  // order is left open.
  std::set<std::string> shas{(*mods)[1].sha256, (*mods)[2].sha256};
  EXPECT_EQ(shas, (std::set<std::string>{"aa", "cc"}));
  for (const auto& m : *mods) {
    // Finds the mod by digest because its position is not fixed; it appears in both blueprints and
    // lists "two" second.
    if (m.sha256 == "aa") {
      ASSERT_EQ(m.blueprints.size(), 2u);
      EXPECT_EQ(m.blueprints[1].testedGameVersion, "2.1");
    }
  }

  // The list and blueprint "one" still answer, so this shows that a single failed blueprint fails
  // the whole call with no partial list.
  svc.reply("/api/modsets/two", 500, R"({"error":"broken"})");
  auto failed = fetchLibraryMods(Context::background(), svc.url());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "500 Internal Server Error: broken");
}

}  // namespace
}  // namespace cv
