/*
 * Keeps the game's object area and the user list stored inside it in step, and passes changes,
 * joins and departures on as events. A join writes the bookkeeping with forwarding off and then
 * raises OnNewUser; a departure raises OnRemoveUser first, and removing the object then takes the
 * user off the list. Area changes arrive at myArea_Change, and RaiseEvent_Change hands them on
 * only while ForwardChanges is true, so bookkeeping has to run with that flag false.
 */
#include "gameserver/server_game.h"

#include <algorithm>
#include <limits>

#include "base/event.h"
#include "base/number.h"
#include "base/text.h"
#include "model/list_ops.h"

namespace gameserver {

namespace {

constexpr std::string_view kGlobals = "Globals";
constexpr std::string_view kUserIndexCounter = "User_IndexCounter";
constexpr std::string_view kUserList = "User_List";

// Sets a flag for the length of a scope and puts the earlier value back at its end.
class FlagScope {
  public:
    // The flag is overwritten in the body, after saved_ has taken the old value. A scope opened
    // inside another one restores false, not true, so the outer one stays in force.
    FlagScope(bool& flag, bool value) : flag_(flag), saved_(flag) { flag_ = value; }
    ~FlagScope() { flag_ = saved_; }
    FlagScope(const FlagScope&) = delete;
    FlagScope& operator=(const FlagScope&) = delete;

  private:
    bool& flag_;
    bool saved_;
};

// Calls fn(element) for each element of a "|" list: the texts between consecutive separators.
// fn returns false to stop.
template <class F>
void for_each_element(std::string_view list, F&& fn) {
    // In "|3|7|" the bars at 0 and 2 enclose "3" and those at 2 and 4 enclose "7"; the bar at 4
    // has no successor, which ends the walk. A lone "|" therefore has no elements.
    size_t bar = list.find('|');
    while (bar != std::string_view::npos) {
        size_t next = list.find('|', bar + 1);
        if (next == std::string_view::npos) return;
        if (!fn(list.substr(bar + 1, next - bar - 1))) return;
        bar = next;
    }
}

}  // namespace

Vintor_GS_AGame::Vintor_GS_AGame() {
    myArea.OnChange = [this](const model::ChangePtr& change) { myArea_Change(change); };
    ForwardChanges = false;
    if (model::VintorObject* globals = myArea.NewObject(kGlobals)) {
        globals->SetValue(kUserIndexCounter, "0", model::kSet, "");
        globals->SetValue(kUserList, "|", model::kSet, "");
    }
    ForwardChanges = true;
}

Vintor_GS_AGame::~Vintor_GS_AGame() {
    // The area's own clearing reports nothing; no handler may run on a half-destroyed game.
    myArea.OnChange = nullptr;
}

std::string Vintor_GS_AGame::user_object_name(int32_t UserIndex) {
    return "User" + base::write_int(UserIndex);
}

bool Vintor_GS_AGame::find_user_entry(std::string_view upper_name, int32_t& index,
                                      std::string& entry) const {
    const model::VintorObject* globals = myArea.GetObject(kGlobals);
    if (globals == nullptr) return false;
    const std::string* list = globals->find_value(kUserList);
    if (list == nullptr) return false;
    bool found = false;
    for_each_element(*list, [&](std::string_view element) {
        // Names are compared by number, not by the entry's text, so the stored text is returned as
        // well: myArea_Change needs it to take the entry off the list. A number outside 32 bits is
        // skipped, as no user index can equal it.
        long long n = base::read_whole_number(element);
        if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
            return true;
        }
        if (upper_name == "USER" + base::write_int(n)) {
            index = static_cast<int32_t>(n);
            entry = std::string(element);
            found = true;
            return false;
        }
        return true;
    });
    return found;
}

bool Vintor_GS_AGame::is_present(int32_t UserIndex) const {
    int32_t index = 0;
    std::string entry;
    return find_user_entry("USER" + base::write_int(UserIndex), index, entry);
}

bool Vintor_GS_AGame::New_User(int32_t UserIndex, std::string_view UserName,
                               std::string_view UserID) {
    if (is_present(UserIndex)) return false;
    {
        // The inner block ends before OnNewUser is raised, so the handler's own changes to the
        // area are not muted by it.
        FlagScope quiet(ForwardChanges, false);
        model::VintorObject* globals = myArea.GetObject(kGlobals);
        if (globals != nullptr) {
            globals->SetValue(kUserIndexCounter, base::write_int(UserIndex), model::kSet, "");
        }
        std::string name = user_object_name(UserIndex);
        // An object of that name made by the script itself becomes the user's object.
        model::VintorObject* user = myArea.NewObject(name);
        if (user == nullptr) user = myArea.GetObject(name);
        if (user != nullptr) {
            user->SetValue("User_Name", UserName, model::kSet, "");
            user->SetValue("User_ID", UserID, model::kSet, "");
            user->SetValue("Camera_x", "0", model::kSet, "");
            user->SetValue("Camera_y", "0", model::kSet, "");
        }
        if (globals != nullptr) {
            globals->SetValue(kUserList, base::write_int(UserIndex), model::kAdd, "");
        }
    }
    base::raise_event("Event Vintor_GS_AGame_NewUser", OnNewUser, UserIndex, std::string(UserName));
    return true;
}

void Vintor_GS_AGame::Remove_User(int32_t UserIndex) {
    Remove_Object(user_object_name(UserIndex));
}

void Vintor_GS_AGame::Remove_Object(std::string_view theObject) {
    std::string name = base::upper_trim(theObject);
    int32_t index = 0;
    std::string entry;
    if (find_user_entry(name, index, entry) &&
        std::find(departing_.begin(), departing_.end(), index) == departing_.end()) {
        // Marked before the event, so that a handler calling Remove_Object("User3") while user 3
        // departs goes straight to the removal instead of raising the event again.
        departing_.push_back(index);
        struct Done {
            std::vector<int32_t>& list;
            int32_t index;
            ~Done() {
                // Looked up again by value, since departures nested in the handler may have
                // changed the vector. Being in a destructor, this also runs when the handler
                // throws.
                auto it = std::find(list.begin(), list.end(), index);
                if (it != list.end()) list.erase(it);
            }
        } done{departing_, index};
        base::raise_event("Event Vintor_GS_AGame_RemoveUser", OnRemoveUser, index);
    }
    myArea.RemoveObject(name);
}

void Vintor_GS_AGame::myArea_Change(const model::ChangePtr& theChange) {
    if (theChange->ObjectFunction == model::kObjectRemoved) {
        int32_t index = 0;
        std::string entry;
        // The entry is dropped here rather than in Remove_Object, so a removal made directly on
        // the area updates the list too. The quiet scope closes before the last line: the list
        // edit is muted, the removal itself is not.
        if (find_user_entry(base::to_upper(theChange->ObjectName), index, entry)) {
            FlagScope quiet(ForwardChanges, false);
            if (model::VintorObject* globals = myArea.GetObject(kGlobals)) {
                globals->SetValue(kUserList, entry, model::kRemove, "");
            }
        }
    }
    RaiseEvent_Change(theChange);
}

void Vintor_GS_AGame::RaiseEvent_Change(const model::ChangePtr& theChange) {
    if (ForwardChanges)
        base::raise_event("Event Vintor_GS_AGame_NewChange", OnNewChange, theChange);
}

}  // namespace gameserver
