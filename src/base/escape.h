// The one rule by which a log line shows the control characters of texts from outside, so that a
// name holding terminal sequences or line ends reaches the console, log.txt and the log windows
// as visible text and one log line stays one line.
//
// The rule, on the bytes of a Windows-1252 text:
// - a C0 control (0x00-0x1F, CR, LF and tab among them) and DEL (0x7F) are written as "\x" and
//   two lower-case hexadecimal digits: ESC is "\x1b", CR LF is "\x0d\x0a";
// - 0x80-0x9F are printable in Windows-1252 (the euro sign is 0x80) and stay as they are, as do
//   all other bytes;
// - a backslash is doubled only where it would otherwise be read as the start of an escape: when
//   the written text goes on with "x" or a backslash (also the one of a following escape). So
//   a path like a\b stays a\b, while a text that really holds \x1b is written \\x1b.
// Reading back: "\\" is one backslash, "\x" with two hexadecimal digits is that byte, and any
// other backslash is itself.
#pragma once

#include <string>
#include <string_view>

namespace base {

// True when escaped_for_log would change the text.
bool needs_log_escape(std::string_view text);
// Appends the text to out as the rule writes it.
void append_escaped_for_log(std::string& out, std::string_view text);
// The text as the rule writes it.
std::string escaped_for_log(std::string_view text);
// The text a written log text came from (the rule read back).
std::string unescaped_from_log(std::string_view written);

// Text made safe for HTML element content and quoted attributes: &, <, >, " and ' as entities.
// With controls_as_hex, control characters other than tab and line feed are also written in
// their \xNN form, so that a text from outside cannot garble a page either.
std::string html_escape(std::string_view text, bool controls_as_hex = false);

}  // namespace base
