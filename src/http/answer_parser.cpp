/*
 * Cuts an HTTP answer into status line, headers and body pieces without waiting for all of it.
 * feed() adds a delivery and next() takes one item at a time until it reports that it needs more;
 * state_ moves from status line to headers to body and goes back only through reset(). A failure
 * also lasts until reset().
 */
#include "http/answer_parser.h"

#include "base/number.h"
#include "base/text.h"

#include <cmath>
#include <limits>

namespace http {

namespace {
constexpr std::string_view kLineTooLong = "Answer line longer than 32767 characters";
}  // namespace

void AnswerParser::reset() {
    state_ = kStatusLine;
    buffer_.clear();
    pos_ = 0;
    pending_body_ = {};
    has_pending_body_ = false;
    stopped_ = false;
    failed_ = false;
}

void AnswerParser::feed(std::string_view bytes) {
    if (failed_) return;
    if (state_ == kBody) {
        // Everything on the connection is body now; it goes out as it came, without a copy.
        buffer_.clear();
        pos_ = 0;
        pending_body_ = bytes;
        has_pending_body_ = true;
        return;
    }
    // Drop the lines already taken before adding, so the buffer holds one unfinished line at most
    // plus this delivery.
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    buffer_.append(bytes);
    // pos_ has already passed the malformed line, so reading resumes with the line after it.
    stopped_ = false;
}

AnswerParser::Item AnswerParser::fail(std::string_view why) {
    failed_ = true;
    buffer_.clear();
    pos_ = 0;
    Item item;
    item.step = Step::Failed;
    // The item keeps only a view, so the text must outlive it; both callers pass a constant.
    item.failure = why;
    return item;
}

AnswerParser::Item AnswerParser::next() {
    Item item;
    if (failed_) return item;
    if (state_ == kBody) {
        if (has_pending_body_) {
            has_pending_body_ = false;
            item.step = Step::Body;
            item.body = pending_body_;
            pending_body_ = {};
        }
        return item;
    }
    if (stopped_) return item;

    size_t lf = buffer_.find(base::kLF, pos_);
    if (lf == std::string::npos) {
        if (buffer_.size() - pos_ > kMaxLineLength) return fail(kLineTooLong);
        return item;
    }
    std::string_view line(buffer_.data() + pos_, lf - pos_);
    pos_ = lf + 1;
    // The length still counts the carriage return: 32766 characters plus CR just pass, 32767 plus
    // CR fail.
    if (line.size() > kMaxLineLength) return fail(kLineTooLong);
    // Every carriage return goes, not only the one before the line feed.
    size_t cr = line.find(base::kCR);
    if (cr != std::string_view::npos && cr == line.size() - 1) {
        line.remove_suffix(1);
    } else if (cr != std::string_view::npos) {
        // Carriage returns inside the line force a copy into line_, a member, because the returned
        // views must outlast this call.
        line_.clear();
        for (char c : line) {
            if (c != base::kCR) line_.push_back(c);
        }
        line = line_;
    }

    if (state_ == kStatusLine) {
        size_t first = line.find(' ');
        if (first == std::string_view::npos) {
            stopped_ = true;
            item.step = Step::Stopped;
            return item;
        }
        // For "HTTP/1.1 404 Not Found", first is 8 and second is 3 within rest; the message keeps
        // its inner space as "Not Found".
        std::string_view rest = line.substr(first + 1);
        size_t second = rest.find(' ');
        if (second == std::string_view::npos) {
            stopped_ = true;
            item.step = Step::Stopped;
            return item;
        }
        item.step = Step::StatusLine;
        item.version = line.substr(0, first);
        item.number = base::read_number(rest.substr(0, second));
        item.message = rest.substr(second + 1);
        state_ = kHeaders;
        return item;
    }

    if (base::trim_view(line).empty()) {
        state_ = kBody;
        item.step = Step::BodyStart;
        item.body = std::string_view(buffer_).substr(pos_);
        // The bytes are marked as taken but stay in buffer_, because item.body points at them; the
        // next feed() clears them.
        pos_ = buffer_.size();
        return item;
    }
    size_t sep = line.find(": ");
    if (sep == std::string_view::npos) {
        stopped_ = true;
        item.step = Step::Stopped;
        return item;
    }
    item.step = Step::Header;
    item.name = line.substr(0, sep);
    item.value = line.substr(sep + 2);
    return item;
}

std::optional<int32_t> read_content_length(std::string_view value) {
    // Rounding comes before the range tests: -0.4 becomes zero and does not count as negative, 2.5
    // becomes 2. A value that yields no number counts as length 0.
    double number = base::round_half_even(base::read_number(value));
    if (std::isnan(number)) return 0;
    if (number < 0) return -1;
    if (number > static_cast<double>(std::numeric_limits<int32_t>::max())) return std::nullopt;
    return static_cast<int32_t>(number);
}

}  // namespace http
