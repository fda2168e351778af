// Small helpers over libarchive, shared by the extractors.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"
#include "platform/utf8.h"

namespace cv {

// The reader's last error, or `fallback` when it has none.
inline Error archiveError(archive* a, std::string_view fallback) {
  const char* s = a != nullptr ? archive_error_string(a) : nullptr;
  return Error(s != nullptr && *s != '\0' ? std::string(s) : std::string(fallback));
}

// Opens `path` for reading (libarchive takes a UTF-16 file name on Windows).
inline int openArchiveFile(archive* a, const std::filesystem::path& path) {
#ifdef _WIN32
  return archive_read_open_filename_w(a, path.c_str(), 1 << 16);
#else
  return archive_read_open_filename(a, path.c_str(), 1 << 16);
#endif
}

// An archive entry's name in UTF-8. On Windows libarchive makes its UTF-8
// name through the ANSI code page, which loses every character outside it,
// so the name comes from the UTF-16 one there. Empty when the entry has none.
inline std::string archiveEntryName(archive_entry* e) {
#ifdef _WIN32
  if (const wchar_t* wide = archive_entry_pathname_w(e)) return pathText(std::filesystem::path(wide));
#endif
  const char* name = archive_entry_pathname_utf8(e);
  if (name == nullptr) name = archive_entry_pathname(e);
  return name != nullptr ? std::string(name) : std::string();
}

}  // namespace cv
