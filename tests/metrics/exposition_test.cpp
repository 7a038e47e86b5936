/*
 * Checks the text that metrics pages are made of: families with escaped labels, number formatting,
 * histograms and HTML escaping. It also covers the helpers around them, which count texts up to a
 * bound, sort failure texts into kinds and parse listen addresses. The output is compared as exact
 * text, because programs that scrape it depend on its escapes, line ends and number forms.
 */
#include "metrics/exposition.h"

#include "metrics/counts.h"
#include "metrics/endpoint.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Exposition, FamiliesCarryHelpTypeAndEscapedLabels) {
    metrics::TextWriter out;
    out.family("vintor_x_total", "counter", "Things, with a \\ and\na line feed.");
    out.sample("vintor_x_total", uint64_t{3}, {{"name", "a \"b\" \\ c\nd"}, {"k", "v"}});
    out.gauge("vintor_y", "A gauge.", 1.5);
    // In the help text the backslash and the line feed are escaped; in label values the double
    // quote is too. Labels come out in the order they were given.
    EXPECT_EQ(out.text(),
              "# HELP vintor_x_total Things, with a \\\\ and\\na line feed.\n"
              "# TYPE vintor_x_total counter\n"
              "vintor_x_total{name=\"a \\\"b\\\" \\\\ c\\nd\",k=\"v\"} 3\n"
              "# HELP vintor_y A gauge.\n"
              "# TYPE vintor_y gauge\n"
              "vintor_y 1.5\n");
}

TEST(Exposition, ValuesAreWrittenInTheirShortestExactForm) {
    const struct {
        double value;
        const char* text;
    } cases[] = {{0, "0"},
                 {42, "42"},
                 {0.001, "0.001"},
                 {0.25, "0.25"},
                 {1e-7, "1e-07"},
                 {-3, "-3"},
                 {1.0 / 3, "0.3333333333333333"},
                 {1e300, "1e+300"},
                 {1.0 / 0.0, "+Inf"},
                 {-1.0 / 0.0, "-Inf"}};
    // The shortest form must still read back as the same double, which is why 1.0 / 3 needs
    // sixteen digits while 0.001 needs one.
    for (const auto& c : cases) EXPECT_EQ(metrics::format_value(c.value), c.text) << c.value;
    EXPECT_EQ(metrics::format_value(0.0 / 0.0), "NaN");
}

TEST(Exposition, HistogramBucketsAreCumulativeWithSumAndCount) {
    metrics::Histogram h;
    // Bounds are inclusive: 0.0005 and 0.001 both count under 0.001, making 2. Then 0.003 makes 3
    // under 0.005, 0.3 makes 4 under 1, and 7.0 lies above 5 and shows only under +Inf.
    for (double v : {0.0005, 0.001, 0.003, 0.3, 7.0}) h.observe(v);
    metrics::TextWriter out;
    h.write(out, "lag_seconds", "Lag.");
    const std::string& t = out.text();
    EXPECT_NE(t.find("# TYPE lag_seconds histogram\n"), std::string::npos);
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"0.001\"} 2\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"0.005\"} 3\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"0.25\"} 3\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"1\"} 4\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"5\"} 4\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_bucket{le=\"+Inf\"} 5\n"), std::string::npos) << t;
    EXPECT_NE(t.find("lag_seconds_count 5\n"), std::string::npos) << t;
    // No line end is matched here, since a sum of rounded doubles may print more digits than
    // these.
    EXPECT_NE(t.find("lag_seconds_sum 7.3045"), std::string::npos) << t;
    // The last numbered bucket ends at a finite bound, so 7.0 is missing from it and 4 of the 5
    // values are counted.
    EXPECT_EQ(h.cumulative(metrics::Histogram::kBuckets - 1), 4u);
}

TEST(Exposition, HtmlEscapingLeavesNoMarkupAndNoControls) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"plain game", "plain game"},
        {"<script>alert('x')</script>", "&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"},
        {"a&b \"q\"", "a&amp;b &quot;q&quot;"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        {"tab\tand\nline", "tab\tand\nline"},
        {"\xe4\xf6\xfc", "\xe4\xf6\xfc"},
    };
    // Control characters turn into a visible \x form, except tab and line feed, which stay. Bytes
    // above 0x7f pass unchanged.
    for (const auto& c : cases) EXPECT_EQ(metrics::escape_html(c.in), c.out) << c.in;
}

TEST(Exposition, TextCountsKeepTheirTextsAndFoldTheRestAtTheBound) {
    metrics::TextCounts counts;
    counts.add("game not found");
    counts.add("game not found");
    counts.add("bad command");
    EXPECT_EQ(counts.count("game not found"), 2u);
    EXPECT_EQ(counts.count("bad command"), 1u);
    // Two texts are already held, so kMaxTexts - 2 of the new ones fit. The other 7 of the
    // kMaxTexts + 5 go to other(), while texts held before keep their counts.
    for (size_t i = 0; i < metrics::TextCounts::kMaxTexts + 5; ++i)
        counts.add("text " + std::to_string(i));
    EXPECT_EQ(counts.size(), metrics::TextCounts::kMaxTexts);
    EXPECT_EQ(counts.other(), 7u);
    EXPECT_EQ(counts.count("game not found"), 2u);
}

TEST(Exposition, FailureKindsAreReadFromTheFailureText) {
    const struct {
        const char* text;
        const char* kind;
    } cases[] = {
        {"step budget exceeded: more than 10 steps", "step_budget"},
        {"nesting depth exceeded: calls", "nesting_depth"},
        {"text too long on &", "text_too_long"},
        {"division by zero on /", "division_by_zero"},
        {"overflow on timer", "overflow"},
        {"invalid argument on mid", "invalid_argument"},
        {"type mismatch on xor", "type_mismatch"},
        {"stopped: the program was asked to end while the script ran", "stopped"},
        {"something new", "other"},
        {"", "other"},
    };
    // The texts carry details behind the part that names the kind, such as the operator. A text
    // that fits no kind, even an empty one, gives "other".
    for (const auto& c : cases) EXPECT_EQ(metrics::failure_kind(c.text), c.kind) << c.text;
}

TEST(Exposition, ListenAddressesNeedHostAndPort) {
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int32_t port;
    } cases[] = {
        {"127.0.0.1:9101", true, "127.0.0.1", 9101},
        {" [::1]:0 ", true, "[::1]", 0},
        {"localhost:80", true, "localhost", 80},
        {"*:9101", true, "*", 9101},
        {"9101", false, "", 0},
        {":9101", false, "", 0},
        {"127.0.0.1:", false, "", 0},
        {"127.0.0.1:70000", false, "", 0},
        {"127.0.0.1:91a", false, "", 0},
        {"::1:9101", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        // Blanks around the text are dropped and port 0 is allowed, but 70000 is above the highest
        // port, 65535. An IPv6 host needs its brackets, as in "::1:9101" nothing shows where the
        // host ends.
        const auto a = metrics::parse_listen_address(c.text);
        ASSERT_EQ(a.has_value(), c.ok) << c.text;
        // Refused rows hold only placeholders for host and port, so there is nothing more to
        // compare.
        if (!a) continue;
        EXPECT_EQ(a->host, c.host) << c.text;
        EXPECT_EQ(a->port, c.port) << c.text;
    }
}

}  // namespace
