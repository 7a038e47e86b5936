// Which users of a game see an object: its reserved value VISIBLETO read as a list of user
// indexes, and the audience of a change as the game hands it out to the user channels.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace relay {

// The value that says who sees its object (names compare as value names do, upper-cased).
// Absent, blank or kEveryUser: every user; otherwise a "|" list of user indexes in decimal.
inline constexpr std::string_view kVisibleTo = "VISIBLETO";
// The VISIBLETO that shows a hidden object to every user again: a change line cannot set a
// value to empty text, so emptying the value never reaches the relay.
inline constexpr std::string_view kEveryUser = "*";

// The user indexes an object is shown to, sorted; none: every user sees it.
using SightList = std::shared_ptr<const std::vector<int32_t>>;

// A user index as the relay writes it: the whole text is the exact decimal form ("7", not "07"
// or "+7"); nullopt otherwise.
std::optional<int32_t> read_user_index(std::string_view digits);

// Reads a VISIBLETO value (nullptr: the object has none). Each entry is trimmed; one that is
// not a user index as the relay writes it ("7", not "07" or "+7") matches no user.
SightList read_sight(const std::string* value);

// The users a change is handed to: every user, those of a list, or all but those of a list.
struct Audience {
    SightList users;  // none: every user
    bool except = false;

    bool includes(int32_t user) const;
    // True when no user at all is in it.
    bool nobody() const { return users && !except && users->empty(); }
};

// For an object whose sight goes from before to after (none: every user): the users who saw it
// and still do, those who see it now and did not, and those who saw it and no longer do.
Audience still_seeing(const SightList& before, const SightList& after);
Audience gaining(const SightList& before, const SightList& after);
Audience losing(const SightList& before, const SightList& after);

}  // namespace relay
