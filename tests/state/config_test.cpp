/*
 * Checks how the data folder is chosen, how config.json is loaded and saved, and how a file is
 * swapped in atomically. Tests that depend on environment variables set them through a scoped
 * guard, and tests that touch the disk work in a temporary folder of their own. Saved text is
 * compared byte for byte, so a change in the written format shows up here.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "state/config.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace cv {
namespace {

using test::TempDir;

using EnvGuard = test::ScopedEnv;

// The variables start out all set and are taken away one at a time, so each step proves which one
// comes next. When none is left, the error names the first variable tried, not the last.
TEST(DataRoot, FallsBackThroughTheVariables) {
  EnvGuard env;
  env.set("LOCALAPPDATA", "/l");
  env.set("APPDATA", "/a");
  env.set("XDG_DATA_HOME", "/x");
  env.set("HOME", "/h");
  EXPECT_EQ(dataRoot().value(), "/l/CindervalePlayer");
  // An empty value must count as unset; otherwise the result would be a path starting at the root
  // folder.
  env.set("LOCALAPPDATA", "");
  EXPECT_EQ(dataRoot().value(), "/a/CindervalePlayer");
  env.unset("APPDATA");
  EXPECT_EQ(dataRoot().value(), "/x/CindervalePlayer");
  env.unset("XDG_DATA_HOME");
  EXPECT_EQ(dataRoot().value(), "/h/.local/share/CindervalePlayer");
  env.unset("HOME");
  auto none = dataRoot();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "LOCALAPPDATA is not available");
}

// Loading creates the data folder and its parents, but it must not leave a config.json behind.
TEST(Config, MissingFileGivesDefaultsAndWritesNothing) {
  EnvGuard env;
  env.set(kGameDirEnv, "/games/7dtd");
  TempDir dir;
  auto data = dir.path() / "nested" / "CindervalePlayer";
  auto c = loadConfig(data);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->apiUrl, kDefaultServiceOrigin);
  EXPECT_EQ(c->gameDir, "/games/7dtd");
  EXPECT_FALSE(c->active);
  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_TRUE(std::filesystem::is_empty(data));
}

// Keys match regardless of case and unknown keys such as "other" are ignored. Only an empty or
// absent value falls back: three spaces are kept as the game folder.
TEST(Config, StoredValuesWinAndEmptyOnesFallBack) {
  EnvGuard env;
  env.set(kGameDirEnv, "/env/game");
  TempDir dir;
  struct Case {
    std::string file, api, game;
  } cases[] = {
      {"{}", kDefaultServiceOrigin, "/env/game"},
      {R"({"apiUrl":"http://x","gameDir":"   "})", "http://x", "   "},  // blank is not empty
      {R"({"APIURL":"http://y","GameDir":"/saved","other":[1]})", "http://y", "/saved"},
  };
  for (const auto& c : cases) {
    test::writeText(dir.path() / "config.json", c.file);
    auto got = loadConfig(dir.path());
    ASSERT_TRUE(got) << c.file;
    EXPECT_EQ(got->apiUrl, c.api) << c.file;
    EXPECT_EQ(got->gameDir, c.game) << c.file;
  }
}

// The samples are a cut-off document, a value of the wrong type, a root that is not an object, and
// text that is not JSON.
TEST(Config, MalformedFileFailsEveryLoadAndIsLeftAlone) {
  TempDir dir;
  for (std::string bad : {R"({"apiUrl":"http)", R"({"gameDir":5})", R"([])", "garbage"}) {
    test::writeText(dir.path() / "config.json", bad);
    // The second load would succeed if the first had replaced the broken file with defaults.
    for (int i = 0; i < 2; ++i) {
      auto c = loadConfig(dir.path());
      ASSERT_FALSE(c) << bad;
      EXPECT_TRUE(c.error().message().starts_with("read local config: ")) << c.error().message();
    }
    EXPECT_EQ(test::readText(dir.path() / "config.json"), bad);
  }
}

TEST(Config, SaveWritesTheExactFormatAndRoundTrips) {
  TempDir dir;
  ActiveState a;
  a.tenantSlug = "tenant";
  a.serverSlug = "srv";
  a.manifestFingerprint = std::string(64, 'a');
  a.stagePath = "/data/staged/x";
  a.folders = {"A<B>&"};
  ASSERT_TRUE(saveConfig(dir.path(), "https://svc", "/game", a));
  std::string text = test::readText(dir.path() / "config.json");
  EXPECT_EQ(text,
            "{\n  \"apiUrl\": \"https://svc\",\n  \"gameDir\": \"/game\",\n  \"active\": {\n"
            "    \"tenantSlug\": \"tenant\",\n    \"serverSlug\": \"srv\",\n"
            "    \"manifestFingerprint\": \"" +
                std::string(64, 'a') +
                "\",\n"
                "    \"stagePath\": \"/data/staged/x\",\n    \"folders\": [\n      \"A\\u003cB\\u003e\\u0026\"\n    "
                "]\n  }\n}");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "config.json.partial"));
  auto back = loadConfig(dir.path());
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->active);
  EXPECT_EQ(back->active->folders[0], "A<B>&");

  // Without an active state the whole "active" key is left out, while an empty game folder is
  // still written as "".
  ASSERT_TRUE(saveConfig(dir.path(), "https://svc", "", std::nullopt));
  EXPECT_EQ(test::readText(dir.path() / "config.json"), "{\n  \"apiUrl\": \"https://svc\",\n  \"gameDir\": \"\"\n}");
}

TEST(WriteJSONAtomic, ReplacesAFolderInTheWayAndCreatesParents) {
  TempDir dir;
  auto target = dir.path() / "a" / "b" / "file.json";
  ASSERT_TRUE(writeJSONFileAtomic(target, "{}"));
  EXPECT_EQ(test::readText(target), "{}");
  ASSERT_TRUE(writeJSONFileAtomic(target, "{\"x\":1}"));
  EXPECT_EQ(test::readText(target), "{\"x\":1}");
  // An empty folder where the file should be: the first move is refused, the
  // folder is removed and the move repeated.
  auto blocked = dir.path() / "blocked.json";
  std::filesystem::create_directory(blocked);
  ASSERT_TRUE(writeJSONFileAtomic(blocked, "[]"));
  EXPECT_EQ(test::readText(blocked), "[]");
}

}  // namespace
}  // namespace cv
