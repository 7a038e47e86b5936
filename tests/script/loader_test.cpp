/*
 * Checks which lines of a script file become program text, first on plain strings and then on real
 * files. The string tests call section_text with an include callback of their own, so they need no
 * disk. The file tests write scripts to a temporary folder and read them with ScriptFileReader,
 * which follows includes and passes its errors to a callback. Whatever line ends go in, program
 * lines come out ended by CR LF. Errors add up over the reads of a test, so a test that reads
 * again clears them first.
 */
#include "script/loader.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using script::section_text;

// The marker has no line end, so "<include>b" in the cases shows that the result of an include is
// put in as it is, with nothing added.
std::string no_include(std::string_view) {
    return "<include>";
}

// A comment is cut before the line is judged, and the cut knows no quotes, so print("a//b");
// becomes print("a. A directive leaves no line behind, but a line that is only a comment leaves an
// empty one. Blanks around a directive are ignored; a tab before the section line is not.
TEST(SectionText, LinesCommentsSectionsAndDirectives) {
    struct Case {
        const char* name;
        std::string contents;
        std::string expected;
    } cases[] = {
        {"only the section counts", "title\r\nmain(){};\r\n#mainfile\r\na;\r\nb;\r\n",
         "a;\r\nb;\r\n"},
        {"no section line", "main(){};\r\n#includefile\r\n", ""},
        {"section line in any case, trimmed, with a comment", "  #MainFile  // main\r\nx\r\n",
         "x\r\n"},
        {"section line with a tab is not one", "\t#mainfile\r\nx\r\n", ""},
        {"comment cut ignores quotes", "#mainfile\r\nprint(\"a//b\");\r\n", "print(\"a\r\n"},
        {"a lone CR ends a line", "#mainfile\ra\rb", "a\r\nb\r\n"},
        {"a lone LF ends a line", "#mainfile\na\nb\n", "a\r\nb\r\n"},
        {"CR LF, lone CR and lone LF mixed", "#mainfile\r\na\rb\nc\r\n\nd", "a\r\nb\r\nc\r\n\r\nd\r\n"},
        {"LF CR is two line ends", "#mainfile\n\rx", "\r\nx\r\n"},
        {"last line without end", "#mainfile\r\nlast", "last\r\n"},
        {"empty lines are kept", "#mainfile\r\n\r\nx\r\n\r\n", "\r\nx\r\n\r\n"},
        {"directives are never text", "#mainfile\r\n   # anything here\r\n#mainfile\r\nx\r\n",
         "x\r\n"},
        {"include inserted in place", "#mainfile\r\na\r\n#include lib\r\nb\r\n",
         "a\r\n<include>b\r\n"},
        {"include word in any case, argument left-trimmed", "#mainfile\r\n  #InClUdE    lib  \r\n",
         "<include>"},
        {"a directive hidden behind a comment still counts", "#mainfile\r\n#include lib // x\r\n",
         "<include>"},
        {"include needs a space", "#mainfile\r\n#includelib\r\n", ""},
        {"a commented-out line is empty text", "#mainfile\r\n// #include lib\r\n", "\r\n"},
    };
    // The callback is asked only for include lines within the section that was named; text ahead
    // of the section line is dropped.
    for (const auto& c : cases)
        EXPECT_EQ(section_text(c.contents, "mainfile", no_include), c.expected) << c.name;
}

TEST(SectionText, TellsTheFileLineOfEveryProgramLine) {
    std::vector<int32_t> lines;
    script::SectionReading reading;
    reading.on_program_line = [&](int32_t line) { lines.push_back(line); };
    section_text("title\n\n#mainfile\na\n#include x\r\n\rb", "mainfile", no_include, &reading);
    EXPECT_EQ(lines, (std::vector<int32_t>{4, 6, 7}));
    EXPECT_TRUE(reading.found);
}

// A section line counts as mentioned wherever it stands, in any case and for any of the two
// sections: #includefile is a mention although mainfile is asked for. The loader's error about a
// missing section line depends on this.
TEST(SectionText, TellsWhetherASectionLineIsMentionedWhereItDoesNotCount) {
    struct Case {
        const char* contents;
        bool found, mentioned;
    } cases[] = {
        {"#mainfile\nx", true, true},
        {"\t#mainfile\nx", false, true},
        {"main(){}; #MainFile\n", false, true},
        {"#includefile\nx", false, true},
        {"nothing here\n", false, false},
    };
    for (const auto& c : cases) {
        // A new object for each case, so that a flag set by one case can't show up in the next.
        script::SectionReading reading;
        section_text(c.contents, "mainfile", no_include, &reading);
        EXPECT_EQ(reading.found, c.found) << c.contents;
        EXPECT_EQ(reading.mentions_section, c.mentioned) << c.contents;
    }
}

