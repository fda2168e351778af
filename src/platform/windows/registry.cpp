#include "platform/registry.h"

#include <vector>

#include "platform/utf8.h"
#include "platform/windows/win.h"

namespace cv::platform {

std::optional<RegistryString> readRegistryString(RegistryHive hive, std::string_view subkey, std::string_view name) {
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

Status writeUserRegistryString(std::string_view subkey, std::string_view name, std::string_view data) {
  HKEY key = nullptr;
  // No class, no options, set-value access only, no security attributes.
  LSTATUS rc = RegCreateKeyExW(HKEY_CURRENT_USER, win::wide(subkey).c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                               &key, nullptr);
  if (rc != ERROR_SUCCESS) {
    return fail(Error::typed(RegistryWriteFailure{true}, win::errorText(static_cast<DWORD>(rc))));
  }
  struct Closer {
    HKEY k;
    ~Closer() { RegCloseKey(k); }
  } closer{key};
  // REG_SZ: the UTF-16 text with its terminating zero, the size in bytes
  // counting that terminator. An empty name is the key's default value.
  std::wstring text = win::wide(data);
  std::wstring wname = win::wide(name);
  const DWORD bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
  rc = RegSetValueExW(key, wname.empty() ? nullptr : wname.c_str(), 0, REG_SZ,
                      reinterpret_cast<const BYTE*>(text.c_str()), bytes);
  if (rc != ERROR_SUCCESS) {
    return fail(Error::typed(RegistryWriteFailure{false}, win::errorText(static_cast<DWORD>(rc))));
  }
  return {};
}

}  // namespace cv::platform
