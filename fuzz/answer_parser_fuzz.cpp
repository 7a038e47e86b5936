// The HTTP client's answer parser fed as the client feeds it, in deliveries the input chooses, with
// the client's reading of Content-Length. Without a malformed line (which ends a delivery on
// purpose) the answer must read the same from one delivery as from many.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/number.h"
#include "base/text.h"
#include "http/answer_parser.h"
#include "split_input.h"

namespace {

using http::AnswerParser;

struct Reading {
    std::vector<std::string> trace;  // status line, headers, failure
    std::string body;                // every body piece, joined
    bool stopped = false;            // a malformed line ended a delivery
    bool failed = false;
};

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "answer parser: %s\n", what);
    std::abort();
}

void read_delivery(AnswerParser& parser, std::string_view piece, Reading& out) {
    if (out.failed) return;
    parser.feed(piece);
    for (;;) {
        AnswerParser::Item item = parser.next();
        switch (item.step) {
            case AnswerParser::Step::NeedData:
                return;
            case AnswerParser::Step::Stopped:
                out.stopped = true;
                return;
            case AnswerParser::Step::Failed:
                out.failed = true;
                out.trace.push_back("failed[" + std::string(item.failure) + "]");
                return;
            case AnswerParser::Step::StatusLine:
                out.trace.push_back("status[" + std::string(item.version) + "][" +
                                    base::write_number(item.number) + "][" +
                                    std::string(item.message) + "]");
                break;
            case AnswerParser::Step::Header: {
                std::string entry =
                    "header[" + std::string(item.name) + "][" + std::string(item.value) + "]";
                if (base::equals_ignore_case(item.name, "CONTENT-LENGTH")) {
                    std::optional<int32_t> length = http::read_content_length(item.value);
                    if (length && *length < -1) fault("a content length below -1");
                    entry += length ? base::write_int(*length) : std::string("too large");
                }
                out.trace.push_back(std::move(entry));
                break;
            }
            case AnswerParser::Step::BodyStart:
                if (parser.state() != AnswerParser::kBody) fault("body start outside the body");
                out.trace.push_back("body");
                out.body.append(item.body);
                return;  // the client hands the rest of the delivery to the body and returns
            case AnswerParser::Step::Body:
                out.body.append(item.body);
                return;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::SplitInput input = fuzz::split_input(data, size);

    Reading whole;
    {
        AnswerParser parser;
        read_delivery(parser, input.stream, whole);
    }
    Reading split;
    {
        AnswerParser parser;
        for (std::string_view piece : input.pieces) read_delivery(parser, piece, split);
        // The client reuses the parser for the next answer on the connection.
        parser.reset();
        if (parser.state() != AnswerParser::kStatusLine) fault("reset left the body state");
        Reading again;
        read_delivery(parser, input.stream, again);
        if (!whole.stopped && !again.stopped && again.trace != whole.trace)
            fault("a reset parser reads differently from a new one");
    }

    if (whole.stopped || split.stopped) return 0;
    if (split.trace != whole.trace) {
        for (size_t i = 0; i < std::max(whole.trace.size(), split.trace.size()); ++i) {
            std::fprintf(stderr, "%zu: whole %s | split %s\n", i,
                         i < whole.trace.size() ? whole.trace[i].c_str() : "-",
                         i < split.trace.size() ? split.trace[i].c_str() : "-");
        }
        fault("the split changed what the answer reads as");
    }
    if (!whole.failed && split.body != whole.body) fault("the split changed the body");
    return 0;
}
