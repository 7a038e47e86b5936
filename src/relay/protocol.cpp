/*
 * Turns the raw texts of a request into values the relay can act on, and builds the fixed-form
 * texts it sends or logs. A request target and method are matched against one constant table;
 * posted action texts are cleaned and checked before they may join the action stream; the
 * remaining functions put strings together. The functions keep no state between calls, so they can
 * be called in any order. A text that cannot be accepted comes back as an empty optional or as
 * false, and the caller picks the error.
 */
#include "relay/protocol.h"

#include "base/number.h"
#include "base/text.h"

#include <array>

namespace relay {
namespace {

enum class Methods { Get, Post, GetOrPost };

struct PageEntry {
    std::string_view name;
    Page page;
    Methods methods;
};

// Names are in upper case because resolve_route compares them with an upper-cased target. The size
// must equal the number of rows: a spare row would have an empty name and match an empty target.
constexpr std::array<PageEntry, 9> kPages{{
    {"NEWGAME", Page::NewGame, Methods::Get},
    {"NEWUSER", Page::NewUser, Methods::Get},
    {"DATA", Page::Data, Methods::GetOrPost},
    {"ACTIONS", Page::Actions, Methods::Get},
    {"ACTION", Page::Action, Methods::Post},
    {"REMOVEGAME", Page::RemoveGame, Methods::Get},
    {"REMOVEUSER", Page::RemoveUser, Methods::Get},
    {"GAMELIST", Page::GameList, Methods::Get},
    {"PING", Page::Ping, Methods::Post},
}};

}  // namespace

// For an unknown page, page stays empty and method_ok false, but is_post is still set. "/gamelist"
// with "get" gives GameList and method_ok true; "//ping" keeps one slash and matches nothing.
Route resolve_route(std::string_view target, std::string_view method) {
    std::string page = base::to_upper(target);
    if (!page.empty() && page.front() == '/') page.erase(0, 1);
    const std::string verb = base::upper_trim(method);
    Route route;
    route.is_post = verb == "POST";
    for (const PageEntry& entry : kPages) {
        if (entry.name != page) continue;
        route.page = entry.page;
        switch (entry.methods) {
            case Methods::Get:
                route.method_ok = verb == "GET";
                break;
            case Methods::Post:
                route.method_ok = route.is_post;
                break;
            case Methods::GetOrPost:
                route.method_ok = verb == "GET" || route.is_post;
                break;
        }
        break;
    }
    return route;
}

// Without "://" the search starts at the first character, so "host:81/x" gives "host". The result
// is a view into address and is valid only as long as that text is.
std::string_view host_of_address(std::string_view address) {
    size_t start = address.find("://");
    start = start == std::string_view::npos ? 0 : start + 3;
    std::string_view rest = address.substr(start);
    return rest.substr(0, rest.find_first_of("/:"));
}

std::string error_page(std::string_view program_name, std::string_view program_version,
                       std::string_view home_page) {
    std::string page = "<html><head><title>";
    page += program_name;
    page += ' ';
    page += program_version;
    page +=
        "</title></head><body><font face=\"Verdana\" size=\"2\">Dies ist der HTTP-Server des "
        "Relay-Servers von <b>Vintor</b>.<br>Laden Sie sich die Original-Programme jetzt auf der "
        "Homepage <b><a href=\"";
    page += home_page;
    page += "\">";
    page += host_of_address(home_page);
    // The lower-case relative link works because resolve_route ignores case.
    page +=
        "</a></b> herunter.<br><a href=\"gamelist\">Hier</a> gelangen Sie zu einer Liste der "
        "laufenden Spiele.</font></body></html>";
    return page;
}

std::optional<int32_t> header_number(std::string_view value) {
    return base::to_int32(base::read_number(value));
}

// Line breaks go first, so a word split by one, such as "ne", CR, "w", is checked in its joined
// form. "move;3" becomes "|move;3", "a|New;b" is refused, and an empty text becomes "|".
std::optional<std::string> clean_action_text(std::string_view posted) {
    std::string text;
    text.reserve(posted.size() + 1);
    for (char c : posted)
        if (c != base::kCR && c != base::kLF) text += c;
    // Every piece between separators is checked, the one before the first "|" included: the
    // game server reads any of them as an action once texts are merged into one line.
    std::string_view rest = text;
    // Runs once more after the last "|", so "a|b" has both "a" and "b" checked. rest is a view
    // into text, which must therefore stay unchanged until the loop ends.
    while (true) {
        const size_t bar = rest.find('|');
        const std::string_view element = rest.substr(0, bar);
        if (base::upper_trim(element.substr(0, element.find(';'))) == "NEW") return std::nullopt;
        if (bar == std::string_view::npos) break;
        rest.remove_prefix(bar + 1);
    }
    if (text.empty() || text.front() != '|') text.insert(text.begin(), '|');
    return text;
}

bool is_valid_user_name(std::string_view name) {
    return name.find_first_of("|;") == std::string_view::npos;
}

// The name is not checked here; callers must have passed it through is_valid_user_name, or its
// separators would shift the fields. "Ann" with digest "D" gives "|new;Ann;D;|".
std::string join_action(std::string_view user_name, std::string_view user_digest) {
    std::string action = "|new;";
    action += user_name;
    action += ';';
    action += user_digest;
    action += ";|";
    return action;
}

namespace log_lines {

namespace {
std::string quoted(std::string_view text) {
    std::string out = "\"";
    out += text;
    out += '"';
    return out;
}
}  // namespace

std::string game_created(std::string_view address, std::string_view name, int32_t index) {
    return std::string(address) + " has created game " + quoted(name) +
           " (Index=" + base::write_int(index) + ")";
}

// The game's index arrives as text and is printed unchanged, while the user's index is formatted
// here.
std::string user_created(std::string_view address, std::string_view user_name, int32_t user_index,
                         std::string_view game_name, std::string_view index_text) {
    return std::string(address) + " has created user " + quoted(user_name) +
           " (Index=" + base::write_int(user_index) + ") in game " + quoted(game_name) +
           " (Index=" + std::string(index_text) + ")";
}

std::string game_removed(std::string_view address, std::string_view index_text) {
    return std::string(address) + " has removed game (Index=" + std::string(index_text) + ")";
}

std::string user_removed(std::string_view address, std::string_view user_index_text,
                         std::string_view game_name, std::string_view index_text) {
    return std::string(address) + " has removed user (Index=" + std::string(user_index_text) +
           ") in game " + quoted(game_name) + " (Index=" + std::string(index_text) + ")";
}

std::string game_list_sent(std::string_view address) {
    return std::string(address) + " has get gamelist";
}

std::string ping_answered(std::string_view address) {
    return std::string(address) + " has sent a ping";
}

std::string error_sent(std::string_view address, std::string_view error) {
    return std::string(address) + " creates the following error: " + std::string(error);
}

// Opens like error_sent, then joins both parts: 5 and "x" end the line with "5 - x".
std::string connection_error(std::string_view address, int32_t number,
                             std::string_view description) {
    return std::string(address) + " creates the following error: " + base::write_int(number) +
           " - " + std::string(description);
}

std::string request(std::string_view address, std::string_view target) {
    return std::string(address) + "_Request(" + quoted(target) + ")";
}

}  // namespace log_lines
}  // namespace relay
