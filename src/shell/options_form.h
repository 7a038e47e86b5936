// The options dialog's logic, free of any toolkit: its fields as texts, "Update" with the
// settings' substitution rules shown at once, and the automatic-start check box.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "shell/settings.h"

namespace shell {

// Shown in the dialog's "Developer:" line.
#ifndef VINTOR_DEVELOPER
#define VINTOR_DEVELOPER "The Vintor developers"
#endif
inline constexpr const char* kDeveloperName = VINTOR_DEVELOPER;

// One editable line of the dialog: its label and the field's text.
struct OptionsField {
    const char* label;
    std::string* text;
};

class OptionsForm {
  public:
    explicit OptionsForm(Program& program) : program_(program) {}

    // Loading: the read-only labels, the check box from the autostart entry, the fields from
    // the current settings.
    void Form_Load();
    // "Update": every field through its setting's write accessor, in the dialog's order, then
    // all fields refilled from the stored settings.
    void btnUpdate_Click();
    // The check box was clicked into this state: registers or removes the automatic start.
    void chkAutoStart_Click(bool checked);
    // "Close", or the dialog closed in any other way: the owner closes it and re-enables
    // "Optionen".
    void btnClose_Click();

    // The editable fields of this program, top to bottom.
    std::vector<OptionsField> fields();
    ProgramKind kind() const { return program_.kind; }

    std::string lblDeveloper;
    std::string lblVersion;
    std::string txtGamesCount;  // relay server
    std::string txtServerPort;
    std::string txtRelayServer;  // game server
    std::string txtSkriptName;
    std::string txtGameName;
    std::string txtSendDataInterval;
    bool chkAutoStart = false;

    // Raised by btnClose_Click; set by the owner.
    std::function<void()> OnClosed;

  private:
    void fill_fields();
    Program& program_;
};

// The 32-bit number a field's text begins with (ties to even, 0 when there is none; beyond the
// 32-bit range the nearest end of it).
int32_t field_number(std::string_view text);

}  // namespace shell
