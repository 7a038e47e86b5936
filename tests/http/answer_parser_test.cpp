/*
 * Feeds text to the HTTP answer parser in pieces and checks the items it gives back. For most
 * whole answers, drain collects the items into a Transcript and run repeats that for a list of
 * pieces, so two ways of cutting one answer can be compared as values. Other tests hold the parser
 * themselves, because they look at what it keeps between deliveries: unread lines, its state, a
 * failure. Each feed is followed by calls of next, which hand out what that delivery completed.
 */
#include "http/answer_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using http::AnswerParser;
using Step = AnswerParser::Step;

// What a run of the parser produced: one entry per status line, header and body start, the body
// text joined, and how the run ended.
struct Transcript {
    std::vector<std::string> items;
    std::string body;
    bool failed = false;
    std::string failure;
    // Compares the failure fields too, so an expectation built by ok() also demands that the run
    // did not fail.
    bool operator==(const Transcript&) const = default;
};

Transcript ok(std::vector<std::string> items, std::string body) {
    Transcript t;
    t.items = std::move(items);
    t.body = std::move(body);
    return t;
}

// Found by GoogleTest through the argument's namespace; without it a failed comparison would show
// raw bytes.
std::ostream& operator<<(std::ostream& os, const Transcript& t) {
    for (const auto& i : t.items) os << "[" << i << "]";
    return os << " body=" << t.body << (t.failed ? " failed: " + t.failure : "");
}

// Adds to t instead of replacing it, so one transcript can span several deliveries. The texts are
// copied into strings because the item's views may point into the delivery.
void drain(AnswerParser& p, Transcript& t) {
    for (;;) {
        AnswerParser::Item it = p.next();
        switch (it.step) {
            case Step::NeedData:
            case Step::Stopped:
                return;
            case Step::StatusLine:
                t.items.push_back("S " + std::string(it.version) + "|" +
                                  std::to_string(static_cast<int>(it.number)) + "|" +
                                  std::string(it.message));
                break;
            case Step::Header:
                t.items.push_back("H " + std::string(it.name) + "|" + std::string(it.value));
                break;
            case Step::BodyStart:
                t.items.push_back("B");
                // Body text that came in the same delivery as the blank line may already be on
                // this item, so it is joined here as well as under Body.
                t.body += it.body;
                break;
            case Step::Body:
                t.body += it.body;
                break;
            case Step::Failed:
                t.failed = true;
                t.failure = std::string(it.failure);
                return;
        }
    }
}

// Feeds the pieces one after the other, draining after each.
Transcript run(const std::vector<std::string>& pieces) {
    // One parser serves all the pieces: a line cut between two of them comes out whole only if the
    // parser keeps its beginning.
    AnswerParser p;
    Transcript t;
    for (const auto& piece : pieces) {
        p.feed(piece);
        drain(p, t);
    }
    return t;
}

std::vector<std::string> bytes_of(const std::string& text) {
    std::vector<std::string> out;
    for (char c : text) out.emplace_back(1, c);
    return out;
}

// The name becomes part of the test's name, so it must be unique and made of letters and digits.
struct SplitCase {
    const char* name;
    std::string answer;
    Transcript expected;
};

class AnswerSplits : public ::testing::TestWithParam<SplitCase> {};

// The same answer gives the same result whole, byte by byte and cut at every point.
TEST_P(AnswerSplits, SameResultHoweverTheBytesArrive) {
    const SplitCase& c = GetParam();
    EXPECT_EQ(run({c.answer}), c.expected) << "whole";
    EXPECT_EQ(run(bytes_of(c.answer)), c.expected) << "byte by byte";
    // Both parts are never empty: an answer of n bytes is cut at 1 to n - 1.
    for (size_t cut = 1; cut < c.answer.size(); ++cut) {
        EXPECT_EQ(run({c.answer.substr(0, cut), c.answer.substr(cut)}), c.expected)
            << "cut at " << cut;
    }
}

