#include "base/escape.h"

#include <gtest/gtest.h>

#include <random>

namespace {

bool has_control(std::string_view text) {
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F) return true;
    }
    return false;
}

TEST(EscapedForLog, WritesControlsVisiblyAndLeavesTheRest) {
    struct Case {
        std::string text;
        std::string written;
    };
    const Case cases[] = {
        {"", ""},
        {"Chess", "Chess"},
        // The window-title and clear-screen sequences of a terminal.
        {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
        {"one\r\ntwo", "one\\x0d\\x0atwo"},
        {"lone\rCR", "lone\\x0dCR"},
        {"lone\nLF", "lone\\x0aLF"},
        {"tab\there", "tab\\x09here"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1f\x7f", "\\x1f\\x7f"},
        // 0x80-0x9F are printable in Windows-1252 (euro sign, quotes, dashes), and so is the rest.
        {"\x80 \x85\x91\x92\x96\x9b\x9f", "\x80 \x85\x91\x92\x96\x9b\x9f"},
        {"\xa0\xe4\xff", "\xa0\xe4\xff"},
        {" ~", " ~"},
        // A backslash stays alone unless what follows would make it read as an escape.
        {"a\\b", "a\\b"},
        {"C:\\games\\", "C:\\games\\"},
        {"\\", "\\"},
        {"\\x1b", "\\\\x1b"},
        {"\\X1B", "\\X1B"},
        {"\\\\", "\\\\\\"},
        {"\\\x1b", "\\\\\\x1b"},
        {"x\\", "x\\"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(base::escaped_for_log(c.text), c.written) << c.text;
        EXPECT_EQ(base::needs_log_escape(c.text), c.written != c.text) << c.text;
        EXPECT_EQ(base::unescaped_from_log(c.written), c.text) << c.written;
        std::string appended = "kept ";
        base::append_escaped_for_log(appended, c.text);
        EXPECT_EQ(appended, "kept " + c.written);
    }
}

// Every text reads back as itself, and no written text holds a control character: the rule is
// unambiguous and keeps one text on one line.
TEST(EscapedForLog, ReadsBackAsTheTextForEveryByteAndEveryPair) {
    for (int a = 0; a < 256; ++a) {
        const std::string one(1, static_cast<char>(a));
        const std::string written = base::escaped_for_log(one);
        ASSERT_FALSE(has_control(written)) << a;
        ASSERT_EQ(base::unescaped_from_log(written), one) << a;
        for (int b = 0; b < 256; ++b) {
            const std::string two = {static_cast<char>(a), static_cast<char>(b)};
            const std::string written_two = base::escaped_for_log(two);
            ASSERT_FALSE(has_control(written_two)) << a << " " << b;
            ASSERT_EQ(base::unescaped_from_log(written_two), two) << a << " " << b;
        }
    }
}

TEST(EscapedForLog, ReadsBackAsTheTextForMixturesOfBackslashesXAndControls) {
    // Texts made mostly of the bytes the rule looks at, so that runs of them meet.
    const char alphabet[] = {'\\', '\\', 'x', 'x', '1', 'b', '\x1b', '\r', '\n', '\x80', 'a'};
    std::mt19937 rng(1234);
    std::uniform_int_distribution<size_t> pick(0, sizeof alphabet - 1);
    std::uniform_int_distribution<size_t> length(0, 12);
    for (int i = 0; i < 20000; ++i) {
        std::string text;
        for (size_t n = length(rng); n > 0; --n) text.push_back(alphabet[pick(rng)]);
        const std::string written = base::escaped_for_log(text);
        ASSERT_FALSE(has_control(written)) << written;
        ASSERT_EQ(base::unescaped_from_log(written), text) << written;
    }
}

}  // namespace
