/*
 * Builds the options window from a form object that owns the texts and the rules. The constructor
 * makes one edit per entry of the form's field list, and fill() copies the form's texts into them.
 * Update writes the edits back, lets the form act on them and fills them again. The Close button,
 * the window's close button and Escape all meet in request_close(), which leaves the closing to
 * the form through the event loop.
 */
#include "desktop/options_dialog.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "desktop/text_codec.h"
#include "shell/options_form.h"

namespace desktop {
namespace {

const QColor kGreen(0, 255, 0);
const QColor kYellow(255, 255, 0);
const QColor kDarkGrey(64, 64, 64);

// Sets both colours in all three palette groups, so the widget looks the same when its window
// loses focus or it is disabled.
void colour(QWidget* w, QPalette::ColorRole background, const QColor& bg, QPalette::ColorRole text,
            const QColor& fg) {
    QPalette p = w->palette();
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, background, bg);
        p.setColor(group, text, fg);
    }
    w->setPalette(p);
}

QLabel* green_label(const QString& text, QWidget* parent) {
    auto* label = new QLabel(text, parent);
    colour(label, QPalette::Window, Qt::black, QPalette::WindowText, kGreen);
    return label;
}

}  // namespace

OptionsDialog::OptionsDialog(shell::OptionsForm& form,
                             std::function<void(std::function<void()>)> later)
    : QDialog(nullptr, Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint |
                           Qt::MSWindowsFixedSizeDialogHint),
      form_(form),
      later_(std::move(later)) {
    setWindowTitle("Options");
    setModal(false);
    colour(this, QPalette::Window, Qt::black, QPalette::WindowText, kGreen);
    setAutoFillBackground(true);

    auto* grid = new QGridLayout;
    int row = 0;
    grid->addWidget(green_label("Developer:", this), row, 0);
    grid->addWidget(green_label(from_cp1252(form.lblDeveloper), this), row++, 1);
    grid->addWidget(green_label("Version:", this), row, 0);
    grid->addWidget(green_label(from_cp1252(form.lblVersion), this), row++, 1);
    for (const shell::OptionsField& field : form.fields()) {
        grid->addWidget(green_label(QString::fromLatin1(field.label), this), row, 0);
        auto* edit = new QLineEdit(this);
        colour(edit, QPalette::Base, kDarkGrey, QPalette::Text, kYellow);
        edit->setMinimumWidth(220);
        grid->addWidget(edit, row++, 1);
        edits_.push_back(edit);
    }

    auto* update = new QPushButton("Update", this);
    // A push button in a dialog is auto-default unless told otherwise, and one with the focus then
    // takes Return for itself; both buttons give that up, so Return stays with Update.
    update->setAutoDefault(false);
    update->setDefault(true);  // Return in a field presses it
    connect(update, &QPushButton::clicked, this, [this] { update_clicked(); });

    auto_start_ = new QCheckBox("start this program automatically with windows", this);
    colour(auto_start_, QPalette::Window, Qt::black, QPalette::WindowText, kGreen);
    auto_start_->setChecked(form.chkAutoStart);
    // clicked, unlike toggled, comes only from the user, so the setChecked above does not run the
    // form's handler.
    connect(auto_start_, &QCheckBox::clicked, this,
            [this](bool checked) { form_.chkAutoStart_Click(checked); });

    auto* close = new QPushButton("Close", this);
    close->setAutoDefault(false);
    connect(close, &QPushButton::clicked, this, [this] { request_close(); });

    auto* column = new QVBoxLayout(this);
    column->addLayout(grid);
    column->addWidget(update, 0, Qt::AlignRight);
    column->addWidget(auto_start_);
    column->addWidget(close, 0, Qt::AlignRight);
    column->setSizeConstraint(QLayout::SetFixedSize);

    fill();
    adjustSize();
    // With no screen the position is left to the window system. On a 1920 by 1080 screen at 0,0 a
    // 400 by 300 dialog goes to 760,390.
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        QRect r = frameGeometry();
        r.moveCenter(screen->geometry().center());
        move(r.topLeft());
    }
}

void OptionsDialog::fill() {
    std::vector<shell::OptionsField> fields = form_.fields();
    // Edits and fields are paired by position, so form.fields() must keep its order; the double
    // bound keeps a changed count from reading past either list.
    for (size_t i = 0; i < fields.size() && i < edits_.size(); ++i)
        edits_[i]->setText(from_cp1252(*fields[i].text));
}

void OptionsDialog::update_clicked() {
    std::vector<shell::OptionsField> fields = form_.fields();
    // Every text is stored through its pointer before the form's handler runs, so the handler sees
    // the new values together.
    for (size_t i = 0; i < fields.size() && i < edits_.size(); ++i)
        *fields[i].text = to_cp1252(edits_[i]->text());
    form_.btnUpdate_Click();
    fill();  // a replaced value shows at once
}

// The queued call holds the form, not the dialog, so the form must outlive it; each request queues
// its own call.
void OptionsDialog::request_close() {
    // The owner removes this dialog, so that happens once this handler has returned.
    later_([form = &form_] { form->btnClose_Click(); });
}

void OptionsDialog::closeEvent(QCloseEvent* event) {
    // Ignored, so the toolkit does not hide the window before the form has handled the closing.
    event->ignore();
    request_close();
}

void OptionsDialog::reject() {
    request_close();
}

}  // namespace desktop
