/*
 * Turns a list of games into the body of an answer, in the format read from the request's
 * ResponseContentType. Both writers go through the games in the order given and build the whole
 * text in memory, without changing the list.
 */
#include "relay/game_list.h"

#include "base/escape.h"
#include "base/number.h"
#include "base/text.h"

namespace relay {

GameListFormat game_list_format(std::string_view response_content_type) {
    const std::string t = base::upper_trim(response_content_type);
    // An empty header counts as a wish for the page, so a plain browser request needs no header.
    if (t.empty() || t == "HTML" || t == "TEXT/HTML") return GameListFormat::Html;
    if (t == "SIMPLELIST" || t == "LIST" || t == "PLAIN" || t == "TEXT/PLAIN")
        return GameListFormat::Plain;
    return GameListFormat::Invalid;
}

std::string_view game_list_content_type(GameListFormat format) {
    // Invalid gives text/html as well, so a caller has to look at the format itself to tell it
    // apart.
    return format == GameListFormat::Plain ? "text/plain" : "text/html";
}

std::string html_game_list(const std::vector<GameListEntry>& games, std::string_view server_ip,
                           int32_t port) {
    // An IPv6 address is bracketed, so that its colons are not read as the port's.
    const bool v6 = server_ip.find(':') != std::string_view::npos;
    std::string address;
    if (v6) address += '[';
    address += server_ip;
    if (v6) address += ']';
    address += ':';
    address += base::write_int(port);
    return html_game_list(games, address);
}

std::string html_game_list(const std::vector<GameListEntry>& games, std::string_view front) {
    std::string page =
        "<html><head><title>Gamelist</title></head><body><font face=\"Verdana\" size=\"2\">";
    std::string address = "vintor://";
    address += front;
    address += '/';
    for (const GameListEntry& game : games) {
        page += "<a href=\"";
        page += address;
        page += base::write_int(game.index);
        page += "\">";
        page += base::html_escape(game.name);
        page += "</a> (";
        page += base::write_int(game.user_count);
        page += " User)<br>";
    }
    page += "</font></body></html>";
    return page;
}

std::string plain_game_list(const std::vector<GameListEntry>& games) {
    std::string text;
    for (const GameListEntry& game : games) {
        text += base::write_int(game.index);
        text += '|';
        text += base::write_int(game.user_count);
        text += '|';
        // The name comes last, so a "|" inside it does no harm to a reader that splits at the
        // first two only: "3|2|A|B" is game 3 with 2 users, named "A|B".
        text += game.name;
        text += base::kNewLine;
    }
    return text;
}

}  // namespace relay
