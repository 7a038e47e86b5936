/*
 * Turns the counters in metrics::gameserver and the live state of the game server core into two
 * texts: metric families for a scrape and the HTML body of a status page. Both entry points read
 * the core during the call and keep nothing afterwards. The core may have no game: the metrics
 * then report zero objects, while the status page leaves out its area section.
 */
#include "metrics/gameserver_view.h"

#include "base/text.h"
#include "metrics/counts.h"
#include "metrics/endpoint.h"
#include "script/machine.h"

namespace metrics {
namespace {

const char* state_name(gameserver::Vintor_GS_MainInterface::State s) {
    using State = gameserver::Vintor_GS_MainInterface::State;
    // There is no default case, so a compiler that checks enum switches can point out a state
    // added later; without a case of its own it would show as idle.
    switch (s) {
        case State::idle:
            return "idle";
        case State::starting:
            return "starting";
        case State::running:
            return "running";
        case State::removing:
            return "removing";
    }
    return "idle";
}

// The area as its change lines, each user's identifier digest left out: the page shows the
// game, not what proves a user.
std::string area_text(const model::VintorArea& area) {
    std::string text;
    for (size_t i = 0; i < area.object_count(); ++i) {
        const model::VintorObject& object = area.object_at(i);
        text += "+ " + object.name() + "\n";
        for (const http::OneHeader& v : object.values()) {
            // The "+ " line already carries the name. Names are compared upper-cased and trimmed,
            // so "name" is skipped too.
            if (base::upper_trim(v.theName) == "NAME") continue;
            text += object.name() + "." + v.theName + " = ";
            // The line itself stays, so the page still tells that the value exists: an object U
            // gives "U.USER_ID = (not shown)".
            text += base::upper_trim(v.theName) == "USER_ID" ? "(not shown)" : v.theValue;
            text += "\n";
        }
    }
    return text;
}

}  // namespace

void write_gameserver_metrics(TextWriter& out, const gameserver::Vintor_GS_MainInterface& core) {
    const GameServerCounts& c = metrics::gameserver;
    out.counter("vintor_gameserver_script_invocations_total",
                "Script invocations from outside: events, timers, the main function.",
                c.invocations);
    // The head is written even while there are no failures; the samples must follow it directly.
    out.family("vintor_gameserver_script_failures_total", "counter",
               "Run-time failures that ended a script invocation, by kind.");
    for (size_t i = 0; i < c.failures.size(); ++i)
        out.sample("vintor_gameserver_script_failures_total", c.failures.count_at(i),
                   {{"kind", c.failures.text_at(i)}});
    if (c.failures.other() > 0)
        out.sample("vintor_gameserver_script_failures_total", c.failures.other(),
                   {{"kind", TextCounts::kOtherText}});
    out.counter("vintor_gameserver_script_steps_total", "Steps the script's invocations took.",
                static_cast<uint64_t>(script::detail::steps_taken()));
    out.counter("vintor_gameserver_posts_total", "Posts of changes to the relay.", c.posts);
    out.counter("vintor_gameserver_relay_repeats_total",
                "Requests to the relay repeated after a failure.", c.repeats);
    out.counter("vintor_gameserver_action_lines_total",
                "Action lines read from the relay's action stream.", c.action_lines);
    const gameserver::Vintor_GS_AGame* game = core.game();
    // 0 stands for an empty area as well as for no game, so the family is on the page either way.
    out.gauge("vintor_gameserver_area_objects", "Objects in the game's area.",
              game != nullptr ? static_cast<double>(game->Get_Area().object_count()) : 0);
    out.gauge("vintor_gameserver_running", "1 while the relay has confirmed the game.",
              core.state() == gameserver::Vintor_GS_MainInterface::State::running ? 1 : 0);
    out.gauge("vintor_gameserver_last_relay_answer_timestamp_seconds",
              "When the relay last answered, in seconds since the epoch (0: never).",
              c.last_relay_answer_s);
}

std::string gameserver_status(const gameserver::Vintor_GS_MainInterface& core) {
    std::string b = "<p>Game ";
    b += state_name(core.state());
    b += "; relay " + escape_html(core.Get_myRelayServer()) + ", script " +
         escape_html(core.Get_mySkriptName()) + ".</p>\n";
    const gameserver::Vintor_GS_AGame* game = core.game();
    if (game != nullptr) {
        b += "<h2>Area (" + std::to_string(game->Get_Area().object_count()) + " objects)</h2>\n";
        // The dump is escaped once, after it is complete, so names and values are both covered.
        // escape_html keeps line feeds, which the pre element needs to show the lines apart.
        b += "<pre>" + escape_html(area_text(game->Get_Area())) + "</pre>\n";
    }
    return status_page("Vintor_GameServer", b);
}

}  // namespace metrics