TEST(SectionText, IncludeReceivesTheNameAsWritten) {
    std::vector<std::string> names;
    // Returns no text, because only the names handed over matter here.
    auto record = [&](std::string_view name) {
        names.emplace_back(name);
        return std::string();
    };
    section_text("#includefile\r\n#include sub\\lib\r\n#include  a b \r\n#INCLUDE\r\n",
                 "includefile", record);
    // The backslash is not converted at this stage, and the blank inside "a b" stays while those
    // around it go. An include without a name still reaches the callback, with "".
    EXPECT_EQ(names, (std::vector<std::string>{"sub\\lib", "a b", ""}));
}

TEST(Paths, BackslashesAreFolderSeparators) {
    EXPECT_EQ(script::platform_path("a\\b/c\\d"), "a/b/c/d");
    // The folder keeps its closing slash, so a name can be put right behind it. A bare file name
    // gives "", which leaves the name relative.
    EXPECT_EQ(script::folder_of("a/b/c.txt"), "a/b/");
    EXPECT_EQ(script::folder_of("/c.txt"), "/");
    EXPECT_EQ(script::folder_of("c.txt"), "");
}

// Gives a test its own folder, removed again at the end, and collects the errors that the reader
// reports.
class ScriptFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() /
               ("vintor_loader_" + std::to_string(::getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Creates missing folders on the way. The file is written as binary so that the line ends in
    // the test reach the disk unchanged.
    void write(const std::string& relative, const std::string& contents) {
        fs::path p = dir_ / relative;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << contents;
    }
    std::string path(const std::string& relative) const { return (dir_ / relative).string(); }

    // Adds the extension to the path, since the reader wants the full name of the main file and
    // adds the extension itself only to includes.
    std::string read(const std::string& relative, const std::string& extension = ".VintorSkript") {
        script::ScriptFileReader reader(extension,
                                        [this](const std::string& e) { errors_.push_back(e); });
        return reader.Read(path(relative) + extension, "mainfile");
    }

    fs::path dir_;
    std::vector<std::string> errors_;
};

// "deeper/x" is looked up from the folder of lib and not from that of game, so it leads to
// sub/deeper/x. Included files are read for their #includefile section.
TEST_F(ScriptFiles, IncludesNestAndResolveFromTheIncludingFolder) {
    write("game.VintorSkript", "#mainfile\r\nm1\r\n#include sub\\lib\r\nm2\r\n");
    write("sub/lib.VintorSkript", "note\r\n#includefile\r\nl1\r\n#include deeper/x\r\nl2\r\n");
    write("sub/deeper/x.VintorSkript", "#INCLUDEFILE\r\nx1\r\n");
    EXPECT_EQ(read("game"), "m1\r\nl1\r\nx1\r\nl2\r\nm2\r\n");
    EXPECT_TRUE(errors_.empty());
}

// The section wanted depends on how a file is reached. lib does have a #mainfile line, but as an
// included file it needs #includefile, and the error names that one.
TEST_F(ScriptFiles, AnIncludedFileContributesOnlyItsIncludeSection) {
    write("game.VintorSkript", "#mainfile\r\n#include lib\r\n");
    write("lib.VintorSkript", "#mainfile\r\nwrong\r\n");
    EXPECT_EQ(read("game"), "");
    EXPECT_EQ(errors_, std::vector<std::string>{"skript-file \"" + path("lib.VintorSkript") +
                                                "\" has no line \"#includefile\" of its own: "
                                                "nothing of it is loaded"});
}

TEST_F(ScriptFiles, LinuxLineEndsLoadAsTheOthers) {
    write("game.VintorSkript", "title\n#mainfile\nm1\n#include lib\nm2\n");
    write("lib.VintorSkript", "#includefile\nl1\n");
    script::SourceLines where;
    script::ScriptFileReader reader(".VintorSkript",
                                    [this](const std::string& e) { errors_.push_back(e); });
    EXPECT_EQ(reader.Read(path("game.VintorSkript"), "mainfile", &where), "m1\r\nl1\r\nm2\r\n");
    EXPECT_TRUE(errors_.empty());
    ASSERT_EQ(where.files.size(), 2u);
    EXPECT_EQ(where.files[0], path("game.VintorSkript"));
    EXPECT_EQ(where.files[1], path("lib.VintorSkript"));
    ASSERT_EQ(where.lines.size(), 3u);
    EXPECT_EQ(where.lines[0].file, 0);
    EXPECT_EQ(where.lines[0].line, 3);
    EXPECT_EQ(where.lines[1].file, 1);
    EXPECT_EQ(where.lines[1].line, 2);
    EXPECT_EQ(where.lines[2].file, 0);
    EXPECT_EQ(where.lines[2].line, 5);
}

// Text in front of #mainfile keeps it from opening a section, and because the line is mentioned,
// the error is raised. A file without any mention gives empty text and no error.
TEST_F(ScriptFiles, ASectionLineThatIsNotALineOfItsOwnIsReported) {
    write("game.VintorSkript", "notes #mainfile\r\nmain(){};\r\n");
    EXPECT_EQ(read("game"), "");
    EXPECT_EQ(errors_, std::vector<std::string>{"skript-file \"" + path("game.VintorSkript") +
                                                "\" has no line \"#mainfile\" of its own: "
                                                "nothing of it is loaded"});
    errors_.clear();
    write("plain.VintorSkript", "no section at all\r\n");
    EXPECT_EQ(read("plain"), "");
    EXPECT_TRUE(errors_.empty());
}

// Only a file that is still being read further up counts as a cycle. The first lib is finished
// when the second begins, so its text comes twice.
TEST_F(ScriptFiles, SameFileIncludedTwiceSideBySideIsNoCycle) {
    write("game.VintorSkript", "#mainfile\r\n#include lib\r\n#include lib\r\n");
    write("lib.VintorSkript", "#includefile\r\nl\r\n");
    EXPECT_EQ(read("game"), "l\r\nl\r\n");
    EXPECT_TRUE(errors_.empty());
}

// A missing include costs only its own line; a and b around it still load. The error shows the
// path with the backslash already turned into a slash.
TEST_F(ScriptFiles, MissingFilesAreReportedWithThePathAsBuilt) {
    write("game.VintorSkript", "#mainfile\r\na\r\n#include sub\\gone\r\nb\r\n");
    EXPECT_EQ(read("game"), "a\r\nb\r\n");
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_EQ(errors_[0], "skript-file \"" + path("sub/gone.VintorSkript") + "\" not found");

    errors_.clear();
    EXPECT_EQ(read("nothing"), "");
    EXPECT_EQ(errors_, std::vector<std::string>{"skript-file \"" + path("nothing.VintorSkript") +
                                                "\" not found"});
}

TEST_F(ScriptFiles, AFolderIsNoScriptFile) {
    fs::create_directories(dir_ / "sub");
    // With an empty extension the include name "sub" is exactly the folder's name, which has to be
    // reported as not found like a missing file.
    write("game", "#mainfile\r\n#include sub\r\nx\r\n");
    EXPECT_EQ(read("game", ""), "x\r\n");
    ASSERT_EQ(errors_.size(), 1u);
    EXPECT_NE(errors_[0].find("not found"), std::string::npos);
}

TEST_F(ScriptFiles, IncludeCyclesAreReportedAndLeftOut) {
    write("self.VintorSkript", "#includefile\r\ns\r\n#include self\r\n");
    write("a.VintorSkript", "#includefile\r\na\r\n#include b\r\n");
    write("b.VintorSkript", "#includefile\r\nb\r\n#include ..\\cyc\\a\r\n");
    fs::create_directories(dir_ / "cyc");
    // Both files now lie in cyc, where b returns to a by way of "..\cyc\a". The path is then
    // spelled cyc/../cyc/a, so comparing the spelling alone would miss that the file is already
    // open.
    fs::rename(dir_ / "a.VintorSkript", dir_ / "cyc" / "a.VintorSkript");
    fs::rename(dir_ / "b.VintorSkript", dir_ / "cyc" / "b.VintorSkript");
    write("game.VintorSkript", "#mainfile\r\n#include self\r\n#include cyc/a\r\nend\r\n");
    EXPECT_EQ(read("game"), "s\r\na\r\nb\r\nend\r\n");
    ASSERT_EQ(errors_.size(), 2u);
    EXPECT_EQ(errors_[0],
              "skript-file \"" + path("self.VintorSkript") + "\" includes itself and is left out");
    EXPECT_EQ(errors_[1], "skript-file \"" + path("cyc/../cyc/a.VintorSkript") +
                              "\" includes itself and is left out");
}

// The main file counts as open from the start, so its own include is a cycle at the first step and
// m comes out once.
TEST_F(ScriptFiles, MainFileIncludingItselfLoadsOnce) {
    write("game.VintorSkript", "#mainfile\r\nm\r\n#include game\r\n");
    EXPECT_EQ(read("game"), "m\r\n");
    ASSERT_EQ(errors_.size(), 1u);
}

TEST_F(ScriptFiles, Utf8FilesLoadWithTheirBytesAsTheyAre) {
    // The three bytes in front are the UTF-8 byte order mark. They must be skipped, or the first
    // line would not be read as #mainfile. The second file's bytes are not valid UTF-8 and come
    // through unchanged.
    write("game.VintorSkript", "\xEF\xBB\xBF#mainfile\r\nprint(\"gr\xC3\xBC\xC3\x9F\");\r\n");
    EXPECT_EQ(read("game"), "print(\"gr\xC3\xBC\xC3\x9F\");\r\n");
    write("plain.VintorSkript", "#mainfile\r\nprint(\"gr\xFC\xDF\");\r\n");
    EXPECT_EQ(read("plain"), "print(\"gr\xFC\xDF\");\r\n");
}

TEST_F(ScriptFiles, BackslashesInTheMainPathCountAsFolders) {
    write("sub/game.VintorSkript", "#mainfile\r\nx\r\n");
    // No error callback is given; the read succeeds, so there is nothing to report.
    script::ScriptFileReader reader(".VintorSkript", nullptr);
    EXPECT_EQ(reader.Read(dir_.string() + "\\sub\\game.VintorSkript", "mainfile"), "x\r\n");
}

}  // namespace
