// A service package extracted into a scratch stage, the way a connect
// installs it. Property: nothing appears outside the stage, nothing inside
// it is a link, and no file holds more bytes than its entry declared.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fuzz_support.h"
#include "service/package_extract.h"
#include "core/safe_paths.h"

namespace {

using namespace cv;
namespace fs = std::filesystem;

// The lock file of the seed packages names this mod and digest.
constexpr std::string_view kCanonicalID = "CvFuzzMod0000001";
const std::string kSHA(64, 'a');

// Largest declared size per cleaned entry path (duplicates keep the largest).
std::map<std::string, int64_t> declaredSizes(const fs::path& package) {
  std::map<std::string, int64_t> out;
  auto zip = ZipArchive::open(package);
  if (!zip) return out;
  for (;;) {
    auto next = zip->next();
    if (!next || !*next) break;
    auto clean = safeZipPath((*next)->name);
    if (!clean) continue;
    int64_t size = (*next)->sizeKnown ? (*next)->size : INT64_MAX;
    auto [it, inserted] = out.try_emplace(*clean, size);
    if (!inserted) it->second = std::max(it->second, size);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path work = fuzz::scratchRoot() / "zip";
  const fs::path package = work / "package.zip";
  const fs::path stage = work / "stage";
  std::error_code ec;
  fs::remove_all(work, ec);
  fs::create_directories(stage);
  {
    std::ofstream f(package, std::ios::binary);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }

  // extractPackage makes the capacity pass of packageExpandedSize (lock, then
  // every entry vetted) before it writes, so one call covers both.
  (void)extractPackage(Context::background(), package, stage, kCanonicalID, "Fuzz Mod", kSHA);

  // Only the package and the stage lie in the work folder, and only the work
  // folder in this process's scratch folder.
  for (const auto& e : fs::directory_iterator(fuzz::scratchRoot())) FUZZ_CHECK(e.path() == work);
  for (const auto& e : fs::directory_iterator(work)) {
    FUZZ_CHECK(e.path() == package || e.path() == stage);
  }
  if (fs::is_empty(stage)) return 0;
  const auto declared = declaredSizes(package);
  for (auto it = fs::recursive_directory_iterator(stage); it != fs::recursive_directory_iterator(); ++it) {
    FUZZ_CHECK(!it->is_symlink());
    if (!it->is_regular_file()) continue;
    const std::string rel = fs::relative(it->path(), stage).generic_string();
    auto d = declared.find(rel);
    FUZZ_CHECK(d != declared.end());
    FUZZ_CHECK(static_cast<int64_t>(it->file_size()) <= d->second);
  }
  return 0;
}
