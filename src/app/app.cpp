/*
 * Turns the program's arguments into one command and the command's result into an exit code. The
 * first argument picks the command, which receives the rest unparsed. Its Status comes back to
 * runArgs, where an error is printed and gives 1; success gives 0.
 */
#include "app/app.h"

#include <clocale>
#include <iostream>

#include "core/text.h"
#include "platform/startup.h"
#include "platform/terminal.h"
#include "state/config.h"

namespace cv::app {

std::string usageText() {
  // This is a format string, so a literal brace added to the text must be doubled.
  return fmt::format(
      "Cindervale Player - verified 7 Days to Die server launcher\n"
      "\n"
      "Usage:\n"
      "  cindervale-player serve                         Open the local server browser\n"
      "  cindervale-player servers                       List player-enabled servers\n"
      "  cindervale-player connect -tenant T -server S   Prepare verified mods and join\n"
      "  cindervale-player deactivate                    Remove only Cindervale-managed player mods\n"
      "  cindervale-player version\n"
      "\n"
      "Common options: -api {}  -game-dir \"path to 7 Days To Die\"\n"
      "Set CV_PLAYER_GAME_DIR to make a custom game location permanent.",
      kDefaultServiceOrigin);
}

int runArgs(const std::vector<std::string>& args, Io io) {
  Status st;
  // Without arguments the program behaves as if serve had been given.
  if (args.empty()) {
    st = serveCommand({}, io);
  } else {
    // Flags belong after the command: a leading -api is taken for a command name and ends in the
    // unknown-command branch.
    const std::string& cmd = args[0];
    std::vector<std::string> rest(args.begin() + 1, args.end());
    if (cmd == "serve" || cmd == "open") {
      st = serveCommand(rest, io);
    } else if (cmd == "servers") {
      st = listCommand(rest, io);
    } else if (cmd == "connect") {
      st = connectCommand(rest, io);
    } else if (cmd == "deactivate") {
      st = deactivateCommand(rest, io);
    } else if (cmd == "nxm") {
      st = nxmCommand(rest, io);
    } else if (cmd == "version" || cmd == "-version" || cmd == "--version") {
      io.out << "Cindervale Player " << kProgramVersion << "\n";
      io.out.flush();
      return 0;
    } else {
      io.err << usageText() << "\n";
      st = fail(kindError(ErrorKind::invalidInput, "unknown command " + quote(cmd)));
    }
  }
  // Flushed before the error is written, so that on a shared terminal the command's output comes
  // first.
  io.out.flush();
  if (!st) {
    io.err << "Cindervale Player: " << st.error().message() << "\n";
    io.err.flush();
    return 1;
  }
  return 0;
}

int run(int argc, char** argv) {
  std::vector<std::string> args = platform::startProgram(argc, argv);
  return runArgs(args, Io{std::cout, std::cerr, platform::standardErrorIsTerminal()});
}

}  // namespace cv::app
