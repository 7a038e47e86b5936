/*
 * Reads and edits texts that pack elements between "|" separators. Adding and setting an end are
 * done by the in-place forms, which the copying forms run on a copy of the list; removal goes the
 * other way, with ListRemove building the new text for list_remove_in_place. Work by position or
 * by key walks the elements through find_element and needs a leading "|", while removal and the
 * exact membership test search for the framed item anywhere in the text.
 */
#include "model/list_ops.h"

#include "base/text.h"

namespace model {

namespace {

constexpr char kSep = '|';

bool begins_with(std::string_view text, std::string_view key, bool ignore_case) {
    if (text.size() < key.size()) return false;
    const std::string_view head = text.substr(0, key.size());
    return ignore_case ? base::equals_ignore_case(head, key) : head == key;
}

// Calls fn(start, length) for each element of a list that begins with "|" until fn returns true;
// returns the start of the element that stopped the walk, npos when none did.
template <class Fn>
size_t find_element(std::string_view list, Fn&& fn) {
    // Skips the leading separator, which the callers have checked. An element is passed on only
    // once its closing separator is found, so an unclosed tail never reaches fn.
    size_t start = 1;
    for (;;) {
        const size_t end = list.find(kSep, start);
        if (end == std::string_view::npos) return std::string_view::npos;
        if (fn(start, end - start)) return start;
        start = end + 1;
    }
}

}  // namespace

// The single text "|" passes too, its one separator being both front and back: it is the empty
// list.
bool is_closed_list(std::string_view text) {
    return !text.empty() && text.front() == kSep && text.back() == kSep;
}

std::string ListAdd(std::string_view list, std::string_view item) {
    std::string out(list);
    list_add_in_place(out, item);
    return out;
}

void list_add_in_place(std::string& list, std::string_view item) {
    if (list.empty()) list.push_back(kSep);
    list.append(item);
    list.push_back(kSep);
}

std::string ListRemove(std::string_view list, std::string_view item) {
    // The item and its two separators; at least 2 even for an empty item, so from is never 0 again
    // after a match.
    const size_t pattern_size = item.size() + 2;
    std::string out;
    size_t from = 0;
    for (;;) {
        size_t at = list.find(kSep, from);
        // Look for "|" item "|" starting at each separator from here on.
        while (at != std::string_view::npos) {
            // The length test comes first because it keeps the index of the closing separator
            // inside the text.
            if (at + pattern_size <= list.size() && list[at + pattern_size - 1] == kSep &&
                list.compare(at + 1, item.size(), item) == 0)
                break;
            at = list.find(kSep, at + 1);
        }
        if (at == std::string_view::npos) break;
        if (out.empty() && from == 0) out.reserve(list.size());
        out.append(list.substr(from, at - from));
        out.push_back(kSep);
        // The match's closing separator is consumed and cannot open the next match. Removing a
        // from |a|a| copies "|", resumes at offset 3 and finds no second framed a in the remaining
        // "a|".
        from = at + pattern_size;
    }
    if (from == 0) return std::string(list);
    out.append(list.substr(from));
    return out;
}

void list_remove_in_place(std::string& list, std::string_view item) {
    // The new text is built only when something is removed.
    if (!list_contains_exact(list, item)) return;
    list = ListRemove(list, item);
}

bool list_contains_exact(std::string_view list, std::string_view item) {
    const size_t pattern_size = item.size() + 2;
    for (size_t at = list.find(kSep); at != std::string_view::npos; at = list.find(kSep, at + 1)) {
        // Later separators lie further right, so the framed item cannot fit there either.
        if (at + pattern_size > list.size()) return false;
        if (list[at + pattern_size - 1] == kSep && list.compare(at + 1, item.size(), item) == 0)
            return true;
    }
    return false;
}

bool ListContains(std::string_view list, std::string_view item) {
    std::string framed;
    framed.reserve(list.size() + 2);
    if (list.empty() || list.front() != kSep) framed.push_back(kSep);
    framed.append(list);
    // The closing separator is supplied first, then the opening one; for the empty list the
    // two are the same single "|".
    if (list.empty() ? false : list.back() != kSep) framed.push_back(kSep);
    return list_contains_exact(framed, item);
}

std::string ListGetEnd(std::string_view list, std::string_view key, bool IgnoreCase) {
    if (list.empty() || list.front() != kSep) return std::string();
    size_t length = 0;
    // find_element returns only the start, so the lambda notes each length; after a stop it is the
    // match's. For key MP= in |HP=10|MP=5| the start is 7 and the length 4, which leaves "5".
    const size_t start = find_element(list, [&](size_t s, size_t n) {
        length = n;
        return begins_with(list.substr(s, n), key, IgnoreCase);
    });
    if (start == std::string_view::npos) return std::string();
    return std::string(list.substr(start + key.size(), length - key.size()));
}

std::string ListSetEnd(std::string_view list, std::string_view key, std::string_view rest,
                       bool IgnoreCase) {
    std::string out(list);
    list_set_end_in_place(out, key, rest, IgnoreCase);
    return out;
}

void list_set_end_in_place(std::string& list, std::string_view key, std::string_view rest,
                           bool IgnoreCase) {
    if (list.empty()) list.push_back(kSep);
    if (list.front() != kSep) {
        list.clear();
        return;
    }
    const std::string_view view = list;
    size_t length = 0;
    const size_t start = find_element(view, [&](size_t s, size_t n) {
        length = n;
        return begins_with(view.substr(s, n), key, IgnoreCase);
    });
    // Built apart first: key and rest may be views into list itself.
    std::string element;
    element.reserve(key.size() + rest.size() + 1);
    element.append(key);
    element.append(rest);
    if (start == std::string_view::npos) {
        // Only a closing separator is added, since the one that ends the list opens the new
        // element.
        element.push_back(kSep);
        list.append(element);
        return;
    }
    // Only the text between the separators is replaced: setting HP= to 7 in |HP=10|MP=5| gives
    // |HP=7|MP=5|.
    list.replace(start, length, element);
}

std::string ListElement(std::string_view list, int32_t n) {
    if (n < 1 || list.empty() || list.front() != kSep) return std::string();
    int32_t index = 0;
    size_t length = 0;
    const size_t start = find_element(list, [&](size_t, size_t len) {
        length = len;
        return ++index == n;
    });
    if (start == std::string_view::npos) return std::string();
    return std::string(list.substr(start, length));
}

namespace {

void close_list(std::string& list) {
    // The end is closed first, so front() is never called on an empty text, and an empty text
    // becomes one "|" rather than two.
    if (list.empty() || list.back() != kSep) list.push_back(kSep);
    if (list.front() != kSep) list.insert(list.begin(), kSep);
}

}  // namespace

std::string ListJoin(std::string_view list1, std::string_view list2) {
    std::string first(list1);
    std::string second(list2);
    close_list(second);
    close_list(first);
    // Drops the second list's leading separator, as the first list's last one takes its place: |a|
    // and b give |a|b|.
    first.append(std::string_view(second).substr(1));
    return first;
}

}  // namespace model
