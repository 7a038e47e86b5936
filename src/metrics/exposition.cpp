/*
 * Builds the Prometheus text format in memory. TextWriter appends to one growing text, where
 * family writes the help and type lines and the sample overloads write the value lines, so a
 * family has to be opened before its samples. Histogram gathers observations in separate buckets
 * and adds them up only when it is written through a TextWriter.
 */
#include "metrics/exposition.h"

#include "base/escape.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace metrics {

std::string escape_label_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (const char c : value) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
    return out;
}

std::string format_value(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    // Whole numbers (most counts) exactly, others with enough digits to read back the same.
    if (value == std::floor(value) && std::fabs(value) < 9.007199254740992e15) {
        // Below 2^53 a double holds whole numbers exactly, so 250.0 becomes "250" with no exponent
        // or fraction.
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.0f", value);
        return buf;
    }
    // The shortest form that reads back as the same number.
    char buf[40];
    // 17 significant digits are enough for any finite double, so buf ends up with a text that
    // reads back the same. 0.25 fails with one digit ("0.2") and stops at two.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(buf, sizeof buf, "%.*g", precision, value);
        if (std::strtod(buf, nullptr) == value) break;
    }
    return buf;
}

std::string escape_html(std::string_view text) {
    return base::html_escape(text, true);
}

// Must come once before the samples of its name. Quotes stay as they are in help, unlike in label
// values, which stand between quotes.
void TextWriter::family(std::string_view name, std::string_view type, std::string_view help) {
    text_ += "# HELP ";
    text_ += name;
    text_ += ' ';
    // Help texts are ours; backslash and line feed would still need escaping.
    for (const char c : help) {
        if (c == '\\') {
            text_ += "\\\\";
        } else if (c == '\n') {
            text_ += "\\n";
        } else {
            text_ += c;
        }
    }
    text_ += "\n# TYPE ";
    text_ += name;
    text_ += ' ';
    text_ += type;
    text_ += '\n';
}

// Leaves the line open after the space, as in name{a="x",b="y"}, for the caller to add the value
// and the line feed. Without labels the braces are left out.
void TextWriter::begin_sample(std::string_view name, std::initializer_list<Label> labels) {
    text_ += name;
    if (labels.size() > 0) {
        text_ += '{';
        bool first = true;
        for (const auto& [label, value] : labels) {
            if (!first) text_ += ',';
            first = false;
            text_ += label;
            text_ += "=\"";
            text_ += escape_label_value(value);
            text_ += '"';
        }
        text_ += '}';
    }
    text_ += ' ';
}

void TextWriter::sample(std::string_view name, double value, std::initializer_list<Label> labels) {
    begin_sample(name, labels);
    text_ += format_value(value);
    text_ += '\n';
}

void TextWriter::sample(std::string_view name, uint64_t value,
                        std::initializer_list<Label> labels) {
    begin_sample(name, labels);
    // Printed as an integer, because a double would lose digits past 2^53: 9007199254740993 would
    // come out as 9007199254740992.
    text_ += std::to_string(value);
    text_ += '\n';
}

void TextWriter::sample(std::string_view name, int64_t value, std::initializer_list<Label> labels) {
    begin_sample(name, labels);
    text_ += std::to_string(value);
    text_ += '\n';
}

void TextWriter::counter(std::string_view name, std::string_view help, uint64_t value) {
    family(name, "counter", help);
    sample(name, value);
}

void TextWriter::gauge(std::string_view name, std::string_view help, double value) {
    family(name, "gauge", help);
    sample(name, value);
}

// Counts a value in the first bucket whose bound is not below it, which relies on ascending
// bounds. A value above the last bound enters only count_ and sum_.
void Histogram::observe(double value) {
    ++count_;
    sum_ += value;
    for (size_t i = 0; i < kBuckets; ++i) {
        if (value <= bounds_[i]) {
            ++counts_[i];
            return;
        }
    }
}

// An index past the last bucket gives the sum of all buckets, still without the values above the
// last bound.
uint64_t Histogram::cumulative(size_t i) const {
    uint64_t n = 0;
    for (size_t k = 0; k <= i && k < kBuckets; ++k) n += counts_[k];
    return n;
}

void Histogram::write(TextWriter& out, std::string_view name, std::string_view help) const {
    out.family(name, "histogram", help);
    const std::string bucket = std::string(name) + "_bucket";
    uint64_t running = 0;
    for (size_t i = 0; i < kBuckets; ++i) {
        // The format wants each bucket to include the ones below it. Bucket counts 2, 0, 1 with
        // one value above the last bound are written as 2, 2, 3 and then 4 for +Inf.
        running += counts_[i];
        const std::string le = format_value(bounds_[i]);
        out.sample(bucket, running, {{"le", le}});
    }
    out.sample(bucket, count_, {{"le", "+Inf"}});
    out.sample(std::string(name) + "_sum", sum_);
    out.sample(std::string(name) + "_count", count_);
}

}  // namespace metrics
