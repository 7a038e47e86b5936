/*
 * Plays a text file of steps and checks against a script running on an in-process game, and
 * reports the first difference. run_game_test splits the file into lines, builds a SimulatedGame
 * at the script line and turns later lines into calls on it. What the script prints and reports
 * collects in two queues, and expect lines take entries from their fronts. A later step first
 * demands an empty error queue and drops old prints, so checks refer to the step above them.
 * Simulated time moves only in wait, which fires timers by the due times kept in due_.
 */
#include "game_test.h"

#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include "base/number.h"
#include "base/random.h"
#include "base/text.h"
#include "gameserver/game_commands.h"
#include "gameserver/server_game.h"
#include "model/object.h"
#include "net/event_loop.h"
#include "script/failure.h"
#include "script/loader.h"
#include "script/place.h"
#include "script/program.h"
#include "shell/settings.h"

namespace tools {
namespace {

// One game: the server-side game, the script on it, the simulated clock and what the script
// printed and reported since the test last looked.
class SimulatedGame {
  public:
    // The callbacks capture this, so the object must stay at one address once built; run_game_test
    // therefore holds it through a unique_ptr.
    SimulatedGame() {
        program_.OnError = [this](std::string_view text) { errors_.emplace_back(text); };
        program_.OnExecuteCommand = [this](std::string_view name, script::Skript_Parameter& p,
                                           std::string& result) {
            // A false return means the name is no game command. That is queued as an error like
            // the command's own messages, so a test can expect it.
            if (!gameserver::Execute_GameCommand(
                    &game_, name, p, result,
                    [this](const std::string& text) { prints_.push_back(text); },
                    [this](std::string_view message) {
                        errors_.push_back(script::with_place(message));
                    }))
                errors_.push_back(script::with_place("unknown command " + std::string(name)));
        };
        program_.clock = [this] { return static_cast<int32_t>(now_ms_); };
        // As in the game server: a runaway loop ends its invocation instead of the test.
        program_.max_steps = shell::kDefaultSkriptStepBudget;
        // join only calls New_User on the game; the script's newuser is reached through this
        // callback. OnRemoveUser does the same for leave.
        game_.OnNewUser = [this](int32_t index, const std::string& name) {
            run("newuser", {{"user_index", base::write_int(index)}, {"user_name", name}});
        };
        game_.OnRemoveUser = [this](int32_t index) {
            run("removeuser", {{"user_index", base::write_int(index)}});
        };
    }
    // The body runs before any member is destroyed, so the queues and the game that the callbacks
    // use still exist during Cancel.
    ~SimulatedGame() { program_.Cancel(); }

