/*
 * Gives tests throwaway folders and runs programs in them with captured output. A Sandbox builds
 * its environment map on top of a TempDir, run() hands that map to runProcess(), and openedLinks()
 * later reads the log of links the program opened. Process start, symbolic links, sparse files and
 * the sandbox setup exist twice, for Windows and for POSIX, behind the same signatures. On
 * Windows, runProcess() adds a few system variables to the given environment; on POSIX the child
 * gets the map alone.
 */
#include "support/sandbox.h"

#ifdef _WIN32
#include <windows.h>
#include <winioctl.h>

#include <algorithm>
#include <random>
#include <thread>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace cv::test {

std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      // A single quote cannot be escaped inside single quotes, so the word is closed, an escaped
      // quote added and the word reopened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

#ifdef _WIN32
TempDir::TempDir() {
  std::random_device rd;
  for (int attempt = 0; attempt < 100; ++attempt) {
    fs::path p = fs::temp_directory_path() / ("cvtest-" + std::to_string(rd()));
    std::error_code ec;
    // create_directory returns false for a folder that already exists, so a name taken by another
    // process leads to a new try, never to a shared folder.
    if (fs::create_directory(p, ec)) {
      path_ = p;
      return;
    }
  }
  throw std::runtime_error("cannot create a temporary folder");
}
#else
TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "cvtest-XXXXXX").string();
  // mkdtemp replaces the six X in place, so it needs the writable buffer, and tmpl holds the real
  // path afterwards.
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}
#endif

TempDir::~TempDir() {
  std::error_code ec;
  // Restore write permission on anything a test made read-only.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // Removing an entry needs write permission on its folder, so only folders are changed, each
    // before the iterator steps into it. Links are skipped because permissions() follows them and
    // would alter a folder outside the sandbox.
    if (it->is_directory(ec) && !it->is_symlink(ec)) {
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
  }
  fs::remove_all(path_, ec);
}

std::string noise(size_t bytes, uint32_t seed) {
  std::string out(bytes, '\0');
  uint32_t x = seed;
  for (auto& c : out) {
    // Each step yields one byte, the low 8 bits of the state. Seed 1 gives the state 270369
    // (0x42021) first, so the first byte is 0x21. A state of 0 would stay 0 for good.
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return out;
}

void writeText(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f << text;
  if (!f) throw std::runtime_error("cannot write " + path.string());
}

std::string readText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path.string());
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

#ifdef _WIN32
void createSymlink(const fs::path& target, const fs::path& link, bool toFolder) {
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  // Windows keeps links to files and links to folders apart, so the kind has to be given when the
  // link is made.
  if (toFolder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  // Wine reports success without making anything.
  DWORD attrs = CreateSymbolicLinkW(link.c_str(), target.c_str(), flags) ? GetFileAttributesW(link.c_str())
                                                                         : INVALID_FILE_ATTRIBUTES;
  // The attributes are those of the link itself, not of its target, so a link whose target does
  // not exist passes too.
  if (attrs == INVALID_FILE_ATTRIBUTES || !(attrs & FILE_ATTRIBUTE_REPARSE_POINT)) {
    throw std::runtime_error("cannot create the symbolic link " + link.string());
  }
}

bool runningUnderWine() {
  HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  // Wine's ntdll exports this function and the one of Windows does not.
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

void makeSparseFile(const fs::path& path, long long size) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) throw std::runtime_error("cannot create " + path.string());
  DWORD returned = 0;
  // NTFS allocates the whole length of a file that is not marked sparse.
  DeviceIoControl(h, FSCTL_SET_SPARSE, nullptr, 0, nullptr, 0, &returned, nullptr);
  LARGE_INTEGER at{};
  at.QuadPart = size;
  // Moving the file pointer past the end and setting the end there gives the length without
  // writing data.
  bool ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) && SetEndOfFile(h);
  CloseHandle(h);
  if (!ok) throw std::runtime_error("cannot extend " + path.string());
}

