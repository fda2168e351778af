/*
 * Checks the Nexus lookup at two levels. The first two tests call the parsing and normalizing
 * functions directly, while the rest run whole lookups against a fake Nexus that the fixture puts
 * in place by way of the environment. A lookup checks its request values, asks for the mod record
 * and then for the file list, and a failure on the way ends it with a message the tests compare.
 * Scripted replies stay in place for later lookups of the same test, so the order of the set calls
 * matters.
 */
#include <gtest/gtest.h>

#include "owner/nexus_lookup.h"
#include "provider/nexus_api.h"
#include "support/fake_nexus.h"
#include "support/scoped_env.h"

namespace cv::owner {
namespace {

using test::FakeNexusAPI;
using test::nexusReply;
using test::sevenDaysMod;

const std::string kKey = std::string(40, 'k');
const Context ctx = Context::background();

TEST(NexusReference, ProjectIDsFromNumbersAndWebsiteURLs) {
  // The three messages tell how far a reference got: domain for a host outside nexusmods.com, noID
  // for the right path with an ID that is no positive number, and generic for the rest, among them
  // a wrong scheme, another game and an extra path segment.
  const std::string generic = "enter a Nexus 7 Days to Die mod URL or numeric project ID";
  const std::string noID = "the Nexus URL does not contain a valid mod project ID";
  const std::string domain = "the project URL must be on nexusmods.com";
  struct Case {
    std::string text;
    int64_t id;
    std::string error;
  } cases[] = {
      {"12345", 12345, ""},
      {" +12345 ", 12345, ""},
      {"https://www.nexusmods.com/7daystodie/mods/12345", 12345, ""},
      {"https://www.nexusmods.com/7daystodie/mods/12345/", 12345, ""},
      {"https://www.nexusmods.com/games/7daystodie/mods/12345", 12345, ""},
      {"https://www.nexusmods.com/7DaysToDie/Mods/12345?tab=files#x", 12345, ""},
      {"HTTPS://nexusmods.com:443/7daystodie/mods/12345", 12345, ""},
      {"https://www.nexusmods.com/7daystodie/mods/abc", 0, noID},
      {"https://www.nexusmods.com/7daystodie/mods/0", 0, noID},
      {"http://www.nexusmods.com/7daystodie/mods/12345", 0, generic},
      {"https://www.nexusmods.com/7daystodie/12345", 0, generic},
      {"https://www.nexusmods.com/skyrim/mods/12345", 0, generic},
      {"https://www.nexusmods.com/x/7daystodie/mods/12345", 0, generic},
      {"https://evil-nexusmods.com/7daystodie/mods/12345", 0, domain},
      {"https://nexusmods.com.evil.example/7daystodie/mods/12345", 0, domain},
      {"0", 0, generic},
      {"-4", 0, generic},
      {"", 0, generic},
      {"mod 12345", 0, generic},
  };
  for (const auto& c : cases) {
    auto r = parseNexusProjectID(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().message();
      EXPECT_EQ(*r, c.id) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().message(), c.error) << c.text;
    }
  }
}

TEST(NexusNormalizing, FilesProjectsImagesAndHeaders) {
  // Kilobytes are multiplied by 1024 and the fraction is dropped: 1.5 gives 1536, and 52428799.9
  // gives 53687091097.6, cut to 53687091097. Negative sizes become 0, and so does 52428800 KB,
  // exactly 50 GiB, so the accepted range ends just below that.
  struct Size {
    double kb;
    int64_t bytes;
  } sizes[] = {{1.5, 1536}, {0, 0}, {-3, 0}, {52428800, 0}, {52428799.9, 53687091097}, {3953, 4047872}};
  for (const auto& s : sizes) {
    NexusFileAPI f;
    f.fileId = 678;
    f.sizeKB = s.kb;
    EXPECT_EQ(nexusNormalizedFile(f, 12345, "3.0").sizeBytes, s.bytes) << s.kb;
  }
  // Blank text counts as missing: the name falls back to project and file ID, the scan status to
  // not-reported.
  NexusFileAPI bare;
  bare.fileId = 678;
  bare.name = "  ";
  bare.externalVirusScanURL = " ";
  bare.modVersion = " 1.2 ";
  bare.categoryName = " MAIN ";
  auto f = nexusNormalizedFile(bare, 12345, " 3.0.1 ");
  EXPECT_EQ(json::encode(f),
            R"({"fileId":678,"fileName":"nexus-12345-678.zip","version":"1.2","gameVersions":["3.0.1"],)"
            R"("channel":"stable","downloadPageUri":"https://www.nexusmods.com/7daystodie/mods/12345)"
            R"(?tab=files\u0026file_id=678","scanStatus":"not-reported","categoryName":"MAIN"})");

