// The metrics page in the Prometheus text format: families with their help and type lines,
// samples with labels, a histogram of fixed buckets, and the escaping of label values and of
// texts for the status page's HTML.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace metrics {

// A label of a sample: its name (one of ours) and its value (any text, escaped when written).
using Label = std::pair<std::string_view, std::string_view>;

// Builds the text of one scrape. Each family is begun once, then given its samples.
class TextWriter {
  public:
    // "# HELP" and "# TYPE" lines; type is "counter", "gauge" or "histogram".
    void family(std::string_view name, std::string_view type, std::string_view help);
    void sample(std::string_view name, double value, std::initializer_list<Label> labels = {});
    void sample(std::string_view name, uint64_t value, std::initializer_list<Label> labels = {});
    void sample(std::string_view name, int64_t value, std::initializer_list<Label> labels = {});
    // A family of one sample.
    void counter(std::string_view name, std::string_view help, uint64_t value);
    void gauge(std::string_view name, std::string_view help, double value);
    const std::string& text() const { return text_; }
    std::string take() { return std::move(text_); }

  private:
    void begin_sample(std::string_view name, std::initializer_list<Label> labels);
    std::string text_;
};

// A histogram over fixed upper bounds (seconds); observing is a walk over a few bounds.
class Histogram {
  public:
    static constexpr size_t kBuckets = 10;
    // The event loop's lag: from a millisecond to a few seconds.
    static constexpr std::array<double, kBuckets> kLagBounds = {0.001, 0.002, 0.005, 0.01, 0.025,
                                                                0.05,  0.1,   0.25,  1.0,  5.0};

    explicit Histogram(const std::array<double, kBuckets>& bounds = kLagBounds) : bounds_(bounds) {}
    void observe(double value);
    uint64_t count() const { return count_; }
    double sum() const { return sum_; }
    // Observations up to and including bounds[i].
    uint64_t cumulative(size_t i) const;
    // The family with its _bucket, _sum and _count samples.
    void write(TextWriter& out, std::string_view name, std::string_view help) const;

  private:
    std::array<double, kBuckets> bounds_;
    std::array<uint64_t, kBuckets> counts_{};  // per bucket, not cumulative
    uint64_t count_ = 0;
    double sum_ = 0;
};

// A label value as the text format writes it: backslash, double quote and line feed escaped.
std::string escape_label_value(std::string_view value);
// A number as the text format writes it (NaN and the infinities by their names).
std::string format_value(double value);
// A text for HTML: &, <, >, " and ' as entities, control characters other than tab and line
// feed as their \xNN form, so that a name from outside can neither add markup nor garble the
// page.
std::string escape_html(std::string_view text);

}  // namespace metrics
