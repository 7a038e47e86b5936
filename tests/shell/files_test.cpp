/*
 * Checks the text file helpers: writing and clearing, reading a first line with a default,
 * matching names against wildcards and deleting by pattern. The tests that touch files work on
 * real ones, each in its own temporary folder.
 */
#include "shell/files.h"

#include <gtest/gtest.h>

#include "temp_folder.h"

namespace shell {
namespace {

using testing_support::TempFolder;

TEST(Files, WriteTextFileEndsWithCrLfAndReplaces) {
    TempFolder dir;
    WriteTextFile(dir / "a", "first");
    // The second text is shorter than the first, so leftovers of "first" would show if the file
    // were overwritten in place.
    WriteTextFile(dir / "a", "x");
    EXPECT_EQ(dir.read("a"), "x\r\n");
    ClearFile(dir / "a");
    EXPECT_TRUE(dir.exists("a"));
    EXPECT_EQ(dir.read("a"), "");
}

TEST(Files, ReadTextFileCreatesMissingFileWithDefault) {
    TempFolder dir;
    EXPECT_EQ(ReadTextFile(dir / "k", "dflt"), "dflt");
    EXPECT_EQ(dir.read("k"), "dflt\r\n");
    // The file made by the first call wins over the new default.
    EXPECT_EQ(ReadTextFile(dir / "k", "other"), "dflt");
}

// An existing empty file gives an empty line, not the default, so "unused" must not come back.
// Blanks around the text are kept.
TEST(Files, ReadTextFileGivesOnlyTheFirstLine) {
    TempFolder dir;
    struct Case {
        const char* content;
        const char* first_line;
    };
    const Case cases[] = {
        {"", ""},
        {"\r\n", ""},
        {"one\r\ntwo\r\n", "one"},
        {"one\ntwo", "one"},
        {"no line end", "no line end"},
        {"  pad  \r\n", "  pad  "},
    };
    for (const Case& c : cases) {
        dir.write("f", c.content);
        EXPECT_EQ(ReadTextFile(dir / "f", "unused"), c.first_line) << c.content;
    }
    // A first line longer than one read buffer.
    std::string long_line(10000, 'x');
    dir.write("f", long_line + "\r\nrest");
    EXPECT_EQ(ReadTextFile(dir / "f", ""), long_line);
}

// A * may stand for no characters, but the dot before it must be there, and ? needs exactly one
// character. For "*a*b" on "xxaxxbxb" the first b after the a is not the end, so the matcher has
// to go on to the last one.
TEST(Files, WildcardMatch) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    };
    const Case cases[] = {
        {"debugfile.prozesse.*", "debugfile.prozesse.1", true},
        {"debugfile.prozesse.*", "debugfile.prozesse.", true},
        {"debugfile.prozesse.*", "debugfile.prozesse", false},
        {"debugfile.prozesse.*", "debugfile.prozessinfo.1", false},
        {"a?c", "abc", true},
        {"a?c", "ac", false},
        {"*", "anything", true},
        {"*.pos", "MainForm.pos", true},
        {"*a*b", "xxaxxbxb", true},
        {"*a*b", "xxaxxbx", false},
        {"exact", "exact", true},
        {"exact", "Exact", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wildcard_match(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(Files, DeleteFilesRemovesOnlyMatches) {
    TempFolder dir;
    for (const char* f : {"debugfile.prozesse", "debugfile.prozesse.1", "debugfile.prozesse.22",
                          "debugfile.prozessinfo.1", "keep.txt"})
        dir.write(f, "x");
    DeleteFiles(dir / "debugfile.prozesse.*");
    EXPECT_TRUE(dir.exists("debugfile.prozesse"));
    EXPECT_FALSE(dir.exists("debugfile.prozesse.1"));
    EXPECT_FALSE(dir.exists("debugfile.prozesse.22"));
    EXPECT_TRUE(dir.exists("debugfile.prozessinfo.1"));
    DeleteFiles(dir / "debugfile.prozesse");
    EXPECT_FALSE(dir.exists("debugfile.prozesse"));
    DeleteFiles(dir / "nothing*");  // no match: nothing happens
    DeleteFiles(dir / "missing");
    EXPECT_TRUE(dir.exists("keep.txt"));
    EXPECT_TRUE(dir.exists("debugfile.prozessinfo.1"));
}

TEST(Files, FailuresAreSilent) {
    TempFolder dir;
    const std::string nowhere = dir / "no/such/folder/file";
    WriteTextFile(nowhere, "x");
    ClearFile(nowhere);
    // A missing file gives the default when it can be created; here its folder is missing too, and
    // the result is empty.
    EXPECT_EQ(ReadTextFile(nowhere, "dflt"), "");
    DeleteFiles(dir / "no/such/*");
    EXPECT_FALSE(file_exists(nowhere));
}

}  // namespace
}  // namespace shell
