/*
 * Checks how a program is registered to start at login through desktop entry files: writing,
 * reading back, comparing and removing an entry, and the quoting its command needs. The tests that
 * touch entries first point XDG_CONFIG_HOME, or HOME as the fallback, into a temporary folder, so
 * the user's real autostart entries stay out of it.
 */
#include "shell/autostart.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempFolder;

TEST(Autostart, SetGetRemoveUnderXdgConfigHome) {
    TempFolder dir;
    // The folder "cfg" is not created here, so SetAutostart has to make the missing folders
    // itself.
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path() + "cfg");
    const std::string command = "\"/opt/my dir/Vintor_RelayServer\" -BACKGROUND -STARTSERVER";
    EXPECT_EQ(autostart_entry_path("Vintor_RelayServer"),
              dir.path() + "cfg/autostart/Vintor_RelayServer.desktop");
    // A missing entry reads as an empty command, not as a failure.
    EXPECT_EQ(GetAutostart("Vintor_RelayServer"), "");
    EXPECT_FALSE(IsAutostartSet("Vintor_RelayServer", command));

    SetAutostart("Vintor_RelayServer", command);
    const std::string entry = dir.read("cfg/autostart/Vintor_RelayServer.desktop");
    EXPECT_NE(entry.find("[Desktop Entry]\n"), std::string::npos);
    EXPECT_NE(entry.find("Type=Application\n"), std::string::npos);
    EXPECT_NE(entry.find("Exec=" + command + "\n"), std::string::npos);
    EXPECT_EQ(GetAutostart("Vintor_RelayServer"), command);
    EXPECT_TRUE(IsAutostartSet("Vintor_RelayServer", command));
    // Letter case does not matter for the check.
    EXPECT_TRUE(IsAutostartSet("Vintor_RelayServer",
                               "\"/OPT/MY DIR/vintor_relayserver\" -background -startserver"));
    // The whole command is compared, so one extra switch makes it a different registration.
    EXPECT_FALSE(IsAutostartSet("Vintor_RelayServer", command + " -LOG2"));

    SetAutostart("Vintor_RelayServer", "other");
    EXPECT_EQ(GetAutostart("Vintor_RelayServer"), "other");
    RemoveAutostart("Vintor_RelayServer");
    EXPECT_FALSE(dir.exists("cfg/autostart/Vintor_RelayServer.desktop"));
    EXPECT_EQ(GetAutostart("Vintor_RelayServer"), "");
    RemoveAutostart("Vintor_RelayServer");  // a missing entry is fine
}

TEST(Autostart, FallsBackToHomeConfig) {
    TempFolder dir;
    // The XDG rules accept only absolute paths, so this value is ignored and the folder .config
    // under HOME is used.
    ScopedEnv xdg("XDG_CONFIG_HOME", "relative/not/allowed");
    ScopedEnv home("HOME", dir.path() + "home");
    EXPECT_EQ(autostart_entry_path("X"), dir.path() + "home/.config/autostart/X.desktop");
    SetAutostart("X", "cmd");
    EXPECT_TRUE(dir.exists("home/.config/autostart/X.desktop"));
}

TEST(Autostart, ExecQuotingRoundTrips) {
    EXPECT_EQ(quote_exec_argument("/a b/c"), "\"/a b/c\"");
    // Within the quotes a backslash goes before ", $, ` and the backslash itself. The percent sign
    // is doubled instead, since a single one starts a field code in an Exec line.
    EXPECT_EQ(quote_exec_argument("a\"b$c`d\\e%f"), "\"a\\\"b\\$c\\`d\\\\e%%f\"");
    const std::string tricky = "x\\y\nz\tw";
    EXPECT_EQ(escape_desktop_value(tricky), "x\\\\y\\nz\\tw");
    EXPECT_EQ(unescape_desktop_value(escape_desktop_value(tricky)), tricky);

    TempFolder dir;
    ScopedEnv xdg("XDG_CONFIG_HOME", dir.path());
    const std::string command = quote_exec_argument("/we\"ird\\path") + " -BACKGROUND";
    SetAutostart("Y", command);
    // The command comes back still quoted, as it was passed in: reading undoes the escaping of the
    // file's values, not the quoting of the argument.
    EXPECT_EQ(GetAutostart("Y"), command);
}

}  // namespace
}  // namespace shell
