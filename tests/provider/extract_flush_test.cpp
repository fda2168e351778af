// How a provider extraction reaches stable storage, counted through the
// flush hook: where the platform flushes a whole file system at once
// (Linux), one flush of the stage at the end; where it cannot (Windows, where
// that flush covers only the folder's entries), every written file as well,
// before it is closed. Built into the Windows test program too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "provider/archive.h"
#include "support/sandbox.h"
#include "support/zip_builder.h"

namespace cv {
namespace {

namespace fs = std::filesystem;

TEST(ProviderExtractFlush, EveryWrittenFileReachesTheDiskBeforeTheStageCounts) {
  test::TempDir dir;
  const fs::path stage = dir / "stage";
  fs::create_directories(stage / "Mods");
  test::ZipBuilder zip;
  zip.file("Pack/readme.txt", "not installed")
      .file("Pack/One/ModInfo.xml", "<xml/>")
      .file("Pack/One/Config/items.xml", std::string(100000, 'i'), {.deflate = true})
      .file("Pack/One/empty.txt", "");
  test::writeText(dir / "mod.zip", zip.build());
  ClientArtifact a;
  a.archiveFormat = "zip";
  a.fileName = "One-1-0.zip";
  const std::vector<ProviderTarget> targets = {
      {.manifest = {.path = "Pack/One/ModInfo.xml"}, .root = "Pack/One", .folder = "One"}};

  std::vector<fs::path> flushed;
  const MutationHook hook = [&](std::string_view op, const fs::path& path) -> Status {
    if (op == "flush") flushed.push_back(path);
    return {};
  };
  auto st = extractProviderArchiveWithPlan(Context::background(), dir / "mod.zip", stage, targets, a, hook);
  ASSERT_TRUE(st) << st.error().message();
  ASSERT_FALSE(flushed.empty());
  EXPECT_EQ(flushed.back(), stage) << "the stage's file system last";
  std::vector<std::string> files;
  for (auto it = flushed.begin(); it + 1 < flushed.end(); ++it) {
    files.push_back(fs::relative(*it, stage / "Mods").generic_string());
  }
  std::sort(files.begin(), files.end());
  if constexpr (platform::kFlushesWholeFileSystem) {
    EXPECT_EQ(files, std::vector<std::string>{});
  } else {
    EXPECT_EQ(files, (std::vector<std::string>{"One/Config/items.xml", "One/ModInfo.xml", "One/empty.txt"}));
  }

  // A failed flush of a file is the extraction's failure.
  if constexpr (!platform::kFlushesWholeFileSystem) {
    fs::remove_all(stage / "Mods");
    fs::create_directories(stage / "Mods");
    const MutationHook failing = [](std::string_view op, const fs::path& path) -> Status {
      if (op == "flush" && path.filename() == "ModInfo.xml") return fail("disk gone");
      return {};
    };
    st = extractProviderArchiveWithPlan(Context::background(), dir / "mod.zip", stage, targets, a, failing);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "provider entry Pack/One/ModInfo.xml changed size while it was extracted");
  }
}

}  // namespace
}  // namespace cv