    // Loads the script and runs main, as the game server does once the relay has the game.
    void start(const std::string& script_without_extension) {
        // Set before loading, because the name passed in has had its extension taken off.
        program_.Set_StandardFileExtension("VintorSkript");
        program_.Load_ByFile(script_without_extension);
        guarded([&] { program_.Execute_Main(); });
        note_new_timers();
    }
    void join(int32_t index, const std::string& name) {
        game_.New_User(index, name, "");
        note_new_timers();
    }
    // An action text as a player posts it: the game hands the script the word before the first
    // ";", upper-cased and trimmed.
    void act(int32_t index, const std::string& text) {
        // Without a ";" find returns npos and substr takes the whole text. For example, " buy ;3"
        // becomes "BUY".
        std::string word = base::upper_trim(std::string_view(text).substr(0, text.find(';')));
        run("action", {{"user_index", base::write_int(index)}, {"data", word}});
        note_new_timers();
    }
    void leave(int32_t index) {
        game_.Remove_User(index);
        note_new_timers();
    }
    // Lets `ms` milliseconds pass: every timer due by then fires at its time, in the order
    // of those times (timers made at the same time by the order they were made).
    void wait(int64_t ms) {
        // The end is fixed before any timer fires, since the loop below moves now_ms_. With timers
        // due at 300 and 700, a wait of 1000 from 0 sets the clock to 300, 700 and finally 1000.
        const int64_t until = now_ms_ + ms;
        for (;;) {
            // Holding a shared_ptr keeps the chosen timer alive while it fires, even if its script
            // code drops it from the slots.
            std::shared_ptr<script::Skript_ATimer> next;
            int64_t next_due = 0;
            uint64_t next_order = 0;
            for (const auto& t : program_.timer_slots()) {
                // A timer that was stopped is not pending and must not fire, although its entry
                // may still be in due_.
                if (!t->pending()) continue;
                auto it = due_.find(t.get());
                if (it == due_.end()) continue;
                const auto [due, order] = it->second;
                if (due > until) continue;
                // Picks the smallest pair of due time and order. The search starts again after
                // each firing because script code may start or stop timers.
                if (!next || due < next_due || (due == next_due && order < next_order)) {
                    next = t;
                    next_due = due;
                    next_order = order;
                }
            }
            if (!next) break;
            // The clock moves before the timer fires, so script code sees the due time, and timers
            // it starts count from there.
            now_ms_ = next_due;
            // Erased before firing so that a timer still pending afterwards is noted afresh. One
            // with an interval of 500 started at 0 thus fires at 500, 1000 and 1500 within a wait
            // of 1500.
            due_.erase(next.get());
            guarded([&] { next->fire(); });
            // Timers started by this firing join the search at once: one started at 300 with
            // interval 200 still fires at 500 in a wait of 600 from 0.
            note_new_timers();
        }
        // The last firing may lie before the end, or there may have been none, so the rest of the
        // time is added here.
        now_ms_ = until;
    }

    // The value as GETVALUE reads it; none when the object does not exist.
    std::optional<std::string> value(const std::string& reference) {
        // The caller has made sure that a dot is present. The object name is upper-cased for the
        // lookup, while the value name is passed on as written.
        size_t dot = reference.find('.');
        model::VintorObject* object = game_.Get_Area().GetObject(
            base::upper_trim(std::string_view(reference).substr(0, dot)));
        if (object == nullptr) return std::nullopt;
        return object->GetValue(std::string_view(reference).substr(dot + 1), model::kReadValue, "");
    }
    bool has_object(const std::string& name) {
        return game_.Get_Area().GetObject(base::upper_trim(name)) != nullptr;
    }

    // Oldest entry first in both queues. Prints left over are dropped at the next step, but a
    // leftover error fails the test.
    std::deque<std::string> prints_;
    std::deque<std::string> errors_;

  private:
    // Runs a script command for a game event, as the game server does.
    void run(const char* name, const std::vector<std::pair<const char*, std::string>>& values) {
        guarded([&] {
            script::Skript_Parameter list;
            for (const auto& [n, v] : values)
                list.Add_Parameter(script::Skript_Modul::New_Variable(n, v));
            program_.Execute_Command(name, list);
        });
    }
    // Turns an exception into a queued error, so a script failure can be expected by a test and
    // does not end the tool.
    template <class Fn>
    void guarded(Fn&& fn) {
        try {
            fn();
        } catch (const std::exception& failure) {
            errors_.emplace_back(failure.what());
        }
    }
    // Timers started since the last look are due their interval from now.
    void note_new_timers() {
        // Must run after every call that can run script code and before the clock moves, or an
        // interval would be counted from too late a time. Timers already noted keep their due
        // time; new ones get rising order numbers, which settle ties in wait.
        for (const auto& t : program_.timer_slots())
            if (t->pending() && !due_.count(t.get()))
                due_[t.get()] = {now_ms_ + t->interval(), next_order_++};
    }

