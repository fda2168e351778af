// The real program binary, run in a sandbox against the fake service.
#include <gtest/gtest.h>

#include "app/app.h"
#include "support/fake_service.h"
#include "support/sandbox.h"

namespace cv {
namespace {

using json::Value;
using test::FakeService;
using test::Sandbox;

TEST(Cli, VersionLine) {
  Sandbox sb;
  // All three spellings must give the same single line. The whole of standard output is compared,
  // so an extra line or a missing final newline fails too, and standard error has to stay empty.
  for (const char* word : {"version", "-version", "--version"}) {
    auto r = sb.run({word});
    EXPECT_EQ(r.exitCode, 0) << word;
    EXPECT_EQ(r.out, "Cindervale Player 0.3.17\n") << word;
    EXPECT_EQ(r.err, "");
  }
}

// The usage text is an error report here. It goes to standard error with exit code 1, even for the
// help words, and standard output stays empty so that a script reading it gets nothing.
TEST(Cli, UnknownCommandsPrintUsageAndFail) {
  Sandbox sb;
  const std::string usage =
      "Cindervale Player - verified 7 Days to Die server launcher\n"
      "\n"
      "Usage:\n"
      "  cindervale-player serve                         Open the local server browser\n"
      "  cindervale-player servers                       List player-enabled servers\n"
      "  cindervale-player connect -tenant T -server S   Prepare verified mods and join\n"
      "  cindervale-player deactivate                    Remove only Cindervale-managed player mods\n"
      "  cindervale-player version\n"
      "\n"
      "Common options: -api https://cindervale.example  -game-dir \"path to 7 Days To Die\"\n"
      "Set CV_PLAYER_GAME_DIR to make a custom game location permanent.\n";
  struct Case {
    std::string word, quoted;
  } cases[] = {{"help", "\"help\""},
               {"-h", "\"-h\""},
               {"--help", "\"--help\""},
               {"Servers", "\"Servers\""},
               {"tab\there", "\"tab\\there\""},
               {"x\u00a0y", "\"x\\u00a0y\""},
               {"x\u200by\u3000", "\"x\\u200by\\u3000\""}};
  for (const auto& c : cases) {
    auto r = sb.run({c.word});
    EXPECT_EQ(r.exitCode, 1) << c.word;
    EXPECT_EQ(r.out, "");
    // The message follows the usage with nothing between them or after it, because the whole
    // stream is compared.
    EXPECT_EQ(r.err, usage + "Cindervale Player: unknown command " + c.quoted + "\n") << c.word;
  }
}

// Asking for the help of a subcommand also counts as a failure. The flag list comes first and the
// program's own error line comes last, so the tests look for the flags anywhere but pin the end of
// the stream.
TEST(Cli, FlagErrorsAndHelpFailWithTheFlagList) {
  Sandbox sb;
  auto help = sb.run({"serve", "-h"});
  EXPECT_EQ(help.exitCode, 1);
  EXPECT_NE(help.err.find("-port int"), std::string::npos) << help.err;
  EXPECT_NE(help.err.find("Loopback UI port (default 8789)"), std::string::npos);
  EXPECT_TRUE(help.err.ends_with("Cindervale Player: flag: help requested\n")) << help.err;

  // Two dashes are accepted but reported as one: --bogus appears as -bogus. The message is printed
  // twice, once before the flag list and once as the closing error line.
  auto undefined = sb.run({"servers", "--bogus"});
  EXPECT_EQ(undefined.exitCode, 1);
  EXPECT_TRUE(undefined.err.starts_with("flag provided but not defined: -bogus\nUsage of servers:\n  -api string\n"))
      << undefined.err;
  EXPECT_TRUE(undefined.err.ends_with("Cindervale Player: flag provided but not defined: -bogus\n"));

  // Nothing follows -api, so there is no value left to take.
  auto missing = sb.run({"servers", "-api"});
  EXPECT_EQ(missing.exitCode, 1);
  EXPECT_TRUE(missing.err.ends_with("Cindervale Player: flag needs an argument: -api\n")) << missing.err;

  // A boolean flag takes its value after an equals sign, and a word that is no boolean is refused
  // instead of being read as true.
  auto badBool = sb.run({"connect", "-no-launch=maybe"});
  EXPECT_EQ(badBool.exitCode, 1);
  EXPECT_NE(badBool.err.find("invalid boolean value \"maybe\" for -no-launch"), std::string::npos) << badBool.err;

  auto badInt = sb.run({"serve", "-port", "http"});
  EXPECT_EQ(badInt.exitCode, 1);
  EXPECT_NE(badInt.err.find("invalid value \"http\" for flag -port"), std::string::npos) << badInt.err;
}

TEST(Cli, ServersListsTheCatalogueInOrder) {
  FakeService svc;
  // The second entry has no blueprint and carries a key the program does not know. It must still
  // be listed, with a count of 0, so that additions to the service do not break the listing.
  svc.setServers(Value::array({{{"tenantSlug", "cinder"},
                                {"serverSlug", "alpha"},
                                {"name", "Alpha Horde"},
                                {"connectAddress", "203.0.113.5:26900"},
                                {"blueprint", {{"clientModCount", 3}, {"manifestFingerprint", std::string(64, 'a')}}}},
                               {{"tenantSlug", "ember"},
                                {"serverSlug", "vanilla"},
                                {"name", "Plain & Simple"},
                                {"connectAddress", "198.51.100.7:26900"},
                                {"unknownKey", true}}}));
  Sandbox sb;
  // Flags take both forms, with one or two dashes; positional leftovers are ignored.
  for (std::vector<std::string> args : {std::vector<std::string>{"servers", "-api", svc.url()},
                                        std::vector<std::string>{"servers", "--api=" + svc.url() + "/", "extra"}}) {
    auto r = sb.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out,
              "cinder/alpha\tAlpha Horde\t203.0.113.5:26900\t3 client mod(s)\n"
              "ember/vanilla\tPlain & Simple\t198.51.100.7:26900\t0 client mod(s)\n");
    EXPECT_EQ(r.err, "");
  }
  // One request for each of the two runs. The trailing slash in the second address must therefore
  // lead to the same path as the first.
  EXPECT_EQ(svc.requestCount("/api/player-servers"), 2u);
}

TEST(Cli, ServersReportsAnEmptyListAndServiceErrors) {
  FakeService svc;
  Sandbox sb;
  svc.setServers(Value::array());
  auto empty = sb.run({"servers", "-api", svc.url()});
  EXPECT_EQ(empty.exitCode, 0);
  EXPECT_EQ(empty.out, "No player-enabled Cindervale servers are currently listed.\n");

  // A JSON null in place of the list counts as an empty list, not as an error.
  svc.reply("/api/player-servers", 200, "null");
  EXPECT_EQ(sb.run({"servers", "-api", svc.url()}).out, "No player-enabled Cindervale servers are currently listed.\n");

  // For a failed request the status line and the service's own "error" text are joined into one
  // message.
  svc.reply("/api/player-servers", 503, R"({"error":"maintenance until 18:00"})");
  auto down = sb.run({"servers", "-api", svc.url()});
  EXPECT_EQ(down.exitCode, 1);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "Cindervale Player: 503 Service Unavailable: maintenance until 18:00\n");

  // The slug is a number where a string is expected. The run fails as a whole, and no partial list
  // reaches standard output.
  svc.reply("/api/player-servers", 200, R"([{"tenantSlug":1}])");
  auto wrongType = sb.run({"servers", "-api", svc.url()});
  EXPECT_EQ(wrongType.exitCode, 1);
  EXPECT_EQ(wrongType.out, "");

  // This has to be the last case, since every earlier one needs the service to answer. Only the
  // start of the message is compared; the reason after the colon is left open.
  svc.stop();
  auto unreachable = sb.run({"servers", "-api", svc.url()});
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_TRUE(unreachable.err.starts_with("Cindervale Player: Get \"" + svc.url() + "/api/player-servers\": "))
      << unreachable.err;
}

}  // namespace
}  // namespace cv
