// The game commands that scripts call to read and change the game state (PRINT, GETVALUE,
// SETVALUE, ..., REMOVEUSER): what each does to the server-side game, and their parameter counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "gameserver/server_game.h"
#include "script/checker.h"
#include "script/variables.h"

namespace gameserver {

// Runs the game command theCommand (compared upper-cased and trimmed) on `game` (nothing is
// changed or read when it is null) with the parameters' texts, writing its result into
// ReturnData. PRINT's text goes to `log`; every error of a command (wrong count, reference
// without ".", missing object) goes to `error` and leaves ReturnData empty. False when the name
// is no game command. Throws script::RuntimeFailure for a text longer than scripts may make.
bool Execute_GameCommand(Vintor_GS_AGame* game, std::string_view theCommand,
                         script::Skript_Parameter& theParameter, std::string& ReturnData,
                         const std::function<void(const std::string&)>& log,
                         const std::function<void(std::string_view)>& error);

// The game commands and the parameter counts they take, for checking scripts.
std::vector<script::HostCommandCount> game_command_counts();

// The whole number a text stands for, when it fits 32 bits.
bool whole_int32(std::string_view text, int32_t& out);

}  // namespace gameserver
