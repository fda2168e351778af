// File-system calls that need more than the standard library offers:
// durable writes, directory flushes, exclusive creation with modes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace cv::platform {

namespace fs = std::filesystem;

// Reads a whole file; fails when it holds more than `maxBytes`
// ("<path>: file exceeds N bytes").
Result<std::string> readFile(const fs::path& path, int64_t maxBytes = INT64_MAX);

// Creates or truncates `path` with `mode`, writes `data`, flushes it to
// stable storage and closes it.
Status writeFileSynced(const fs::path& path, std::string_view data, unsigned mode);

// rename(2); replaces an existing file (on Windows the move writes through).
Status renamePath(const fs::path& from, const fs::path& to);
// unlink or rmdir of an empty folder.
Status removePath(const fs::path& path);
// Deletes a file or a folder with all its content, one entry at a time,
// without following links (a link or junction goes, never its target); a
// missing path is no error. Windows paths of any length work.
Status removeTree(const fs::path& path);
// Creates the folder and its missing parents with `mode`.
Status makeDirs(const fs::path& path, unsigned mode = 0755);
// Whether syncFileSystem() flushes files that were written and closed
// earlier. Where it does not (Windows), a writer that needs its files on
// disk flushes each one (File::syncData) before closing it.
#ifdef _WIN32
inline constexpr bool kFlushesWholeFileSystem = false;
#else
inline constexpr bool kFlushesWholeFileSystem = true;
#endif

// Flushes every dirty file and folder of the file system that holds
// `anyPath` (Linux syncfs; a full flush where that is not available; on
// Windows only the folder's entries, see above).
Status syncFileSystem(const fs::path& anyPath);
// mkdir(2) of one folder with `mode`; fails when anything exists at `path`.
Status makeDirExclusive(const fs::path& path, unsigned mode);
// Flushes a folder's entries (after a rename or create inside it).
Status syncDir(const fs::path& path);

// The type of the entry at `path` itself: a final symbolic link is not
// followed (on Windows every reparse point, a junction included, is a link),
// and fs::file_type::not_found when nothing is there.
Result<fs::file_type> entryType(const fs::path& path);
// The size of the regular file at `path` itself (a final link is not
// followed); nullopt when something else is there, a not-found error when
// nothing is.
Result<std::optional<int64_t>> regularFileSize(const fs::path& path);
// The type of what `path` names, links followed: fs::file_type::not_found
// when nothing is there or a link leads nowhere. Windows paths of any length
// work.
Result<fs::file_type> targetType(const fs::path& path);

struct FolderEntry {
  fs::path name;
  fs::file_type type;  // as entryType() gives it
};
// The entries of a folder, "." and ".." left out, in no particular order.
// Windows paths of any length work (deep mod trees pass 260 characters).
Result<std::vector<FolderEntry>> listFolder(const fs::path& path);

}  // namespace cv::platform
