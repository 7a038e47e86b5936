// OptionsForm on the toolkit: labels, the program's fields, "Update", the automatic-start check
// box and "Close"; not modal, fixed in size, centred, above all other windows.
#pragma once

#include <QDialog>
#include <functional>
#include <vector>

class QCheckBox;
class QLineEdit;

namespace shell {
class OptionsForm;
}

namespace desktop {

class OptionsDialog : public QDialog {
  public:
    OptionsDialog(shell::OptionsForm& form, std::function<void(std::function<void()>)> later);

  protected:
    void closeEvent(QCloseEvent* event) override;
    void reject() override;  // Escape

  private:
    void update_clicked();
    void fill();
    void request_close();

    shell::OptionsForm& form_;
    std::function<void(std::function<void()>)> later_;
    std::vector<QLineEdit*> edits_;  // in the order of form.fields()
    QCheckBox* auto_start_ = nullptr;
};

}  // namespace desktop
