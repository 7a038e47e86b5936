// PositionSaver: remembers a window's place, size, visibility and state between runs in the
// file <ProgramFolder><form name>.pos, one line such as "10.1|.15_.4|.35".
#pragma once

#include <string>
#include <string_view>

#include "base/diagnostics.h"
#include "shell/platform_window.h"

namespace shell {

class PositionSaver {
  public:
    // `folder` is the program folder, ending in "/".
    explicit PositionSaver(std::string folder) : folder_(std::move(folder)) {}

    void SetFormName(std::string name) { name_ = std::move(name); }
    const std::string& GetFormName() const { return name_; }
    // The window served; not owned, may be nullptr.
    void SetForm(PlatformWindow* form) { form_ = form; }
    // Puts the window where the file says; a missing file is created empty and changes nothing.
    void LoadPosition();
    // Writes the window's visibility, state and normal bounds (relative to the screen).
    void SavePosition();

    std::string file_path() const { return folder_ + name_ + ".pos"; }

  private:
    diag::InstanceCount count_{"PositionSaver"};
    std::string folder_;
    std::string name_;
    PlatformWindow* form_ = nullptr;
};

// The file's line for a window: visible flag, state digit, then x|y_w|h as screen fractions.
std::string format_position_line(bool visible, WindowState state, const WindowBounds& bounds,
                                 const ScreenSize& screen);
// A fraction in the short form the file uses: "." as separator, at most 15 significant digits,
// no zero before the point (".25", "-.5", "1.5", "0").
std::string position_number(double value);

}  // namespace shell
