/*
 * Shows a window with the log on top and two tables below, objects per class and timings per
 * procedure. A reported change only marks its row as dirty; refresh then copies the marked rows
 * from the diag lists. With schedule_ set, changes that arrive close together share one refresh;
 * without it each change is shown at once.
 */
#include "desktop/debug_form.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QPointer>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "desktop/log_view.h"
#include "desktop/text_codec.h"
#include "shell/log_text.h"
#include "shell/settings.h"

namespace desktop {
namespace {

QTreeWidget* make_list(const QStringList& columns, QWidget* parent) {
    auto* list = new QTreeWidget(parent);
    list->setColumnCount(static_cast<int>(columns.size()));
    list->setHeaderLabels(columns);
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setSelectionMode(QAbstractItemView::SingleSelection);
    // Otherwise Qt would widen the last column to fill the table and override the width set for
    // it.
    list->header()->setStretchLastSection(false);
    return list;
}

QString number(int64_t n) {
    return QString::number(n);
}

}  // namespace

// The form has no parent widget, so Qt does not delete it along with another window.
// CustomizeWindowHint switches off the default title bar buttons, leaving minimise and close but
// no maximise, in keeping with the fixed size.
DebugForm::DebugForm()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowMinimizeButtonHint | Qt::WindowCloseButtonHint) {
    setWindowTitle("DebugForm");
    text_ = new LogView(this);
    classes_ = make_list({"Klasse", "Anzahl"}, this);
    procedures_ = make_list(
        {"Prozess", "Durchschnitt", QString::fromUtf8("Längste"), "Anzahl", "Gesammt"}, this);

    auto* lists = new QHBoxLayout;
    // The stretch factors split the width 2 to 5 between the tables; below, equal factors give the
    // log and the tables the same height.
    lists->addWidget(classes_, 2);
    lists->addWidget(procedures_, 5);
    auto* column = new QVBoxLayout(this);
    column->addWidget(text_, 1);
    column->addLayout(lists, 1);
    setFixedSize(820, 560);
    classes_->setColumnWidth(0, 160);
    classes_->setColumnWidth(1, 50);
    procedures_->setColumnWidth(0, 214);
    for (int column = 1; column < 5; ++column) procedures_->setColumnWidth(column, 84);
}

void DebugForm::AddText(std::string_view text) {
    // box_ holds the text and must change first, as the view is then brought in line with it from
    // the returned change.
    const shell::LogBoxChange change = shell::AddText(box_, text);
    text_->follow(box_, change);
    if (on_text_changed) on_text_changed();
}

void DebugForm::changed(std::vector<bool>& dirty, size_t row) {
    // Row 4 on an empty list makes five flags, of which only the last is set.
    if (dirty.size() <= row) dirty.resize(row + 1, false);
    dirty[row] = true;
    if (!schedule_) {
        refresh();
        return;
    }
    // The refresh already planned will find this flag too.
    if (refresh_planned_) return;
    refresh_planned_ = true;
    // QPointer turns null when the form is deleted, so a refresh that runs late does nothing.
    schedule_([self = QPointer<DebugForm>(this)] {
        if (self) self->refresh();
    });
}

void DebugForm::class_row_changed(size_t row) {
    changed(dirty_classes_, row);
}

void DebugForm::procedure_row_changed(size_t row) {
    changed(dirty_procedures_, row);
}

void DebugForm::refresh() {
    // Cleared before the rows are read, so that a later change can plan a new refresh.
    refresh_planned_ = false;
    const std::vector<diag::ClassRow>& classes = diag::ClassCounts();
    // Bounded by both lists: a flag for a row that diag does not hold yet stays set for a later
    // refresh.
    for (size_t i = 0; i < dirty_classes_.size() && i < classes.size(); ++i) {
        if (!dirty_classes_[i]) continue;
        dirty_classes_[i] = false;
        // Adds rows until row i exists; those before it stay blank until their own flag is
        // handled.
        while (classes_->topLevelItemCount() <= static_cast<int>(i))
            classes_->addTopLevelItem(new QTreeWidgetItem(classes_));
        QTreeWidgetItem* item = classes_->topLevelItem(static_cast<int>(i));
        item->setText(0, from_cp1252(classes[i].name));
        item->setText(1, number(classes[i].count));
    }
    const std::vector<diag::ProcedureRow>& procedures = diag::ProcedureRows();
    for (size_t i = 0; i < dirty_procedures_.size() && i < procedures.size(); ++i) {
        if (!dirty_procedures_[i]) continue;
        dirty_procedures_[i] = false;
        while (procedures_->topLevelItemCount() <= static_cast<int>(i))
            procedures_->addTopLevelItem(new QTreeWidgetItem(procedures_));
        QTreeWidgetItem* item = procedures_->topLevelItem(static_cast<int>(i));
        const diag::ProcedureRow& row = procedures[i];
        item->setText(0, from_cp1252(row.name));
        item->setText(1, QString::fromLatin1(row.average_text()));
        item->setText(2, number(row.longest_ms));
        item->setText(3, number(row.count));
        item->setText(4, number(row.total_ms));
    }
}

void DebugForm::closeEvent(QCloseEvent* event) {
    if (shell::IsUnloading()) {
        event->accept();
    } else {
        // The user's close button has no effect while the program runs; the window goes only when
        // the shell is unloading.
        event->ignore();
    }
}

}  // namespace desktop
