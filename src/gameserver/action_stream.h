// The relay's action stream read as user actions: lines ended by CR LF, LF or CR, each line
// "|" user index "|" action "|" action "|" ..., delivered in pieces that may split a line anywhere.
// A numbered stream ends each line with "#" and the line's number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

// A numbered line among the actions of a delivery.
struct NumberedLine {
    uint64_t number = 0;
    // Its actions are those of the delivery from actions_begin up to actions_end.
    size_t actions_begin = 0;
    size_t actions_end = 0;
    bool operator==(const NumberedLine&) const = default;
};

// A line longer than the reader's bound, skipped whole.
struct OverlongLine {
    // The user index the line began with, read from its first bytes (kKeptLineStart, or one more
    // than the bound when that is less); none when they name none.
    std::optional<int32_t> user_index;
    // How many actions of the same delivery came before it, so that it is told in its place.
    size_t actions_before = 0;
    bool operator==(const OverlongLine&) const = default;
};

class ActionStream {
  public:
    // A line longer than this is skipped whole: the relay ends every line it writes, and a line
    // holds what one user posted, so only a broken peer or a hostile user's post comes this long,
    // and the buffer must not grow without end.
    static constexpr size_t kMaxPendingLine = 8 * 1024 * 1024;
    // Bytes of an overlong line kept to tell whose line it was: blanks, "|" and a 32-bit index.
    static constexpr size_t kKeptLineStart = 64;
    // Stands before the number of a numbered line, after its last "|".
    static constexpr char kLineNumberMark = '#';

    explicit ActionStream(size_t max_line = kMaxPendingLine) : max_line_(max_line) {}

    // Takes one delivered piece and appends to `out` the actions of every line it completes, in
    // order. A partial line at the end waits for the rest. A line that grows past the bound is
    // reported in `overlong` once, as soon as it does, and everything up to its line end is
    // dropped, in this piece and in the next ones.
    void feed(std::string_view piece, std::vector<UserAction>& out,
              std::vector<OverlongLine>& overlong);
    // The same for a numbered stream: every line that carries a number is told in `numbered`,
    // in order, with the actions it holds; a line without one is read as a plain line.
    void feed(std::string_view piece, std::vector<UserAction>& out,
              std::vector<OverlongLine>& overlong, std::vector<NumberedLine>& numbered);
    // Forgets a partial line (the stream ended), and the rest of an overlong one.
    void clear();
    // The text of the partial line received so far (empty while an overlong line is skipped).
    const std::string& pending() const { return buffer_; }
    // True while the rest of an overlong line is being dropped.
    bool skipping() const { return skipping_; }
    size_t max_line() const { return max_line_; }

    // The actions of one line (trimmed, optional leading "|"); nothing for an empty line, a line
    // without "|" or a user index outside the 32-bit range.
    static void parse_line(std::string_view line, std::vector<UserAction>& out);
    // The number a numbered line ends with ("#" and decimal digits, blanks after them), and the
    // line's text before it; none when it ends with no number.
    static std::optional<uint64_t> split_line_number(std::string_view line, std::string_view& text);
    // The user index a line (or its first bytes) begins with, read as parse_line reads it; none
    // when the text holds no "|" after the index or the index is outside the 32-bit range.
    static std::optional<int32_t> line_user_index(std::string_view line);
    // The log line for a skipped overlong line.
    static std::string describe(const OverlongLine& line, size_t max_line);

  private:
    void feed(std::string_view piece, std::vector<UserAction>& out,
              std::vector<OverlongLine>& overlong, std::vector<NumberedLine>* numbered);
    void take_line(std::string_view line, std::vector<UserAction>& out,
                   std::vector<NumberedLine>* numbered);

    size_t max_line_;
    std::string buffer_;  // the partial line, never holding a line end
    bool skipping_ = false;
};

}  // namespace gameserver
