/*
 * Drives the request parser with raw bytes and compares what it reports with tables of expected
 * results. Input goes in through feed, and next is then called until it asks for more data; the
 * parser writes the request's parts into a RequestFields the test owns, while drain records the
 * steps as text. The same inputs are run whole, cut in two and byte by byte, because piece
 * boundaries must not change the outcome. Further tests cover reset, size limits, failures and the
 * cost of many small pieces.
 */
#include "http/request_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace std::string_literals;
using http::RequestFields;
using http::RequestParser;
using Step = RequestParser::Step;

// Everything the parser reported, in a form that compares whole.
struct Transcript {
    std::vector<std::string> events;
    // The parser made in parse writes straight into this member, so it fills up while events are
    // being recorded.
    RequestFields fields;
    int state = 0;

    // Joins events, fields and state into one string, so a single comparison covers them and a
    // mismatch prints readably. The brackets make empty values and outer blanks visible.
    std::string describe() const {
        std::string s;
        for (const auto& e : events) s += e + "\n";
        s += "command=[" + fields.ClientCommand + "] page=[" + fields.ClientPage + "] version=[" +
             fields.ClientHTTPVersion + "] length=" + std::to_string(fields.ClientContentLength) +
             " body=[" + fields.ClientPostData +
             "] keepalive=" + std::to_string(fields.ClientWantKeepAlive) +
             " state=" + std::to_string(state);
        return s;
    }
};

// Returns only on NeedData, so next must come back to NeedData after Complete and after Failed, or
// this would loop forever. The body in the "complete" event is taken from t.fields, which is right
// only if the parser was built on that same transcript.
void drain(RequestParser& parser, Transcript& t) {
    for (;;) {
        auto item = parser.next();
        switch (item.step) {
            case Step::NeedData:
                return;
            case Step::RequestLine:
                t.events.push_back("line");
                break;
            case Step::Header:
                t.events.push_back("header [" + std::string(item.name) + "] [" +
                                   std::string(item.value) + "]");
                break;
            case Step::Complete:
                t.events.push_back("complete body=[" + t.fields.ClientPostData + "]");
                break;
            case Step::Failed:
                t.events.push_back("failed " + std::to_string(item.number) + " " +
                                   std::string(item.description));
                break;
        }
    }
}

// Feeds the pieces in order, pulling everything after each one.
Transcript parse(const std::vector<std::string>& pieces) {
    Transcript t;
    RequestParser parser(t.fields);
    for (const auto& piece : pieces) {
        parser.feed(piece);
        drain(parser, t);
    }
    t.state = parser.state();
    return t;
}

Transcript parse_whole(const std::string& input) {
    return parse({input});
}

std::vector<std::string> bytes_of(const std::string& input) {
    std::vector<std::string> pieces;
    // Builds a string of exactly one char, so a NUL byte becomes a piece of length 1 instead of an
    // empty one.
    for (char c : input) pieces.emplace_back(1, c);
    return pieces;
}

// One input with the fields and the state it must leave behind. In the table, state 1 means the
// headers have not ended, 2 that the body is still short, and 3 that the request is complete.
struct Case {
    const char* name;
    std::string input;
    std::string command, page, version;
    int32_t length;
    std::string body;
    bool keep_alive;
    int state;
};

