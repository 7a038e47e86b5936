/*
 * Answers a browser's GET for a file of the web folder. The target loses its query, is matched
 * against the prefix, percent-decoded and checked as text; then the file system resolves it and
 * the result is checked again against the folder. Both checks are needed: the first sees the names
 * asked for, the second sees where links lead. Nothing is kept between calls, and the folder is
 * resolved anew for each request that gets that far.
 */
#include "relay/web_files.h"

#include "base/text.h"

#include <array>
#include <filesystem>
#include <fstream>
#include <optional>
#include <system_error>

namespace relay {
namespace {

namespace fs = std::filesystem;

struct TypeEntry {
    std::string_view extension;
    std::string_view type;
};

constexpr std::array<TypeEntry, 16> kTypes{{
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".css", "text/css; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".txt", "text/plain; charset=utf-8"},
    {".svg", "image/svg+xml"},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".ico", "image/x-icon"},
    {".wasm", "application/wasm"},
}};

WebAnswer refusal(int status, std::string reason) {
    WebAnswer answer;
    answer.status = status;
    // The body copies the reason, so it must be built before the reason is moved away.
    answer.body = reason + "\n";
    answer.reason = std::move(reason);
    return answer;
}

WebAnswer not_found() {
    return refusal(404, "Not Found");
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The path with its %XX escapes read; none when an escape is broken.
std::optional<std::string> percent_decoded(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size(); ++i) {
        if (path[i] != '%') {
            out += path[i];
            continue;
        }
        // An escape needs two more characters, so "%4" at the end is broken.
        if (i + 2 >= path.size()) return std::nullopt;
        const int high = hex_digit(path[i + 1]);
        const int low = hex_digit(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        out += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return out;
}

// Whether every piece of a path relative to the folder is a plain name: not empty, not "."
// or "..", not hidden, no back-slash or control character anywhere.
bool is_plain_relative_path(std::string_view path) {
    size_t at = 0;
    while (true) {
        const size_t slash = path.find('/', at);
        // Without a further slash the length is npos, which makes substr take the rest.
        const std::string_view piece =
            path.substr(at, slash == std::string_view::npos ? slash : slash - at);
        // An empty piece comes from a leading or doubled slash; the test of the first character
        // covers ".", ".." and hidden names at once.
        if (piece.empty() || piece.front() == '.') return false;
        for (char c : piece)
            if (static_cast<unsigned char>(c) < 0x20 || c == '\\' || c == 0x7f) return false;
        if (slash == std::string_view::npos) return true;
        at = slash + 1;
    }
}

// Whether `path` (canonical) lies inside `root` (canonical).
bool is_inside(const fs::path& root, const fs::path& path) {
    const std::string r = root.native();
    const std::string p = path.native();
    // A common beginning is not enough: "/srv/web2/a" begins with "/srv/web" but lies outside it,
    // so the next character must be a slash. A root of "/" already ends in one.
    return p.size() > r.size() && p.compare(0, r.size(), r) == 0 &&
           (r.back() == '/' || p[r.size()] == '/');
}

}  // namespace

bool is_web_target(std::string_view target) {
    return target == kWebPrefix.substr(0, kWebPrefix.size() - 1) ||
           target.substr(0, kWebPrefix.size()) == kWebPrefix;
}

std::string_view web_content_type(std::string_view path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // A dot before the last slash belongs to a directory: "v1.2/readme" has no extension.
    if (dot != std::string_view::npos && (slash == std::string_view::npos || dot > slash)) {
        const std::string extension = base::to_upper(path.substr(dot));
        for (const TypeEntry& entry : kTypes)
            if (base::to_upper(entry.extension) == extension) return entry.type;
    }
    return "application/octet-stream";
}

WebAnswer answer_web_request(std::string_view folder, std::string_view method,
                             std::string_view target) {
    if (base::upper_trim(method) != "GET") return refusal(405, "Method Not Allowed");
    std::string_view path = target.substr(0, target.find_first_of("?#"));
    if (!is_web_target(path)) return not_found();
    // Only "/web" passes is_web_target while being shorter than the prefix. The redirection gives
    // the browser a base ending in a slash, so relative links resolve inside the folder.
    if (path.size() < kWebPrefix.size()) {
        WebAnswer answer = refusal(301, "Moved Permanently");
        answer.location = std::string(kWebPrefix);
        return answer;
    }
    path.remove_prefix(kWebPrefix.size());
    std::optional<std::string> relative = percent_decoded(path);
    if (!relative) return refusal(400, "Bad Request");
    // Runs after decoding and before the name check, so "a//" becomes "a//index.html" and is
    // refused for its empty piece, and "%2e%2e" is already "..".
    if (relative->empty() || relative->back() == '/') *relative += "index.html";
    if (!is_plain_relative_path(*relative)) return not_found();

    std::error_code error;
    const fs::path root = fs::canonical(fs::path(std::string(folder)), error);
    if (error) return not_found();
    // Links inside the folder are followed; whatever they lead to must still be inside it.
    const fs::path file = fs::canonical(root / *relative, error);
    // canonical fails when the file does not exist, so a missing file ends here too.
    if (error || !is_inside(root, file) || !fs::is_regular_file(file, error)) return not_found();
    const uintmax_t size = fs::file_size(file, error);
    if (error) return not_found();
    // Tested before the buffer is allocated, so the limit also bounds the memory of one request.
    if (size > kMaxWebFileBytes) {
        WebAnswer answer = not_found();
        answer.log_line = "web file not sent, larger than " + std::to_string(kMaxWebFileBytes) +
                          " bytes: " + *relative;
        return answer;
    }
    std::ifstream in(file, std::ios::binary);
    std::string body(static_cast<size_t>(size), '\0');
    // A read that gets fewer bytes than the size taken above fails, so a file that shrank
    // meanwhile is not sent in part. An empty file reads zero bytes and is answered with an empty
    // body.
    if (!in.read(body.data(), static_cast<std::streamsize>(body.size()))) return not_found();
    WebAnswer answer;
    // The type follows the resolved file, so for a link the extension of its target counts.
    answer.content_type = std::string(web_content_type(file.native()));
    answer.body = std::move(body);
    return answer;
}

}  // namespace relay
