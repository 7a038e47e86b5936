// Reading script files: the section of a file, its comments and directives, and the nesting of
// included files, giving one program text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace script {

// Where the lines of a program text come from: program line k (from 1) is line
// lines[k - 1].line of the file files[lines[k - 1].file].
struct SourceLines {
    struct Line {
        int32_t file = 0;
        int32_t line = 0;
    };
    std::vector<std::string> files;
    std::vector<Line> lines;
};

// What section_text tells besides the text.
struct SectionReading {
    // Called with the file's line number (from 1) for every program line, in order, just before
    // the line's text is appended; an include's lines come in between.
    std::function<void(int32_t line)> on_program_line;
    // Set when the section line was found.
    bool found = false;
    // Set when the contents hold "#mainfile" or "#includefile" (any letter case) somewhere.
    bool mentions_section = false;
};

// The program text of one file's contents: every line after the section line ("#" and the
// section word, any letter case), each cut at its first "//" and followed by CR LF. Directive
// lines ("#" after leading spaces) are never program text; for "#INCLUDE name" the text that
// `include(name)` returns is inserted in their place. Lines end at CR LF, a lone CR or a lone LF.
std::string section_text(std::string_view contents, std::string_view section_word,
                         const std::function<std::string(std::string_view name)>& include,
                         SectionReading* reading = nullptr);

// A path as this platform writes it: every "\" becomes "/".
std::string platform_path(std::string_view path);

// The folder part of a path including its last "/" ("a/b/c.txt" gives "a/b/"; "c.txt" gives "").
std::string folder_of(std::string_view path);

// Reads a script file and everything it includes. Messages (missing files, include cycles, a
// file without its section line) go to `on_error`; reading goes on without the file concerned.
class ScriptFileReader {
  public:
    ScriptFileReader(std::string extension, std::function<void(const std::string&)> on_error);

    // The program text of the file at `path` (with extension), taken from its `section`. When
    // `where` is given, it receives the file and line of every program line.
    std::string Read(const std::string& path, std::string_view section,
                     SourceLines* where = nullptr);

  private:
    std::string read_file(const std::string& path, const std::string& section_word,
                          SourceLines* where);

    std::string extension_;
    std::function<void(const std::string&)> on_error_;
    // Files being read right now, outermost first, by their resolved paths.
    std::vector<std::string> open_files_;
};

}  // namespace script
