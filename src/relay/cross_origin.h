// Answers for pages of other origins in a browser: which origins may read the relay's answers,
// the headers that tell the browser so, and the answer to its preflight request (OPTIONS).
// Identifiers travel in request headers, never in cookies, so an allowed origin gains nothing
// a visitor's browser holds for another site.
#pragma once

#include "http/header_list.h"

#include <string>
#include <string_view>

namespace relay {

// The setting's default: every origin may read the relay's answers (nothing of the visitor's
// travels with a request but what the page itself puts into its headers).
inline constexpr std::string_view kDefaultCrossOrigins = "*";

// The request headers of the protocol a page may send.
inline constexpr std::string_view kAllowedRequestHeaders =
    "Index, ID, Game_Name, User_Name, User_Index, User_ID, Interval, ResponseContentType, "
    "Resync, Post_Number, Actions_Handled, Content-Type";
// The answer headers a page may read.
inline constexpr std::string_view kExposedAnswerHeaders =
    "Index, ID, User_Index, User_ID, Post_Number, Resync";
inline constexpr std::string_view kAllowedMethods = "GET, POST";
// How long a browser may keep a preflight's answer, in seconds: the answer never changes while
// the relay runs.
inline constexpr std::string_view kPreflightMaxAgeSeconds = "600";

// The origin an answer names in Access-Control-Allow-Origin for a request with this Origin
// header: "*" when the setting is "*", the request's origin when the setting lists it (origins
// separated by blanks or commas, compared ignoring case and a trailing "/"), otherwise empty
// (no cross-origin headers; the browser keeps the answer from the page). A request without
// Origin, or a setting that is empty, gives empty text.
std::string allowed_origin(std::string_view setting, std::string_view origin);

// Appends the headers every answer to an allowed cross-origin request carries.
void add_cross_origin_headers(http::WebClient_Header& out, std::string_view allowed);

// Whether a request is a browser's preflight: OPTIONS with an Origin and the method it asks
// for (Access-Control-Request-Method).
bool is_preflight(std::string_view method, const http::WebClient_Header& request);

// Appends the headers of the answer to an allowed preflight.
void add_preflight_headers(http::WebClient_Header& out);

}  // namespace relay