namespace {

std::wstring wide(const std::string& s) {
  // MultiByteToWideChar treats a length of 0 as an error, so the empty string is answered here.
  // Below, the first call only counts the wide characters and the second fills them in.
  if (s.empty()) return {};
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

void appendQuoted(std::wstring& line, const std::wstring& arg) {
  // An argument without blanks or quotes goes in unchanged, backslashes included. An empty one
  // needs the quotes, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (size_t i = 0;; ++i) {
    size_t slashes = 0;
    while (i < arg.size() && arg[i] == L'\\') ++i, ++slashes;
    if (i == arg.size()) {
      line.append(slashes * 2, L'\\');
      break;
    }
    // Backslashes are special only before a quote: there each is doubled and one more escapes the
    // quote, so one backslash and a quote become three backslashes and a quote. Before other
    // characters they stay as they are.
    line.append(arg[i] == L'"' ? slashes * 2 + 1 : slashes, L'\\');
    line += arg[i];
  }
  line += L'"';
}

// The variables a Windows program needs to start at all, taken from this
// process; the test's own variables come on top.
bool systemVariable(const std::wstring& name) {
  static const wchar_t* keep[] = {L"SystemRoot",  L"SystemDrive",     L"windir", L"PATH",
                                  L"PATHEXT",     L"COMSPEC",         L"TEMP",   L"TMP",
                                  L"ProgramData", L"ALLUSERSPROFILE", L"PUBLIC"};
  for (const wchar_t* k : keep) {
    if (_wcsicmp(name.c_str(), k) == 0) return true;
  }
  return _wcsnicmp(name.c_str(), L"WINE", 4) == 0;
}

}  // namespace

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input) {
  std::wstring line;
  appendQuoted(line, wide(program));
  for (const auto& a : args) {
    line += L' ';
    appendQuoted(line, wide(a));
  }
  // The environment block is a run of NAME=value entries, each ended by a NUL, with one more NUL
  // after the last.
  std::wstring block;
  if (wchar_t* cur = GetEnvironmentStringsW()) {
    for (const wchar_t* e = cur; *e; e += wcslen(e) + 1) {
      std::wstring entry(e);
      // The search starts at 1 because Windows keeps hidden entries whose names begin with '=',
      // such as the current folder of a drive.
      size_t eq = entry.find(L'=', 1);
      if (eq == std::wstring::npos) continue;
      std::wstring name = entry.substr(0, eq);
      bool overridden = false;
      // Windows ignores case in variable names, so a test's "Path" has to displace an inherited
      // "PATH" instead of standing beside it.
      for (const auto& [k, v] : env) overridden |= _wcsicmp(wide(k).c_str(), name.c_str()) == 0;
      if (systemVariable(name) && !overridden) block += entry + L'\0';
    }
    FreeEnvironmentStringsW(cur);
  }
  for (const auto& [k, v] : env) block += wide(k) + L"=" + wide(v) + L'\0';
  block += L'\0';

  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead, outWrite, errRead, errWrite, inRead, inWrite;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&errRead, &errWrite, &inherit, 0) ||
      !CreatePipe(&inRead, &inWrite, &inherit, 0)) {
    throw std::runtime_error("pipe failed");
  }
  // The pipes are created inheritable for the child's sake. This process's ends must not be passed
  // on: a child holding the write end of its own input would never see that input end.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = errWrite;
  PROCESS_INFORMATION pi{};
  // Wine now and then fails a start while other tests start and end many
  // processes; a second try starts it.
  BOOL started = FALSE;
  DWORD startError = 0;
  for (int attempt = 0; attempt < 3 && !started; ++attempt) {
    if (attempt > 0) Sleep(200);
    // CreateProcessW may write into the command line, hence the mutable buffer. Handle inheritance
    // must be on for the child to get its three pipe ends.
    started = CreateProcessW(wide(program).c_str(), line.data(), nullptr, nullptr, TRUE,
                             CREATE_UNICODE_ENVIRONMENT | CREATE_NO_WINDOW, block.data(), nullptr, &si, &pi);
    if (!started) startError = GetLastError();
  }
  // While this process kept its copies of the write ends, the pipes would never count as having no
  // writer. They are closed after the last try because each try passes them on.
  CloseHandle(outWrite);
  CloseHandle(errWrite);
  CloseHandle(inRead);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(errRead);
    CloseHandle(inWrite);
    throw std::runtime_error("cannot start " + program + " (error " + std::to_string(startError) + ")");
  }
  DWORD written = 0;
  if (!input.empty()) WriteFile(inWrite, input.data(), static_cast<DWORD>(input.size()), &written, nullptr);
  CloseHandle(inWrite);
  ProcessResult r;
  // Reads until every writer is gone, or until the program has exited and
  // what it wrote is read. A process the program started may hold the write
  // end for much longer: Wine hands the standard error of the program that
  // first needs a desktop to the desktop process it starts then, which
  // lives as long as the Wine server.
  auto drain = [process = pi.hProcess](HANDLE h, std::string& into) {
    char buf[65536];
    for (bool exited = false;;) {
      DWORD avail = 0;
      if (!PeekNamedPipe(h, nullptr, 0, nullptr, &avail, nullptr)) break;  // no writer left
      if (avail == 0) {
        // The pipe is looked at once more after the exit is noticed, so output written just before
        // the end is still collected.
        if (exited) break;
        exited = WaitForSingleObject(process, 5) == WAIT_OBJECT_0;
        continue;
      }
      DWORD n = 0;
      // Asking for no more than the bytes already waiting keeps ReadFile from blocking on a pipe
      // that another process holds open.
      if (!ReadFile(h, buf, std::min<DWORD>(avail, sizeof buf), &n, nullptr) || n == 0) break;
      into.append(buf, n);
    }
    CloseHandle(h);
  };
  // Both pipes are drained at once, since a child blocked on a full error pipe would never finish
  // its output. std::ref is needed because std::thread copies its arguments.
  std::thread errThread(drain, errRead, std::ref(r.err));
  drain(outRead, r.out);
  errThread.join();
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  CloseHandle(pi.hProcess);
  CloseHandle(pi.hThread);
  r.exitCode = static_cast<int>(code);
  return r;
}

