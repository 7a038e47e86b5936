// Operations on "|" lists: value texts of the form "|" element "|" element "|" ... "|". An
// element is the text between two consecutive separators after the leading one; text after the
// last separator is not an element. Comparisons are exact unless IgnoreCase says otherwise.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace model {

// list (empty text taken as "|"), item, "|". No duplicate check, no repair of a missing end.
std::string ListAdd(std::string_view list, std::string_view item);
// Every "|" item "|" found left to right without overlap becomes "|" (|a|a| gives |a|).
std::string ListRemove(std::string_view list, std::string_view item);
// True when "|" item "|" occurs in list once a missing leading and trailing "|" is supplied, so
// the plain value abc contains abc.
bool ListContains(std::string_view list, std::string_view item);
// The rest of the first element that begins with key, as stored; empty text when none or when
// list does not begin with "|".
std::string ListGetEnd(std::string_view list, std::string_view key, bool IgnoreCase);
// The first element that begins with key becomes key + rest (key as given here); appended when
// there is none. Empty list is taken as "|"; a list not beginning with "|" gives empty text.
std::string ListSetEnd(std::string_view list, std::string_view key, std::string_view rest,
                       bool IgnoreCase);
// The n-th element (1-based); empty text when list does not begin with "|" or has fewer.
std::string ListElement(std::string_view list, int32_t n);
// list1 followed by list2, each given its missing "|" ends first, without list2's leading "|".
std::string ListJoin(std::string_view list1, std::string_view list2);

// The game server's membership test: "|" item "|" must occur in the stored text itself.
bool list_contains_exact(std::string_view list, std::string_view item);

// In-place forms used when a stored value changes (same results as the operations above).
void list_add_in_place(std::string& list, std::string_view item);
void list_remove_in_place(std::string& list, std::string_view item);
void list_set_end_in_place(std::string& list, std::string_view key, std::string_view rest,
                           bool IgnoreCase);

// True for a text that begins and ends with "|": a list whose every piece is an element.
bool is_closed_list(std::string_view text);

}  // namespace model
