// The relay's action stream read as user actions: lines ended by CR LF, LF or CR, each line
// "|" user index "|" action "|" action "|" ..., delivered in pieces that may split a line anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace gameserver {

// One action of one user as the relay wrote it (not yet split at ";").
struct UserAction {
    int32_t user_index = 0;
    std::string action;
    bool operator==(const UserAction&) const = default;
};

class ActionStream {
  public:
    // A partial line longer than this is dropped: the relay ends every line it writes, so only a
    // broken peer sends that much without a line end, and the buffer must not grow without end.
    static constexpr size_t kMaxPendingLine = 8 * 1024 * 1024;

    // Takes one delivered piece and appends to `out` the actions of every line it completes, in
    // order. A partial line at the end waits for the rest.
    void feed(std::string_view piece, std::vector<UserAction>& out);
    // Forgets a partial line (the stream ended).
    void clear() { buffer_.clear(); }
    // The text received but not yet split into lines (line ends already turned into CR).
    const std::string& pending() const { return buffer_; }

    // The actions of one line (trimmed, optional leading "|"); nothing for an empty line, a line
    // without "|" or a user index outside the 32-bit range.
    static void parse_line(std::string_view line, std::vector<UserAction>& out);

  private:
    std::string buffer_;
};

}  // namespace gameserver
