// A test fixture holding a program object in a folder of its own, where a test writes the main
// file it loads, and a host that records what the program reports.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "net/event_loop.h"
#include "script/program.h"
#include "script/recording_host.h"

namespace script_test {

class ProgramFixture : public ::testing::Test {
  protected:
    // prefix: the folder's name begins with it (the test's name and the process follow).
    explicit ProgramFixture(std::string prefix) : prefix_(std::move(prefix)) {}

    void SetUp() override {
        dir_ = std::filesystem::temp_directory_path() /
               (prefix_ + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
        program_.Set_StandardFileExtension("VintorSkript");
    }
    void TearDown() override {
        program_.Cancel();
        std::filesystem::remove_all(dir_);
    }
    // Writes a main file made of the given program text and loads it.
    void load(const std::string& code, const std::string& name = "game") {
        std::ofstream(dir_ / (name + ".VintorSkript"), std::ios::binary) << "#mainfile\r\n" << code;
        program_.Load_ByFile((dir_ / name).string());
    }

    std::string prefix_;
    std::filesystem::path dir_;
    net::EventLoop loop_;
    script::Skript_MainInterface program_{loop_};
    RecordingHost host_{program_};
};

}  // namespace script_test
