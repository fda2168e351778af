// nxm:// links: the shape check of a handed-over link, and the per-user
// registration of the program as the scheme's handler (the Windows registry
// entries as data; the Linux desktop entry written into a sandboxed home).
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "owner/nxm_handler.h"
#include "platform/process.h"
#include "support/sandbox.h"
#include "support/scoped_env.h"

namespace cv {
namespace {

namespace fs = std::filesystem;
using owner::validateIncomingNXMShape;

// Each message stands for one kind of failure: the scheme and host, the path, or the key and
// expires values. IDs that do not parse get messages of their own, written out in the cases.
const std::string kNotSevenDays = "Cindervale accepts only Nexus 7 Days to Die nxm:// links";
const std::string kNotOneFile = "the Nexus handoff link does not identify one 7 Days to Die mod file";
const std::string kNoAuthorization = "the Nexus handoff link has no one-time download authorization";

// Blank lines are skipped, so the count the test asserts is the number of links, whatever line
// breaks end the data file.
std::vector<std::string> realLinks() {
  std::istringstream in(test::readText(test::dataPath("nexus/nxm_links.txt")));
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) out.push_back(line);
  }
  return out;
}

// The real link with its game replaced by 7daystodie.
std::string forSevenDays(const std::string& link) {
  // The index points just past the scheme's two slashes. Only the text from there to the next
  // slash is swapped, so path and query stay as captured; a link with no slash after its host does
  // not fit here.
  size_t host = link.find("://") + 3;
  return link.substr(0, host) + "7daystodie" + link.substr(link.find('/', host));
}

TEST(NXMShape, RealAndCraftedLinks) {
  const auto real = realLinks();
  ASSERT_EQ(real.size(), 2u);
  struct Case {
    std::string link;
    std::string error;  // empty: accepted
  };
  // Scheme, game and path words match in any case, while the query keys must be lower case. Extra
  // slashes at either end of the path are ignored, but one between mods and the ID makes an empty
  // segment and fails. IDs need only parse as integers: 0, +12 and -34 pass, since this check is
  // about the shape alone.
  std::vector<Case> cases = {
      // The real links name other games (SkyrimSE, fallout76).
      {real[0], kNotSevenDays},
      {real[1], kNotSevenDays},
      // The same links for this game pass, user_id and all; the first has
      // long expired, which only the receiving instance checks.
      {forSevenDays(real[0]), ""},
      {forSevenDays(real[1]), ""},
      {"nxm://7daystodie/mods/1234/files/5678?key=abc&expires=1700000000", ""},
      {"  NXM://7DaysToDie/MODS/12/Files/34/?expires=1&key=k \n", ""},
      {"nxm://7daystodie//mods/12/files/34//?key=k&expires=1", ""},
      {"nxm://7daystodie/mods/0/files/34?key=k&expires=1", ""},
      {"nxm://7daystodie/mods/+12/files/-34?key=k&expires=1", ""},
      {"nxm://7daystodie/mods/12/files/34?key=k&expires=1#fragment", ""},
      // Not this game's nxm link.
      {"nxm://skyrimspecialedition/mods/12/files/34?key=k&expires=1", kNotSevenDays},
      {"https://7daystodie/mods/12/files/34?key=k&expires=1", kNotSevenDays},
      {"nxm://player@7daystodie/mods/12/files/34?key=k&expires=1", kNotSevenDays},
      {"nxm://7daystodie:80/mods/12/files/34?key=k&expires=1", kNotSevenDays},
      {"nxm:mods/12/files/34?key=k&expires=1", kNotSevenDays},
      {"paste the link here", kNotSevenDays},
      {"", kNotSevenDays},
      // Not one mod file.
      {"nxm://7daystodie/mods/12/files?key=k&expires=1", kNotOneFile},
      {"nxm://7daystodie/mods/12/file/34?key=k&expires=1", kNotOneFile},
      {"nxm://7daystodie/collections/12/files/34?key=k&expires=1", kNotOneFile},
      {"nxm://7daystodie/mods/12/files/34/extra?key=k&expires=1", kNotOneFile},
      {"nxm://7daystodie/mods//12/files/34?key=k&expires=1", kNotOneFile},
      {"nxm://7daystodie?key=k&expires=1", kNotOneFile},
      // IDs that are not base-10 integers.
      {"nxm://7daystodie/mods/x12/files/34?key=k&expires=1",
       "invalid Nexus project in handoff: parsing \"x12\": invalid syntax"},
      {"nxm://7daystodie/mods/0x1f/files/34?key=k&expires=1",
       "invalid Nexus project in handoff: parsing \"0x1f\": invalid syntax"},
      {"nxm://7daystodie/mods/12/files/1.5?key=k&expires=1",
       "invalid Nexus file in handoff: parsing \"1.5\": invalid syntax"},
      {"nxm://7daystodie/mods/12/files/99999999999999999999?key=k&expires=1",
       "invalid Nexus file in handoff: parsing \"99999999999999999999\": value out of range"},
      // No one-time authorization (the first value of each key counts).
      {"nxm://7daystodie/mods/12/files/34?expires=1", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34?key=k", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34?key=&expires=1", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34?key&expires=1", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34?key=&key=k&expires=1", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34?KEY=k&EXPIRES=1", kNoAuthorization},
      {"nxm://7daystodie/mods/12/files/34", kNoAuthorization},
  };
  for (const auto& c : cases) {
    auto st = validateIncomingNXMShape(c.link);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.link << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.link;
      EXPECT_EQ(st.error().message(), c.error) << c.link;
    }
  }
}

