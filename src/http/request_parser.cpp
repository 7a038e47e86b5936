/*
 * Parses an HTTP request from pieces of any size. feed stores the bytes, and next takes one step
 * per call through request line, headers and body, returning an empty Item when it needs more
 * input or has nothing left to report. Head bytes wait in buffer_ until next cuts them into lines,
 * while body bytes go straight to ClientPostData. After completion or a failure further input is
 * ignored until reset.
 */
#include "http/request_parser.h"

#include "base/number.h"
#include "base/text.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace http {

namespace {

// Buffers that grew for one large request are given back at the next reset.
constexpr size_t kKeepCapacity = 64 * 1024;

// clear() usually keeps the capacity, so only the swap with a fresh string gives memory back. A
// capacity of exactly 65536 is still kept for reuse.
void release_if_large(std::string& s) {
    if (s.capacity() > kKeepCapacity) {
        std::string().swap(s);
    } else {
        s.clear();
    }
}

}  // namespace

void RequestParser::reset() {
    state_ = kRequestLine;
    release_if_large(buffer_);
    pos_ = scanned_ = header_bytes_ = 0;
    content_length_ = 0;
    skip_lf_ = false;
    failed_ = false;
    release_if_large(fields_.ClientPostData);
    fields_.ClientContentLength = 0;
    fields_.ClientWantKeepAlive = false;
}

void RequestParser::feed(std::string_view bytes) {
    if (state_ == kComplete || failed_) return;
    // Set by next when a CR was the last byte it had, as in "Host: a\r" followed by "\nX: b\r\n".
    // An empty delivery leaves the flag waiting.
    if (skip_lf_ && !bytes.empty()) {
        // The LF of a CR LF pair that was split between deliveries.
        skip_lf_ = false;
        if (bytes.front() == base::kLF) bytes.remove_prefix(1);
    }
    if (bytes.empty()) return;
    if (state_ == kBody) {
        take_body(bytes);
        return;
    }
    // Taken lines are dropped here, not per line, so that many small lines stay linear.
    if (pos_ == buffer_.size()) {
        buffer_.clear();
        pos_ = scanned_ = 0;
    } else if (pos_ > buffer_.size() / 2) {
        // Fewer bytes are moved than dropped: with pos_ at 600 of 1000, 400 move. scanned_ is
        // never below pos_, so the subtraction cannot wrap. Views handed out by next are invalid
        // from here on.
        buffer_.erase(0, pos_);
        scanned_ -= pos_;
        pos_ = 0;
    }
    buffer_.append(bytes);
}

void RequestParser::take_body(std::string_view bytes) {
    auto& body = fields_.ClientPostData;
    // A negative length counts as zero. With 10 bytes announced and 7 stored, a piece of 5 adds
    // only 3.
    size_t want = static_cast<size_t>(std::max<int32_t>(fields_.ClientContentLength, 0));
    if (body.size() >= want) return;
    // Bytes beyond the announced length are discarded.
    body.append(bytes.substr(0, want - body.size()));
}

// A LF alone does not end a line; it is removed, so "A\nB" reads as "AB". The result points into
// buffer_ or into line_, which the next such line overwrites, so an Item's name and value must be
// used before further calls.
std::string_view RequestParser::clean_line(size_t begin, size_t end) {
    std::string_view raw(buffer_.data() + begin, end - begin);
    if (raw.find(base::kLF) == std::string_view::npos) return raw;
    line_.clear();
    for (char c : raw) {
        if (c != base::kLF) line_.push_back(c);
    }
    return line_;
}

RequestParser::Item RequestParser::fail(int32_t number, std::string_view description) {
    failed_ = true;
    Item item;
    item.step = Step::Failed;
    item.number = number;
    item.description = description;
    return item;
}