  NexusModAPI mod;
  ASSERT_TRUE(json::decode(sevenDaysMod(2380), mod));
  auto p = nexusNormalizedProject(mod, 2380, " clientOnly ");
  EXPECT_EQ(p.title, "RED4ext");
  EXPECT_EQ(p.authorId, "16475274");
  EXPECT_EQ(p.authorName, "WopsS");
  EXPECT_EQ(p.imageUri, "https://staticdelivery.nexusmods.com/mods/3333/images/2380/2380-1618829826-1376548256.png");
  EXPECT_EQ(p.createdAt, "2021-04-19T11:48:03Z");
  EXPECT_EQ(p.side, "clientOnly");
  EXPECT_EQ(p.slug, "2380");
  std::string text = json::encode(p);
  EXPECT_NE(text.find(R"("categories":[],"externalLinks":[])"), std::string::npos) << text;
  NexusModAPI anonymous;
  anonymous.user.name = " uploader ";
  EXPECT_EQ(nexusNormalizedProject(anonymous, 1, "unknown").authorName, "uploader");
  EXPECT_EQ(nexusNormalizedProject(anonymous, 1, "unknown").authorId, "");

  // Zero and negative times count as unset and give empty text. The positive one is read as UTC:
  // 1556668800 is midnight of 1 May 2019, and the other 19367 seconds are 5 h 22 min 47 s.
  EXPECT_EQ(unixRFC3339(0), "");
  EXPECT_EQ(unixRFC3339(-1), "");
  EXPECT_EQ(unixRFC3339(1556688167), "2019-05-01T05:22:47Z");

  // An empty want means the address is refused. What passes is https on nexusmods.com or one of
  // its subdomains, or on a subdomain of nexus-cdn.com but not on that domain itself. The result
  // is trimmed, with its scheme in lower case and an explicit port kept.
  struct Image {
    std::string url, want;
  } images[] = {
      {" https://staticdelivery.nexusmods.com/a.png ", "https://staticdelivery.nexusmods.com/a.png"},
      {"HTTPS://nexusmods.com/a.png", "https://nexusmods.com/a.png"},
      {"https://files.nexus-cdn.com:8443/a.png", "https://files.nexus-cdn.com:8443/a.png"},
      {"https://nexus-cdn.com/a.png", ""},
      {"http://staticdelivery.nexusmods.com/a.png", ""},
      {"https://evilnexusmods.com/a.png", ""},
      {"https://nexusmods.com.evil.example/a.png", ""},
      {"/a.png", ""},
      // Percent-encoded hosts are compared as written, never decoded.
      {"https://evil.com%2F.nexusmods.com/a.png", ""},
      {"https://evil.com%23.nexusmods.com/a.png", ""},
      {"https://nexusmods%2ecom/a.png", ""},
      {"https://staticdelivery%2Enexusmods.com/a.png", ""},
      {"https://%6eexusmods.com/a.png", ""},
  };
  for (const auto& i : images) EXPECT_EQ(trustedNexusImage(i.url), i.want) << i.url;

  // The files reply is the later of the two, so its 99 wins over the project's 100; the project's
  // header is used only where the files reply lacks one. Header names match in any case, and
  // values are trimmed.
  HttpHeaders files, project;
  files.set("X-RL-Hourly-Remaining", " 99 ");
  project.set("x-rl-hourly-remaining", "100");
  project.set("x-rl-daily-remaining", "2000");
  EXPECT_EQ(firstHeader(files, project, "x-rl-hourly-remaining"), "99");
  EXPECT_EQ(firstHeader(files, project, "x-rl-daily-remaining"), "2000");
  EXPECT_EQ(firstHeader(files, project, "x-other"), "");
}

class NexusLookupTest : public ::testing::Test {
 protected:
  NexusLookupTest() { test::applyTestTlsEnv(env, ca, {&nexus}); }