TEST(NXMRegistration, WindowsEntriesQuoteAProgramPathWithBlanks) {
  auto entries = owner::nxmRegistryEntries(R"(C:\Program Files\Cindervale Player\cindervale-player.exe)");
  ASSERT_EQ(entries.size(), 4u);
  // Each row is key, value name and data. An empty name is the key's default value, and Windows
  // takes a class key for a URL scheme when it has a value named URL Protocol, whose data may be
  // empty. The quotes around the program keep the blank in its path from splitting it, and those
  // around %1 hand the link over as one argument.
  const std::vector<std::tuple<std::string, std::string, std::string>> want = {
      {R"(Software\Classes\nxm)", "", "URL: Nexus Mods Protocol"},
      {R"(Software\Classes\nxm)", "URL Protocol", ""},
      {R"(Software\Classes\nxm\DefaultIcon)", "", R"("C:\Program Files\Cindervale Player\cindervale-player.exe",0)"},
      {R"(Software\Classes\nxm\shell\open\command)", "",
       R"("C:\Program Files\Cindervale Player\cindervale-player.exe" nxm "%1")"},
  };
  // Entries are compared by position, so their order counts too.
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i].key, std::get<0>(want[i])) << i;
    EXPECT_EQ(entries[i].name, std::get<1>(want[i])) << i;
    EXPECT_EQ(entries[i].data, std::get<2>(want[i])) << i;
  }
}

// The Exec line of the desktop entry.
std::string execLine(const std::string& entry) {
  // The search includes the line break, so a key that merely ends in Exec= does not match; the 6
  // below is the length of that text. With the break before Exec=abc at 0, the next break is at 9,
  // which leaves 9 - 0 - 6 = 3 characters.
  size_t at = entry.find("\nExec=");
  if (at == std::string::npos) return "<none>";
  size_t end = entry.find('\n', at + 1);
  return entry.substr(at + 6, end - at - 6);
}