// Built once and shared by the whole-input and the split tests. A row with NUL bytes needs the s
// suffix, since a plain literal would be cut at the first NUL. A CR ends a line and an LF within a
// line is dropped: after "\r\n\r\n\nab" with length 3, the first LF past the last CR is discarded
// and the body is "\nab".
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"simple get", "GET /ping HTTP/1.1\r\nHost: a\r\n\r\n", "GET", "/ping", "HTTP/1.1", 0, "",
         false, 3},
        {"post with body", "POST /data?x=1 HTTP/1.0\r\nContent-Length: 5\r\n\r\nhello", "POST",
         "/data?x=1", "HTTP/1.0", 5, "hello", false, 3},
        {"body cut at its length", "POST / HTTP/1.1\r\nContent-Length: 5\r\n\r\nabcdefg", "POST",
         "/", "HTTP/1.1", 5, "abcde", false, 3},
        {"body waits for more", "POST / HTTP/1.1\r\nContent-Length: 9\r\n\r\nabc", "POST", "/",
         "HTTP/1.1", 9, "abc", false, 2},
        {"lf inside lines removed", "GE\nT /a HTTP/1.1\r\nConnec\ntion: keep-alive\r\n\r\n", "GET",
         "/a", "HTTP/1.1", 0, "", true, 3},
        {"bare cr line ends", "GET /b HTTP/1.1\rContent-Length: 2\r\rxy", "GET", "/b", "HTTP/1.1",
         2, "xy", false, 3},
        {"lf of the empty line never in the body", "PUT /c X\r\nContent-Length: 3\r\n\r\n\nab",
         "PUT", "/c", "X", 3, "\nab", false, 3},
        {"no version leaves page and version", "GET /only\r\n\r\n", "GET", "", "", 0, "", false, 3},
        {"no blank leaves all three", "NOTHING\r\n\r\n", "", "", "", 0, "", false, 3},
        {"version keeps later blanks", "GET /v HTTP/1.1 extra\r\n\r\n", "GET", "/v",
         "HTTP/1.1 extra", 0, "", false, 3},
        {"keep-alive any case and blanks", "GET / H\r\nConnection:   kEEp-AlIvE  \r\n\r\n", "GET",
         "/", "H", 0, "", true, 3},
        {"later connection header clears it",
         "GET / H\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", "GET", "/", "H", 0, "",
         false, 3},
        {"last content-length counts",
         "POST / H\r\nContent-Length: 1\r\ncontent-length: 3\r\n\r\nabcd", "POST", "/", "H", 3,
         "abc", false, 3},
        {"content-length leading number", "POST / H\r\nContent-Length: 2.5x\r\n\r\nabc", "POST",
         "/", "H", 2, "ab", false, 3},
        {"content-length without number is 0", "POST / H\r\nContent-Length: x\r\n\r\nabc", "POST",
         "/", "H", 0, "", false, 3},
        {"line without colon blank skipped", "GET / H\r\nHost:x\r\nbroken\r\n\r\n", "GET", "/", "H",
         0, "", false, 3},
        {"blank-only line ends headers", "POST / H\r\nContent-Length: 2\r\n   \r\nzz", "POST", "/",
         "H", 2, "zz", false, 3},
        {"pipelined request is dropped", "GET /1 HTTP/1.1\r\n\r\nGET /2 HTTP/1.1\r\n\r\n", "GET",
         "/1", "HTTP/1.1", 0, "", false, 3},
        {"high bytes and nul are plain bytes",
         "G\xE4T /\x00\xFF H\r\nX\xC4: \x00v\r\nContent-Length: 2\r\n\r\n\x00\x80"s, "G\xE4T",
         "/\x00\xFF"s, "H", 2, "\x00\x80"s, false, 3},
        {"headers not yet ended", "GET / H\r\nA: b\r\n", "GET", "/", "H", 0, "", false, 1},
    };
    return all;
}

TEST(RequestParser, FieldsFromWholeInput) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        auto t = parse_whole(c.input);
        EXPECT_EQ(t.fields.ClientCommand, c.command);
        EXPECT_EQ(t.fields.ClientPage, c.page);
        EXPECT_EQ(t.fields.ClientHTTPVersion, c.version);
        EXPECT_EQ(t.fields.ClientContentLength, c.length);
        EXPECT_EQ(t.fields.ClientPostData, c.body);
        EXPECT_EQ(t.fields.ClientWantKeepAlive, c.keep_alive);
        EXPECT_EQ(t.state, c.state);
    }
}

// The pipelined case differs by design when split: a second request that arrives after the
// first is complete is dropped either way, but a piece boundary inside the first request does not
// change what the first one reads.
TEST(RequestParser, SameResultAtEverySplitPointAndByteByByte) {
    for (const auto& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string whole = parse_whole(c.input).describe();
        EXPECT_EQ(parse(bytes_of(c.input)).describe(), whole) << "byte by byte";
        // Both ends are included, so an empty first or last piece is tried as well. The 31 bytes
        // of "simple get" give 32 cuts, among them those between a CR and its LF.
        for (size_t cut = 0; cut <= c.input.size(); ++cut) {
            auto t = parse({c.input.substr(0, cut), c.input.substr(cut)});
            EXPECT_EQ(t.describe(), whole) << "split at " << cut;
        }
    }
}

