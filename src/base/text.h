// Text helpers shared by every component: Windows-1252 letter case, trimming and the line end.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The line end of every file and wire format (CR LF).
inline constexpr std::string_view kNewLine = "\r\n";
inline constexpr char kCR = '\r';
inline constexpr char kLF = '\n';

// Windows-1252 upper case of one byte (a-z, the accented letters, the few letters in 0x80-0x9F).
char upper_char(char c);
// Windows-1252 lower case of one byte.
char lower_char(char c);

std::string to_upper(std::string_view text);
std::string to_lower(std::string_view text);
void to_upper_in_place(std::string& text);

// Trimming removes the space character only; tabs and line ends stay.
std::string_view ltrim_view(std::string_view text);
std::string_view rtrim_view(std::string_view text);
std::string_view trim_view(std::string_view text);
inline std::string ltrim(std::string_view text) { return std::string(ltrim_view(text)); }
inline std::string rtrim(std::string_view text) { return std::string(rtrim_view(text)); }
inline std::string trim(std::string_view text) { return std::string(trim_view(text)); }

// The form in which names are stored: trimmed of spaces, then upper-cased.
std::string upper_trim(std::string_view text);

// True when both texts are equal after upper-casing (Windows-1252).
bool equals_ignore_case(std::string_view a, std::string_view b);

// Position of needle in text (0-based) compared upper-cased, npos when absent.
size_t find_ignore_case(std::string_view text, std::string_view needle, size_t from = 0);

}  // namespace base