// The expectations fix the line rules. A header splits at its first colon and blank, so "X-A:  two
// " keeps the value " two  ". Carriage returns vanish within lines, making "2\r00 O\rK" into 200
// and OK, but stay in the body. A line holding a single blank also ends the headers, and "B: 2"
// without its line feed is not reported yet.
INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerSplits,
    ::testing::Values(
        SplitCase{"CrLf", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-A:  two  \r\n\r\nhello",
                  ok({"S HTTP/1.1|200|OK", "H Content-Length|5", "H X-A| two  ", "B"}, "hello")},
        SplitCase{"BareLf", "HTTP/1.0 404 Not Found\nServer: x\n\nbody\r\nmore",
                  ok({"S HTTP/1.0|404|Not Found", "H Server|x", "B"}, "body\r\nmore")},
        SplitCase{"CarriageReturnsInsideLinesGo", "HTTP/1.1 2\r00 O\rK\r\nA: b\rc\r\n \r\n",
                  ok({"S HTTP/1.1|200|OK", "H A|bc", "B"}, "")},
        SplitCase{"EmptyReasonAndValue", "HTTP/1.1 204 \r\nX: \r\n\r\n",
                  ok({"S HTTP/1.1|204|", "H X|", "B"}, "")},
        SplitCase{"BodyLooksLikeHeaders", "HTTP/1.1 200 OK\r\n\r\nHTTP/1.1 500 No\r\nA: b\r\n\r\n",
                  ok({"S HTTP/1.1|200|OK", "B"}, "HTTP/1.1 500 No\r\nA: b\r\n\r\n")},
        SplitCase{"OnlyHeadersSoFar", "HTTP/1.1 200 OK\r\nA: 1\r\nB: 2",
                  ok({"S HTTP/1.1|200|OK", "H A|1"}, "")}),
    [](const auto& info) { return info.param.name; });

TEST(AnswerParser, MalformedLinesEndOnlyTheirDelivery) {
    // A status line without two blanks is dropped and the rest waits for the next delivery.
    AnswerParser p;
    Transcript t;
    p.feed("garbage\r\nHTTP/1.1 200 OK\r\n");
    drain(p, t);
    EXPECT_TRUE(t.items.empty());
    // The new delivery sets the parser going again, and the status line held back from the last
    // one comes out first.
    p.feed("X: 1\r\n");
    drain(p, t);
    EXPECT_EQ(t.items, (std::vector<std::string>{"S HTTP/1.1|200|OK", "H X|1"}));

    // A header line without ": " likewise.
    p.feed("NoSeparator\r\nY: 2\r\n");
    t = {};
    drain(p, t);
    EXPECT_TRUE(t.items.empty());
    p.feed("\r\nrest");
    drain(p, t);
    EXPECT_EQ(t.items, (std::vector<std::string>{"H Y|2", "B"}));
    EXPECT_EQ(t.body, "rest");
    EXPECT_EQ(p.state(), AnswerParser::kBody);
}

// Digits count up to the first other character: "20x0" gives 20, and "abc" gives 0 without
// failing.
TEST(AnswerParser, StatusNumberIsTheNumberTheWordBeginsWith) {
    AnswerParser p;
    p.feed("HTTP/1.1 20x0 Odd\r\n");
    AnswerParser::Item it = p.next();
    ASSERT_EQ(it.step, Step::StatusLine);
    EXPECT_EQ(it.number, 20);
    p.reset();
    p.feed("HTTP/1.1 abc Odd\r\n");
    it = p.next();
    ASSERT_EQ(it.step, Step::StatusLine);
    EXPECT_EQ(it.number, 0);
}