TEST(RequestParser, HeaderEventsInOrderWithValuesUntrimmed) {
    // One blank after the colon belongs to the separator and the rest is value: "A:  two blanks "
    // yields " two blanks ". The repeated A is reported again, not merged.
    auto t = parse_whole("GET / H\r\nA:  two blanks \r\nA: again\r\nB: \r\n\r\n");
    std::vector<std::string> expected = {"line", "header [A] [ two blanks ]", "header [A] [again]",
                                         "header [B] []", "complete body=[]"};
    EXPECT_EQ(t.events, expected);
}

TEST(RequestParser, LfSplitFromItsCrIsDroppedInBody) {
    // The CR alone ends the headers, so the parser has to remember across feeds that one LF may
    // still follow and is not body.
    auto t = parse({"POST / H\r\nContent-Length: 2\r\n\r", "\nab"});
    EXPECT_EQ(t.fields.ClientPostData, "ab");
    // A second LF is body.
    t = parse({"POST / H\r\nContent-Length: 2\r\n\r", "\n\nab"});
    EXPECT_EQ(t.fields.ClientPostData, "\na");
}

TEST(RequestParser, DataAfterCompletionIsDroppedUntilReset) {
    RequestFields f;
    RequestParser p(f);
    // This transcript's own fields are not connected to p, so its "complete" events show an empty
    // body; the checks below read f instead.
    Transcript t;
    p.feed("GET /first H\r\n\r\n");
    drain(p, t);
    EXPECT_EQ(p.state(), RequestParser::kComplete);
    p.feed("GET /second H\r\n\r\n");
    EXPECT_EQ(p.next().step, Step::NeedData);
    EXPECT_EQ(f.ClientPage, "/first");

    // Set by hand because the first request had no Connection header; otherwise the flag would be
    // false already and reset would prove nothing.
    f.ClientWantKeepAlive = true;
    p.reset();
    EXPECT_FALSE(f.ClientWantKeepAlive);
    EXPECT_EQ(f.ClientPage, "/first");  // kept until the next request line
    p.feed("POST /third H\r\nContent-Length: 1\r\n\r\nq");
    drain(p, t);
    EXPECT_EQ(f.ClientPage, "/third");
    EXPECT_EQ(f.ClientPostData, "q");
    EXPECT_EQ(p.state(), RequestParser::kComplete);
}

struct LimitCase {
    const char* name;
    std::string input;
    std::string expected_event;  // "" when the request must be accepted
};

TEST(RequestParser, Limits) {
    const std::string max_line(RequestParser::kMaxLineLength, 'a');
    // Each full line is 3 + 996 + 1 = 1000 bytes, and the last one takes the rest: 2500 gives two
    // full lines and one of 500. The rest must be 0 or at least 4, because rest - 4 is unsigned.
    auto header_block = [](size_t total) {
        // Lines of "X: " + filler + CR adding up to `total` bytes (an LF after a CR would not
        // count, so none is used).
        std::string block;
        while (block.size() + 1000 <= total) block += "X: " + std::string(996, 'v') + "\r";
        size_t rest = total - block.size();
        if (rest > 0) block += "Y: " + std::string(rest - 4, 'w') + "\r";
        return block;
    };
    // "GET /" is 5 characters, so substr(5) makes a line of exactly the limit and substr(4) one
    // more. The closing CR counts towards the header block: kMaxHeaderBlock - 1 plus that CR just
    // fits. A length of -1 followed by 0 is accepted, so the length is judged when the headers
    // end, not line by line.
    const std::vector<LimitCase> limit_cases = {
        {"longest request line", "GET /" + max_line.substr(5) + "\r\n\r\n", ""},
        {"request line one too long", "GET /" + max_line.substr(4) + "\r\n\r\n",
         "failed 414 request line too long"},
        {"unended line one too long", "GET /" + max_line.substr(4),
         "failed 414 request line too long"},
        {"header line one too long", "GET / H\r\nA: " + max_line.substr(2) + "\r\n\r\n",
         "failed 414 request line too long"},
        {"largest header block",
         "GET / H\r\n" + header_block(RequestParser::kMaxHeaderBlock - 1) + "\r", ""},
        {"header block one too large",
         "GET / H\r\n" + header_block(RequestParser::kMaxHeaderBlock) + "\r",
         "failed 431 header too large"},
        {"header block too large before it ends",
         "GET / H\r\n" + header_block(RequestParser::kMaxHeaderBlock + 1),
         "failed 431 header too large"},
        {"negative content-length", "POST / H\r\nContent-Length: -1\r\n\r\n",
         "failed 400 invalid content-length"},
        {"negative then valid content-length",
         "POST / H\r\nContent-Length: -1\r\nContent-Length: 0\r\n\r\n", ""},
        {"largest body", "POST / H\r\nContent-Length: 16777216\r\n\r\n", ""},
        {"body one too large", "POST / H\r\nContent-Length: 16777217\r\n\r\n",
         "failed 413 request body too large"},
        {"length beyond 32 bits", "POST / H\r\nContent-Length: 99999999999\r\n\r\n",
         "failed 413 request body too large"},
    };
    for (const auto& c : limit_cases) {
        SCOPED_TRACE(c.name);
        for (bool split : {false, true}) {
            auto t = split ? parse(bytes_of(c.input)) : parse_whole(c.input);
            std::string failure;
            for (const auto& e : t.events) {
                // rfind with position 0 can match only at the start, which makes it a prefix test.
                if (e.rfind("failed", 0) == 0) {
                    EXPECT_TRUE(failure.empty()) << "failure reported twice";
                    failure = e;
                }
            }
            EXPECT_EQ(failure, c.expected_event) << (split ? "byte by byte" : "whole");
        }
    }
}

