// The game server's copy of the running game (Vintor_GS_AGame): its area, the bookkeeping of the
// users present, and the events that pass the game logic's changes, joins and departures on.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/diagnostics.h"
#include "model/area.h"

namespace gameserver {

class Vintor_GS_AGame {
  public:
    Vintor_GS_AGame();
    ~Vintor_GS_AGame();
    Vintor_GS_AGame(const Vintor_GS_AGame&) = delete;
    Vintor_GS_AGame& operator=(const Vintor_GS_AGame&) = delete;

    // Every change the game logic makes to the area (user bookkeeping excluded).
    std::function<void(const model::ChangePtr& theChange)> OnNewChange;
    // A user joined; raised after the user's object exists.
    std::function<void(int32_t UserIndex, const std::string& UserName)> OnNewUser;
    // A user is leaving; raised while the user's object still exists.
    std::function<void(int32_t UserIndex)> OnRemoveUser;

    // Nothing to stop; kept so that the core cancels all its parts alike.
    void Cancel() {}
    model::VintorArea& Get_Area() { return myArea; }
    const model::VintorArea& Get_Area() const { return myArea; }

    // Adds user UserIndex with its object "User<n>"; none of the bookkeeping is passed on as a
    // change. A user already present is ignored (its object would be made twice). Returns
    // whether the user was added.
    bool New_User(int32_t UserIndex, std::string_view UserName, std::string_view UserID);
    // Removes the object of that user, as Remove_Object("User<n>").
    void Remove_User(int32_t UserIndex);
    // Removes an object; for a present user's object RemoveUser is raised first. A departure
    // that comes back here while RemoveUser is being handled removes the object without raising
    // RemoveUser again.
    void Remove_Object(std::string_view theObject);

    // True while the user index is in "Globals"."User_List".
    bool is_present(int32_t UserIndex) const;

    // "User" followed by the index in decimal.
    static std::string user_object_name(int32_t UserIndex);

  private:
    void myArea_Change(const model::ChangePtr& theChange);
    void RaiseEvent_Change(const model::ChangePtr& theChange);
    // The first entry of "Globals"."User_List" whose user object is named `upper_name`: its
    // index and its text as stored; false when none.
    bool find_user_entry(std::string_view upper_name, int32_t& index, std::string& entry) const;

    bool ForwardChanges = false;
    model::VintorArea myArea{model::ModelFlavor::game_server};
    // Users whose RemoveUser is being handled right now.
    std::vector<int32_t> departing_;
    diag::InstanceCount count_{"Vintor_GS_AGame"};
};

}  // namespace gameserver
