// Reading script files: the section of a file, its comments and directives, and the nesting of
// included files, giving one program text.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace script {

// The program text of one file's contents: every line after the section line ("#" and the
// section word, any letter case), each cut at its first "//" and followed by CR LF. Directive
// lines ("#" after leading spaces) are never program text; for "#INCLUDE name" the text that
// `include(name)` returns is inserted in their place. Lines end at CR LF or a lone CR.
std::string section_text(std::string_view contents, std::string_view section_word,
                         const std::function<std::string(std::string_view name)>& include);

// A path as this platform writes it: every "\" becomes "/".
std::string platform_path(std::string_view path);

// The folder part of a path including its last "/" ("a/b/c.txt" gives "a/b/"; "c.txt" gives "").
std::string folder_of(std::string_view path);

// Reads a script file and everything it includes. Messages (missing files, include cycles) go
// to `on_error`; reading goes on without the file concerned.
class ScriptFileReader {
  public:
    ScriptFileReader(std::string extension, std::function<void(const std::string&)> on_error);

    // The program text of the file at `path` (with extension), taken from its `section`.
    std::string Read(const std::string& path, std::string_view section);

  private:
    std::string read_file(const std::string& path, const std::string& section_word);

    std::string extension_;
    std::function<void(const std::string&)> on_error_;
    // Files being read right now, outermost first, by their resolved paths.
    std::vector<std::string> open_files_;
};

}  // namespace script
