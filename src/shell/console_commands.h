// The commands typed at the console front-end's terminal: the same that the desktop's menu entry,
// notification menu and options dialog offer (start, stop, options, quit), one per line.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

class MainWindow;
class OptionsForm;
struct TaskIconMenu;

class ConsoleCommands {
  public:
    // Answers go to `print`, one line per call.
    explicit ConsoleCommands(std::function<void(std::string_view)> print)
        : print_(std::move(print)) {}

    // What the commands act on; each may be missing (nullptr) and is not owned.
    void set_main_window(MainWindow* window) { main_window_ = window; }
    void set_menu(const TaskIconMenu* menu) { menu_ = menu; }
    // The open options dialog, or nullptr once it closed. Opening it prints it.
    void set_options(OptionsForm* form);

    // One typed line: a command word (letter case does not matter) and its arguments.
    void handle_line(std::string_view line);

    // The options dialog as text: its labels, fields and check box.
    static std::string format_options(OptionsForm& form);

  private:
    void print(std::string_view text) { print_(text); }
    void print_lines(const std::string& text);
    void menu_entry(std::string_view wanted_prefix, std::string_view command);
    void set_field(std::string_view rest);
    void autostart(std::string_view rest);
    bool open_options();

    std::function<void(std::string_view)> print_;
    MainWindow* main_window_ = nullptr;
    const TaskIconMenu* menu_ = nullptr;
    OptionsForm* options_ = nullptr;
};

}  // namespace shell
