/*
 * Turns the text that names an object's viewers into a sorted list of user indexes, and works out
 * who is touched when that list changes. A null list means every user, while an empty one means no
 * user, so the two must not be swapped. The set operations and the binary search both rely on the
 * sorting done in read_sight.
 */
#include "relay/visibility.h"

#include "base/number.h"
#include "base/text.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <optional>

namespace relay {

namespace {

SightList list_of(std::vector<int32_t> users) {
    return std::make_shared<const std::vector<int32_t>>(std::move(users));
}

// Op is a standard set algorithm, which needs both inputs sorted and gives sorted output.
template <class Op>
SightList combine(const std::vector<int32_t>& a, const std::vector<int32_t>& b, Op op) {
    std::vector<int32_t> out;
    op(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
    return list_of(std::move(out));
}

const SightList& no_user() {
    static const SightList none = list_of({});
    return none;
}

}  // namespace

std::optional<int32_t> read_user_index(std::string_view digits) {
    int32_t index = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
    if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
    // from_chars accepts "07" as 7; writing the number back and comparing rejects it.
    if (base::write_int(index) != digits) return std::nullopt;
    return index;
}

SightList read_sight(const std::string* value) {
    if (!value) return nullptr;
    const std::string_view text = base::trim_view(*value);
    if (text.empty() || text == kEveryUser) return nullptr;
    std::vector<int32_t> users;
    size_t from = 0;
    // The <= lets the empty entry after a closing bar be read and ignored: "3|" gives just 3.
    while (from <= text.size()) {
        size_t bar = text.find('|', from);
        if (bar == std::string_view::npos) bar = text.size();
        if (std::optional<int32_t> n =
                read_user_index(base::trim_view(text.substr(from, bar - from))))
            users.push_back(*n);
        from = bar + 1;
    }
    std::sort(users.begin(), users.end());
    users.erase(std::unique(users.begin(), users.end()), users.end());
    return list_of(std::move(users));
}

bool Audience::includes(int32_t user) const {
    if (!users) return true;
    // With users {2, 5} and except set, user 5 gives true != true, so is out; user 3 is in.
    return std::binary_search(users->begin(), users->end(), user) != except;
}

Audience still_seeing(const SightList& before, const SightList& after) {
    if (!before) return {after, false};
    if (!after) return {before, false};
    return {combine(*before, *after, [](auto... args) { return std::set_intersection(args...); }),
            false};
}

Audience gaining(const SightList& before, const SightList& after) {
    if (!before) return {no_user(), false};
    // Everyone sees it now, so the gainers are all but the earlier viewers.
    if (!after) return {before, true};
    return {combine(*after, *before, [](auto... args) { return std::set_difference(args...); }),
            false};
}

Audience losing(const SightList& before, const SightList& after) {
    return gaining(after, before);
}

}  // namespace relay
