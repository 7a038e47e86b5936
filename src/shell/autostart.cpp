/*
 * Keeps one desktop entry per name in the user's autostart folder, with the start command in its
 * Exec line. Nothing is cached: each operation works out the path from the environment again
 * through autostart_entry_path, and an empty path turns it into a no-op or an empty answer.
 * SetAutostart escapes the command on writing and GetAutostart undoes that on reading, so the two
 * escape functions must stay a matching pair. Write failures are not reported; a caller who needs
 * to know can ask IsAutostartSet afterwards.
 */
#include "shell/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "shell/files.h"

namespace shell {
namespace {

// The base folder for user configuration: $XDG_CONFIG_HOME when absolute, else $HOME/.config.
std::string config_home() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config";
    return {};
}

// Makes each level in turn, since mkdir creates only the last one: "/a/b" gives "/a", then "/a/b".
// Starting at 1 skips the leading slash.
void make_folders(const std::string& path) {
    for (size_t pos = 1; pos <= path.size(); ++pos) {
        if (pos == path.size() || path[pos] == '/') {
            std::string part = path.substr(0, pos);
            // A level that exists already is the normal case. After another error the deeper
            // levels could not be made either; SetAutostart then notices when its file does not
            // open.
            if (::mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return;
        }
    }
}

constexpr std::string_view kExecKey = "Exec=";

}  // namespace

std::string autostart_entry_path(std::string_view name) {
    std::string base = config_home();
    if (base.empty()) return {};
    return base + "/autostart/" + std::string(name) + ".desktop";
}

// Only the Exec quoting is done here. The desktop-file escaping comes on top in SetAutostart, so
// a$b becomes "a\$b" here and "a\\$b" in the file.
std::string quote_exec_argument(std::string_view argument) {
    std::string out = "\"";
    for (char c : argument) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') out.push_back('\\');
        // A single % would begin a field code in an Exec line; %% stands for the character itself.
        if (c == '%') out.push_back('%');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// A raw line break would end the Exec line early and turn the rest of the command into a line of
// its own. The backslash is doubled so that a literal \n in the text does not come back as a line
// break.
std::string escape_desktop_value(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

std::string unescape_desktop_value(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (c != '\\' || i + 1 == text.size()) {
            out.push_back(c);
            continue;
        }
        switch (text[++i]) {
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            case 't':
                out.push_back('\t');
                break;
            case 's':
                out.push_back(' ');
                break;
            // Covers the doubled backslash, and for an unknown pair drops the backslash: \x gives
            // x.
            default:
                out.push_back(text[i]);
        }
    }
    return out;
}

void SetAutostart(std::string_view name, std::string_view command) {
    const std::string path = autostart_entry_path(name);
    if (path.empty()) return;
    make_folders(path.substr(0, path.rfind('/')));
    std::string entry =
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=" +
        escape_desktop_value(name) + "\n" + std::string(kExecKey) + escape_desktop_value(command) +
        "\n" +
        "Terminal=false\n"
        "X-GNOME-Autostart-enabled=true\n";
    // Written beside and renamed, so the session never sees half an entry.
    const std::string temp = path + ".new";
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out) return;
        out << entry;
        // Flushing here brings a write error to light before the rename, so a failed write leaves
        // the former entry in place. The block then closes the file.
        if (!out.flush()) return;
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

std::string GetAutostart(std::string_view name) {
    const std::string path = autostart_entry_path(name);
    if (path.empty() || !file_exists(path)) return {};
    std::ifstream in(path, std::ios::binary);
    std::string line;
    bool in_entry = false;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (!line.empty() && line[0] == '[') {
            // A desktop file may hold further groups, such as actions, with Exec lines of their
            // own; only the main group's line counts, and the first one found there is returned.
            in_entry = line == "[Desktop Entry]";
            continue;
        }
        if (in_entry && std::string_view(line).starts_with(kExecKey)) {
            std::string value =
                unescape_desktop_value(std::string_view(line).substr(kExecKey.size()));
            // The stored command ends at its first NUL character, as the start list reads it.
            size_t nul = value.find('\0');
            if (nul != std::string::npos) value.resize(nul);
            return value;
        }
    }
    return {};
}

bool IsAutostartSet(std::string_view name, std::string_view command) {
    return base::equals_ignore_case(GetAutostart(name), command);
}

// The result of unlink is ignored, so removing an entry that does not exist is no error.
void RemoveAutostart(std::string_view name) {
    const std::string path = autostart_entry_path(name);
    if (!path.empty()) ::unlink(path.c_str());
}

}  // namespace shell