  // The defaults pass the value checks, so a test spells out only what it is about. The address is
  // the program's normal API base; the environment set in the constructor leads it to the fake.
  Result<NexusLookupResponse> lookup(std::string key = kKey, std::string project = "2380",
                                     std::string gameVersion = "3.0", std::string side = "serverAndClient") {
    return lookupNexus(ctx, nexusAPIClient(), kNexusAPIBase, "0.3.17", {key, project, gameVersion, side});
  }
  std::string error(const Result<NexusLookupResponse>& r) { return r ? std::string("<ok>") : r.error().message(); }

  // Declaration order matters: nexus is built from ca, and env, declared last, is undone first,
  // while the fake is still there.
  test::TestCertificateAuthority ca;
  FakeNexusAPI nexus{ca};
  test::ScopedEnv env;
};

TEST_F(NexusLookupTest, NormalizesTheProjectAndItsCurrentFiles) {
  nexus.setMod(2380, sevenDaysMod(2380), {{"X-RL-Hourly-Remaining", "97"}, {"X-RL-Daily-Remaining", "2497"}});
  // Both replies carry an hourly count but only the mod reply a daily one, so the lookup must take
  // 96 from here and 2497 from the mod reply.
  nexus.setFiles(2380, nexusReply("dandels__dmodman__files_morrowind_46599.json"), {{"x-rl-hourly-remaining", "96"}});
  auto r = lookup("  " + kKey + "\t", "https://www.nexusmods.com/7daystodie/mods/2380", " 3.0.1 ", " serverOnly ");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->sourcePage, "https://www.nexusmods.com/7daystodie/mods/2380");
  EXPECT_EQ(r->project.projectUri, r->sourcePage);
  EXPECT_EQ(r->project.side, "serverOnly");
  EXPECT_EQ(r->hourlyRemaining, "96");
  EXPECT_EQ(r->dailyRemaining, "2497");
  // Categories 1, 2 and 3 of the real list, in its order; category 6 is out.
  std::vector<int64_t> ids;
  for (const auto& f : r->files) ids.push_back(f.fileId);
  EXPECT_EQ(ids, (std::vector<int64_t>{1000014316, 1000014601, 1000014602, 1000014603}));
  const auto& main = r->files[1];
  EXPECT_EQ(main.fileName, "Graphic Herbalism MWSE - OpenMW-46599-1-04-1558643353.7z");
  EXPECT_EQ(main.categoryName, "MAIN");
  EXPECT_EQ(main.sizeBytes, 3953 * 1024);
  EXPECT_EQ(main.scanStatus, "provider-scanned");
  EXPECT_EQ(main.gameVersions, std::vector<std::string>{"3.0.1"});
  EXPECT_EQ(main.downloadPageUri, "https://www.nexusmods.com/7daystodie/mods/2380?tab=files&file_id=1000014601");
  auto captured = parseRFC3339(r->capturedAt);
  ASSERT_TRUE(captured);
  EXPECT_EQ(captured->nanos, 0);

  auto requests = nexus.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].path, "/v1/games/7daystodie/mods/2380");
  EXPECT_EQ(requests[1].path, "/v1/games/7daystodie/mods/2380/files");
  const auto& h = requests[1].headers;
  EXPECT_EQ(h.find("APIKEY")->second, kKey);
  EXPECT_EQ(h.find("Accept")->second, "application/json");
  EXPECT_EQ(h.find("Application-Name")->second, "Cindervale-Player");
  EXPECT_EQ(h.find("Application-Version")->second, "0.3.17");
  EXPECT_EQ(h.find("Protocol-Version")->second, "1.7.1");
  EXPECT_EQ(h.find("User-Agent")->second, "Cindervale-Player/0.3.17");

  // Quota headers on neither reply: both keys left out.
  nexus.setMod(2380, sevenDaysMod(2380));
  nexus.setFiles(2380, nexusReply("dandels__dmodman__files_morrowind_46599.json"));
  auto quiet = lookup();
  ASSERT_TRUE(quiet) << quiet.error().message();
  std::string text = json::encode(*quiet);
  EXPECT_EQ(text.find("Remaining"), std::string::npos);
}

