/*
 * Reports the relay in two forms, as metric families and as an HTML status page. Counters come
 * from metrics::relay, which is kept elsewhere; gauges are worked out anew by walking the games,
 * their users and their channels. Both forms find users through for_each_user, which goes by the
 * objects of a game's area and hands over a null channel where a user object has none. Nothing is
 * stored between calls, so a gauge falls again as soon as a stream closes or a queue empties.
 */
#include "metrics/relay_view.h"

#include <array>
#include <string_view>

#include "metrics/counts.h"
#include "metrics/endpoint.h"
#include "relay/protocol.h"

namespace metrics {
namespace {

// In the order of relay::Page, then the slot for pages the relay does not have.
constexpr std::array<std::string_view, RelayCounts::kPageSlots> kPageNames = {
    "newgame",    "newuser",    "data",     "actions", "action",
    "removegame", "removeuser", "gamelist", "ping",    "unknown"};
// Ping has to stay the last page: "ping" is at index 8, and 8 + 2 gives the ten slots. The
// assertion does not count the names, and a shorter initializer still compiles with empty names at
// its end, so a new page needs its name added above as well.
static_assert(static_cast<size_t>(relay::Page::Ping) + 2 == RelayCounts::kPageSlots,
              "one slot per page and one for the rest");

// Indexes the per-stream counter arrays too: slot 0 is the user streams, slot 1 the action
// streams.
constexpr std::array<std::string_view, kStreamKinds> kStreamNames = {"user", "action"};

struct Totals {
    uint64_t users = 0;
    uint64_t user_streams = 0;
    uint64_t action_streams = 0;
    uint64_t waiting_action_lines = 0;
    uint64_t waiting_action_bytes = 0;
    uint64_t queued_change_bytes = 0;
    uint64_t unsent_stream_bytes = 0;
};

// Calls f(index, object, channel) for the area's objects whose name yields a user index and passes
// over the others; a game without an area gives no calls. The order is that of the area's list,
// where a removal moves the last object into the gap, so indexes need not ascend. f must cope with
// a null channel and must not add or remove objects during the walk.
template <class F>
void for_each_user(relay::Vintor_RS_AGame& game, F&& f) {
    const model::VintorArea* area = game.area();
    if (area == nullptr) return;
    for (size_t i = 0; i < area->object_count(); ++i) {
        const model::VintorObject& object = area->object_at(i);
        const std::optional<int32_t> index = relay::user_index_of_object(object.name());
        if (!index) continue;
        f(*index, object, game.channel(*index));
    }
}

bool stream_open(relay::Vintor_RS_UserInterface& c) {
    return c.attached() && !c.cancelled();
}

// Starts from zero and adds up all games in one walk. The number of users is the game's own count,
// whereas stream and byte figures come from the channels found.
Totals totals(relay::Vintor_RS_MainInterface& relay) {
    Totals t;
    for (int32_t i = 0; i < relay.Get_GamesCount(); ++i) {
        relay::Vintor_RS_AGame& game = relay.game_at(static_cast<size_t>(i));
        t.users += static_cast<uint64_t>(game.Get_UserCount());
        for_each_user(game,
                      [&](int32_t, const model::VintorObject&, relay::Vintor_RS_UserInterface* c) {
                          // A user object without a channel has no stream and no bytes to add.
                          if (c == nullptr) return;
                          if (stream_open(*c)) ++t.user_streams;
                          // Added whether or not the stream is open, because a queue can be kept
                          // while its user has no stream.
                          t.queued_change_bytes += c->queued_bytes();
                          t.unsent_stream_bytes += c->unsent_bytes();
                      });
        if (const relay::Vintor_RS_GameServerInterface* g = game.game_server_channel()) {
            // The same condition as stream_open, which takes the user channel's type and so cannot
            // be called here.
            if (g->attached() && !g->cancelled()) ++t.action_streams;
            // Kept announcements count as waiting lines: 3 pending lines and 2 announcements add
            // 5. The status page shows the two numbers apart.
            t.waiting_action_lines += g->pending_lines() + g->kept_announcements();
            t.waiting_action_bytes += g->pending_bytes();
            // Shares one sum with the user streams: 100 unsent bytes there and 50 here are
            // reported as 150.
            t.unsent_stream_bytes += g->unsent_bytes();
        }
    }
    return t;
}

std::string number(uint64_t n) {
    return std::to_string(n);
}

// The first condition that holds decides the text, so the order matters: a closed stream is never
// described as held back, and a periodic stream that is held back is reported as held back, not as
// waiting for its tick.
std::string user_stream_state(relay::Vintor_RS_UserInterface& c) {
    if (!c.attached() || c.cancelled()) {
        if (c.waits_for_state())
            return "no stream; waits for one, which begins with the whole state";
        return "no stream; waits for one, its queue kept";
    }
    if (c.holding())
        return "open; held back: waits for its reader to take " + number(c.unsent_bytes()) +
               " unsent bytes";
    if (c.flushes_periodically()) return "open; periodic: waits for its next tick";
    return "open; waits for changes";
}

// A missing value reads as an empty text, so a user without "USER_NAME" gets an empty cell instead
// of a null dereference.
std::string value_of(const model::VintorObject& object, std::string_view name) {
    const std::string* v = object.find_value(name);
    return v != nullptr ? *v : std::string();
}

}  // namespace

void write_relay_metrics(TextWriter& out, relay::Vintor_RS_MainInterface& relay) {
    const RelayCounts& c = metrics::relay;
    out.family("vintor_relay_requests_total", "counter",
               "Requests answered or taken over, by page.");
    for (size_t i = 0; i < kPageNames.size(); ++i)
        out.sample("vintor_relay_requests_total", c.requests[i], {{"page", kPageNames[i]}});
    out.family("vintor_relay_error_answers_total", "counter",
               "Error answers, by their reason text.");
    for (size_t i = 0; i < c.error_answers.size(); ++i)
        out.sample("vintor_relay_error_answers_total", c.error_answers.count_at(i),
                   {{"error", c.error_answers.text_at(i)}});
    if (c.error_answers.other() > 0)
        out.sample("vintor_relay_error_answers_total", c.error_answers.other(),
                   {{"error", TextCounts::kOtherText}});
    out.counter("vintor_relay_games_created_total", "Games created.", c.games_created);
    out.counter("vintor_relay_users_joined_total", "Users who joined a game.", c.users_joined);

    // Writes one family with a sample per stream kind, zeros included, so both label values are
    // present from the first scrape.
    const auto per_stream = [&out](std::string_view name, std::string_view help,
                                   const std::array<uint64_t, kStreamKinds>& values) {
        out.family(name, "counter", help);
        for (size_t i = 0; i < kStreamKinds; ++i)
            out.sample(name, values[i], {{"stream", kStreamNames[i]}});
    };
    per_stream("vintor_relay_stream_bytes_total",
               "Bytes of change and action lines written into open streams.", c.stream_bytes);
    per_stream("vintor_relay_stream_lines_total",
               "Change and action lines written into open streams.", c.stream_lines);
    per_stream("vintor_relay_streams_held_total",
               "Streams that held back what they had to write because their reader fell behind.",
               c.streams_held);
    per_stream("vintor_relay_streams_closed_total",
               "Streams closed because what they held back passed their bound.", c.streams_closed);

    // Taken once, so that the gauges below describe the same walk over the games.
    const Totals t = totals(relay);
    out.gauge("vintor_relay_up", "1 while the relay server runs.", relay.running() ? 1 : 0);
    out.gauge("vintor_relay_games", "Games hosted now.", relay.Get_GamesCount());
    out.gauge("vintor_relay_users", "Users of all games now.", static_cast<double>(t.users));
    // gauge() writes a family of one sample; with two label values the head has to be written once
    // and the samples separately.
    out.family("vintor_relay_open_streams", "gauge", "Open long-lived answers now, by kind.");
    out.sample("vintor_relay_open_streams", t.user_streams, {{"stream", "user"}});
    out.sample("vintor_relay_open_streams", t.action_streams, {{"stream", "action"}});
    out.gauge("vintor_relay_waiting_action_lines",
              "Action lines waiting for their game server's action stream.",
              static_cast<double>(t.waiting_action_lines));
    out.gauge("vintor_relay_waiting_action_bytes", "Bytes of the waiting action lines.",
              static_cast<double>(t.waiting_action_bytes));
    out.gauge("vintor_relay_queued_change_bytes",
              "Bytes of change lines queued for users and not yet written.",
              static_cast<double>(t.queued_change_bytes));
    out.gauge("vintor_relay_unsent_stream_bytes",
              "Bytes written into streams that their connections have not sent yet.",
              static_cast<double>(t.unsent_stream_bytes));
    out.gauge("vintor_relay_request_handlers",
              "Request handlers; one whose connection ended or became a stream goes within a "
              "second.",
              static_cast<double>(relay.handler_count()));
}

std::string relay_status(relay::Vintor_RS_MainInterface& relay) {
    std::string b;
    b += "<p>Relay server ";
    b += relay.running() ? "running on port " + std::to_string(relay.Get_ServerPort()) : "stopped";
    b += "; " + std::to_string(relay.Get_GamesCount()) + " games.</p>\n";
    for (int32_t i = 0; i < relay.Get_GamesCount(); ++i) {
        relay::Vintor_RS_AGame& game = relay.game_at(static_cast<size_t>(i));
        // The game's name is free text and is escaped before it joins the markup; the numbers
        // around it need no escaping.
        b += "<h2>Game " + std::to_string(game.Get_Index()) + ": " +
             escape_html(game.Get_GameName()) + "</h2>\n";
        b += "<p>" + std::to_string(game.Get_UserCount()) + " users; " +
             std::to_string(game.pending_changes()) + " changes pending for the streams.</p>\n";
        b += "<table><tr><th>user</th><th>name</th><th>address</th><th>stream</th>"
             "<th>queued changes (bytes)</th><th>unsent bytes</th></tr>\n";
        for_each_user(game, [&](int32_t index, const model::VintorObject& object,
                                relay::Vintor_RS_UserInterface* c) {
            b += "<tr><td>" + std::to_string(index) + "</td><td>" +
                 escape_html(value_of(object, "USER_NAME")) + "</td>";
            // The index and name cells are already written, so this branch adds the remaining four
            // of the six columns: address, stream, queued bytes and unsent bytes.
            if (c == nullptr) {
                b += "<td></td><td>none (an object of the game "
                     "server)</td><td></td><td></td></tr>\n";
                // Leaves the callback for this object; the walk goes on with the next one.
                return;
            }
            b += "<td>" + escape_html(c->Get_ClientIP()) + "</td><td>" +
                 escape_html(user_stream_state(*c)) + "</td><td>" + number(c->queued_bytes()) +
                 "</td><td>" + number(c->unsent_bytes()) + "</td></tr>\n";
        });
        b += "</table>\n";
        const relay::Vintor_RS_GameServerInterface* g = game.game_server_channel();
        b += "<p>Action stream: ";
        if (g == nullptr) {
            b += "none";
        } else {
            const bool open = g->attached() && !g->cancelled();
            b += open ? "open from " + escape_html(g->Get_ClientIP()) : std::string("not open");
            // The counts are shown for a closed stream as well, since lines can wait while no
            // action stream is open.
            b += "; " + number(g->pending_lines()) + " action lines (" +
                 number(g->pending_bytes()) + " bytes) and " + number(g->kept_announcements()) +
                 " announcements waiting; ";
            // Checked before holding(), so a channel without an open stream is said to wait for
            // the next one whatever it still holds.
            if (!open) {
                b += "waits for the game server's next action stream";
            } else if (g->holding()) {
                b += "held back: waits for the game server to take " + number(g->unsent_bytes()) +
                     " unsent bytes";
            } else {
                b += "waits for actions";
            }
        }
        b += ".</p>\n";
    }
    return status_page("Vintor_RelayServer", b);
}

}  // namespace metrics
