// The game process test, opening links, and the Steam run link.
#pragma once

#include <string>
#include <string_view>

#include "core/error.h"

namespace cv {

// Whether 7 Days to Die is running for this user.
bool gameRunning();
// "close 7 Days to Die before changing active mods": the refusal of a mod
// change while the game runs.
const Error& errGameRunning();
// Whether a process with this executable path or first command-line
// argument is the game (base name compared ignoring letter case).
bool isGameProcess(std::string_view executable, std::string_view firstArgument);
// Opens a link with the desktop's default handler.
Status openURL(std::string_view url);
// The steam://run link that starts the game and joins `connectAddress`.
std::string steamRunURL(std::string_view connectAddress);
// Opens that link.
Status launchSteam(std::string_view connectAddress);

}  // namespace cv
