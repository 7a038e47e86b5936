// DebugForm on the toolkit: the log text box across the top and, side by side below it, the
// class counts ("Klasse", "Anzahl") and the procedure timings ("Prozess", "Durchschnitt",
// "Längste", "Anzahl", "Gesammt"). It refuses to close until the shutdown.
#pragma once

#include <QWidget>
#include <functional>
#include <string>
#include <vector>

#include "base/diagnostics.h"

class QTreeWidget;

namespace desktop {

class LogView;

class DebugForm : public QWidget, public diag::DebugWindowView {
  public:
    DebugForm();

    void AddText(std::string_view text) override;
    void class_row_changed(size_t row) override;
    void procedure_row_changed(size_t row) override;

    // Row changes arrive with every instrumented call; `schedule` runs the refresh once later
    // (nullptr: at once).
    void set_scheduler(std::function<void(std::function<void()>)> schedule) {
        schedule_ = std::move(schedule);
    }
    // Shows every changed row now.
    void refresh();
    // Called after the text changed (log lines come from anywhere in the program).
    std::function<void()> on_text_changed;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void changed(std::vector<bool>& dirty, size_t row);

    LogView* text_;
    QTreeWidget* classes_;
    QTreeWidget* procedures_;
    std::string box_;
    std::vector<bool> dirty_classes_;
    std::vector<bool> dirty_procedures_;
    bool refresh_planned_ = false;
    std::function<void(std::function<void()>)> schedule_;
};

}  // namespace desktop
