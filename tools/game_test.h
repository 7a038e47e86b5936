// Game tests: a file that names a game script, lets players join, act and leave and time pass
// (simulated, never waited for), and states what the game's area must hold after each step.
// Run without a relay: the script works on a server-side game with the real game commands.
//
// A test file holds one step or check per line ("#" begins a comment line):
//   script FILE               the game script (relative to the test file); main runs at once
//   join N NAME               user N joins with that name (the script's newuser runs)
//   act N TEXT                user N posts the action TEXT (the script's action receives the
//                             text before the first ";", upper-cased and trimmed)
//   leave N                   user N leaves (removeuser runs, then the user's object goes)
//   wait MS                   MS milliseconds pass; the timers due by then fire in order
//   seed N                    RANDOM draws from N on the same numbers on every run
//   expect OBJ.VALUE = TEXT   the value is TEXT (a missing value reads as empty text)
//   expect no OBJ             the area holds no object OBJ
//   expect print TEXT         the step printed TEXT (checks take its lines in order)
//   expect error TEXT         the next script error begins with TEXT; an error that no check
//                             expects before the next step is a difference
#pragma once

#include <string>

namespace tools {

// Runs the game test in `path`. Writes one line per failure to `report` (the first difference
// ends the test) and a summary line; returns 0 when every check held, 1 otherwise, 2 when the
// test file itself cannot be read or has a line it does not understand.
int run_game_test(const std::string& path, std::string& report);

}  // namespace tools
