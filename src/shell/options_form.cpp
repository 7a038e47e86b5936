/*
 * Moves values between the settings store and the dialog's text fields, with a different set of
 * fields for a relay and a game server. Form_Load fills the form, and btnUpdate_Click writes the
 * fields to the store and reads them back. The autostart box bypasses both and acts as soon as it
 * is clicked.
 */
#include "shell/options_form.h"

#include <limits>

#include "base/event.h"
#include "base/number.h"
#include "shell/autostart.h"

namespace shell {

// Clamps instead of casting directly: 3000000000 becomes 2147483647, where a plain cast would wrap
// to -1294967296.
int32_t field_number(std::string_view text) {
    const long long n = base::read_whole_number(text);
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(n);
}

void OptionsForm::Form_Load() {
    lblDeveloper = kDeveloperName;
    lblVersion = program_.constants.ProgramVersion;
    // The box shows the actual autostart entry for this name and command, not a stored setting.
    chkAutoStart =
        IsAutostartSet(program_.constants.ProgramName, program_.constants.AutostartCommand);
    fill_fields();
}

void OptionsForm::fill_fields() {
    const SettingsStore& s = program_.settings;
    if (program_.kind == ProgramKind::relay) {
        txtGamesCount = base::write_int(s.MaxGamesCount());
        txtServerPort = base::write_int(s.ServerPort());
    } else {
        txtRelayServer = s.RelayServer();
        txtSkriptName = s.SkriptName();
        txtGameName = s.GameName();
        txtSendDataInterval = base::write_int(s.SendDataInterval());
    }
}

void OptionsForm::btnUpdate_Click() {
    SettingsStore& s = program_.settings;
    if (program_.kind == ProgramKind::relay) {
        s.SetMaxGamesCount(field_number(txtGamesCount));
        s.SetServerPort(field_number(txtServerPort));
    } else {
        s.SetRelayServer(txtRelayServer);
        s.SetSkriptName(txtSkriptName);
        s.SetGameName(txtGameName);
        s.SetSendDataInterval(field_number(txtSendDataInterval));
    }
    // Filling the fields again shows what the store now holds, for example the clamped number in
    // place of the one typed.
    fill_fields();
}

void OptionsForm::chkAutoStart_Click(bool checked) {
    chkAutoStart = checked;
    if (checked) {
        SetAutostart(program_.constants.ProgramName, program_.constants.AutostartCommand);
    } else {
        RemoveAutostart(program_.constants.ProgramName);
    }
}

void OptionsForm::btnClose_Click() {
    base::raise_event("Event OptionsForm_Closed", OnClosed);
}

// The entries point at the form's own strings, so text written through them is what
// btnUpdate_Click reads. They must not be used after the form is gone.
std::vector<OptionsField> OptionsForm::fields() {
    if (program_.kind == ProgramKind::relay)
        return {{"max. Games-Count:", &txtGamesCount}, {"Server-Port:", &txtServerPort}};
    return {{"Relay-Server:", &txtRelayServer},
            {"Skript-Name:", &txtSkriptName},
            {"Game-Name:", &txtGameName},
            {"SendData-Interval:", &txtSendDataInterval}};
}

}  // namespace shell
