// The relay's settings for browsers: the origins that may read its answers and the web folder.
#include <gtest/gtest.h>

#include <string>

#include "shell/settings.h"
#include "shell/temp_folder.h"

namespace {

using testing_support::TempFolder;

TEST(BrowserSettings, DefaultsWrittenAndValuesTrimmed) {
    TempFolder dir;
    shell::SettingsStore s(dir.path());
    s.LoadSettings(shell::ProgramKind::relay);
    EXPECT_EQ(s.CrossOrigins(), "*");
    EXPECT_EQ(s.WebFolder(), "");
    EXPECT_EQ(dir.read("data.corsorigin"), "*\r\n");
    EXPECT_EQ(dir.read("data.webfolder"), "\r\n");
    dir.write("data.corsorigin", " https://play.example.org http://localhost:8000 \r\n");
    dir.write("data.webfolder", "  web \r\n");
    shell::SettingsStore again(dir.path());
    again.LoadSettings(shell::ProgramKind::relay);
    EXPECT_EQ(again.CrossOrigins(), "https://play.example.org http://localhost:8000");
    EXPECT_EQ(again.WebFolder(), "web");
    // Only the relay answers browsers.
    TempFolder game;
    shell::SettingsStore g(game.path());
    g.LoadSettings(shell::ProgramKind::gameserver);
    EXPECT_FALSE(game.exists("data.corsorigin"));
    EXPECT_FALSE(game.exists("data.webfolder"));
}

}  // namespace
