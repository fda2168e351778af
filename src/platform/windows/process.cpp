/*
 * Inspects processes, runs programs and opens targets through the shell. runProgram joins its
 * arguments into the single command line that Windows passes to a program, with appendQuoted
 * protecting each one. Process and snapshot handles sit in win::Handle, so early returns release
 * them.
 */
#include "platform/process.h"

#include "platform/windows/win.h"

#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

namespace cv::platform {

namespace {

// One argument quoted so that the C runtime's parser gives it back unchanged.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // Plain arguments go in as they are. An empty one needs quotes, or it would vanish from the
  // line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') {
      ++i;
      ++slashes;
    }
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    if (arg[i] == L'"') {
      line.append(slashes * 2 + 1, L'\\');
    } else {
      line.append(slashes, L'\\');
    }
    line += arg[i];
  }
  line += L'"';
}

}  // namespace

int64_t ownProcessID() { return static_cast<int64_t>(GetCurrentProcessId()); }

bool processAlive(int64_t pid) {
  // Windows process IDs have 32 bits; without the upper bound the cast would wrap a larger value
  // onto some other process.
  if (pid <= 0 || pid > 0xFFFFFFFFLL) return false;
  win::Handle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
  // A process that cannot be opened (gone, or not ours to see) counts as ended.
  if (!p) return false;
  DWORD code = 0;
  return GetExitCodeProcess(p.get(), &code) && code == STILL_ACTIVE;
}

Result<std::vector<ProcessImage>> listProcesses() {
  win::Handle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (!snap) return fail(win::error("CreateToolhelp32Snapshot"));
  std::vector<ProcessImage> out;
  PROCESSENTRY32W entry{};
  // Process32FirstW fails unless the size is set beforehand.
  entry.dwSize = sizeof entry;
  for (BOOL ok = Process32FirstW(snap.get(), &entry); ok; ok = Process32NextW(snap.get(), &entry)) {
    ProcessImage img;
    img.pid = entry.th32ProcessID;
    // The executable's file name (the snapshot has no full path).
    entry.szExeFile[MAX_PATH - 1] = L'\0';
    img.executable = win::utf8(entry.szExeFile);
    out.push_back(std::move(img));
    entry.dwSize = sizeof entry;
  }
  return out;
}

Result<ProgramRun> runProgram(const std::string& program, const std::vector<std::string>& args,
                              std::chrono::milliseconds timeout) {
  std::wstring line;
  appendQuoted(line, win::wide(program));
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, win::wide(a));
  }
  // The TRUE makes the NUL handle inheritable; without it the child could not use it as standard
  // input and output. Error output goes to this program's own.
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  win::Handle nul(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                              OPEN_EXISTING, 0, nullptr));
  if (!nul) return fail(win::error("open", "NUL"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul.get();
  si.hStdOutput = nul.get();
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  // No console window of its own: nothing flashes on the desktop.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
    return fail(win::error("start " + program));
  }
  win::Handle proc(pi.hProcess);
  win::Handle thread(pi.hThread);
  // The cap stays below INFINITE (0xFFFFFFFF), so a huge timeout remains a finite wait.
  DWORD wait = WaitForSingleObject(proc.get(), static_cast<DWORD>(std::min<int64_t>(timeout.count(), 0x7FFFFFFF)));
  // The first field tells whether the program ended in time. After a timeout it is left running;
  // only the handles are closed.
  if (wait != WAIT_OBJECT_0) return ProgramRun{false, 0};
  DWORD code = 0;
  GetExitCodeProcess(proc.get(), &code);
  return ProgramRun{true, static_cast<int>(code)};
}

Result<intptr_t> shellOpen(std::string_view target) {
  // Some handlers are COM servers: the calling thread needs COM.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  HINSTANCE r = ShellExecuteW(nullptr, L"open", win::wide(target).c_str(), nullptr, nullptr, SW_SHOWNORMAL);
  // Only a successful CoInitializeEx is balanced. It fails if the thread already uses another COM
  // mode, and that setup must stay.
  if (SUCCEEDED(com)) CoUninitialize();
  return reinterpret_cast<intptr_t>(r);
}

}  // namespace cv::platform
