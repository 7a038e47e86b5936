// A read-only text area that shows a log box (shell::AddText's 32000-character text) line by
// line: each change is applied as it happened instead of setting the whole text again.
#pragma once

#include <QPlainTextEdit>
#include <string>
#include <string_view>

#include "shell/log_text.h"

namespace desktop {

class LogView : public QPlainTextEdit {
  public:
    explicit LogView(QWidget* parent = nullptr);

    // Shows the whole box (when the window opens).
    void show_box(const std::string& box);
    // Follows one AddText on `box`, then leaves the view at the end.
    void follow(const std::string& box, const shell::LogBoxChange& change);

    // The right-click menu; nullptr gives the text area's own (copy, select all).
    void set_context_menu(QMenu* menu) { context_menu_ = menu; }

  protected:
    void contextMenuEvent(QContextMenuEvent* event) override;

  private:
    void append_lines(std::string_view lines);
    void scroll_to_end();

    QMenu* context_menu_ = nullptr;
    size_t lines_ = 0;  // lines of the box shown, one block each
};

// The colours of the programs' log areas: green text on black.
void paint_log_colours(QWidget* widget);

}  // namespace desktop