TEST_F(NexusLookupTest, RequestValuesAreCheckedBeforeAnyNetworkCall) {
  const std::string badKey = "enter a valid Nexus personal API key; it stays in this local launcher and is never saved";
  // Keys may have 32 to 256 characters, so 31 and 257 fall just outside. The two keys with a blank
  // or line break inside are 41 long and fail for that character alone. Labels and sides must
  // match exactly, which rules out 3.0.0 and ServerOnly.
  struct Case {
    std::string key, project, version, side, error;
  } cases[] = {
      {std::string(31, 'k'), "1", "3.0", "unknown", badKey},
      {std::string(257, 'k'), "1", "3.0", "unknown", badKey},
      {std::string(20, 'k') + " " + std::string(20, 'k'), "1", "3.0", "unknown", badKey},
      {std::string(20, 'k') + "\n" + std::string(20, 'k'), "1", "3.0", "unknown", badKey},
      {kKey, "abc", "3.0", "unknown", "enter a Nexus 7 Days to Die mod URL or numeric project ID"},
      {kKey, "1", "3.0.0", "unknown",
       "choose the exact 7 Days to Die compatibility label: 2.6, 3.0, 3.0.1, 3.1.0, 3.2.0, or 3.3.0"},
      {kKey, "1", "3.0", "ServerOnly",
       "choose whether this mod is server-only, client-only, or required on both sides"},
  };
  for (const auto& c : cases) EXPECT_EQ(error(lookup(c.key, c.project, c.version, c.side)), c.error) << c.key;
  EXPECT_EQ(nexus.requests().size(), 0u);

  // Keys of 32 and 256 bytes get as far as Nexus.
  nexus.answer(FakeNexusAPI::modPath(1), 404, "");
  for (size_t n : {32, 256}) {
    EXPECT_EQ(error(lookup(std::string(n, 'k'), "1")), "Nexus returned 404 Not Found: 404 Not Found") << n;
    EXPECT_EQ(nexus.requests().back().headers.find("APIKEY")->second, std::string(n, 'k'));
  }
}

TEST_F(NexusLookupTest, ProjectAndFileChecks) {
  nexus.setMod(2380, nexusReply("djkovrik__NXMods__mod_cyberpunk2077_2380.json"));
  EXPECT_EQ(error(lookup()), "Nexus returned metadata for a different game or project");
  // The record of project 2380 is served under 2381: the ID inside the reply must match the one
  // asked for.
  nexus.setMod(2381, sevenDaysMod(2380));
  EXPECT_EQ(error(lookup(kKey, "2381")), "Nexus returned metadata for a different game or project");

  json::Value hidden = nexusReply("FelisDiligens__QuickConfiguration2__mod_fallout76_546_hidden.json");
  // The game name is swapped, in mixed case, so the record passes the game check and reaches the
  // one for availability.
  hidden["domain_name"] = "7DaysToDie";
  nexus.setMod(546, hidden);
  EXPECT_EQ(error(lookup(kKey, "546")), "this Nexus project is unavailable or not published");
  // The available flag alone does not let the project through; the rest of the record still marks
  // it as unpublished.
  hidden["available"] = true;
  nexus.setMod(546, hidden);
  EXPECT_EQ(error(lookup(kKey, "546")), "this Nexus project is unavailable or not published");

  nexus.setMod(2380, sevenDaysMod(2380));
  nexus.setFiles(2380, nexusReply("FelisDiligens__QuickConfiguration2__files_fallout76_546_null-fields.json"));
  const std::string none = "Nexus returned no current main, update, or optional files for this project";
  EXPECT_EQ(error(lookup()), none);
  json::Value files = json::Value::object();
  files["files"] = json::Value::array();
  // These are file IDs 14 to 17 in categories 4 to 7, none of them main, update or optional, so
  // all four are dropped. The entry after the loop has a fitting category but the ID 0, which
  // drops it too.
  for (int category = 4; category <= 7; ++category) {
    files["files"].push_back({{"file_id", 10 + category}, {"category_id", category}, {"file_name", "a.zip"}});
  }
  files["files"].push_back({{"file_id", 0}, {"category_id", 1}, {"file_name", "zero.zip"}});
  nexus.setFiles(2380, files);
  EXPECT_EQ(error(lookup()), none);
  files["files"].push_back({{"file_id", 678}, {"category_id", 2}});
  nexus.setFiles(2380, files);
  auto one = lookup();
  ASSERT_TRUE(one) << one.error().message();
  ASSERT_EQ(one->files.size(), 1u);
  EXPECT_EQ(one->files[0].fileName, "nexus-2380-678.zip");
}

