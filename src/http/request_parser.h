// Reads HTTP requests (request line, header lines, body) from the bytes of a connection as they
// arrive: pure and incremental, it touches no socket; the server connection feeds each delivery
// and pulls what it holds, one item at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace http {

// The fields of one request as the server connection exposes them.
struct RequestFields {
    std::string ClientCommand;         // the method as received, e.g. GET
    std::string ClientPage;            // the request target as received
    std::string ClientHTTPVersion;     // the rest of the request line, e.g. HTTP/1.1
    int32_t ClientContentLength = 0;   // value of the last Content-Length header, 0 without one
    std::string ClientPostData;        // the body, ClientContentLength bytes once complete
    bool ClientWantKeepAlive = false;  // the last Connection header said keep-alive
};

class RequestParser {
  public:
    // Longest request or header line accepted (positions within a line are 16-bit).
    static constexpr size_t kMaxLineLength = 32767;
    // Largest header block accepted: the header lines after the request line with their CRs
    // (an LF after a CR is not counted).
    static constexpr size_t kMaxHeaderBlock = 64 * 1024;
    // Largest body accepted; the relay's requests are small, and the body is held in memory.
    static constexpr int64_t kMaxContentLength = 16 * 1024 * 1024;

    // Numbers and descriptions of the failures that end a connection.
    static constexpr int32_t kErrLineTooLong = 414;
    static constexpr int32_t kErrHeaderTooLarge = 431;
    static constexpr int32_t kErrInvalidLength = 400;
    static constexpr int32_t kErrBodyTooLarge = 413;

    // Parse states.
    enum State : int {
        kRequestLine = 0,  // waiting for the request line
        kHeaders = 1,      // reading header lines
        kBody = 2,         // reading the body
        kComplete = 3,     // request complete; received bytes are dropped until reset()
    };

    enum class Step {
        NeedData,     // nothing more in what was fed
        RequestLine,  // a request line was read (the fields it names are set)
        Header,       // a header line was read: name, value
        Complete,     // the request is complete
        Failed,       // the request breaks a limit: number, description; nothing more is read
    };

    // One result of next(). name and value point into the parser and stay valid until the next
    // call of next(), feed() or reset().
    struct Item {
        Step step = Step::NeedData;
        std::string_view name;
        std::string_view value;
        int32_t number = 0;
        std::string_view description;
    };

    explicit RequestParser(RequestFields& fields) : fields_(fields) {}
    RequestParser(const RequestParser&) = delete;
    RequestParser& operator=(const RequestParser&) = delete;

    // Back to waiting for a request line with nothing buffered; the body, its length and the
    // keep-alive wish are cleared, method, page and version stay.
    void reset();
    // Hands over one delivery (dropped once the request is complete or has failed).
    void feed(std::string_view bytes);
    // The next thing the buffered bytes hold.
    Item next();

    int state() const { return state_; }
    bool failed() const { return failed_; }

  private:
    Item fail(int32_t number, std::string_view description);
    void take_body(std::string_view bytes);
    std::string_view clean_line(size_t begin, size_t end);

    RequestFields& fields_;
    int state_ = kRequestLine;
    std::string buffer_;       // received bytes not yet taken, from pos_ on
    size_t pos_ = 0;           // first byte not yet taken
    size_t scanned_ = 0;       // no CR in [pos_, scanned_)
    size_t header_bytes_ = 0;  // bytes of the header block so far
    int64_t content_length_ = 0;
    bool skip_lf_ = false;  // the last line ended with the last byte fed, its CR
    bool failed_ = false;
    std::string line_;  // a line with LFs inside it, cleaned
};

}  // namespace http
