// Reads an HTTP answer (status line, header lines, body) from the bytes as they arrive: pure and
// incremental, it touches no socket; the HTTP client feeds each delivery and pulls what it holds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace http {

class AnswerParser {
  public:
    // Longest status or header line the client accepts; a longer one ends the request.
    static constexpr size_t kMaxLineLength = 32767;

    // Parse states: waiting for the status line, reading header lines, body.
    enum State : int { kStatusLine = 0, kHeaders = 1, kBody = 2 };

    enum class Step {
        NeedData,    // nothing more in what was fed; feed the next delivery
        Stopped,     // a malformed line ended this delivery; what is buffered waits for the next
        StatusLine,  // version, number, message are set
        Header,      // name, value are set
        BodyStart,   // the empty line after the headers; body holds the rest of this delivery
        Body,        // body holds one delivery received in the body state
        Failed,      // the answer cannot be read on; failure describes why
    };

    // One result of next(). The texts point into the parser or into the fed delivery and stay
    // valid until the next call of next(), feed() or reset().
    struct Item {
        Step step = Step::NeedData;
        std::string_view version;
        double number = 0;
        std::string_view message;
        std::string_view name;
        std::string_view value;
        std::string_view body;
        std::string_view failure;
    };

    // Back to waiting for a status line, with nothing buffered.
    void reset();
    // Hands over one delivery. In the body state the bytes are not copied: they must stay valid
    // until next() has returned them.
    void feed(std::string_view bytes);
    // The next thing the buffered bytes hold.
    Item next();

    int state() const { return state_; }

  private:
    Item fail(std::string_view why);

    int state_ = kStatusLine;
    std::string buffer_;  // bytes not yet taken as lines, from pos_ on
    size_t pos_ = 0;
    std::string line_;  // a line with carriage returns inside it, cleaned
    std::string_view pending_body_;
    bool has_pending_body_ = false;
    bool stopped_ = false;
    bool failed_ = false;
};

// A Content-Length value as the client takes it: its numeric value to a whole number, -1 for a
// negative one (the body then ends with the connection), nullopt when it does not fit in 32 bits.
std::optional<int32_t> read_content_length(std::string_view value);

}  // namespace http
