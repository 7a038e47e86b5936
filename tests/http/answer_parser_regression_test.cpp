// Answers found by fuzzing the HTTP client's answer parser.
#include <gtest/gtest.h>

#include <string>

#include "http/answer_parser.h"

namespace {

using http::AnswerParser;

// A Content-Length whose exponent is too large to read as a whole number is simply too large.
TEST(AnswerParserRegression, ContentLengthWithAnEnormousExponent) {
    AnswerParser parser;
    parser.feed("HTTP/1.1 200 OK\nContent-Length: 999999991e+3099999999999999999999\n\n");
    AnswerParser::Item status = parser.next();
    ASSERT_EQ(status.step, AnswerParser::Step::StatusLine);
    AnswerParser::Item header = parser.next();
    ASSERT_EQ(header.step, AnswerParser::Step::Header);
    EXPECT_EQ(http::read_content_length(header.value), std::nullopt);
    EXPECT_EQ(parser.next().step, AnswerParser::Step::BodyStart);

    EXPECT_EQ(http::read_content_length("-1e99999999999999999999"), -1);
    EXPECT_EQ(http::read_content_length("1e-99999999999999999999"), 0);
}

}  // namespace