TEST(NXMRegistration, DesktopEntryQuotesAndEscapesTheProgramPath) {
  // The two layers stack: a backslash in the path becomes two inside the quotes and four in the
  // file, while a dollar sign ends up behind two backslashes. The %u stays single because the
  // desktop puts the link there, which is why a real percent sign has to be doubled.
  struct Case {
    std::string path, exec;
  } cases[] = {
      {"/opt/cindervale/cindervale-player", R"("/opt/cindervale/cindervale-player" nxm %u)"},
      {"/home/player/Cindervale Player/cindervale-player",
       R"("/home/player/Cindervale Player/cindervale-player" nxm %u)"},
      // `"`, `` ` ``, `$` and `\` get a backslash inside the quotes; the key's
      // own escaping doubles every backslash; `%` is doubled.
      {"/opt/a\"b`c$d\\e/100%/p", R"("/opt/a\\"b\\`c\\$d\\\\e/100%%/p" nxm %u)"},
  };
  for (const auto& c : cases) {
    auto entry = owner::nxmDesktopEntry(c.path);
    ASSERT_TRUE(entry) << c.path;
    EXPECT_EQ(execLine(*entry), c.exec) << c.path;
    EXPECT_TRUE(entry->starts_with("[Desktop Entry]\n")) << *entry;
    EXPECT_NE(entry->find("\nType=Application\n"), std::string::npos);
    EXPECT_NE(entry->find("\nMimeType=x-scheme-handler/nxm;\n"), std::string::npos);
  }
  // A line break in the path would end the Exec line early.
  auto broken = owner::nxmDesktopEntry("/opt/evil\nExec=/bin/sh");
  // Such a path is refused, not escaped, and the message spells the break as \n, so it stays on
  // one line.
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(),
            "the program path \"/opt/evil\\nExec=/bin/sh\" cannot be written into a desktop entry");
}

