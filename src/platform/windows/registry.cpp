#include "platform/registry.h"

#include <vector>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

std::optional<RegistryString> readRegistryString(RegistryHive hive, std::string_view subkey,
                                                 std::string_view name) {
  HKEY root = hive == RegistryHive::currentUser ? HKEY_CURRENT_USER : HKEY_LOCAL_MACHINE;
  HKEY key = nullptr;
  // Query access only, and no registry-view flag: a 64-bit program sees the
  // 64-bit view, where WOW6432Node is an ordinary subkey.
  if (RegOpenKeyExW(root, win::wide(subkey).c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{key};
  std::wstring wname = win::wide(name);
  DWORD type = 0;
  DWORD size = 0;
  if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return std::nullopt;
  if (size <= 1 || (type != REG_SZ && type != REG_EXPAND_SZ)) return std::nullopt;
  std::vector<wchar_t> buf((size + 1) / 2 + 1, L'\0');
  DWORD got = static_cast<DWORD>((buf.size() - 1) * sizeof(wchar_t));
  if (RegQueryValueExW(key, wname.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  if (type != REG_SZ && type != REG_EXPAND_SZ) return std::nullopt;
  // The stored text may lack its terminating NUL; the extra unit holds one.
  std::wstring_view text(buf.data(), std::min<size_t>(got / sizeof(wchar_t), buf.size() - 1));
  text = text.substr(0, text.find(L'\0'));
  return RegistryString{win::utf8(text), type == REG_EXPAND_SZ};
}

}  // namespace cv::platform
