// Variables, references between them, and the parameter lists that carry them.
#include <gtest/gtest.h>

#include "script/variables.h"

namespace {

using namespace script;
using script::Skript_Modul::New_ParameterList;
using script::Skript_Modul::New_RefVariable;
using script::Skript_Modul::New_Variable;

TEST(Variables, NamesAreStoredUpperCasedAndTrimmed) {
    // Upper-casing reaches beyond ASCII: the single byte 0xE4 becomes 0xC4. The value is left as
    // given.
    VariablePtr v = New_Variable("  user\xE4x ", "Value Keeps Case");
    EXPECT_EQ(v->Get_Name(), "USER\xC4X");
    EXPECT_EQ(v->Get_Value(), "Value Keeps Case");
    struct Case {
        const char* name;
        bool matches;
    } cases[] = {{"user\xE4x", true}, {" USER\xC4X  ", true}, {"UsEr\xE4X", true},
                 {"user", false},     {"userax", false},      {"user\xE4x\t", false}};
    // The name asked for is trimmed and upper-cased like the stored one, but only spaces are
    // trimmed: the trailing tab in the last case prevents a match.
    for (const Case& c : cases) EXPECT_EQ(v->IsVariable(c.name), c.matches) << c.name;
}

TEST(Variables, ReferencesReadAndWriteTheEndOfTheChain) {
    VariablePtr third = New_Variable("third", "3");
    VariablePtr second = New_RefVariable("second", third);
    VariablePtr first = New_RefVariable("first", second);
    EXPECT_EQ(first->Get_Value(), "3");
    first->Set_Value("written through");
    EXPECT_EQ(third->Get_Value(), "written through");
    EXPECT_EQ(second->Get_Value(), "written through");
    // target() gives the end of the chain, not the next link: first refers to second, yet the
    // answer is third.
    EXPECT_EQ(first->target(), third.get());

    first->Cancel();  // drops the reference: the variable stands for itself again
    EXPECT_EQ(first->Get_Value(), "");
    first->Set_Value("own");
    EXPECT_EQ(third->Get_Value(), "written through");
}

TEST(Variables, ReferenceLoopsAreRefused) {
    VariablePtr a = New_Variable("a", "A");
    VariablePtr b = New_RefVariable("b", a);
    // b already refers to a, so this link would close the circle a, b, a and a read would find no
    // end. The setter refuses by leaving a without a reference.
    a->Set_RefVariable(b);  // would make a stand for itself
    EXPECT_FALSE(a->Get_RefVariable());
    a->Set_RefVariable(a);
    EXPECT_FALSE(a->Get_RefVariable());
    EXPECT_EQ(b->Get_Value(), "A");
}

TEST(Variables, CopiesTakeNameAndTheValueReadAndLinkToNothing) {
    VariablePtr held = New_Variable("held", "value");
    VariablePtr ref = New_RefVariable("param", held);
    // The copy is expected to bear the reference's own name, PARAM, with the value found at the
    // end of the chain.
    VariablePtr copy = ref->Get_CopyOf();
    EXPECT_EQ(copy->Get_Name(), "PARAM");
    EXPECT_EQ(copy->Get_Value(), "value");
    EXPECT_FALSE(copy->Get_RefVariable());
    copy->Set_Value("changed");
    EXPECT_EQ(held->Get_Value(), "value");
}

TEST(Variables, ParameterListsHoldTheVeryVariables) {
    VariablePtr a = New_Variable("a", "1");
    VariablePtr b = New_Variable("b", "2");
    Skript_Parameter list = New_ParameterList({a, b});
    ASSERT_EQ(list.Get_ParameterCount(), 2);
    // Positions count from 1. Comparing addresses proves that the list holds the same objects,
    // which is how a callee's write reaches the caller's variable.
    EXPECT_EQ(&list.Get_Parameter(1), a.get());
    EXPECT_EQ(&list.Get_Parameter(2), b.get());
    list.Get_Parameter(2).Set_Value("changed by the callee");
    EXPECT_EQ(b->Get_Value(), "changed by the callee");
    EXPECT_EQ(New_ParameterList().Get_ParameterCount(), 0);

    // The list keeps its variables alive on its own.
    Skript_Parameter kept = New_ParameterList({New_Variable("temp", "t")});
    // The pointer made for the call is gone by now, so the list must share ownership.
    EXPECT_EQ(kept.Get_Parameter(1).Get_Value(), "t");
}

}  // namespace