TEST(NXMRegistration, DefaultHandlerLineInMimeappsList) {
  const std::string line = "x-scheme-handler/nxm=cindervale-player-nxm.desktop;";
  // The whole text is compared, so blank lines and foreign entries have to survive unchanged. An
  // old entry is found even with blanks around its equals sign, and the new one goes in front of
  // the blank line that ends the group.
  struct Case {
    std::string before, after;
  } cases[] = {
      {"", "[Default Applications]\n" + line + "\n"},
      // Another program's handler is replaced; other entries stay.
      {"[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/nxm = vortex.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + line + "\n"},
      // A later group: the entry goes at the end of the defaults group.
      {"[Default Applications]\ntext/html=firefox.desktop\n\n[Added Associations]\nimage/png=gimp.desktop;\n",
       "[Default Applications]\ntext/html=firefox.desktop\n" + line +
           "\n\n[Added Associations]\nimage/png=gimp.desktop;\n"},
      // No defaults group yet, no final line break.
      {"[Added Associations]\nimage/png=gimp.desktop;",
       "[Added Associations]\nimage/png=gimp.desktop;\n\n[Default Applications]\n" + line + "\n"},
      // The key in another group is not the default.
      {"[Removed Associations]\nx-scheme-handler/nxm=cindervale-player-nxm.desktop;\n",
       "[Removed Associations]\nx-scheme-handler/nxm=cindervale-player-nxm.desktop;\n\n[Default Applications]\n" +
           line + "\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(owner::withDefaultNXMHandler(c.before, "cindervale-player-nxm.desktop"), c.after) << c.before;
  }
}

// Registration in a sandboxed home: the entry, the default, the cache.
class NXMDesktopRegistration : public ::testing::Test {
 protected:
  // The variables must be set before a registration runs, or it would write into the real home of
  // whoever runs the tests. XDG_CURRENT_DESKTOP is cleared because a desktop can have a mimeapps
  // list of its own that ranks ahead of the plain one.
  void SetUp() override {
    env.set("HOME", home().string());
    env.set("XDG_DATA_HOME", (home() / "data").string());
    env.set("XDG_CONFIG_HOME", (home() / "config").string());
    env.unset("XDG_CURRENT_DESKTOP");
    // Only the home itself is made; the applications folder below data is left for the
    // registration to create.
    fs::create_directories(home());
  }
  fs::path home() const { return dir.path() / "home"; }
  fs::path desktopFile() const { return home() / "data" / "applications" / "cindervale-player-nxm.desktop"; }
  fs::path mimeapps() const { return home() / "config" / "mimeapps.list"; }
  // The registration names the running program, which here is the test binary. The path is
  // compared unescaped, so it must not contain characters that the Exec line escapes.
  std::string program() const { return platform::runningProgramPath().value(); }

  test::ScopedEnv env;
  test::TempDir dir;
};

TEST_F(NXMDesktopRegistration, WithoutXdgMimeTheUsersListIsEdited) {
  // A PATH without the xdg tools.
  env.set("PATH", (dir.path() / "empty").string());
  // Another handler is already the default, so the edit has to replace a line and not just add
  // one.
  test::writeText(mimeapps(),
                  "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/nxm=vortex.desktop\n");
  auto done = owner::registerNXMProtocolHandler();
  ASSERT_TRUE(done) << done.error().message();
  EXPECT_EQ(*done, "Cindervale Player is now the per-user handler for Nexus Download with Manager links.");
  EXPECT_EQ(execLine(test::readText(desktopFile())), "\"" + program() + "\" nxm %u");
  EXPECT_EQ(test::readText(mimeapps()),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/nxm=cindervale-player-nxm.desktop;\n");
  EXPECT_FALSE(fs::exists(desktopFile().string() + ".partial"));
}

TEST_F(NXMDesktopRegistration, ALinkedMimeappsListStaysALink) {
  env.set("PATH", (dir.path() / "empty").string());
  // Relative XDG variables do not count: the home's folders are used.
  env.set("XDG_DATA_HOME", "relative/data");
  env.set("XDG_CONFIG_HOME", "relative/config");
  // The real list lies outside the home and is reached through a link. Putting a new file in the
  // link's place would cut the two apart, so the edit has to land in the target.
  fs::path dotfiles = dir.path() / "dotfiles" / "mimeapps.list";
  test::writeText(dotfiles, "[Default Applications]\ntext/html=firefox.desktop\n");
  fs::create_directories(home() / ".config");
  fs::create_symlink(dotfiles, home() / ".config" / "mimeapps.list");
  ASSERT_TRUE(owner::registerNXMProtocolHandler());
  EXPECT_TRUE(fs::exists(home() / ".local" / "share" / "applications" / "cindervale-player-nxm.desktop"));
  EXPECT_TRUE(fs::is_symlink(home() / ".config" / "mimeapps.list"));
  EXPECT_EQ(test::readText(dotfiles),
            "[Default Applications]\ntext/html=firefox.desktop\nx-scheme-handler/nxm=cindervale-player-nxm.desktop;\n");
}

TEST_F(NXMDesktopRegistration, WithTheXdgToolsTheDefaultIsSetAndTheCacheRefreshed) {
  if (!fs::exists("/usr/bin/xdg-mime") || !fs::exists("/usr/bin/update-desktop-database")) {
    GTEST_SKIP() << "scripts/install-deps installs xdg-utils and desktop-file-utils";
  }
  env.set("PATH", "/usr/bin:/bin");
  ASSERT_TRUE(owner::registerNXMProtocolHandler());
  // xdg-mime is asked in a process of its own, with the same folders passed in, so the answer
  // comes from what was written to disk and not from the registration's own report.
  auto query = test::runProcess("/usr/bin/xdg-mime", {"query", "default", "x-scheme-handler/nxm"},
                                {{"HOME", home().string()},
                                 {"XDG_DATA_HOME", (home() / "data").string()},
                                 {"XDG_CONFIG_HOME", (home() / "config").string()},
                                 {"PATH", "/usr/bin:/bin"}});
  EXPECT_EQ(query.out, "cindervale-player-nxm.desktop\n") << query.err;
  // update-desktop-database builds this cache from the MimeType lines of the entries beside it, so
  // finding the handler here shows that it ran after the entry was in place.
  EXPECT_NE(test::readText(home() / "data" / "applications" / "mimeinfo.cache")
                .find("x-scheme-handler/nxm=cindervale-player-nxm.desktop;"),
            std::string::npos);
}

TEST_F(NXMDesktopRegistration, WithoutAHomeNothingIsWritten) {
  // Without HOME and XDG_DATA_HOME there is no folder for the entry. XDG_CONFIG_HOME is still set
  // from SetUp, so a known config folder alone is not enough.
  env.unset("HOME");
  env.unset("XDG_DATA_HOME");
  auto done = owner::registerNXMProtocolHandler();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().message(),
            "could not save the per-user Nexus handler: HOME does not name this user's home folder");
}

}  // namespace
}  // namespace cv
