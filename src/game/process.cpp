#include "game/process.h"

#include <chrono>
#include <string>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/text.h"
#include "platform/process.h"

namespace cv {

namespace {

// The game's executable names: the native Linux build and the Windows build
// (which Proton runs, with its Windows path as the first argument).
constexpr std::string_view kGameExecutables[] = {"7DaysToDie.x86_64", "7DaysToDie.exe"};

#ifndef _WIN32
constexpr auto kOpenWait = std::chrono::seconds(10);
#endif

std::string_view baseName(std::string_view path) {
  size_t pos = path.find_last_of("/\\");
  return pos == std::string_view::npos ? path : path.substr(pos + 1);
}

bool isGameName(std::string_view path) {
  std::string_view name = baseName(path);
  for (auto exe : kGameExecutables) {
    if (equalFoldASCII(name, exe)) return true;
  }
  return false;
}

}  // namespace

bool isGameProcess(std::string_view executable, std::string_view firstArgument) {
  return isGameName(executable) || isGameName(firstArgument);
}

const Error& errGameRunning() {
  static const Error e = kindError(ErrorKind::gameRunning, "close 7 Days to Die before changing active mods");
  return e;
}

bool gameRunning() {
  // The kernel's short process name is cut at 15 characters, so the test
  // looks at the executable file and the first argument instead.
  auto processes = platform::listProcesses();
  if (!processes) return false;
  for (const auto& p : *processes) {
    if (isGameProcess(p.executable, p.firstArgument)) return true;
  }
  return false;
}

Status openURL(std::string_view url) {
#ifdef _WIN32
  auto code = platform::shellOpen(url);
  if (!code) return fail(code.error());
  if (*code <= 32) return failf("Windows could not open the requested link (ShellExecute code {})", *code);
  return {};
#else
  auto run = platform::runProgram("xdg-open", {std::string(url)}, kOpenWait);
  if (!run) return fail(run.error());
  // A handler still running after the wait has taken the link.
  if (run->finished && run->exitCode != 0) {
    return failf("could not open the requested link (xdg-open exit {})", run->exitCode);
  }
  return {};
#endif
}

std::string steamRunURL(std::string_view connectAddress) {
  // Form encoding: a space becomes "+", every byte but the unreserved ones
  // an upper-case escape.
  boost::urls::encoding_opts form;
  form.space_as_plus = true;
  return "steam://run/251570//+connect%20" + boost::urls::encode(connectAddress, boost::urls::unreserved_chars, form);
}

Status launchSteam(std::string_view connectAddress) { return openURL(steamRunURL(connectAddress)); }

}  // namespace cv