namespace {

// Under Wine the test programs own the machine: steam:// and http:// links
// go to a recorder (on a real Windows machine the user's handlers stay).
void registerLinkRecorder() {
  // The initializer of a static local runs once per process, so later sandboxes skip the registry
  // work.
  static const bool done = [] {
    if (!runningUnderWine()) return false;
    std::wstring command = L"\"" + wide(std::string(CV_HELPER_DIR) + "/record_link.exe") + L"\" \"%1\"";
    for (const wchar_t* scheme : {L"steam", L"http"}) {
      std::wstring base = std::wstring(L"Software\\Classes\\") + scheme;
      HKEY k = nullptr;
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, base.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS) {
        // The presence of this value marks the key as a URL scheme. The size counts bytes with the
        // terminator: 2 for an empty wide string.
        RegSetValueExW(k, L"URL Protocol", 0, REG_SZ, reinterpret_cast<const BYTE*>(L""), 2);
        RegCloseKey(k);
      }
      std::wstring cmdKey = base + L"\\shell\\open\\command";
      if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, cmdKey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr) ==
          ERROR_SUCCESS) {
        RegSetValueExW(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(command.c_str()),
                       static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
        RegCloseKey(k);
      }
    }
    return true;
  }();
  (void)done;
}

}  // namespace

Sandbox::Sandbox() {
  registerLinkRecorder();
  const fs::path root = dir_.path();
  env_["CV_OPENED_LOG"] = openedLog().string();
  for (const char* d : {"home", "localappdata", "appdata", "userprofile"}) fs::create_directories(root / d);
  env_["LOCALAPPDATA"] = (root / "localappdata").string();
  env_["APPDATA"] = (root / "appdata").string();
  env_["USERPROFILE"] = (root / "userprofile").string();
  env_["HOME"] = (root / "home").string();
  // No Steam below the usual folders of this sandbox.
  env_["ProgramFiles"] = (root / "programfiles").string();
  env_["ProgramFiles(x86)"] = (root / "programfiles-x86").string();
}
#else
void createSymlink(const fs::path& target, const fs::path& link, bool toFolder) {
  if (toFolder) {
    fs::create_directory_symlink(target, link);
  } else {
    fs::create_symlink(target, link);
  }
}

void makeSparseFile(const fs::path& path, long long size) {
  // resize_file needs an existing file; growing an empty one leaves a hole that reads as zeros.
  std::ofstream(path).close();
  fs::resize_file(path, static_cast<std::uintmax_t>(size));
}

