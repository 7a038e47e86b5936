// The relay's request protocol in one place: its pages and their methods, the error reason
// texts, the welcome page sent with every error, the log lines, and the rules for the texts
// that users hand in (action texts, user names).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace relay {

enum class Page { NewGame, NewUser, Data, Actions, Action, RemoveGame, RemoveUser, GameList, Ping };

// What a request line asks for.
struct Route {
    std::optional<Page> page;  // none: a page the relay does not have
    bool method_ok = false;    // the page accepts this method
    bool is_post = false;      // the method is POST (DATA accepts GET and POST)
};

// The page is the request target upper-cased with one leading "/" removed (a query or a
// trailing "/" make it unknown); the method is upper-cased and trimmed.
Route resolve_route(std::string_view target, std::string_view method);

// Reason texts of the error answer.
namespace errors {
inline constexpr std::string_view kBadCommand = "bad command";
inline constexpr std::string_view kInvalidHeader = "invalid header";
inline constexpr std::string_view kNoMoreGames = "no more games accepted";
inline constexpr std::string_view kGameNotFound = "game not found";
inline constexpr std::string_view kInvalidGameData = "invalid game-data";
inline constexpr std::string_view kInvalidUserData = "invalid user-data";
inline constexpr std::string_view kInvalidContentType = "invalid content-type";
inline constexpr std::string_view kInvalidActionData = "invalid action-data";
inline constexpr std::string_view kInvalidUserName = "invalid user-name";
inline constexpr std::string_view kActionQueueFull = "action queue full";
inline constexpr std::string_view kGameNameTooLong = "game name too long";
inline constexpr std::string_view kNoGameIndexLeft = "no game index left";
inline constexpr std::string_view kNoUserIndexLeft = "no user index left";
inline constexpr std::string_view kActionTooLong = "action too long";
}  // namespace errors

// The home page the welcome page points to; the link text is its host name.
inline constexpr std::string_view kHomePage = "https://vintor.example.org/";

// The host name of a web address: the text after "://" up to the next "/" or ":".
std::string_view host_of_address(std::string_view address);

// The welcome page sent as the body of every error answer; it does not depend on the error.
std::string error_page(std::string_view program_name, std::string_view program_version,
                       std::string_view home_page = kHomePage);

// A number header: its leading number (none gives 0) taken to the nearest whole number, ties to
// even. None when the number does not fit into 32 bits; the request is then not answered.
std::optional<int32_t> header_number(std::string_view value);

// A posted action text made fit for the line-based action stream: CR and LF are removed and the
// text is given a leading "|" when it lacks one, so it can neither start a line of its own nor
// run into its user's index. None when one of its elements has the action word "new", which is
// reserved for the relay's own join announcement.
std::optional<std::string> clean_action_text(std::string_view posted);

// Whether a user name fits into the join announcement "|new;name;digest;|".
bool is_valid_user_name(std::string_view name);

// The relay's own actions for the game server.
std::string join_action(std::string_view user_name, std::string_view user_digest);
inline constexpr std::string_view kRemoveAction = "|remove;|";

// Log lines, each beginning with the client's address.
namespace log_lines {
std::string game_created(std::string_view address, std::string_view name, int32_t index);
std::string user_created(std::string_view address, std::string_view user_name, int32_t user_index,
                         std::string_view game_name, std::string_view index_text);
std::string game_removed(std::string_view address, std::string_view index_text);
std::string user_removed(std::string_view address, std::string_view user_index_text,
                         std::string_view game_name, std::string_view index_text);
std::string game_list_sent(std::string_view address);
std::string ping_answered(std::string_view address);
std::string error_sent(std::string_view address, std::string_view error);
std::string connection_error(std::string_view address, int32_t number,
                             std::string_view description);
// The debug line written for every request.
std::string request(std::string_view address, std::string_view target);
}  // namespace log_lines

}  // namespace relay
