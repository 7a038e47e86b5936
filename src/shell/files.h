// The small whole-file operations used for settings, the start counter and window positions.
// All paths are complete paths; none of these report errors.
#pragma once

#include <string>
#include <string_view>

namespace shell {

// Creates or empties the file, writes the text followed by CR LF, closes it.
void WriteTextFile(const std::string& path, std::string_view text);
// Writes `fallback` first when no file exists at the path, then returns the file's first line
// without its line end (empty for an empty or unreadable file).
std::string ReadTextFile(const std::string& path, std::string_view fallback);
// Creates or empties the file.
void ClearFile(const std::string& path);
// Deletes every regular file matching the path, whose last component may hold "*" and "?".
void DeleteFiles(const std::string& path);

// True when a regular file exists at the path.
bool file_exists(const std::string& path);
// "*" (any run) and "?" (one character) matching of a whole file name, case-sensitive.
bool wildcard_match(std::string_view pattern, std::string_view name);

}  // namespace shell