ProcessResult runProcess(const std::string& program, const std::vector<std::string>& args,
                         const std::map<std::string, std::string>& env, const std::string& input) {
  int outPipe[2], errPipe[2], inPipe[2];
  // O_CLOEXEC closes the original descriptors at execve, while the copies made by dup2 stay open.
  // The child thus keeps only 0, 1 and 2 of these pipes.
  if (pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC) || pipe2(inPipe, O_CLOEXEC)) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argStore{program};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // The pointers lead into argStore, so it must be complete first: growing it later could move the
  // strings. envStore below follows the same rule.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  for (const auto& [k, v] : env) envStore.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envStore) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(inPipe[0], 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    execve(program.c_str(), argv.data(), envp.data());
    // Reached only when execve fails; the caller then sees exit code 127, as from a shell. _exit
    // skips the exit handlers and stream buffers copied from the parent.
    _exit(127);
  }
  // The parent has to drop its copies of the write ends, or the reads below would never reach the
  // end of the output.
  close(outPipe[1]);
  close(errPipe[1]);
  close(inPipe[0]);
  if (!input.empty()) {
    ssize_t ignored = write(inPipe[1], input.data(), input.size());
    (void)ignored;
  }
  close(inPipe[1]);

  ProcessResult r;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A pipe that is empty and has no writer may report POLLHUP alone; the read then returns 0
      // and closes it. poll ignores the entry once its descriptor is -1.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // A child ended by signal 9 gives 137, which keeps it apart from a plain exit with code 9.
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

Sandbox::Sandbox() {
  const fs::path root = dir_.path();
  fs::create_directories(root / "home");
  fs::create_directories(root / "bin");
  fs::create_directories(root / "localappdata");
  fs::create_directories(root / "appdata");
  fs::create_directories(root / "userprofile");
  // The log path is written into the script itself, so the recorder works whatever environment it
  // is started with.
  writeText(root / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + openedLog().string() + "'\n");
  fs::permissions(root / "bin" / "xdg-open", fs::perms::owner_all);
  env_["HOME"] = (root / "home").string();
  env_["LOCALAPPDATA"] = (root / "localappdata").string();
  env_["APPDATA"] = (root / "appdata").string();
  env_["USERPROFILE"] = (root / "userprofile").string();
  env_["XDG_DATA_HOME"] = (root / "home" / ".local" / "share").string();
  env_["XDG_CONFIG_HOME"] = (root / "home" / ".config").string();
  env_["XDG_CACHE_HOME"] = (root / "home" / ".cache").string();
  // The sandbox's bin comes first so that the recorder is found before an installed xdg-open; the
  // system folders supply the tools its script needs.
  env_["PATH"] = (root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin";
  env_["LANG"] = "C";
  // Sanitizer runtimes read their options from the environment.
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (const char* v = std::getenv(keep)) env_[keep] = v;
  }
}
#endif

bool canCreateSymlinks() {
  // The answer comes from making a real link in a temporary folder, once per process.
  static const bool can = [] {
    TempDir dir;
    writeText(dir / "target", "x");
    try {
      createSymlink(dir / "target", dir / "link");
    } catch (const std::exception&) {
      return false;
    }
    return true;
  }();
  return can;
}

std::string Sandbox::openedLinks() const {
#ifdef _WIN32
  for (int i = 0; i < 200; ++i) {
    std::error_code ec;
    if (fs::exists(openedLog(), ec)) {
      std::string text = readText(openedLog());
      // A final newline shows that the line was written completely; a missing, empty or partly
      // written log means another wait.
      if (!text.empty() && text.back() == '\n') return text;
    }
    Sleep(50);
  }
#endif
  // With no log file, because no link was opened, readText throws.
  return readText(openedLog());
}

ProcessResult Sandbox::run(const std::vector<std::string>& args) const {
  // env_ is passed as it is at the time of the call, so changes made through env() count from the
  // next run.
  return runProcess(playerBinary(), args, env_);
}

std::string playerBinary() { return CV_PLAYER_BINARY; }

fs::path dataPath(const std::string& rel) { return fs::path(CV_TEST_DATA_DIR) / rel; }

}  // namespace cv::test
