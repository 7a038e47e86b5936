// The statement split and the command parser: program text in, a tree of commands out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/restrict_warning.h"
#include "script/code_packet.h"
#include "script/host.h"

namespace {

using namespace script;

// A packet's commands in a compact form: kind letter, ":", name; a call adds its parameters in
// parentheses and its block in braces.
std::string dump(const Skript_ACommand& c);

// Commands count from 1. This overload and the next call each other, so a whole tree ends up on
// one line.
std::string dump(const Skript_ACodePacket& p) {
    std::string out;
    for (int32_t i = 1; i <= p.Get_CommandsCount(); ++i) {
        if (i > 1) out += ";";
        out += dump(p.Get_Command(i));
    }
    return out;
}

std::string dump(const Skript_ACommand& c) {
    // The letter is picked by the numeric value of the command type, so the string must keep the
    // order of the enum. In the cases C is a call, V a variable, D a name marked with the
    // paragraph sign, T a text, G a goto-point and N a number or an empty statement.
    static const char kinds[] = "CVDTGN";
    std::string out(1, kinds[static_cast<int>(c.Get_CommandType())]);
    out += ":" + c.Get_Command();
    // Only calls get parentheses, which keeps F() apart from the variable F even when there are no
    // parameters.
    if (c.Get_CommandType() == CommandType::CallCommand) {
        out += "(";
        for (int32_t i = 1; i <= c.Get_ParameterCount(); ++i) {
            if (i > 1) out += ",";
            out += dump(c.Get_Parameter(i));
        }
        out += ")";
        VINTOR_BOGUS_RESTRICT_BEGIN
        if (c.code_packet() != nullptr) out += "{" + dump(*c.code_packet()) + "}";
        VINTOR_BOGUS_RESTRICT_END
    }
    return out;
}

// A host that only collects errors. Loading runs no command, so Execute_Command can return an
// empty result.
class Reporter : public ScriptHost {
  public:
    std::string Execute_Command(std::string_view, Skript_Parameter&) override { return {}; }
    void RaiseEvent_Error(std::string_view text) override { errors.emplace_back(text); }
    std::vector<std::string> errors;
};

// Loads without a host, so syntax errors don't show here, only the tree that came out.
std::string parse(std::string_view text) {
    Skript_ACodePacket p;
    p.Load_ByString(text);
    return dump(p);
}

// Blanks outside quotes vanish, so "1 000" is the number 1000, and a quoted part turns the words
// joined to it into one text. Empty parameters are left out. A second pair of parentheses replaces
// the first, and a word behind the parentheses is joined to the last parameter, or lost if there
// is none. The paragraph sign is accepted as one byte and as its two UTF-8 bytes.
TEST(Parser, WrittenFormsGiveTheirKinds) {
    struct Case {
        std::string text, expected;
    } cases[] = {
        {"PRINT(\"a;b\")", "C:PRINT(T:a;b)"},
        {"IF (x) { SET(y, 1) }", "C:IF(V:x){C:SET(V:y,N:1)}"},
        {"i f\t(1)\r\n{\r\n a ; b\r\n}", "C:if(N:1){V:a;V:b}"},
        {"\"text\"", "T:text"},
        {"ab\"cd\"ef", "T:abcdef"},
        {"'it\"s'", "T:it\"s"},
        {"\"it's\"", "T:it's"},
        {"\" spaced \"", "T: spaced "},
        {"\xA7x", "D:x"},
        {"\xC2\xA7x", "D:x"},
        {"\xA7 long name", "D:longname"},
        {":Label", "G:Label"},
        {"-1.5", "N:-1.5"},
        {"1-2.3", "N:1-2.3"},
        {"1 000", "N:1000"},
        {"a1", "V:a1"},
        {"Name", "V:Name"},
        {"F()", "C:F()"},
        {"F(1,,2)", "C:F(N:1,N:2)"},
        {"F(,)", "C:F()"},
        {"F(,1,2,)", "C:F(N:1,N:2)"},
        {"F(a)(b)", "C:F(V:b)"},
        {"F(a) x {b}", "C:F(V:ax){V:b}"},
        {"F() x", "C:F()"},
        {"{a}(b)", "C:(V:b){V:a}"},
        {"{}", "C:()"},
        {"(x)", "C:(V:x)"},
        {"F(G(1, 2), \"x,y\", 'p(q')", "C:F(C:G(N:1,N:2),T:x,y,T:p(q)"},
        {"F(\"a\"b)", "C:F(T:ab)"},
        {"SET(\xA7v, IF(1, \"a\", \"b\"))", "C:SET(D:v,C:IF(N:1,T:a,T:b))"},
        {"DOWHILE(1) { IF(2) { x } }", "C:DOWHILE(N:1){C:IF(N:2){V:x}}"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse(c.text), c.expected) << c.text;
}

TEST(Parser, StatementsSplitOnlyAtTheTopLevel) {
    const std::string syntax = "error in code-syntax (line ";
    struct Case {
        std::string text, expected;
        std::vector<std::string> errors;
    } cases[] = {
        {"a;b", "V:a;V:b", {}},
        {"a;", "V:a", {}},
        {"a;  \r\n", "V:a;N:", {}},
        {"", "", {}},
        {";;", "N:;N:", {}},
        {"a;{b;c};d", "V:a;C:(){V:b;V:c};V:d", {}},
        {"P('x;y');P(\"(\")", "C:P(T:x;y);C:P(T:()", {}},
        {"'unclosed; b", "T:unclosed; b", {}},
        {"a; b(; c", "V:a", {syntax + "1: \"(\" of line 1 is not closed)"}},
        {"a;\r\nb(;\nc(\r)", "V:a", {syntax + "2: \"(\" of line 2 is not closed)"}},
        {"a; b); c; d", "V:a", {syntax + "1: \")\" on line 1 closes nothing)"}},
        {"a; F({x}); b",
         "V:a",
         {syntax + "1: \"{\" inside the \"(\" of line 1)",
          syntax + "1: \")\" on line 1 closes nothing)"}},
        {"a;\n\nF{x", "V:a", {syntax + "3: \"{\" of line 3 is not closed)"}},
        {"a;\n'x\ny'; b}", "V:a;T:x\ny", {syntax + "3: \"}\" on line 3 closes nothing)"}},
    };
    for (const Case& c : cases) {
        // A new reporter and packet for each case, since errors and loaded commands would
        // otherwise add up.
        Reporter r;
        Skript_ACodePacket p;
        p.Load_ByString(c.text, &r);
        EXPECT_EQ(dump(p), c.expected) << c.text;
        EXPECT_EQ(r.errors, c.errors) << c.text;
    }
}

// Every command knows the line it starts on; every problem, nested ones included, is told with
// its place to whoever asks for them.
TEST(Parser, CommandsKnowTheirLinesAndProblemsTheirPlaces) {
    Skript_ACodePacket p;
    std::vector<SyntaxProblem> problems;
    p.Load_ByString("f(a,\r\n  g(b))\r\n{\r\n  x;\n  IF(y) {\r\n    w }\r\n};\rh()",
                    nullptr, nullptr, &problems);
    ASSERT_EQ(p.Get_CommandsCount(), 2);
    const Skript_ACommand& f = p.Get_Command(1);
    EXPECT_EQ(f.line(), 1);
    EXPECT_EQ(f.Get_Parameter(2).line(), 2);
    EXPECT_EQ(f.Get_Parameter(2).Get_Parameter(1).line(), 2);
    ASSERT_NE(f.code_packet(), nullptr);
    EXPECT_EQ(f.code_packet()->Get_Command(1).line(), 4);
    EXPECT_EQ(f.code_packet()->Get_Command(2).line(), 5);
    EXPECT_EQ(f.code_packet()->Get_Command(2).code_packet()->Get_Command(1).line(), 6);
    EXPECT_EQ(p.Get_Command(2).line(), 8);
    EXPECT_TRUE(problems.empty());

    Skript_ACodePacket bad;
    bad.Load_ByString("a;\r\nb() {\r\n  PRINT(z};\r\n}; c", nullptr, nullptr, &problems);
    EXPECT_EQ(dump(bad), "V:a;C:b(){}");
    ASSERT_FALSE(problems.empty());
    EXPECT_EQ(problems[0].line, 3);
    EXPECT_EQ(problems[0].what, "\"}\" inside the \"(\" of line 3");
    // b is the second statement and has the number 1, so this counts from 0, unlike Get_Command.
    EXPECT_EQ(problems[0].statement, 1);
    EXPECT_EQ(problems[0].statement_name, "b");
    EXPECT_TRUE(problems[0].top_level);
    // Reading the block of b finds trouble of its own, which is added to the same list and marked
    // as not top level.
    bool nested = false;
    for (const SyntaxProblem& q : problems) nested = nested || !q.top_level;
    EXPECT_TRUE(nested);
}

// A second load must not clear the packet; its commands follow those already there.
TEST(Parser, LoadingAppends) {
    Skript_ACodePacket p;
    p.Load_ByString("a");
    p.Load_ByString("b;c");
    EXPECT_EQ(dump(p), "V:a;V:b;V:c");
}

TEST(Parser, NestingDeeperThanTheLimitDropsTheStatement) {
    // Builds F(F(...1...)) with the given number of open parentheses.
    auto nested = [](int depth) {
        std::string t;
        for (int i = 0; i < depth; ++i) t += "F(";
        t += "1";
        for (int i = 0; i < depth; ++i) t += ")";
        return t;
    };
    Reporter r;
    Skript_ACodePacket p;
    // Exactly the limit still loads without an error; the next text has one level more.
    p.Load_ByString("a;" + nested(kMaxSyntaxNesting) + ";b", &r);
    EXPECT_EQ(p.Get_CommandsCount(), 3);
    EXPECT_TRUE(r.errors.empty());

    Skript_ACodePacket deep;
    deep.Load_ByString("a;" + nested(kMaxSyntaxNesting + 1) + ";b", &r);
    // Unlike a bracket error, nesting that is too deep costs only its own statement, so b behind
    // it still loads.
    EXPECT_EQ(dump(deep), "V:a;V:b");
    EXPECT_EQ(r.errors, std::vector<std::string>{"error in code-syntax (line 1: nesting deeper "
                                                 "than 200 parentheses and braces)"});

    // Braces count as well, and a far deeper text is refused just the same.
    std::string blocks;
    for (int i = 0; i < 100000; ++i) blocks += "{";
    for (int i = 0; i < 100000; ++i) blocks += "}";
    Skript_ACodePacket braces;
    // The brackets match here, so the depth alone is the reason for the refusal, and it must come
    // without using up the stack on 100000 levels.
    braces.Load_ByString(blocks + ";b");
    EXPECT_EQ(dump(braces), "V:b");
}

TEST(Parser, CopiesAreDeepAndIndependent) {
    Skript_ACodePacket p;
    p.Load_ByString("IF(x){SET(y, F(1)); :here}; z");
    // The copy is a root of its own and has no parent, whatever it was taken from.
    std::unique_ptr<Skript_ACodePacket> copy = p.Get_CopyOf();
    EXPECT_EQ(dump(*copy), dump(p));
    EXPECT_EQ(copy->Get_ParentCodePacket(), nullptr);
    // Changes a block and a parameter of the copy. If the two trees shared any of these nodes, the
    // dump of the original would change too.
    copy->Get_Command(1).Get_CodePacket().Load_ByString("more");
    copy->Get_Command(1).Get_Parameter(1).Set_Command("changed");
    EXPECT_EQ(dump(p), "C:IF(V:x){C:SET(V:y,C:F(N:1));G:here};V:z");
    EXPECT_EQ(dump(*copy), "C:IF(V:changed){C:SET(V:y,C:F(N:1));G:here;V:more};V:z");
}

// The parent is the packet that holds the statement, however deep a parameter is nested in it.
// Commands inside the block have the block as their parent, and the block in turn leads to the
// outer packet.
TEST(Parser, BlocksAndParametersBelongToTheStatementsPacket) {
    Skript_ACodePacket p;
    p.Load_ByString("IF(G(x)){y}");
    Skript_ACommand& statement = p.Get_Command(1);
    EXPECT_EQ(statement.Get_ParentCodePacket(), &p);
    EXPECT_EQ(statement.Get_Parameter(1).Get_ParentCodePacket(), &p);
    EXPECT_EQ(statement.Get_Parameter(1).Get_Parameter(1).Get_ParentCodePacket(), &p);
    EXPECT_EQ(statement.Get_CodePacket().Get_ParentCodePacket(), &p);
    EXPECT_EQ(statement.Get_CodePacket().Get_Command(1).Get_ParentCodePacket(),
              &statement.Get_CodePacket());

    // Ownership goes to the caller. The released block loses its parent, so it doesn't point to a
    // packet it may outlive, and the statement is left without a block.
    std::unique_ptr<Skript_ACodePacket> body = statement.Release_CodePacket();
    EXPECT_EQ(body->Get_ParentCodePacket(), nullptr);
    EXPECT_EQ(dump(*body), "V:y");
    EXPECT_EQ(statement.code_packet(), nullptr);
}

}  // namespace
