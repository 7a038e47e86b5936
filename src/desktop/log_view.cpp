/*
 * Mirrors a log box in a text document, one block per line, by deleting blocks at the top and
 * appending at the bottom. The line count ties the two together: it must change with every block
 * added or removed, because it decides whether a drop empties the view and whether a new line
 * needs a new block.
 */
#include "desktop/log_view.h"

#include <QContextMenuEvent>
#include <QMenu>
#include <QScrollBar>
#include <QTextBlock>
#include <QTextCursor>

#include "base/text.h"
#include "desktop/text_codec.h"

namespace desktop {

void paint_log_colours(QWidget* widget) {
    QPalette p = widget->palette();
    // All three groups are set so that the colours stay the same when the window loses the focus
    // or is disabled.
    for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        p.setColor(group, QPalette::Base, Qt::black);
        p.setColor(group, QPalette::Window, Qt::black);
        p.setColor(group, QPalette::Text, QColor(0, 255, 0));
        p.setColor(group, QPalette::WindowText, QColor(0, 255, 0));
    }
    widget->setPalette(p);
    widget->setAutoFillBackground(true);
}

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    // Otherwise the document would keep an undo history of the appended lines.
    setUndoRedoEnabled(false);
    QFont font("Verdana");
    font.setPointSizeF(8.25);
    setFont(font);
    paint_log_colours(this);
}

void LogView::show_box(const std::string& box) {
    clear();
    lines_ = 0;
    append_lines(box);
    scroll_to_end();
}

void LogView::follow(const std::string& box, const shell::LogBoxChange& change) {
    // Dropping every line takes this path as well, because the last block has no next block for
    // the cursor to move to.
    if (change.cleared || change.dropped_lines >= lines_) {
        clear();
        lines_ = 0;
    } else if (change.dropped_lines > 0) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::Start);
        {
            // The selection ends at the start of the first line kept, so the line breaks go too:
            // of 5 lines with 2 dropped, blocks 3 to 5 remain and the count becomes 3.
            cursor.movePosition(QTextCursor::NextBlock, QTextCursor::KeepAnchor,
                                static_cast<int>(change.dropped_lines));
            cursor.removeSelectedText();
            lines_ -= change.dropped_lines;
        }
    }
    // The offset is clamped because substr throws when it lies past the end; at the end it yields
    // nothing to append.
    append_lines(std::string_view(box).substr(std::min(change.appended_at, box.size())));
    scroll_to_end();
}

void LogView::append_lines(std::string_view lines) {
    // The box's lines end in CR LF; each becomes one block. A lone CR or LF inside a line is
    // shown as a space so that lines and blocks stay one to one.
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    cursor.beginEditBlock();
    // Text ending in CR LF leaves no empty block behind: "a", CR LF, "b", CR LF gives two blocks.
    // An unterminated rest becomes a last block.
    while (!lines.empty()) {
        const size_t end = lines.find(base::kNewLine);
        QString text = from_cp1252(lines.substr(0, end));
        text.replace(QChar('\r'), QChar(' '));
        text.replace(QChar('\n'), QChar(' '));
        // The empty document already has its first block.
        if (lines_ > 0) cursor.insertBlock();
        cursor.insertText(text);
        ++lines_;
        if (end == std::string_view::npos) break;
        lines.remove_prefix(end + base::kNewLine.size());
    }
    cursor.endEditBlock();
}

void LogView::scroll_to_end() {
    moveCursor(QTextCursor::End);
    ensureCursorVisible();
    verticalScrollBar()->setValue(verticalScrollBar()->maximum());
}

void LogView::contextMenuEvent(QContextMenuEvent* event) {
    if (context_menu_) {
        context_menu_->popup(event->globalPos());
        return;
    }
    QPlainTextEdit::contextMenuEvent(event);
}

}  // namespace desktop
