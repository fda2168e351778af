/*
 * Checks a file copy that shows an observer the bytes that reached the destination. The tests
 * cover a full copy, refused sources and destinations, an observer that stops the copy, and a
 * source longer than announced. The observer is called with pieces in order, and its error becomes
 * the result of the copy.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "platform/copy.h"
#include "support/sandbox.h"

namespace cv::platform {
namespace {

namespace fs = std::filesystem;

// Collects what the copy hands over.
struct Seen {
  std::string bytes;
  // The lambda keeps a pointer to this object, so it must stay in place until the copy returns.
  // Pieces are appended because one file may arrive in several calls.
  CopyObserver observer() {
    return [this](std::string_view piece) -> Status {
      bytes.append(piece);
      return {};
    };
  }
};

TEST(CopyFileObserved, CopiesAndHandsOverTheBytesThatArrived) {
  test::TempDir dir;
  // Larger than one piece of the kernel copy, so the read-back runs more
  // than once.
  const std::string data = test::noise((size_t{9} << 20) + 123);
  test::writeText(dir / "from", data);
  Seen seen;
  auto method = copyFileObserved(dir / "from", dir / "to", 0644, static_cast<int64_t>(data.size()), seen.observer());
  ASSERT_TRUE(method) << method.error().message();
  EXPECT_EQ(seen.bytes, data);
  EXPECT_EQ(test::readText(dir / "to"), data);
  struct stat st {};
  ASSERT_EQ(::stat((dir / "to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);

  // An empty file is a file too.
  test::writeText(dir / "empty", "");
  Seen none;
  ASSERT_TRUE(copyFileObserved(dir / "empty", dir / "empty-copy", 0644, 0, none.observer()));
  EXPECT_TRUE(none.bytes.empty());
  EXPECT_TRUE(fs::is_regular_file(dir / "empty-copy"));
}

TEST(CopyFileObserved, RefusalsLeaveNothingBehind) {
  test::TempDir dir;
  test::writeText(dir / "from", "0123456789");
  test::writeText(dir / "taken", "mine");
  fs::create_symlink(dir / "from", dir / "link");
  fs::create_directory(dir / "folder");

  // The announced size of 10 is right for "from", and the link points to that same file. These
  // rows are therefore refused for the kind of path, not for a wrong length.
  struct Case {
    const char* name;
    fs::path from, to;
  } cases[] = {
      {"missing source", dir / "nothing", dir / "to"},
      {"link as source", dir / "link", dir / "to"},
      {"folder as source", dir / "folder", dir / "to"},
      {"existing destination", dir / "from", dir / "taken"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen;
    EXPECT_FALSE(copyFileObserved(c.from, c.to, 0644, 10, seen.observer()));
    EXPECT_TRUE(seen.bytes.empty());
  }
  EXPECT_FALSE(fs::exists(dir / "to"));
  EXPECT_EQ(test::readText(dir / "taken"), "mine");

  // The observer's error stops the copy and removes the new file.
  auto stopped = copyFileObserved(dir / "from", dir / "to", 0644, 10,
                                  [](std::string_view) -> Status { return fail("seen enough"); });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "seen enough");
  EXPECT_FALSE(fs::exists(dir / "to"));
}

TEST(CopyFileObserved, ALongerSourceShowsOneByteTooMany) {
  test::TempDir dir;
  test::writeText(dir / "from", std::string(100000, 'x'));
  Seen seen;
  // The copy succeeds although the source is longer than the announced 10 bytes. It stops at 11,
  // which is enough for the caller to notice the excess without reading all 100000.
  ASSERT_TRUE(copyFileObserved(dir / "from", dir / "to", 0644, 10, seen.observer()));
  EXPECT_EQ(seen.bytes, std::string(11, 'x'));
}

}  // namespace
}  // namespace cv::platform
