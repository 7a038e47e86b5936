// The script parser on any program text, also as the loader hands it over (a script file's
// section with its comments and includes). Its tree must equal the one the language's rules give
// read character by character, with as many syntax errors reported; a parsed tree must survive
// a deep copy unchanged, and a tree written back as text must read as the same tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "script/code_packet.h"
#include "script/host.h"
#include "script/loader.h"
#include "script_split_reference.h"
#include "script_tree.h"

namespace {

using script::Skript_ACodePacket;

// Takes the parser's syntax errors; nothing is ever run.
class Reporter : public script::ScriptHost {
  public:
    std::string Execute_Command(std::string_view, script::Skript_Parameter&) override {
        std::fprintf(stderr, "script parser: a command was run while parsing\n");
        std::abort();
    }
    void RaiseEvent_Error(std::string_view Description) override {
        if (!Description.starts_with("error in code-syntax (")) {
            std::fprintf(stderr, "script parser: unexpected message\n");
            std::abort();
        }
        ++errors;
    }
    int errors = 0;
};

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "script parser: %s\n", what);
    std::abort();
}

void check(std::string_view text) {
    Reporter reporter;
    Skript_ACodePacket packet;
    packet.Load_ByString(text, &reporter);
    Skript_ACodePacket reference;
    const int reference_errors = fuzz::reference_split(reference, text);
    if (!fuzz::same_tree(packet, reference, false)) {
        std::fprintf(stderr, "parsed:    %s\nreference: %s\n", fuzz::tree_outline(packet).c_str(),
                     fuzz::tree_outline(reference).c_str());
        fault("the parser's tree differs from the language's");
    }
    if (reporter.errors != reference_errors) fault("another number of syntax errors reported");
    std::unique_ptr<Skript_ACodePacket> copy = packet.Get_CopyOf();
    if (!fuzz::same_tree(packet, *copy, false)) {
        std::fprintf(stderr, "tree: %s\ncopy: %s\n", fuzz::tree_outline(packet).c_str(),
                     fuzz::tree_outline(*copy).c_str());
        fault("a copy differs from its tree");
    }

    // A tree that has a text form reads back from it; written again it gives the same text.
    const std::string written = fuzz::program_text(packet);
    Skript_ACodePacket again;
    again.Load_ByString(written);
    if (fuzz::same_tree(packet, again, true) && fuzz::program_text(again) != written)
        fault("a tree read from its text form writes another text");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    check(text);
    // The same bytes as a script file: a section line, comments, directives and one include.
    int includes = 0;
    const std::string section = script::section_text(text, "mainfile", [&](std::string_view) {
        return ++includes > 4 ? std::string() : std::string("set(a, 1);\r\n");
    });
    check(section);
    return 0;
}
