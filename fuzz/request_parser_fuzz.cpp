// The HTTP server's request parser fed as a connection feeds it, in deliveries the input chooses.
// Whatever the split, the first request must read exactly as it reads from one delivery; after a
// complete request the parser is reset for the next one on the same connection (keep-alive).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/number.h"
#include "http/request_parser.h"
#include "split_input.h"

namespace {

using http::RequestFields;
using http::RequestParser;

// One thing the parser reported, as text, so that two runs can be compared.
std::string describe(const RequestParser::Item& item, const RequestFields& f) {
    std::string s;
    switch (item.step) {
        case RequestParser::Step::RequestLine:
            s = "line[" + f.ClientCommand + "][" + f.ClientPage + "][" + f.ClientHTTPVersion + "]";
            break;
        case RequestParser::Step::Header:
            s = "header[" + std::string(item.name) + "][" + std::string(item.value) + "]";
            break;
        case RequestParser::Step::Complete:
            s = "complete[" + base::write_int(f.ClientContentLength) + "][" +
                (f.ClientWantKeepAlive ? "keep" : "close") + "][" + f.ClientPostData + "]";
            break;
        case RequestParser::Step::Failed:
            s = "failed[" + base::write_int(item.number) + "][" + std::string(item.description) +
                "]";
            break;
        case RequestParser::Step::NeedData:
            break;
    }
    return s;
}

[[noreturn]] void fault(const char* what) {
    std::fprintf(stderr, "request parser: %s\n", what);
    std::abort();
}

// Checks what holds for every complete request.
void check_complete(const RequestFields& f) {
    if (f.ClientContentLength < 0 || f.ClientContentLength > RequestParser::kMaxContentLength)
        fault("a request completed with a length outside the accepted range");
    if (f.ClientPostData.size() != static_cast<size_t>(f.ClientContentLength))
        fault("the body of a complete request does not have the announced length");
}

// Pulls everything the parser holds. Returns true when the request ended (complete or failed).
bool drain(RequestParser& parser, RequestFields& fields, std::vector<std::string>& trace) {
    for (;;) {
        RequestParser::Item item = parser.next();
        if (item.step == RequestParser::Step::NeedData) return false;
        trace.push_back(describe(item, fields));
        if (item.step == RequestParser::Step::Complete) {
            check_complete(fields);
            return true;
        }
        if (item.step == RequestParser::Step::Failed) {
            if (!parser.failed()) fault("a failure left the parser reading on");
            return true;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fuzz::SplitInput input = fuzz::split_input(data, size);

    // The reference: the whole stream in one delivery, up to the end of the first request.
    std::vector<std::string> whole;
    {
        RequestFields fields;
        RequestParser parser(fields);
        parser.feed(input.stream);
        drain(parser, fields, whole);
    }

    // The connection's way: delivery by delivery, a new request after each complete one.
    std::vector<std::string> split;
    size_t first_end = 0;  // entries of split that belong to the first request
    bool first_done = false;
    {
        RequestFields fields;
        RequestParser parser(fields);
        for (std::string_view piece : input.pieces) {
            parser.feed(piece);
            bool ended = drain(parser, fields, split);
            if (!ended) continue;
            if (!first_done) {
                first_done = true;
                first_end = split.size();
            }
            if (parser.failed()) break;  // the connection is closed
            parser.reset();
            if (parser.state() != RequestParser::kRequestLine || !fields.ClientPostData.empty() ||
                fields.ClientContentLength != 0 || fields.ClientWantKeepAlive)
                fault("reset left parts of the last request behind");
        }
        if (!first_done) first_end = split.size();
    }

    if (first_end != whole.size()) fault("the split changed how many items the first request has");
    for (size_t i = 0; i < first_end; ++i) {
        if (split[i] != whole[i]) {
            std::fprintf(stderr, "item %zu: whole %s, split %s\n", i, whole[i].c_str(),
                         split[i].c_str());
            fault("the split changed what the first request reads as");
        }
    }
    return 0;
}
