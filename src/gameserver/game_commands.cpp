/*
 * Carries out the commands by which a script prints text or reads and changes the objects and
 * users of a game. Execute_GameCommand tries PRINT first, then the table of commands that address
 * "object.value", then the three that take one name or index. Mistakes go to script_error and
 * still count as handled; the result false is kept for a name that matches none. The table also
 * feeds game_command_counts, so the counts checked in a script and those checked when it runs
 * agree for its commands.
 */
#include "gameserver/game_commands.h"

#include <limits>

#include "base/number.h"
#include "base/text.h"
#include "gameserver/game_server_core.h"
#include "model/object.h"
#include "script/failure.h"

namespace gameserver {

namespace {

// The game commands that address one value of one object: object name, ".", value name.
struct ValueCommand {
    const char* name;    // upper case, as compared
    const char* lower;   // as the messages name it
    int32_t parameters;  // exact count
    bool writes;         // changes the value (SetValue) or reads it (GetValue)
    int32_t type;        // set type or read type
};

// The count includes the reference itself: SETVALUE takes 2, the reference and the new text. The
// upper-case name must match the trimmed, upper-cased command exactly.
constexpr ValueCommand kValueCommands[] = {
    {"GETVALUE", "getvalue", 1, false, model::kReadValue},
    {"SETVALUE", "setvalue", 2, true, model::kSet},
    {"REMOVEVALUE", "removevalue", 2, true, model::kRemove},
    {"ADDVALUE", "addvalue", 2, true, model::kAdd},
    {"SETENDOFVALUE", "setendofvalue", 3, true, model::kSetEnd},
    {"GETENDOFVALUE", "getendofvalue", 2, false, model::kReadEnd},
    {"EXISTVALUE", "existvalue", 2, false, model::kReadContains},
};

}  // namespace

// Compares in 64 bits before narrowing, so 2147483648 is refused instead of wrapping to a negative
// number; out is left as it was when the result is false.
bool whole_int32(std::string_view text, int32_t& out) {
    long long n = base::read_whole_number(text);
    if (n < std::numeric_limits<int32_t>::min() || n > std::numeric_limits<int32_t>::max()) {
        return false;
    }
    out = static_cast<int32_t>(n);
    return true;
}

std::vector<script::HostCommandCount> game_command_counts() {
    std::vector<script::HostCommandCount> out;
    // PRINT has no fixed count: Execute_GameCommand accepts one parameter or more.
    out.push_back({"PRINT", 1, -1});
    for (const ValueCommand& c : kValueCommands)
        out.push_back({c.name, c.parameters, c.parameters});
    for (const char* name : {"NEWOBJECT", "REMOVEOBJECT", "REMOVEUSER"})
        out.push_back({name, 1, 1});
    return out;
}

bool Execute_GameCommand(Vintor_GS_AGame* game, std::string_view theCommand,
                         script::Skript_Parameter& theParameter, std::string& ReturnData,
                         const std::function<void(const std::string&)>& raise_log_message,
                         const std::function<void(std::string_view)>& script_error) {
    const std::string name = base::upper_trim(theCommand);
    const int32_t count = theParameter.Get_ParameterCount();
    auto value = [&](int32_t i) -> const std::string& {
        return theParameter.Get_Parameter(i).Get_Value();
    };

    if (name == "PRINT") {
        if (count < 1) {
            script_error("invalid count of parameters on print");
            return true;
        }
        std::string text;
        for (int32_t i = 1; i <= count; ++i) {
            // Checked before each append, so the joined text never grows past the limit.
            if (text.size() + value(i).size() > script::kMaxTextLength)
                script::text_too_long("print");
            text += value(i);
        }
        raise_log_message(text);
        return true;
    }

    for (const ValueCommand& c : kValueCommands) {
        if (name != c.name) continue;
        if (count != c.parameters) {
            script_error(std::string("invalid count of parameters on ") + c.lower);
            return true;
        }
        const std::string& reference = value(1);
        // The first dot separates the names: "door.a.b" means value "a.b" of object "DOOR". Only
        // the object name is trimmed and upper-cased here.
        size_t dot = reference.find('.');
        if (dot == std::string::npos) {
            script_error(std::string("parameter is invalid on ") + c.lower);
            return true;
        }
        // Without a game the command is still known, so it does nothing and gives no error; count
        // and reference have been checked by then.
        if (!game) return true;
        std::string object_name = base::upper_trim(std::string_view(reference).substr(0, dot));
        std::string_view value_name = std::string_view(reference).substr(dot + 1);
        model::VintorObject* object = game->Get_Area().GetObject(object_name);
        if (object == nullptr) {
            // Reading a missing object gives empty text, as a missing value does; a change
            // that has nowhere to go is the script's mistake.
            if (c.writes)
                script_error(Vintor_GS_MainInterface::object_not_found(object_name, c.lower));
            return true;
        }
        if (c.writes && (c.type == model::kAdd || c.type == model::kSetEnd)) {
            // These make the value longer than either text given: it is kept to the longest
            // text a script can read back.
            const std::string* now = object->find_value(value_name);
            // An upper bound, taken before the change so that a refused one leaves the value
            // untouched: a value of 10 characters with texts of 5 and 3 counts as 10 + 5 + 2 + 3 =
            // 20.
            size_t longest = (now ? now->size() : 0) + value(2).size() + 2;
            if (count >= 3) longest += value(3).size();
            if (longest > script::kMaxTextLength) script::text_too_long(c.lower);
        }
        if (c.writes) {
            object->SetValue(value_name, count >= 2 ? value(2) : std::string(), c.type,
                             count >= 3 ? value(3) : std::string());
        } else {
            // GETVALUE has no second parameter and passes empty text; the other two reads pass
            // theirs.
            ReturnData =
                object->GetValue(value_name, c.type, count >= 2 ? value(2) : std::string());
        }
        return true;
    }

    if (name == "NEWOBJECT" || name == "REMOVEOBJECT" || name == "REMOVEUSER") {
        if (count != 1) {
            script_error("invalid count of parameters on " + base::to_lower(name));
            return true;
        }
        if (!game) return true;
        if (name == "NEWOBJECT") {
            game->Get_Area().NewObject(value(1));
        } else if (name == "REMOVEOBJECT") {
            game->Remove_Object(value(1));
        } else {
            int32_t index = 0;
            // An index outside 32 bits is ignored without an error.
            if (whole_int32(value(1), index)) game->Remove_User(index);
        }
        return true;
    }

    // Lets the caller report the unknown name in its own words.
    return false;
}

}  // namespace gameserver