TEST(AnswerParser, BodyDeliveriesPassThroughWithoutCopy) {
    AnswerParser p;
    p.feed("HTTP/1.1 200 OK\r\n\r\n");
    EXPECT_EQ(p.next().step, Step::StatusLine);
    EXPECT_EQ(p.next().step, Step::BodyStart);
    std::string delivery = "piece";
    p.feed(delivery);
    AnswerParser::Item it = p.next();
    ASSERT_EQ(it.step, Step::Body);
    // Compares addresses, not text: a copy would hold the same characters elsewhere. It also means
    // the delivery must outlive the item.
    EXPECT_EQ(it.body.data(), delivery.data());
    EXPECT_EQ(p.next().step, Step::NeedData);
}

TEST(AnswerParser, ResetStartsAFreshAnswerEvenFromTheBody) {
    AnswerParser p;
    p.feed("HTTP/1.1 200 OK\r\n\r\nbody");
    Transcript first;
    drain(p, first);
    // Makes sure the body was reached, or the reset below would prove nothing about leaving it.
    ASSERT_EQ(p.state(), AnswerParser::kBody);
    p.reset();
    Transcript t;
    p.feed("HTTP/1.1 503 Busy\r\n\r\n");
    drain(p, t);
    EXPECT_EQ(t.items, (std::vector<std::string>{"S HTTP/1.1|503|Busy", "B"}));
}

TEST(AnswerParser, OverlongLinesFail) {
    // With a limit of 32767 this is 32763 characters; "X: " adds three and the carriage return
    // one, which lands exactly on the limit. The overlong cases add "ww" instead and reach 32768
    // before any line end.
    const std::string longest(AnswerParser::kMaxLineLength - 4, 'v');
    // At the limit: accepted, also when it arrives in pieces.
    Transcript ok = run({"HTTP/1.1 200 OK\r\n", "X: " + longest.substr(0, 1000),
                         longest.substr(1000) + "\r\n\r\n"});
    ASSERT_FALSE(ok.failed);
    ASSERT_EQ(ok.items.size(), 3u);

    // One over, with and without its line feed yet.
    for (const auto& pieces : std::vector<std::vector<std::string>>{
             {"HTTP/1.1 200 OK\r\n", "X: " + longest + "ww\r\n"},
             {"HTTP/1.1 200 OK\r\n", "X: " + longest + "ww"},
             {std::string(AnswerParser::kMaxLineLength + 1, 'H')}}) {
        Transcript t = run(pieces);
        EXPECT_TRUE(t.failed);
        EXPECT_EQ(t.failure, "Answer line longer than 32767 characters");
    }
}

TEST(AnswerParser, FailureIsFinalUntilReset) {
    AnswerParser p;
    p.feed(std::string(AnswerParser::kMaxLineLength + 1, 'H'));
    EXPECT_EQ(p.next().step, Step::Failed);
    p.feed("HTTP/1.1 200 OK\r\n");
    // The failure was handed out once; what is fed afterwards is not read, though it is a valid
    // status line.
    EXPECT_EQ(p.next().step, Step::NeedData);
    p.reset();
    p.feed("HTTP/1.1 200 OK\r\n");
    EXPECT_EQ(p.next().step, Step::StatusLine);
}

TEST(ContentLength, Values) {
    struct Case {
        const char* value;
        std::optional<int32_t> expected;
    };
    // Halves round to the even neighbour (2.5 to 2, 3.5 to 4), text without a leading number is 0,
    // negative values become -1, and anything above 2147483647 gives no value.
    for (const Case& c :
         {Case{"0", 0}, Case{"42", 42}, Case{" 17 ", 17}, Case{"12abc", 12}, Case{"abc", 0},
          Case{"", 0}, Case{"2.5", 2}, Case{"3.5", 4}, Case{"2147483647", 2147483647},
          Case{"-5", -1}, Case{"-99999999999", -1}, Case{"2147483648", std::nullopt},
          Case{"99999999999999999999", std::nullopt}, Case{"1e400", std::nullopt}}) {
        EXPECT_EQ(http::read_content_length(c.value), c.expected) << c.value;
    }
}

}  // namespace