TEST_F(NexusLookupTest, NexusErrorsAndLimits) {
  const std::string base = FakeNexusAPI::modPath(7);
  std::string long300(300, 'x');
  // A blank body is replaced by the status text, other bodies are trimmed, and a long one is cut:
  // of 300 characters 240 remain, followed by an ellipsis. The codes 401, 403 and 429 have fixed
  // messages instead.
  struct Case {
    int status;
    std::string body, error;
  } cases[] = {
      {401, "{}", "Nexus rejected that API key; check it in the local companion and try again"},
      {403, "", "Nexus rejected that API key; check it in the local companion and try again"},
      {429, "", "Nexus rate limit reached; wait for the provider quota to reset and try again"},
      {404, "  ", "Nexus returned 404 Not Found: 404 Not Found"},
      {500, long300, "Nexus returned 500 Internal Server Error: " + std::string(240, 'x') + "\u2026"},
      {502, " upstream down \n", "Nexus returned 502 Bad Gateway: upstream down"},
  };
  for (const auto& c : cases) {
    nexus.answer(base, c.status, c.body);
    EXPECT_EQ(error(lookup(kKey, "7")), c.error) << c.status;
  }
  nexus.answer(base, 200, "[1,2]");
  EXPECT_TRUE(error(lookup(kKey, "7")).starts_with("Nexus returned invalid metadata: ")) << error(lookup(kKey, "7"));

  // 8 MiB of metadata is read; one byte more is refused.
  json::Value mod = sevenDaysMod(7);
  std::string exact = mod.dump();
  // The padding goes in front of the closing brace. Its fixed part is 9 characters, 8 for the
  // comma, the quoted key, the colon and the opening quote and 1 for the closing quote, so taking
  // the old size and 9 from the limit lands exactly on it.
  exact.insert(exact.size() - 1,
               std::string(",\"pad\":\"") + std::string(kNexusMetadataLimit - exact.size() - 9, 'p') + "\"");
  ASSERT_EQ(exact.size(), static_cast<size_t>(kNexusMetadataLimit));
  nexus.answer(base, 200, exact);
  // This 404 belongs to the file list, which is not set for project 7, so the record at the limit
  // was accepted.
  EXPECT_EQ(error(lookup(kKey, "7")), "Nexus returned 404 Not Found: {\"error\":\"not found\"}");
  // A trailing blank leaves the JSON valid, so only the size can cause the refusal.
  nexus.answer(base, 200, exact + " ");
  EXPECT_EQ(error(lookup(kKey, "7")), "Nexus metadata response exceeded the local safety limit");
}

TEST_F(NexusLookupTest, RedirectsStayOnTheAPIHostAndAreFewerThanThree) {
  auto redirect = [&](const std::string& from, const std::string& to) {
    // The handler keeps its own copy of the target because it runs later, when the arguments are
    // gone.
    nexus.route("GET", from, [to](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", to);
    });
  };
  nexus.setMod(2380, sevenDaysMod(2380));
  nexus.setFiles(2380, nexusReply("dandels__dmodman__files_morrowind_46599.json"));
  redirect("/v1/games/7daystodie/mods/1", "/v1/hop/1");
  redirect("/v1/hop/1", "https://api.nexusmods.com/v1/games/7daystodie/mods/2380");
  // Two hops end at a different project's record: the chain was followed.
  EXPECT_EQ(error(lookup(kKey, "1")), "Nexus returned metadata for a different game or project");

  // One more hop in front makes the chain 2, 1, hop, 2380: three redirects, and the third is
  // refused.
  redirect("/v1/games/7daystodie/mods/2", "/v1/games/7daystodie/mods/1");
  auto tooMany = error(lookup(kKey, "2"));
  EXPECT_TRUE(tooMany.starts_with("Nexus metadata request failed: ")) << tooMany;
  EXPECT_TRUE(tooMany.ends_with("too many Nexus API redirects")) << tooMany;

  // Leaving https, moving to another Nexus host and a host that only begins with the API's name
  // are all refused.
  for (std::string target : {"http://api.nexusmods.com/v1/x", "https://www.nexusmods.com/v1/x",
                             "https://api.nexusmods.com.evil.example/v1/x"}) {
    redirect("/v1/games/7daystodie/mods/3", target);
    auto outside = error(lookup(kKey, "3"));
    EXPECT_TRUE(outside.ends_with("Nexus API redirected outside its trusted host")) << target << ": " << outside;
  }
}

}  // namespace
}  // namespace cv::owner
