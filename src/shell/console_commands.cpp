/*
 * Carries out typed commands by triggering the same click handlers and menu events as the
 * graphical front-end, so no server or option logic lives here. handle_line splits off the command
 * word and dispatches it; the answers go line by line to the print callback. The window, menu and
 * dialog pointers are borrowed and may be null, so they are tested before use. The options pointer
 * changes through set_options alone, which the front-end calls when the dialog opens or closes.
 */
#include "shell/console_commands.h"

#include "base/event.h"
#include "base/text.h"
#include "shell/front_end.h"
#include "shell/main_window.h"
#include "shell/options_form.h"

namespace shell {
namespace {

constexpr const char* kHelp =
    "Commands:\n"
    "  start              the menu entry's start command (start server / start game)\n"
    "  stop               its stop command (stop server / stop game)\n"
    "  cancel             cancel removing game (game server, while it waits for the relay)\n"
    "  options            show the options\n"
    "  set NAME VALUE     type VALUE into the option field NAME and press Update\n"
    "                     (NAME: any part of the field's label, e.g. port, interval)\n"
    "  autostart on|off   start this program automatically with the user's log-on\n"
    "  close              close the options\n"
    "  quit               Programm beenden (also: exit)";

// The first word and the rest, both trimmed.
std::pair<std::string, std::string_view> split_word(std::string_view line) {
    // The word is a lower-cased copy, while the rest keeps its letter case and points into the
    // caller's line, so it must not outlive it: "SET Port  80" gives "set" and "Port  80".
    line = base::trim_view(line);
    const size_t space = line.find_first_of(" \t");
    if (space == std::string_view::npos) return {base::to_lower(line), {}};
    return {base::to_lower(line.substr(0, space)), base::trim_view(line.substr(space + 1))};
}

}  // namespace

// Inner empty lines are kept and a final line break adds none: "a\n\nb\n" prints "a", "" and "b".
void ConsoleCommands::print_lines(const std::string& text) {
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        print(std::string_view(text).substr(start, end - start));
        start = end + 1;
    }
}

std::string ConsoleCommands::format_options(OptionsForm& form) {
    std::string out = "Options\n";
    out += "  Developer: " + form.lblDeveloper + "\n";
    out += "  Version: " + form.lblVersion + "\n";
    for (const OptionsField& f : form.fields())
        out += std::string("  ") + f.label + " " + *f.text + "\n";
    out += std::string("  [") + (form.chkAutoStart ? "x" : " ") +
           "] start this program automatically with windows\n";
    return out;
}

// Null means the dialog closed: the pointer is dropped and nothing is printed.
void ConsoleCommands::set_options(OptionsForm* form) {
    options_ = form;
    if (options_) print_lines(format_options(*options_));
}

bool ConsoleCommands::open_options() {
    if (options_) return true;
    // The options are opened by the event's handler, not here. Success shows only in options_,
    // which set_options fills while the event runs, hence the second test below.
    if (menu_ && menu_->options_enabled)
        base::raise_event("Event TaskIconMenu_Optionen", menu_->Optionen);
    if (!options_) print("the options cannot be opened now");
    return options_ != nullptr;
}

// One menu entry serves start, stop and cancel, and its caption tells which of them a click would
// do now. The click is made only when the caption begins with the wanted word; otherwise typing
// "stop" while the menu offers a start would start the server.
void ConsoleCommands::menu_entry(std::string_view wanted_prefix, std::string_view command) {
    if (!main_window_) return;
    const std::string& caption = main_window_->caption();
    if (caption.starts_with(wanted_prefix)) {
        main_window_->mnu_ControlServer_Click();
        return;
    }
    print(std::string(command) + ": not now; the menu offers \"" + caption + "\"");
}

void ConsoleCommands::set_field(std::string_view rest) {
    auto [name, value] = split_word(rest);
    if (name.empty()) {
        print("set: which field? (set NAME VALUE)");
        return;
    }
    // Comes after the check of the name, so that an incomplete command does not open the dialog.
    if (!open_options()) return;
    std::string* target = nullptr;
    int matches = 0;
    for (const OptionsField& f : options_->fields()) {
        // Any part of a label matches, so a short name may hit several fields. target then holds
        // the last hit, but it is used only when the count is exactly one; with labels "Port" and
        // "Report", "port" changes neither.
        if (base::find_ignore_case(f.label, name) != std::string::npos) {
            target = f.text;
            ++matches;
        }
    }
    if (matches != 1) {
        print("set: no single field matches \"" + name + "\"");
        return;
    }
    *target = std::string(value);
    // The text was put straight into the field, as typing would do; the click makes the dialog act
    // on it. The print afterwards shows what the fields hold then. A missing value empties the
    // field.
    options_->btnUpdate_Click();
    print_lines(format_options(*options_));
}

void ConsoleCommands::autostart(std::string_view rest) {
    const std::string v = base::to_lower(rest);
    if (v != "on" && v != "off") {
        print("autostart: on or off");
        return;
    }
    if (!open_options()) return;
    // Passes the wanted state instead of toggling, so "autostart on" typed twice asks for the same
    // thing both times.
    options_->chkAutoStart_Click(v == "on");
    print_lines(format_options(*options_));
}

void ConsoleCommands::handle_line(std::string_view line) {
    auto [word, rest] = split_word(line);
    if (word.empty()) return;
    if (word == "help" || word == "?") {
        print_lines(kHelp);
    } else if (word == "start") {
        // The space at the end of the prefix makes it match a whole word: a caption beginning with
        // "starting" would not count as a start.
        menu_entry("start ", word);
    } else if (word == "stop") {
        menu_entry("stop ", word);
    } else if (word == "cancel") {
        menu_entry("cancel ", word);
    } else if (word == "options") {
        if (options_) {
            print_lines(format_options(*options_));
        } else {
            // Needs no print of its own, as set_options prints the dialog when it opens.
            open_options();
        }
    } else if (word == "set") {
        set_field(rest);
    } else if (word == "autostart") {
        autostart(rest);
    } else if (word == "close") {
        if (options_) {
            // options_ is not cleared here; that happens when the closing dialog leads to
            // set_options(nullptr).
            options_->btnClose_Click();
        } else {
            print("close: the options are not open");
        }
    } else if (word == "quit" || word == "exit") {
        // Only raises the menu's quit event; ending the program is up to its handler, so control
        // may well return here first.
        if (menu_) base::raise_event("Event TaskIconMenu_Beenden", menu_->Beenden);
    } else {
        print("unknown command \"" + word + "\"; type help for the commands");
    }
}

}  // namespace shell
