/*
 * Works out the Access-Control headers of an answer. allowed_origin turns the setting and the
 * request's Origin into one value, which add_cross_origin_headers then writes out; is_preflight
 * and add_preflight_headers serve the OPTIONS request. No state is kept between calls. The caller
 * has to act on an empty result itself, since add_cross_origin_headers writes whatever value it is
 * given.
 */
#include "relay/cross_origin.h"

#include "base/text.h"

namespace relay {
namespace {

std::string_view without_trailing_slash(std::string_view origin) {
    while (!origin.empty() && origin.back() == '/') origin.remove_suffix(1);
    return origin;
}

}  // namespace

std::string allowed_origin(std::string_view setting, std::string_view origin) {
    const std::string_view asked = without_trailing_slash(base::trim_view(origin));
    // Tested before "*", so that a request without an origin gets no headers even where every
    // origin is allowed.
    if (asked.empty()) return {};
    const std::string_view list = base::trim_view(setting);
    if (list == "*") return "*";
    const std::string wanted = base::to_upper(asked);
    size_t at = 0;
    while (at < list.size()) {
        const size_t end = list.find_first_of(" ,\t", at);
        // substr cuts a length of npos to what is left, so the last entry needs no separator. In
        // "a, b" the comma and the blank enclose an empty entry, which is skipped below.
        const std::string_view entry =
            without_trailing_slash(list.substr(at, end == std::string_view::npos ? end : end - at));
        // A listed origin is named back as the browser sent it: it compares exactly.
        if (!entry.empty() && base::to_upper(entry) == wanted) return std::string(asked);
        if (end == std::string_view::npos) break;
        at = end + 1;
    }
    return {};
}

void add_cross_origin_headers(http::WebClient_Header& out, std::string_view allowed) {
    out.NewHeader("Access-Control-Allow-Origin", std::string(allowed));
    out.NewHeader("Access-Control-Expose-Headers", std::string(kExposedAnswerHeaders));
    // An answer that names one origin differs by origin: caches must keep them apart.
    if (allowed != "*") out.NewHeader("Vary", "Origin");
}

bool is_preflight(std::string_view method, const http::WebClient_Header& request) {
    return base::upper_trim(method) == "OPTIONS" && request.contains("Origin") &&
           request.contains("Access-Control-Request-Method");
}

void add_preflight_headers(http::WebClient_Header& out) {
    out.NewHeader("Access-Control-Allow-Methods", std::string(kAllowedMethods));
    out.NewHeader("Access-Control-Allow-Headers", std::string(kAllowedRequestHeaders));
    out.NewHeader("Access-Control-Max-Age", std::string(kPreflightMaxAgeSeconds));
}

}  // namespace relay
