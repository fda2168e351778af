/*
 * Checks the rules that turn untrusted names into paths. safeFolder judges a single folder name,
 * safeZipPath cleans an archive entry name into a relative path with forward slashes, and
 * safeDestination joins such a path to a root and refuses results outside it. All of it works on
 * text, so no files are created.
 */
#include "core/safe_paths.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace cv {
namespace {

// The length limit is inclusive: 120 characters pass and 121 do not. A single dot inside a name is
// fine, but two in a row are refused anywhere.
TEST(SafeFolder, AcceptsAndRefusesNames) {
  struct Case {
    std::string name;
    bool safe;
  };
  const Case cases[] = {
      {"MyMod", true},
      {"0-Core_Mod", true},
      {"A.B", true},
      {std::string(120, 'x'), true},
      {std::string(121, 'x'), false},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:", false},
      {"mod:stream", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeFolder(c.name), c.safe) << c.name;
}

TEST(SafeZipPath, CleansEntryNames) {
  struct Case {
    std::string in, out;
  };
  // A ".." removes the component before it, so "Mods/A/../../x" drops A, then Mods, and leaves
  // "x". It counts only as a whole component, which is why "..a" survives. Slashes at either end
  // disappear.
  const Case cases[] = {
      {"\\Mods\\A\\ModInfo.xml", "Mods/A/ModInfo.xml"},
      {"Mods/./A//b", "Mods/A/b"},
      {"Mods/A/../../x", "x"},
      {"Mods/A/", "Mods/A"},
      {"//Mods/A/b.txt//", "Mods/A/b.txt"},
      {"Mods", "Mods"},
      {"cindervale-modset.lock.json", "cindervale-modset.lock.json"},
      {"Mods/..a/b", "Mods/..a/b"},
      {"Mods/Ünïcode/Файл.txt", "Mods/Ünïcode/Файл.txt"},
  };
  for (const auto& c : cases) {
    auto r = safeZipPath(c.in);
    ASSERT_TRUE(r) << c.in << ": " << r.error().message();
    EXPECT_EQ(*r, c.out) << c.in;
  }
}

TEST(SafeZipPath, RefusesEmptyAndUnsafeNames) {
  struct Case {
    std::string in, err;
  };
  // A name made only of slashes counts as empty. One that has components but cleans down to
  // nothing, such as "Mods/..", is unsafe instead, and so is any name with a colon.
  const Case cases[] = {
      {"", "package has an empty path"},
      {"/", "package has an empty path"},
      {"\\\\//", "package has an empty path"},
      {"Mods/../../x", "package has an unsafe path"},
      {"..", "package has an unsafe path"},
      {"../x", "package has an unsafe path"},
      {"..\\..\\x", "package has an unsafe path"},
      {".", "package has an unsafe path"},
      {"./", "package has an unsafe path"},
      {"Mods/..", "package has an unsafe path"},
      {"C:/x", "package has an unsafe path"},
      {"C:\\Windows\\x", "package has an unsafe path"},
      {"Mods/A/file.txt:stream", "package has an unsafe path"},
  };
  for (const auto& c : cases) {
    auto r = safeZipPath(c.in);
    ASSERT_FALSE(r) << c.in << " gave " << *r;
    EXPECT_EQ(r.error().message(), c.err) << c.in;
  }
}

TEST(SafeDestination, JoinsUnderTheRoot) {
  struct Case {
    std::string root, rel, out;
  };
  // The final path decides, not the steps on the way: "../root/a" leaves "rel/root" and comes
  // back, so it is accepted.
  const Case cases[] = {
      {"/stage/x", "Mods/A/ModInfo.xml", "/stage/x/Mods/A/ModInfo.xml"},
      {"/stage/x/", "Mods//A/./b", "/stage/x/Mods/A/b"},
      {"/stage/x", "Mods/A/../B/c", "/stage/x/Mods/B/c"},
      {"/stage/x", "/etc/passwd", "/stage/x/etc/passwd"},  // a rooted name stays under the root
      {"/stage/x", "", "/stage/x"},
      {"/", "etc/x", "/etc/x"},
      {"/", "/etc/x", "/etc/x"},
      {"rel/root", "a/b", "rel/root/a/b"},
      {"rel/root", "../root/a", "rel/root/a"},
#ifdef _WIN32
      // Drives and shares; both slashes separate. No joined path may start
      // with "//", which would name another machine's share.
      {R"(C:\stage\x)", "Mods/A/ModInfo.xml", "C:/stage/x/Mods/A/ModInfo.xml"},
      {R"(C:\stage\x)", R"(Mods\A\..\B\c)", "C:/stage/x/Mods/B/c"},
      {R"(C:\stage\x)", R"(\etc\passwd)", "C:/stage/x/etc/passwd"},
      {R"(C:\)", "etc/x", "C:/etc/x"},
      {R"(C:\)", "/etc/x", "C:/etc/x"},
      {"\\", "etc/x", "/etc/x"},
      {"/", R"(\\host\share\x)", "/host/share/x"},
      {R"(\\host\share)", "a/b", "//host/share/a/b"},
      {R"(\\host\share\)", "/a", "//host/share/a"},
#endif
  };
  for (const auto& c : cases) {
    auto r = safeDestination(pathFromText(c.root), c.rel);
    ASSERT_TRUE(r) << c.root << " + " << c.rel << ": " << r.error().message();
    // Written with the platform's own separator.
    std::string want = c.out;
#ifdef _WIN32
    for (char& ch : want) ch = ch == '/' ? '\\' : ch;
#endif
    EXPECT_EQ(pathText(*r), want) << c.root << " + " << c.rel;
  }
}

TEST(SafeDestination, RefusesEscapes) {
  struct Case {
    std::string root, rel;
  };
  // "/stage/x" with "../x2/file" gives "/stage/x2/file", which begins with the same characters as
  // the root. A bare prefix comparison would let it through, so the match has to end at a
  // separator.
  const Case cases[] = {
      {"/stage/x", ".."},
      {"/stage/x", "../y"},
      {"/stage/x", "Mods/../../y"},
      {"/stage/x", "a/../../../etc/passwd"},
      {"/stage/x", "../x2/file"},  // a sibling whose name starts like the root
      {"rel/root", "../../../up"},
      {"../up", "../../z"},
#ifdef _WIN32
      {R"(C:\stage\x)", R"(..\y)"},
      {R"(C:\stage\x)", R"(Mods\..\..\y)"},
      {R"(\\host\share\x)", "../../other/y"},
#endif
  };
  for (const auto& c : cases) {
    auto r = safeDestination(pathFromText(c.root), c.rel);
    ASSERT_FALSE(r) << c.root << " + " << c.rel << " gave " << r->string();
    EXPECT_EQ(r.error().message(), "path escaped its destination");
  }
}

}  // namespace
}  // namespace cv
