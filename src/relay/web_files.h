// The web folder: files the relay hands to browsers under /web/ when a folder is configured
// (the playground and the pages of the example games). Only regular files inside the folder are
// ever read: no "..", no hidden names, no link that leads out of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace relay {

// The request targets of the web folder begin with this; "/web" alone is sent on to "/web/".
inline constexpr std::string_view kWebPrefix = "/web/";

// The largest file sent: the pages and scripts of a game are small, and the whole file is read
// into memory to be sent.
inline constexpr size_t kMaxWebFileBytes = size_t{8} * 1024 * 1024;

// The answer to one request of the web folder.
struct WebAnswer {
    int status = 200;
    std::string reason = "OK";
    std::string content_type = "text/plain; charset=utf-8";
    std::string body;
    std::string location;  // where a redirection leads, else empty
    std::string log_line;  // a line for the operator when a bound bit, else empty
};

// Whether a request target belongs to the web folder: "/web", or beginning with "/web/".
bool is_web_target(std::string_view target);

// The content type written for a file, by its extension (text types in UTF-8); unknown ones
// are application/octet-stream.
std::string_view web_content_type(std::string_view path);

// The answer to a request with this method and target from the folder. Refused paths and files
// that are not there are one and the same "Not Found", so the answer tells nothing of the disk.
WebAnswer answer_web_request(std::string_view folder, std::string_view method,
                             std::string_view target);

}  // namespace relay
