#include "shell/log_text.h"

#include "base/restrict_warning.h"

#include <gtest/gtest.h>

#include "base/escape.h"

namespace shell {
namespace {

TEST(AddText, AppendsWithLineEnd) {
    std::string box;
    AddText(box, "one");
    AddText(box, "");
    AddText(box, "two");
    EXPECT_EQ(box, "one\r\n\r\ntwo\r\n");
}

TEST(AddText, ControlCharactersAreEscapedSoOneTextIsOneLine) {
    struct Case {
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"game \"\x1b]0;t\x07\x1b[2J\"", "game \"\\x1b]0;t\\x07\\x1b[2J\""},
        {"a\r\nb", "a\\x0d\\x0ab"},
        {"euro \x80", "euro \x80"},
    };
    for (const Case& c : cases) {
        std::string box = "older\r\n";
        const LogBoxChange change = AddText(box, c.text);
        EXPECT_EQ(box, "older\r\n" + c.line + "\r\n") << c.text;
        EXPECT_EQ(change.appended_at, 7u);
    }
    // The rule counts what the box shows: lines made longer by escaping still drop whole lines.
    std::string box;
    const std::string controls(5000, '\x1b');  // 20000 characters shown
    AddText(box, controls);
    AddText(box, controls);
    EXPECT_EQ(box, base::escaped_for_log(controls) + "\r\n");
}

TEST(AddText, TooLongTextIsCutToItsFirst100Characters) {
    std::string text(40000, 'a');
    text[99] = 'b';
    text[100] = 'c';
    std::string box;
    AddText(box, text);
    EXPECT_EQ(box, std::string(99, 'a') + "b...\r\n");

    box = "older line\r\n";
    AddText(box, text);
    EXPECT_EQ(box, std::string(99, 'a') + "b...\r\n");
}

TEST(AddText, LimitIsExactly32000Characters) {
    // Text plus line end of exactly 32000 fits into an empty box; one more does not.
    std::string box;
    AddText(box, std::string(31998, 'x'));
    EXPECT_EQ(box.size(), 32000u);

    box.clear();
    AddText(box, std::string(31999, 'x'));
    EXPECT_EQ(box, std::string(100, 'x') + "...\r\n");
}

TEST(AddText, DropsOldestLinesUntilTheNewLineFits) {
    std::string box;
    const std::string line(998, 'l');  // 1000 characters with its line end
    VINTOR_BOGUS_RESTRICT_BEGIN
    for (int i = 0; i < 32; ++i) AddText(box, std::to_string(i % 10) + line.substr(1));
    VINTOR_BOGUS_RESTRICT_END
    ASSERT_EQ(box.size(), 32000u);
    AddText(box, "new");
    // One line had to go: 31000 + 5 fits.
    EXPECT_EQ(box.size(), 31005u);
    EXPECT_EQ(box[0], '1');
    EXPECT_EQ(box.substr(box.size() - 5), "new\r\n");

    AddText(box, std::string(2500, 'z'));
    // 31005 + 2502 is 1507 too many: two 1000-character lines go.
    EXPECT_EQ(box[0], '3');
    EXPECT_EQ(box.size(), 31005u - 2000u + 2502u);
}

TEST(AddText, BoxWithoutLineEndIsEmptied) {
    std::string box(31000, 'p');  // no line end at all
    AddText(box, std::string(1000, 'n'));
    EXPECT_EQ(box, std::string(1000, 'n') + "\r\n");

    // Whole lines gone and the rest still too long: the box starts over.
    box = "short\r\n" + std::string(31000, 'p');
    AddText(box, std::string(1000, 'n'));
    EXPECT_EQ(box, std::string(1000, 'n') + "\r\n");
}

TEST(AddText, ReportsWhatItDidForAViewThatFollows) {
    struct Case {
        std::string box;
        std::string text;
        LogBoxChange change;
    };
    const std::string line(9998, 'o');  // 10000 characters with the line end
    const std::string three = line + "\r\n" + line + "\r\n" + line + "\r\n";
    const Case cases[] = {
        {"", "a", {false, 0, 0}},
        {"x\r\n", "a", {false, 0, 3}},
        {three, std::string(1998, 'n'), {false, 0, 30000}},   // exactly fits
        {three, std::string(1999, 'n'), {false, 1, 20000}},   // one line goes
        {three, std::string(15000, 'n'), {false, 2, 10000}},  // two go
        {three, std::string(31998, 'n'), {false, 3, 0}},      // all go
        {three, std::string(32000, 'n'), {true, 0, 0}},       // too long: cleared and cut
        {std::string(31000, 'p'), std::string(1000, 'n'), {true, 0, 0}},  // no line end: cleared
    };
    for (const Case& c : cases) {
        std::string box = c.box;
        const LogBoxChange change = AddText(box, c.text);
        EXPECT_EQ(change.cleared, c.change.cleared) << c.box.size() << " + " << c.text.size();
        EXPECT_EQ(change.dropped_lines, c.change.dropped_lines) << c.text.size();
        EXPECT_EQ(change.appended_at, c.change.appended_at) << c.text.size();
        EXPECT_TRUE(box.ends_with("\r\n"));
    }
}

}  // namespace
}  // namespace shell