TEST(RequestParser, NothingIsReadAfterAFailure) {
    RequestFields f;
    RequestParser p(f);
    p.feed("GET / H\r\nContent-Length: -5\r\n\r\n");
    Transcript t;
    drain(p, t);
    // Being the last event also shows that no Complete followed the failure.
    ASSERT_EQ(t.events.back(), "failed 400 invalid content-length");
    p.feed("GET /next H\r\n\r\n");
    EXPECT_EQ(p.next().step, Step::NeedData);
    EXPECT_TRUE(p.failed());
}

// Large inputs in tiny pieces must not take quadratic time; with a quadratic buffer these would
// take minutes, linear they take well under a second even with sanitizers.
TEST(RequestParser, ManySmallPiecesStayLinear) {
    RequestFields f;
    RequestParser p(f);
    Transcript t;
    p.feed("GET / H\r\n");
    drain(p, t);
    std::string header = "N: " + std::string(60, 'v') + "\r\n";
    size_t fed = 0;
    // A full header block fed one byte at a time, with lines ending all the way.
    while (fed + header.size() < RequestParser::kMaxHeaderBlock) {
        for (char c : header) {
            // The view covers a loop variable that is gone after this pass, while a line needs 65
            // passes, so the parser must keep the bytes itself.
            p.feed(std::string_view(&c, 1));
            drain(p, t);
        }
        fed += header.size();
    }
    EXPECT_FALSE(p.failed());
    // A long unended line in single bytes up to the limit.
    RequestFields g;
    RequestParser q(g);
    // Exactly kMaxLineLength bytes without a line end are still accepted; the one fed after the
    // loop must fail at once, without waiting for a CR.
    for (size_t i = 0; i < RequestParser::kMaxLineLength; ++i) {
        q.feed("x");
        EXPECT_EQ(q.next().step, Step::NeedData);
    }
    q.feed("x");
    EXPECT_EQ(q.next().step, Step::Failed);
    // A large body in small pieces.
    RequestFields h;
    RequestParser r(h);
    r.feed("POST / H\r\nContent-Length: 4000000\r\n\r\n");
    Transcript u;
    drain(r, u);
    std::string piece(16, 'b');
    // 250000 pieces of 16 bytes make the announced 4000000. Nothing is pulled in between, so feed
    // itself has to cope with a growing backlog.
    for (int i = 0; i < 250000; ++i) r.feed(piece);
    drain(r, u);
    EXPECT_EQ(h.ClientPostData.size(), 4000000u);
    EXPECT_EQ(r.state(), RequestParser::kComplete);
}

}  // namespace
