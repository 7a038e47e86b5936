// The automatic-start layer: an XDG autostart entry $XDG_CONFIG_HOME/autostart/<name>.desktop
// (~/.config/autostart when XDG_CONFIG_HOME is unset) whose Exec line is the start command.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Creates or replaces the entry `name` with the command.
void SetAutostart(std::string_view name, std::string_view command);
// The entry's command, or empty when there is none.
std::string GetAutostart(std::string_view name);
// True when the entry exists with this command, letters compared without regard to case.
bool IsAutostartSet(std::string_view name, std::string_view command);
// Deletes the entry when present.
void RemoveAutostart(std::string_view name);

// Where the entry for `name` lives; empty when neither XDG_CONFIG_HOME nor HOME is usable.
std::string autostart_entry_path(std::string_view name);
// The command's text as an Exec value of a desktop entry, and back.
std::string escape_desktop_value(std::string_view text);
std::string unescape_desktop_value(std::string_view text);
// One argument double-quoted for an Exec line ('"', '`', '$' and '\' escaped, '%' doubled).
std::string quote_exec_argument(std::string_view argument);

}  // namespace shell
