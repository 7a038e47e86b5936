#include "script/loader.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "base/event.h"
#include "base/restrict_warning.h"
#include "base/text.h"

namespace script {
namespace {

constexpr std::string_view kUtf8Mark = "\xEF\xBB\xBF";

// Calls fn for every line of the text: lines end at CR LF, at a lone CR or at a lone LF (files
// written on this platform end their lines so). Text after the last line end is a line when it
// is not empty.
template <class Fn>
void for_each_line(std::string_view text, Fn&& fn) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string_view::npos) {
            fn(text.substr(start));
            return;
        }
        fn(text.substr(start, end - start));
        start = end + 1;
        if (text[end] == '\r' && start < text.size() && text[start] == '\n') ++start;
    }
}

bool mentions(std::string_view contents, std::string_view upper_word) {
    return base::to_upper(contents).find(upper_word) != std::string::npos;
}

}  // namespace

std::string section_text(std::string_view contents, std::string_view section_word,
                         const std::function<std::string(std::string_view name)>& include,
                         SectionReading* reading) {
    VINTOR_BOGUS_RESTRICT_BEGIN
    const std::string section_line = "#" + base::upper_trim(section_word);
    VINTOR_BOGUS_RESTRICT_END
    std::string result;
    bool in_section = false;
    int32_t number = 0;
    for_each_line(contents, [&](std::string_view line) {
        ++number;
        // The comment cut comes first and ignores quotes.
        size_t comment = line.find("//");
        if (comment != std::string_view::npos) line = line.substr(0, comment);
        if (!in_section) {
            in_section = base::upper_trim(line) == section_line;
            return;
        }
        if (base::ltrim_view(line).starts_with('#')) {
            std::string_view directive = base::trim_view(line).substr(1);
            size_t space = directive.find(' ');
            std::string word = base::to_upper(directive.substr(0, space));
            std::string_view argument = space == std::string_view::npos
                                            ? std::string_view()
                                            : base::ltrim_view(directive.substr(space + 1));
            if (word == "INCLUDE" && include) result += include(argument);
            return;
        }
        if (reading != nullptr && reading->on_program_line) reading->on_program_line(number);
        result.append(line);
        result.append(base::kNewLine);
    });
    if (reading != nullptr) {
        reading->found = in_section;
        reading->mentions_section =
            in_section || mentions(contents, "#MAINFILE") || mentions(contents, "#INCLUDEFILE");
    }
    return result;
}

std::string platform_path(std::string_view path) {
    std::string out(path);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string folder_of(std::string_view path) {
    size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash + 1));
}

ScriptFileReader::ScriptFileReader(std::string extension,
                                   std::function<void(const std::string&)> on_error)
    : extension_(std::move(extension)), on_error_(std::move(on_error)) {}

std::string ScriptFileReader::Read(const std::string& path, std::string_view section,
                                   SourceLines* where) {
    return read_file(platform_path(path), base::upper_trim(section), where);
}

std::string ScriptFileReader::read_file(const std::string& path, const std::string& section_word,
                                        SourceLines* where) {
    namespace fs = std::filesystem;
    auto report = [this](const std::string& text) {
        base::raise_event("Event ScriptFileReader_Error", on_error_, text);
    };
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) {
        report("skript-file \"" + path + "\" not found");
        return {};
    }
    // A file met again while it is still being read would include itself without end.
    std::string resolved = fs::weakly_canonical(path, ec).string();
    if (ec) resolved = path;
    if (std::find(open_files_.begin(), open_files_.end(), resolved) != open_files_.end()) {
        report("skript-file \"" + path + "\" includes itself and is left out");
        return {};
    }
    std::string contents;
    {
        std::ifstream in(path, std::ios::binary);
        if (!in.is_open()) {
            report("skript-file \"" + path + "\" cannot be read");
            return {};
        }
        contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    std::string_view text = contents;
    // A file saved as UTF-8 may start with its byte-order mark; the bytes after it are taken as
    // they are.
    if (text.starts_with(kUtf8Mark)) text.remove_prefix(kUtf8Mark.size());

    open_files_.push_back(resolved);
    const std::string folder = folder_of(path);
    SectionReading reading;
    if (where != nullptr) {
        const int32_t file = static_cast<int32_t>(where->files.size());
        where->files.push_back(path);
        reading.on_program_line = [where, file](int32_t line) {
            where->lines.push_back({file, line});
        };
    }
    std::string result = section_text(
        text, section_word,
        [&](std::string_view name) {
            return read_file(folder + platform_path(name) + extension_, "INCLUDEFILE", where);
        },
        &reading);
    open_files_.pop_back();
    if (!reading.found && reading.mentions_section) {
        // Most likely a section line that is not a line of its own (a tab before it, other
        // text beside it): the whole file is left out, which is hard to guess from its effects.
        report("skript-file \"" + path + "\" has no line \"#" + base::to_lower(section_word) +
               "\" of its own: nothing of it is loaded");
    }
    return result;
}

}  // namespace script
