// The list of running games as the relay hands it out: an HTML page of vintor:// links for
// browsers, or plain lines "index|users|name" for programs.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

enum class GameListFormat { Html, Plain, Invalid };

// The format a ResponseContentType header asks for: empty, HTML or TEXT/HTML give the page;
// SIMPLELIST, LIST, PLAIN or TEXT/PLAIN the plain lines; compared upper-cased and trimmed.
GameListFormat game_list_format(std::string_view response_content_type);

// The content type of an answer carrying the list in that format.
std::string_view game_list_content_type(GameListFormat format);

// One game as the list shows it.
struct GameListEntry {
    int32_t index = 0;
    int32_t user_count = 0;
    std::string name;
};

// The HTML page; each link leads to vintor://<server_ip>:<port>/<index> (an IPv6 address in
// brackets). Names are escaped so that a game name can never add markup to the page.
std::string html_game_list(const std::vector<GameListEntry>& games, std::string_view server_ip,
                           int32_t port);
// The same page with links to vintor://<address>/<index>; address is "host:port" as players
// should use it (a cluster's front).
std::string html_game_list(const std::vector<GameListEntry>& games, std::string_view address);

// One line per game, each ended by CR LF; no games give empty text. Names stay as they are.
std::string plain_game_list(const std::vector<GameListEntry>& games);

}  // namespace relay
