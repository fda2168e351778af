#pragma once

#include <archive_entry.h>

#include <filesystem>
#include <string>

#include "platform/utf8.h"

namespace cv {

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