    net::EventLoop loop_;  // never run: time is simulated
    gameserver::Vintor_GS_AGame game_;
    // Takes a reference to loop_, so loop_ must be declared first; members are destroyed in
    // reverse order, which ends program_ before the loop and the game.
    script::Skript_MainInterface program_{loop_};
    int64_t now_ms_ = 0;
    uint64_t next_order_ = 0;
    // Maps a timer to its due time and order number. The pointer serves only as a key and is not
    // dereferenced.
    std::map<const script::Skript_ATimer*, std::pair<int64_t, uint64_t>> due_;
};

// Accepts whole numbers from 0 to 1e12 and leaves out untouched otherwise. "12" gives 12; "1.5" is
// refused because casting it to 1 and back does not give 1.5. The range is tested before the cast
// so that the value fits.
bool read_whole(const std::string& text, int64_t& out) {
    std::optional<double> n = base::read_number_strict(text);
    if (!n || *n < 0 || *n > 1e12 || *n != static_cast<double>(static_cast<int64_t>(*n)))
        return false;
    out = static_cast<int64_t>(*n);
    return true;
}

}  // namespace

int run_game_test(const std::string& path, std::string& report) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) {
        report += path + ": cannot be read\n";
        return 2;
    }
    const std::string contents((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // Empty lines are kept, so an index plus one is the line number shown in reports. A "\r"
    // before "\n" is removed, and a last line without a newline still counts.
    std::vector<std::string> lines;
    {
        std::string line;
        for (char c : contents) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r') line.pop_back();
                lines.push_back(line);
                line.clear();
            } else {
                line.push_back(c);
            }
        }
        if (!line.empty()) lines.push_back(line);
    }

    std::unique_ptr<SimulatedGame> game;
    int steps = 0, checks = 0;
    std::string where;
    // Returns 1 so that callers can write return fail(...). It captures where by reference and so
    // names the line being handled at that moment.
    auto fail = [&](const std::string& what) {
        report += where + ": " + what + "\n";
        report += path + ": failed after " + std::to_string(steps) + " steps and " +
                  std::to_string(checks) + " checks\n";
        return 1;
    };
    // A script error or failure nobody expected is a difference too.
    auto unexpected_error = [&]() -> std::optional<std::string> {
        if (!game || game->errors_.empty()) return std::nullopt;
        return "unexpected script error: " + game->errors_.front();
    };
    for (size_t i = 0; i < lines.size(); ++i) {
        where = path + " line " + std::to_string(i + 1);
        std::string_view line = base::trim_view(lines[i]);
        if (line.empty() || line.starts_with('#')) continue;
        // For a word alone on its line find gives npos, so substr yields the whole line and rest
        // stays empty.
        const size_t space = line.find(' ');
        const std::string word = base::to_lower(line.substr(0, space));
        const std::string rest = space == std::string_view::npos
                                     ? std::string()
                                     : std::string(base::ltrim_view(line.substr(space + 1)));
        if (word == "script") {
            if (game) {
                report += where + ": a test names one script\n";
                return 2;
            }
            std::string script =
                script::folder_of(script::platform_path(path)) + script::platform_path(rest);
            const std::string extension = ".VintorSkript";
            // start adds the standard extension itself, so a given one is cut off, whatever its
            // case: "town.vintorskript" becomes "town".
            if (script.size() > extension.size() &&
                base::equals_ignore_case(
                    std::string_view(script).substr(script.size() - extension.size()), extension))
                script.resize(script.size() - extension.size());
            game = std::make_unique<SimulatedGame>();
            game->start(script);
            ++steps;
            continue;
        }
        if (!game) {
            report += where + ": the first step must name the script (script FILE)\n";
            return 2;
        }
        if (word == "expect") {
            ++checks;
            // Print and error checks stand before the unexpected_error test below: an expect error
            // line has to reach its error before that test would fail on it. A print check leaves
            // the error queue alone.
            if (rest.starts_with("print ") || rest == "print") {
                // The text begins after the six characters of "print ". A bare "expect print"
                // stands for an empty printed line, because the line was trimmed.
                const std::string expected = rest.size() > 6 ? rest.substr(6) : std::string();
                if (game->prints_.empty())
                    return fail("expected the script to print \"" + expected +
                                "\", but the step printed nothing more");
                const std::string got = game->prints_.front();
                game->prints_.pop_front();
                if (got != expected)
                    return fail("expected the script to print \"" + expected +
                                "\", but it printed \"" + got + "\"");
                continue;
            }
            if (rest.starts_with("error ")) {
                const std::string expected = rest.substr(6);
                if (game->errors_.empty())
                    return fail("expected the script error \"" + expected +
                                "\", but there was none");
                const std::string got = game->errors_.front();
                game->errors_.pop_front();
                // Only the beginning is compared, so a test may leave out the end of a message.
                if (!got.starts_with(expected))
                    return fail("expected the script error \"" + expected + "\", but it was \"" +
                                got + "\"");
                continue;
            }
            if (auto e = unexpected_error()) return fail(*e);
            if (rest.starts_with("no ")) {
                const std::string object = rest.substr(3);
                if (game->has_object(object))
                    return fail("expected no object " + base::upper_trim(object) +
                                ", but the area holds it");
                continue;
            }
            const size_t eq = rest.find(" =");
            // find gives npos for a missing dot, which is larger than any position, so this one
            // comparison refuses both no dot and a dot only after the " =".
            if (eq == std::string::npos || rest.find('.') > eq) {
                report += where + ": expect OBJECT.VALUE = TEXT, expect no OBJECT, expect print " +
                          "TEXT or expect error TEXT\n";
                return 2;
            }
            const std::string reference(base::trim_view(std::string_view(rest).substr(0, eq)));
            std::string expected = rest.substr(eq + 2);
            // Removes one blank only; further ones belong to the expected text. "door.open = 1"
            // splits at position 9, leaving " 1" and then "1", while "door.open =" expects empty
            // text.
            if (expected.starts_with(' ')) expected.erase(0, 1);
            std::optional<std::string> got = game->value(reference);
            if (!got)
                return fail("expected " + reference + " = \"" + expected +
                            "\", but there is no object " +
                            base::upper_trim(reference.substr(0, reference.find('.'))));
            if (*got != expected)
                return fail("expected " + reference + " = \"" + expected + "\", but it is \"" +
                            *got + "\"");
            continue;
        }
        // A step: what went wrong before it must have been expected; what it prints is
        // looked at by the checks that follow it.
        if (auto e = unexpected_error()) return fail(*e);
        game->prints_.clear();
        ++steps;
        int64_t n = 0;
        const size_t arg = rest.find(' ');
        const std::string first = rest.substr(0, arg);
        const std::string tail = arg == std::string::npos
                                     ? std::string()
                                     : std::string(base::ltrim_view(rest.substr(arg)));
        // The upper bound keeps the casts to int32_t below exact. For "join 2 Anna", first is "2"
        // and tail is "Anna".
        if ((word == "join" || word == "act" || word == "leave") &&
            (!read_whole(first, n) || n < 1 || n > INT32_MAX)) {
            report += where + ": " + word + " needs a user index (1 or more)\n";
            return 2;
        }
        if (word == "join") {
            game->join(static_cast<int32_t>(n), tail);
        } else if (word == "act") {
            game->act(static_cast<int32_t>(n), tail);
        } else if (word == "leave") {
            game->leave(static_cast<int32_t>(n));
        } else if (word == "wait") {
            // Reads all of rest rather than its first word, so "wait 500 ms" is refused.
            if (!read_whole(rest, n)) {
                report += where + ": wait needs milliseconds\n";
                return 2;
            }
            game->wait(n);
        } else if (word == "seed") {
            if (!read_whole(rest, n) || n < 0) {
                report += where + ": seed needs a whole number (0 or more)\n";
                return 2;
            }
            base::seed_random_number(static_cast<uint64_t>(n));
        } else {
            report += where + ": unknown step \"" + word +
                      "\" (script, join, act, leave, wait, seed, expect)\n";
            return 2;
        }
    }
    where = path + " at its end";
    // Errors of the last step have no later step to catch them, so they are looked at once more
    // here.
    if (auto e = unexpected_error()) return fail(*e);
    if (!game) {
        report += path + ": names no script\n";
        return 2;
    }
    report += path + ": " + std::to_string(steps) + " steps, " + std::to_string(checks) +
              " checks passed\n";
    return 0;
}

}  // namespace tools
