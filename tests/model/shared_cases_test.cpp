// The change lines of clients/cases/changes.json read and applied by the relay's model: the
// JavaScript and Python clients' copies of the model are tested against the same file, so all
// three agree line for line.
#include "model/area.h"
#include "model/change.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Just enough JSON for the cases file: objects, arrays, strings, whole numbers and null.
struct Json {
    // Tells which of the members below is filled; the others keep their defaults. A fresh Json is
    // already a null, which the reader relies on.
    enum class Kind { Null, Number, String, Array, Object } kind = Kind::Null;
    int64_t number = 0;
    std::string text;  // a string, in Windows-1252 as the model holds text
    std::vector<Json> items;
    std::map<std::string, Json> fields;

    // Throws for an absent field instead of adding an empty one, so a misspelt or missing field in
    // the cases file fails the test. Any value that is not an object has no fields and throws as
    // well.
    const Json& operator[](const std::string& name) const {
        const auto it = fields.find(name);
        if (it == fields.end()) throw std::runtime_error("no field " + name);
        return it->second;
    }
    bool is_null() const { return kind == Kind::Null; }
};

// The Windows-1252 byte of a code point; the cases use no other characters.
char windows_1252(uint32_t code) {
    static const std::map<uint32_t, unsigned char> high = {
        {0x20AC, 0x80}, {0x0160, 0x8A}, {0x0152, 0x8C}, {0x017D, 0x8E},
        {0x0161, 0x9A}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    // These ranges have the same number in both encodings, so 0xE4 stays 0xE4. Other codes need an
    // entry in the table, as 0x20AC becomes 0x80, or they throw.
    if (code < 0x80 || (code >= 0xA0 && code <= 0xFF)) return static_cast<char>(code);
    const auto it = high.find(code);
    if (it == high.end()) throw std::runtime_error("no Windows-1252 byte for a character");
    return static_cast<char>(it->second);
}

// Recursive descent over one text with a single cursor, at_. Each reading function starts at the
// cursor and leaves it just behind what it consumed, so their order is the grammar. A reader
// serves for one read(), as the cursor is never set back.
class JsonReader {
  public:
    explicit JsonReader(std::string text) : s_(std::move(text)) {}
    Json read() {
        Json value = value_();
        blanks();
        // Only blanks may follow the outermost value.
        if (at_ != s_.size()) fail();
        return value;
    }

  private:
    [[noreturn]] void fail() const {
        throw std::runtime_error("bad JSON at byte " + std::to_string(at_));
    }
    void blanks() {
        while (at_ < s_.size() &&
               (s_[at_] == ' ' || s_[at_] == '\n' || s_[at_] == '\r' || s_[at_] == '\t'))
            ++at_;
    }
    // Skips blanks but does not consume the character it returns. It fails at the end of the text,
    // so a caller may use s_[at_] straight after it.
    char peek() {
        blanks();
        if (at_ >= s_.size()) fail();
        return s_[at_];
    }
    void expect(char c) {
        if (peek() != c) fail();
        ++at_;
    }
    // Decodes one code point and moves past all its bytes. The first byte tells how many follow,
    // and the mask keeps its payload bits: for C3 A4, extra is 1, C3 & 1F is 3, and 3 << 6 | 24
    // gives E4 (all hex).
    uint32_t utf8() {
        const unsigned char c = static_cast<unsigned char>(s_[at_++]);
        if (c < 0x80) return c;
        const int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : 1;
        uint32_t code = c & (0x3F >> extra);
        for (int i = 0; i < extra; ++i) code = (code << 6) | (s_.at(at_++) & 0x3F);
        return code;
    }
    // Blanks before the opening quote are skipped by expect(); from there on the text is read raw,
    // so blanks inside the string are kept.
    std::string string_() {
        expect('"');
        std::string out;
        while (true) {
            if (at_ >= s_.size()) fail();
            if (s_[at_] == '"') break;
            if (s_[at_] != '\\') {
                out += windows_1252(utf8());
                continue;
            }
            const char e = s_.at(++at_);
            ++at_;
            switch (e) {
                case 'n':
                    out += '\n';
                    break;
                case 'r':
                    out += '\r';
                    break;
                case 't':
                    out += '\t';
                    break;
                case 'u':
                    // Each escape is converted by itself, so one half of a surrogate pair has no
                    // byte and throws.
                    out += windows_1252(std::stoul(s_.substr(at_, 4), nullptr, 16));
                    at_ += 4;
                    break;
                default:
                    out += e;
            }
        }
        ++at_;
        return out;
    }
    Json value_() {
        Json v;
        const char c = peek();
        if (c == '{') {
            v.kind = Json::Kind::Object;
            ++at_;
            // The empty object is handled before the loop, because the loop demands a member each
            // time round. The comma expression steps over the closing brace and then returns v;
            // arrays below work the same way.
            if (peek() == '}') return ++at_, v;
            while (true) {
                std::string name = string_();
                expect(':');
                // A repeated name replaces the earlier value.
                v.fields[name] = value_();
                if (peek() == '}') return ++at_, v;
                expect(',');
            }
        }
        if (c == '[') {
            v.kind = Json::Kind::Array;
            ++at_;
            if (peek() == ']') return ++at_, v;
            while (true) {
                v.items.push_back(value_());
                if (peek() == ']') return ++at_, v;
                expect(',');
            }
        }
        if (c == '"') {
            v.kind = Json::Kind::String;
            v.text = string_();
            return v;
        }
        // Returns v untouched, since its kind is Null from the start.
        if (s_.compare(at_, 4, "null") == 0) return at_ += 4, v;
        v.kind = Json::Kind::Number;
        size_t used = 0;
        // stoll stops at the first character that is no digit and reports the length used, which
        // moves the cursor. A fraction would stop at its point and fail in the caller; text that
        // is no number at all throws here.
        v.number = std::stoll(s_.substr(at_), &used);
        at_ += used;
        return v;
    }

    std::string s_;
    size_t at_ = 0;
};

// Parsed on first use and then shared by the tests, which only read it. If the file cannot be
// opened the text is empty and the reader throws at byte 0.
const Json& cases() {
    static const Json all = [] {
        std::ifstream in(VINTOR_CASES_FILE, std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return JsonReader(text.str()).read();
    }();
    return all;
}

// Ends every line with CR LF, the last one too, and gives an empty text for no lines.
std::string joined(const std::vector<Json>& lines) {
    std::string text;
    for (const Json& line : lines) text += line.text + "\r\n";
    return text;
}

// A null "change" means that the line must be refused. Only value changes have their name, type,
// value and rest compared; for "+" and "-" the object name and function number are enough, so
// those cases need no further fields.
TEST(SharedCases, LinesReadAsTheirChanges) {
    // Without this an empty list would let the loop pass with nothing checked.
    ASSERT_FALSE(cases()["read"].items.empty());
    for (const Json& c : cases()["read"].items) {
        const std::string& line = c["line"].text;
        model::VintorArea_AChange change;
        const bool read = change.InitByString(line);
        const Json& want = c["change"];
        ASSERT_EQ(read, !want.is_null()) << line;
        if (!read) continue;
        const std::string& kind = want["kind"].text;
        EXPECT_EQ(change.ObjectName, want["object"].text) << line;
        if (kind == "+") {
            EXPECT_EQ(change.ObjectFunction, 2) << line;
            continue;
        }
        if (kind == "-") {
            EXPECT_EQ(change.ObjectFunction, 3) << line;
            continue;
        }
        EXPECT_EQ(change.ObjectFunction, 1) << line;
        EXPECT_EQ(change.ValueName, want["name"].text) << line;
        EXPECT_EQ(change.SetType, want["type"].number) << line;
        EXPECT_EQ(change.theValue, want["value"].text) << line;
        EXPECT_EQ(change.theRestOfValue, want["rest"].text) << line;
    }
}

// Compares the changes after writing them out again with ToString, so both splitting and writing
// must match the expected lines, in order.
TEST(SharedCases, TextsSplitIntoTheirChangeLines) {
    for (const Json& c : cases()["split"].items) {
        std::vector<std::string> lines;
        for (const auto& change : model::ParseChanges(c["text"].text))
            lines.push_back(change->ToString());
        std::vector<std::string> want;
        for (const Json& line : c["lines"].items) want.push_back(line.text);
        EXPECT_EQ(lines, want) << c["text"].text;
    }
}

// Each case starts from an empty area. The comparison is on the whole text, so the order of
// objects and values counts as well as their content.
TEST(SharedCases, LinesAppliedGiveTheArea) {
    for (const Json& c : cases()["apply"].items) {
        model::VintorArea area;
        for (const auto& change : model::ParseChanges(joined(c["lines"].items)))
            area.Make_Change(*change);
        EXPECT_EQ(area.ToString(), joined(c["area"].items)) << c["name"].text;
    }
}

}  // namespace