RequestParser::Item RequestParser::next() {
    if (failed_) return {};
    for (;;) {
        if (state_ == kComplete) return {};
        if (state_ == kBody) {
            // With no or a zero Content-Length this holds at once. Complete is returned a single
            // time, then empty Items follow.
            if (fields_.ClientPostData.size() <
                static_cast<size_t>(std::max<int32_t>(fields_.ClientContentLength, 0))) {
                return {};
            }
            state_ = kComplete;
            return {Step::Complete, {}, {}, 0, {}};
        }

        const char* base = buffer_.data();
        // The search resumes at scanned_, so a line arriving in many small pieces is not searched
        // from its start each time.
        const void* cr = scanned_ < buffer_.size()
                             ? std::memchr(base + scanned_, base::kCR, buffer_.size() - scanned_)
                             : nullptr;
        if (cr == nullptr) {
            scanned_ = buffer_.size();
            // The limits apply to an unfinished line too; otherwise input without any CR could
            // grow the buffer without end.
            size_t pending = buffer_.size() - pos_;
            if (pending > kMaxLineLength) {
                return fail(kErrLineTooLong, "request line too long");
            }
            if (state_ == kHeaders && header_bytes_ + pending > kMaxHeaderBlock) {
                return fail(kErrHeaderTooLarge, "header too large");
            }
            return {};
        }

        size_t begin = pos_;
        size_t end = static_cast<const char*>(cr) - base;
        // A CR ends the line with or without a LF after it.
        pos_ = end + 1;
        if (pos_ < buffer_.size()) {
            if (buffer_[pos_] == base::kLF) ++pos_;
        } else {
            skip_lf_ = true;
        }
        scanned_ = pos_;
        if (end - begin > kMaxLineLength) {
            return fail(kErrLineTooLong, "request line too long");
        }
        if (state_ == kHeaders) {
            // "Host: a" adds 7 + 1 = 8. The request line is not part of this sum, but lines
            // skipped further down are.
            header_bytes_ += end - begin + 1;  // the LF after a CR is not counted
            if (header_bytes_ > kMaxHeaderBlock) {
                return fail(kErrHeaderTooLarge, "header too large");
            }
        }
        std::string_view line = clean_line(begin, end);

        if (state_ == kRequestLine) {
            // "GET /a HTTP/1.1" gives "GET", "/a" and, as everything after the second blank,
            // "HTTP/1.1".
            size_t blank = line.find(' ');
            if (blank != std::string_view::npos) {
                fields_.ClientCommand.assign(line.substr(0, blank));
                std::string_view rest = line.substr(blank + 1);
                size_t second = rest.find(' ');
                if (second != std::string_view::npos) {
                    fields_.ClientPage.assign(rest.substr(0, second));
                    fields_.ClientHTTPVersion.assign(rest.substr(second + 1));
                }
            }
            state_ = kHeaders;
            return {Step::RequestLine, {}, {}, 0, {}};
        }

        // Header line.
        if (base::trim_view(line).empty()) {
            // The length is judged only here, after all header Items have been handed out, so the
            // last Content-Length decides.
            if (content_length_ < 0) {
                return fail(kErrInvalidLength, "invalid content-length");
            }
            if (content_length_ > kMaxContentLength) {
                return fail(kErrBodyTooLarge, "request body too large");
            }
            state_ = kBody;
            // If the blank line ended on the last byte received, the flag stays set and feed drops
            // the late LF instead of storing it as the first body byte.
            skip_lf_ = skip_lf_ && pos_ == buffer_.size();
            std::string_view rest(buffer_.data() + pos_, buffer_.size() - pos_);
            // The rest may already hold body bytes; they are copied out and the buffer counts as
            // used up. The loop then goes on to the body check within the same call.
            pos_ = scanned_ = buffer_.size();
            if (!rest.empty()) take_body(rest);
            continue;
        }
        // Only the first separator splits: "a: b: c" has the value "b: c".
        size_t sep = line.find(": ");
        if (sep == std::string_view::npos) continue;  // not a header line: skipped
        Item item;
        item.step = Step::Header;
        item.name = line.substr(0, sep);
        item.value = line.substr(sep + 2);
        if (base::equals_ignore_case(item.name, "CONTENT-LENGTH")) {
            content_length_ = base::read_whole_number(item.value);
            // content_length_ keeps the unclamped number for the checks at the blank line; the
            // field is limited to the int32_t range, so 5000000000 is stored as 2147483647.
            fields_.ClientContentLength = static_cast<int32_t>(
                std::clamp<int64_t>(content_length_, std::numeric_limits<int32_t>::min(),
                                    std::numeric_limits<int32_t>::max()));
        } else if (base::equals_ignore_case(item.name, "CONNECTION")) {
            // The whole trimmed value must match, so a list such as "keep-alive, Upgrade" gives
            // false. A later Connection line overrides an earlier one.
            fields_.ClientWantKeepAlive =
                base::equals_ignore_case(base::trim_view(item.value), "KEEP-ALIVE");
        }
        return item;
    }
}

}  // namespace http
