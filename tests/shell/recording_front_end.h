// A front-end that records what the window logic asks of it, for tests.
#pragma once

#include <string>
#include <vector>

#include "base/diagnostics.h"
#include "shell/front_end.h"

namespace testing_support {

// Calls are appended to a list owned by the test, which must outlive this object. Sharing that
// list with other recorders makes the order of calls between them comparable.
class RecordingFrontEnd : public shell::FrontEnd, public diag::DebugWindowView {
  public:
    explicit RecordingFrontEnd(std::vector<std::string>* events) : events_(events) {}
    // Unregisters the view, since diagnostics would otherwise keep a pointer to a destroyed
    // object.
    ~RecordingFrontEnd() override { diag::SetDebugWindowView(nullptr); }

    void open_debug_window() override {
        add("open debug");
        diag::SetDebugWindowView(this);
    }
    void close_debug_window() override {
        add("close debug");
        diag::SetDebugWindowView(nullptr);
    }
    // Keeps the menu's address, not a copy, so later changes to options_enabled are seen and tests
    // can call its entries. The menu must stay alive meanwhile.
    void open_task_icon(const shell::TaskIconMenu& menu) override {
        add("open icon " + menu.tip);
        menu_ = &menu;
    }
    void close_task_icon() override { add("close icon"); }
    void open_main_window(shell::MainWindow&) override { add("open main"); }
    void show_main_window(bool minimized) override { add(minimized ? "show minimized" : "show"); }
    void main_window_log(std::string_view text, const shell::LogBoxChange&) override {
        add("log " + std::string(text));
    }
    void main_window_caption(std::string_view caption) override {
        add("caption " + std::string(caption));
    }
    void close_main_window() override { add("close main"); }
    // With no icon opened yet, menu_ is null and the event reads "options disabled".
    void task_icon_changed() override {
        add(menu_ && menu_->options_enabled ? "options enabled" : "options disabled");
    }
    void open_options_dialog(shell::OptionsForm& form) override {
        add("open options");
        options_ = &form;
    }
    // Clears the pointer because the form may be released once its dialog is closed.
    void close_options_dialog() override {
        add("close options");
        options_ = nullptr;
    }

    // Kept apart from the events, so debug lines don't disturb comparisons of whole event
    // sequences.
    void AddText(std::string_view text) override { debug_lines.emplace_back(text); }

    const shell::TaskIconMenu* menu_ = nullptr;
    shell::OptionsForm* options_ = nullptr;
    std::vector<std::string> debug_lines;

  private:
    void add(std::string e) { events_->push_back(std::move(e)); }
    std::vector<std::string>* events_;
};

}  // namespace testing_support
