// A relay driven by a sequence of requests read from the input: new games and users, posts of
// change lines (the relay's own GLOBALS values and USERn objects among them), users' streams
// opened over loopback connections (at once or periodically flushed, read or left unread),
// closed and opened again, actions, removals and game lists. After every step the loop runs
// until nothing is left to do, and then: what each user that opened its stream when it joined
// and kept it open has received, applied to a fresh area as a player applies it, gives the
// objects and values of the relay's copy; an open stream that flushes at once keeps nothing
// queued; held queues and waiting actions stay within their bounds; and no two games in the
// game list share an index.
//
// The input is a list of steps, each a byte naming the step and the bytes it reads (a missing
// byte reads as 0):
//   0 new game      name (length byte, then text)
//   1 new user      game, name choice
//   2 post data     game, flags (bit 0 wrong identifier, bits 1-3 repetitions), line count,
//                   then the lines, each a template byte and its parts
//   3 open stream   game, user, interval choice, flags (bit 0 wrong identifier, bit 1 small
//                   receive buffer)
//   4 close stream  stream, flags (bit 0 reset)
//   5 reading       a stream to stop or go on reading: below 128 a user's, from 128 on a
//                   game's action stream
//   6 post action   game, user, flags (bit 0 wrong identifier, bits 1-2 repetitions), text choice
//   7 remove user   game, user, flags (bit 0 wrong identifier)
//   8 remove game   game, flags (bit 0 wrong identifier)
//   9 game list     format choice
//  10 action stream game, flags (bit 0 wrong identifier, bit 1 small receive buffer): opens
//                   one, or closes the open one
//  11 wait          milliseconds (so that periodic streams tick)
// Timer ticks come in real time, so where a tick falls between two steps may differ from one
// run to the next; the checks hold wherever it falls.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"
#include "model/area.h"
#include "model/change.h"
#include "model/list_ops.h"
#include "net/event_loop.h"
#include "relay/hosted_game.h"
#include "relay/identifiers.h"
#include "relay/protocol.h"
#include "relay/registry.h"
#include "relay/user_channel.h"
#include "relay_stream_client.h"
#include "visible.h"

namespace {

using model::ChangeQueue;
using model::VintorArea;

// Bounds small enough for a few kilobytes of input to reach them.
constexpr relay::RelayBounds kBounds{
    .stream_hold_bytes = 2048,
    .stream_queue_bytes = 16 * 1024,
    .waiting_action_bytes = 1024,
    .stream_hold_grace_ms = 0,
};
// Games a relay accepts, so that the limit is reached too.
constexpr int32_t kMostGames = 4;
// Waits in one input: each costs real time.
constexpr int kMostWaits = 8;
// How long the loop may take to come to rest after a step; a loopback relay needs far less.
constexpr int kSettleMs = 2000;
// How long what the relay wrote may take to reach its reader once the relay is at rest.
constexpr int kArrivalMs = 1000;
// How long a stream request may take to be answered.
constexpr int kAnswerMs = 2000;
// Interval header values a stream asks for: at once, ticking within an input, never ticking.
constexpr int32_t kIntervals[] = {0, 0, 0, 1, 2, 5, 100000, 0};

// With VINTOR_RELAY_FUZZ_TRACE set, every step is told on standard error (to read a finding).
void trace(const std::string& what) {
    static const bool on = std::getenv("VINTOR_RELAY_FUZZ_TRACE") != nullptr;
    if (on) std::fprintf(stderr, "step: %s\n", what.c_str());
}

[[noreturn]] void fault(const std::string& what) {
    std::fprintf(stderr, "relay: %s\n", what.c_str());
    std::abort();
}

using fuzz::visible;

// Objects and their values, ignoring the order of both. An empty value is left out: its line
// ("O.V = ") does not read back, and to every later change an empty value and a missing one
// are the same.
using Snapshot = std::vector<std::map<std::string, std::string>>;

Snapshot snapshot(const VintorArea& area) {
    Snapshot out;
    for (size_t i = 0; i < area.object_count(); ++i) {
        std::map<std::string, std::string> values;
        for (const auto& v : area.object_at(i).values())
            if (!v.theValue.empty()) values[v.theName] = v.theValue;
        out.push_back(std::move(values));
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string describe(const Snapshot& s) {
    std::string out;
    for (const auto& object : s) {
        out += "  {";
        for (const auto& [name, value] : object) out += " " + name + "=" + visible(value);
        out += " }\n";
    }
    return out;
}

void apply_changes(VintorArea& area, const ChangeQueue& changes) {
    for (const model::ChangePtr& c : changes) area.Make_Change(*c);
}

// Whether the area's text, read back by a player, gives the area: what a stream promises to
// rebuild begins with that text, and some areas have none that reads back (names a line cannot
// carry, objects sharing a name).
bool text_reads_back(const VintorArea& area) {
    VintorArea again;
    apply_changes(again, model::ParseChanges(area.ToString()));
    return snapshot(again) == snapshot(area);
}

std::vector<std::string> object_names(const VintorArea& area) {
    std::vector<std::string> names;
    for (size_t i = 0; i < area.object_count(); ++i) names.push_back(area.object_at(i).name());
    return names;
}

bool shares_a_name(std::vector<std::string> names) {
    std::sort(names.begin(), names.end());
    return std::adjacent_find(names.begin(), names.end()) != names.end();
}

// Whether two objects share a name at some point while the relay applies a post's changes, in
// turn, to objects named `names` (in list order). Queues compact only changes of objects that
// never share a name. The relay keeps GLOBALS from being removed or renamed; its own change
// when a user's object goes touches no name. `after` gets the names as they end up.
bool post_shares_a_name(std::vector<std::string> names, const ChangeQueue& changes,
                        std::vector<std::string>& after) {
    bool shared = shares_a_name(names);
    auto first = [&](const std::string& n) { return std::find(names.begin(), names.end(), n); };
    for (const model::ChangePtr& c : changes) {
        const std::string n = base::upper_trim(c->ObjectName);
        if (c->ObjectFunction == model::kObjectCreated) {
            if (first(n) == names.end()) names.push_back(n);
        } else if (c->ObjectFunction == model::kObjectRemoved) {
            if (n == "GLOBALS") continue;
            auto at = first(n);
            if (at == names.end()) continue;
            *at = names.back();
            names.pop_back();
        } else if (c->ObjectFunction == model::kValueChange &&
                   base::upper_trim(c->ValueName) == "NAME") {
            if (n == "GLOBALS") continue;
            auto at = first(n);
            if (at == names.end()) continue;
            switch (c->SetType) {
                case model::kSet:
                    *at = c->theValue;
                    break;
                case model::kAdd:
                    *at = model::ListAdd(*at, c->theValue);
                    break;
                case model::kRemove:
                    *at = model::ListRemove(*at, c->theValue);
                    break;
                case model::kSetEnd:
                    *at = model::ListSetEnd(*at, c->theValue, c->theRestOfValue, true);
                    break;
                default:
                    break;
            }
            shared = shared || shares_a_name(names);
        }
    }
    after = std::move(names);
    return shared;
}

// The input, read a byte at a time; past its end every byte is 0.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool more() const { return at_ < size_; }
    uint8_t byte() { return at_ < size_ ? data_[at_++] : 0; }
    size_t pick(size_t count) { return count == 0 ? 0 : byte() % count; }
    // A text of up to `most` bytes: a length byte, then that many bytes.
    std::string text(size_t most) {
        const size_t want = pick(most + 1);
        const size_t n = std::min(want, size_ - at_);
        std::string out(reinterpret_cast<const char*>(data_ + at_), n);
        at_ += n;
        return out;
    }

  private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// A name as a client's header carries it: no line break, no blanks around it.
std::string header_text(std::string text) {
    std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
    return base::trim(text);
}

struct Stream {
    std::unique_ptr<fuzz::StreamClient> client;
    int32_t interval = 0;
    bool paused = false;
    bool closed_here = false;
    // The relay logged that this connection's changes waited, or that it closed it at the bound.
    bool held = false;
    bool cut = false;
};

struct User {
    int32_t index = 0;
    std::string id;
    std::string name;
    // Its streams in the order they were opened; each newer one replaced the one before.
    std::vector<Stream*> streams;
    // Still owed the whole state and every change: it joined and opened its stream at a state
    // that reads back, and neither it nor the relay has closed that stream (a newer one of its
    // own taking over is no close), and no compaction had to cover objects sharing a name.
    bool promised = true;
    // What its streams brought, read by a player: the streams applied so far and how much of
    // the one being applied.
    std::unique_ptr<VintorArea> seen = std::make_unique<VintorArea>();
    size_t applying = 0;
    size_t used = 0;
};

struct Game {
    relay::Vintor_RS_AGame* game = nullptr;  // none once removed
    std::string id;
    int32_t first_index = 0;
    std::vector<User> users;
    std::unique_ptr<fuzz::StreamClient> actions;
    bool actions_paused = false;
    // Bytes of the relay's own announcements (joins, removals) queued for the game server:
    // they are not refused at the action bound.
    size_t own_action_bytes = 0;
    // The game had objects sharing a name during the current step.
    bool shared_names = false;
};

class Harness {
  public:
    Harness() {
        relay::RelayProgram program;
        program.MaxGamesCount = [] { return kMostGames; };
        program.bounds = kBounds;
        relay_ = std::make_unique<relay::Vintor_RS_MainInterface>(loop_, std::move(program));
        relay_->OnLogMessage = [this](const std::string& text) { on_log(text); };
        if (!relay_->Start_Server(0)) fault("the relay did not start");
        port_ = relay_->Get_ServerPort();
    }
    ~Harness() {
        for (auto& s : streams_) s->client->close(true);
        for (Game& g : games_)
            if (g.actions) g.actions->close(true);
        relay_->Stop_Server();
        loop_.poll();
        relay_.reset();
        loop_.poll();
    }

    void run(Input& in) {
        while (in.more()) {
            step(in);
            settle();
            check(false);
        }
        // The end: every stream is read to the end of what the relay has for it.
        for (auto& s : streams_) s->paused = false;
        for (Game& g : games_) g.actions_paused = false;
        settle();
        wait_for_replaced_streams();
        check(true);
    }

  private:
    // The user is owed nothing more from here on; why is told when tracing.
    static void let_go(User& u, const char* why) {
        if (u.promised) trace("user " + std::to_string(u.index) + " is owed no state: " + why);
        u.promised = false;
    }

    void step(Input& in) {
        switch (in.pick(12)) {
            case 0:
                new_game(in);
                break;
            case 1:
                new_user(in);
                break;
            case 2:
                post_data(in);
                break;
            case 3:
                open_stream(in);
                break;
            case 4:
                close_stream(in);
                break;
            case 5:
                toggle_reading(in);
                break;
            case 6:
                post_action(in);
                break;
            case 7:
                remove_user(in);
                break;
            case 8:
                remove_game(in);
                break;
            case 9:
                game_list(in);
                break;
            case 10:
                action_stream(in);
                break;
            case 11:
                wait(in);
                break;
        }
    }

    // The game a byte names: one of those created (removed ones too), or none.
    Game* pick_game(Input& in) {
        const uint8_t b = in.byte();
        if (games_.empty() || b == 255) return nullptr;
        return &games_[b % games_.size()];
    }
    // The index to address a game by: its own as it is now, the last it had, or none.
    int32_t index_of(const Game* g) const {
        if (!g) return 77;
        return g->game ? g->game->Get_Index() : g->first_index;
    }
    User* pick_user(Input& in, Game* g) {
        const uint8_t b = in.byte();
        if (!g || g->users.empty() || b == 255) return nullptr;
        return &g->users[b % g->users.size()];
    }
    static std::string wrong(const std::string& id) { return id.empty() ? "x" : id + "x"; }

    void new_game(Input& in) {
        const std::string name = header_text(in.text(12));
        int32_t index = 0;
        std::string id;
        const std::string error = relay_->cmd_NewGame(name, index, id);
        trace("new game " + visible(name) + ": " + (error.empty() ? std::to_string(index) : error));
        if (!error.empty()) return;
        Game g;
        g.game = relay_->game(index);
        if (!g.game) fault("a new game is not found by its index");
        g.id = id;
        g.first_index = index;
        games_.push_back(std::move(g));
    }

    void new_user(Input& in) {
        Game* g = pick_game(in);
        static const char* const kNames[] = {"Ann", "Bob", "", "  Cid", "D;e", "x|y"};
        const uint8_t c = in.byte();
        const std::string name = header_text(c % 8 < 6 ? kNames[c % 6] : in.text(10));
        int32_t user_index = 0;
        std::string id;
        // A removed game's index may have been taken by another game since.
        relay::Vintor_RS_AGame* found = relay_->game(index_of(g));
        const std::string error = relay_->cmd_NewUser(index_of(g), name, user_index, id);
        trace("new user " + visible(name) + " in game " + std::to_string(index_of(g)) + ": " +
              (error.empty() ? std::to_string(user_index) : error));
        if (!error.empty()) return;
        g = nullptr;
        for (Game& each : games_)
            if (found && each.game == found) g = &each;
        if (!g) fault("a user joined a game that is not there");
        User u;
        u.index = user_index;
        u.id = id;
        u.name = name;
        if (!text_reads_back(*g->game->area())) let_go(u, "the state it joined does not read back");
        g->users.push_back(std::move(u));
        g->own_action_bytes += relay::join_action(name, relay::identifier_digest(id)).size();
    }

    // The parts of change lines.
    std::string object_name(Input& in) {
        static const char* const kObjects[] = {
            "A", "B", "C", "a", "A B", "GLOBALS", "USER1", "USER2", "user3", " b ", "USER05", "Z"};
        const uint8_t b = in.byte();
        return b % 16 < 12 ? kObjects[b % 12] : in.text(6);
    }
    std::string value_name(Input& in) {
        static const char* const kValues[] = {"V",         "W",          "NAME", "INVISIBLE",
                                              "USER_LIST", "GAME_INDEX", "X.Y",  "CAMERA_X"};
        const uint8_t b = in.byte();
        return b % 12 < 8 ? kValues[b % 8] : in.text(6);
    }
    std::string value(Input& in) {
        static const char* const kTexts[] = {"1",     "2",    "|",    "|a|", "a",
                                             "|a|b|", "  12", "x\ny", "A",   "|v1|w2|"};
        const uint8_t b = in.byte();
        return b % 16 < 10 ? kTexts[b % 10] : in.text(12);
    }
    std::string game_index_text(Input& in) {
        static const char* const kNumbers[] = {"1",          "2",          "3",   "0", "-1",
                                               "2147483647", "2147483648", "1.5", "x", "4"};
        const uint8_t b = in.byte();
        if (b % 16 < 10 || games_.empty()) return kNumbers[b % 10];
        // Another game's index, so that two games may come to share one.
        return std::to_string(index_of(&games_[b % games_.size()]));
    }
    std::string counter_text(Input& in) {
        static const char* const kCounters[] = {"0",           "5",  "2147483646", "2147483647",
                                                "99999999999", "-3", "abc",        "3"};
        return kCounters[in.pick(8)];
    }
    std::string user_object(Input& in) { return "USER" + std::to_string(1 + in.pick(6)); }

    std::string change_line(Input& in) {
        static const char* const kListOps[] = {" += ", " -= ", " = "};
        switch (in.pick(16)) {
            case 0:
                return "+ " + object_name(in);
            case 1:
                return "- " + object_name(in);
            case 2:
            case 14: {
                std::string o = object_name(in), v = value_name(in);
                return o + "." + v + " = " + value(in);
            }
            case 3: {
                std::string o = object_name(in), v = value_name(in);
                return o + "." + v + " += " + value(in);
            }
            case 4: {
                std::string o = object_name(in), v = value_name(in);
                return o + "." + v + " -= " + value(in);
            }
            case 5: {
                std::string o = object_name(in), v = value_name(in), rest = value(in);
                return o + "." + v + " " + rest + " " + value(in);
            }
            case 6: {
                std::string o = object_name(in);
                return o + ".NAME = " + object_name(in);
            }
            case 7:
                return "GLOBALS.GAME_INDEX = " + game_index_text(in);
            case 8: {
                std::string op = kListOps[in.pick(3)];
                return "GLOBALS.USER_LIST" + op + std::to_string(1 + in.pick(6));
            }
            case 9:
                return "GLOBALS.GAME_NAME = " + value(in);
            case 10:
                return "GLOBALS.USER_INDEXCOUNTER = " + counter_text(in);
            case 11:
                return "- " + user_object(in);
            case 12: {
                std::string o = user_object(in), v = value_name(in);
                return o + "." + v + " = " + value(in);
            }
            case 13:
                return in.text(24);
            default:
                return "+ " + user_object(in);
        }
    }

    void post_data(Input& in) {
        Game* g = pick_game(in);
        const uint8_t flags = in.byte();
        static const int kRepetitions[] = {1, 1, 1, 1, 2, 4, 16, 64};
        const int repetitions = kRepetitions[(flags >> 1) & 7];
        const size_t count = 1 + in.pick(8);
        std::string lines;
        for (size_t i = 0; i < count; ++i) lines += change_line(in) + "\r\n";
        std::string data;
        for (int i = 0; i < repetitions; ++i) data += lines;

        // Which names the objects have on the way, looked at before the relay has it.
        std::vector<std::string> expected;
        bool shared = false;
        if (g && g->game)
            shared = post_shares_a_name(object_names(*g->game->area()), model::ParseChanges(data),
                                        expected);
        const std::string id = flags & 1 ? wrong(g ? g->id : "") : (g ? g->id : "");
        const std::string error = relay_->cmd_PostData(index_of(g), id, data);
        trace("post to game " + std::to_string(index_of(g)) + " (" + std::to_string(repetitions) +
              " times): " + visible(lines) + ": " + (error.empty() ? "ok" : error));
        if (!error.empty() || !g || !g->game) return;
        std::vector<std::string> names = object_names(*g->game->area());
        std::sort(names.begin(), names.end());
        std::sort(expected.begin(), expected.end());
        // Should the relay have taken another way with the names than the one looked at, no
        // stream is held to a compaction that may have covered objects sharing a name.
        if (names != expected) shared = true;
        g->shared_names = g->shared_names || shared;
    }

    void open_stream(Input& in) {
        Game* g = pick_game(in);
        User* u = pick_user(in, g);
        const int32_t interval = kIntervals[in.pick(8)];
        const uint8_t flags = in.byte();
        const int32_t user_index = u ? u->index : 99;
        const std::string id = u ? (flags & 1 ? wrong(u->id) : u->id) : "x";
        // Before the relay reads the request: the state the new stream begins with.
        const bool reads_back = g && g->game && text_reads_back(*g->game->area());
        // A stream that takes over from one still open goes on where that one ends; the relay
        // ends that one as soon as it reads the request.
        const bool follows_open = u && !u->streams.empty() && !u->streams.back()->closed_here &&
                                  !u->streams.back()->client->ended();
        auto stream = std::make_unique<Stream>();
        stream->interval = interval;
        stream->client = std::make_unique<fuzz::StreamClient>(port_, (flags & 2) != 0);
        stream->client->send("GET /data HTTP/1.1\r\nIndex: " + std::to_string(index_of(g)) +
                             "\r\nUser_Index: " + std::to_string(user_index) + "\r\nUser_ID: " +
                             id + "\r\nInterval: " + std::to_string(interval) + "\r\n\r\n");
        fuzz::StreamClient& client = *stream->client;
        pump_until([&] { return client.read_some(), client.has_head() || client.ended(); },
                   kAnswerMs);
        trace("open stream: game " + std::to_string(index_of(g)) + " user " +
              std::to_string(user_index) + " Interval " + std::to_string(interval) +
              (flags & 1 ? " wrong id" : "") + (flags & 2 ? " slow" : "") + ": " +
              visible(client.status_line()) + (client.ended() ? ", ended" : ""));
        if (!client.opened()) {
            // Refused: the connection has no further use.
            client.close(true);
            return;
        }
        if (!u) fault("a stream was opened for no user");
        if (u->streams.empty()) {
            if (!reads_back) let_go(*u, "the state its stream opened at does not read back");
        } else if (!follows_open) {
            let_go(*u, "its new stream follows one that was closed");
        }
        u->streams.push_back(stream.get());
        streams_.push_back(std::move(stream));
    }

    Stream* pick_stream(Input& in) {
        const uint8_t b = in.byte();
        if (streams_.empty()) return nullptr;
        return streams_[b % streams_.size()].get();
    }

    void close_stream(Input& in) {
        Stream* s = pick_stream(in);
        const uint8_t flags = in.byte();
        if (!s || s->closed_here) return;
        trace(std::string("close stream ") + (flags & 1 ? "with a reset" : ""));
        s->closed_here = true;
        s->client->close(flags & 1);
        // Until the relay has heard of it, a change may still go to the closed connection.
        for (int i = 0; i < 3; ++i) settle();
    }

    void toggle_reading(Input& in) {
        const uint8_t b = in.byte();
        if (b & 0x80) {
            if (games_.empty()) return;
            Game& g = games_[b % games_.size()];
            g.actions_paused = !g.actions_paused;
            trace(g.actions_paused ? "stop reading an action stream"
                                   : "read an action stream again");
            return;
        }
        Stream* s = streams_.empty() ? nullptr : streams_[b % streams_.size()].get();
        if (s) s->paused = !s->paused;
        if (s) trace(s->paused ? "stop reading a stream" : "read a stream again");
    }

    void post_action(Input& in) {
        Game* g = pick_game(in);
        User* u = pick_user(in, g);
        const uint8_t flags = in.byte();
        static const int kRepetitions[] = {1, 4, 16, 64};
        const int repetitions = kRepetitions[(flags >> 1) & 3];
        static const char* const kActions[] = {"|jump;|", "run;", "|new;x;|",
                                               "|a|b;c|", "",     "x\r\ny"};
        const uint8_t c = in.byte();
        const std::string text = c % 8 < 6 ? kActions[c % 6] : in.text(16);
        const std::string id = u ? (flags & 1 ? wrong(u->id) : u->id) : "x";
        std::string error;
        int posted = 0;
        while (posted < repetitions && error.empty()) {
            error = relay_->cmd_PostAction(index_of(g), u ? u->index : 99, id, text);
            if (error.empty()) ++posted;
        }
        trace("post action " + visible(text) + ": " + std::to_string(posted) + " of " +
              std::to_string(repetitions) + (error.empty() ? "" : ", then " + error));
    }

    void remove_user(Input& in) {
        Game* g = pick_game(in);
        User* u = pick_user(in, g);
        const uint8_t flags = in.byte();
        const std::string id = u ? (flags & 1 ? wrong(u->id) : u->id) : "x";
        const std::string error = relay_->cmd_RemoveUser(index_of(g), u ? u->index : 99, id);
        trace("remove user " + std::to_string(u ? u->index : 99) + ": " +
              (error.empty() ? "ok" : error));
        if (error.empty() && g) g->own_action_bytes += relay::kRemoveAction.size();
    }

    void remove_game(Input& in) {
        Game* g = pick_game(in);
        const uint8_t flags = in.byte();
        const std::string id = g ? (flags & 1 ? wrong(g->id) : g->id) : "x";
        const int32_t index = index_of(g);
        relay::Vintor_RS_AGame* found = relay_->game(index);
        const std::string error = relay_->cmd_RemoveGame(index, id);
        trace("remove game " + std::to_string(index) + ": " + (error.empty() ? "ok" : error));
        if (!error.empty()) return;
        // The game removed is the one the relay found under that index, which may be another
        // of those created when two share an index.
        for (Game& each : games_)
            if (each.game == found) {
                each.game = nullptr;
                for (User& u : each.users) let_go(u, "its game was removed");
            }
    }

    void game_list(Input& in) {
        static const char* const kFormats[] = {"", "html", "text/plain", " LIST ", "xml"};
        std::string data, content_type;
        relay_->cmd_GetGameList(kFormats[in.pick(5)], "127.0.0.1", data, content_type);
    }

    void action_stream(Input& in) {
        Game* g = pick_game(in);
        const uint8_t flags = in.byte();
        if (!g) return;
        if (g->actions && !g->actions->ended()) {
            trace("close action stream");
            g->actions->close(flags & 1);
            g->actions.reset();
            for (int i = 0; i < 3; ++i) settle();
            return;
        }
        const std::string id = flags & 1 ? wrong(g->id) : g->id;
        g->actions = std::make_unique<fuzz::StreamClient>(port_, (flags & 2) != 0);
        g->actions->send("GET /actions HTTP/1.1\r\nIndex: " + std::to_string(index_of(g)) +
                         "\r\nID: " + id + "\r\n\r\n");
        fuzz::StreamClient& client = *g->actions;
        pump_until([&] { return client.read_some(), client.has_head() || client.ended(); },
                   kAnswerMs);
        trace("open action stream: " + visible(client.status_line()));
    }

    void wait(Input& in) {
        const int ms = 1 + static_cast<int>(in.pick(4));
        if (waits_ >= kMostWaits) return;
        ++waits_;
        trace("wait " + std::to_string(ms) + " ms");
        loop_.run_for(ms);
    }

    // The relay's log tells which streams it held back or closed at the bound.
    void on_log(const std::string& text) {
        trace("relay log: " + visible(text));
        const bool held = text.find("too slowly: changes wait") != std::string::npos;
        const bool cut = text.find("bytes of its user stream unread") != std::string::npos;
        if (!held && !cut) return;
        int index = 0, user_index = 0;
        const size_t at = text.rfind("(Index=");
        if (at == std::string::npos ||
            std::sscanf(text.c_str() + at, "(Index=%d, User_Index=%d)", &index, &user_index) != 2)
            fault("a stream bound's log line names no user: " + text);
        for (Game& g : games_) {
            if (!g.game || g.game->Get_Index() != index) continue;
            for (User& u : g.users) {
                if (u.index != user_index || u.streams.empty()) continue;
                Stream& s = *u.streams.back();
                s.held = true;
                if (cut) s.cut = true;
            }
        }
    }

    // Reads every stream that is being read; returns the bytes read.
    size_t read_all() {
        size_t got = 0;
        for (auto& s : streams_)
            if (!s->paused && !s->closed_here) got += s->client->read_some();
        for (Game& g : games_)
            if (g.actions && !g.actions_paused) got += g.actions->read_some();
        return got;
    }

    template <class Done>
    void pump_until(Done done, int ms) {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (true) {
            loop_.poll();
            read_all();
            if (done() || std::chrono::steady_clock::now() >= limit) return;
        }
    }

    // Whether every stream that is being read has been sent all it was given.
    bool streams_sent() {
        for (Game& g : games_) {
            if (!g.game) continue;
            for (User& u : g.users) {
                if (u.streams.empty()) continue;
                const Stream& s = *u.streams.back();
                if (s.paused || s.closed_here) continue;
                relay::Vintor_RS_UserInterface* channel = g.game->channel(u.index);
                if (channel && channel->unsent_bytes() > 0) return false;
            }
        }
        return true;
    }

    // Runs the loop until it has nothing left to do now and the streams read have all the
    // relay has sent them.
    void settle() {
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kSettleMs);
        int quiet = 0;
        while (quiet < 3 && std::chrono::steady_clock::now() < limit) {
            const size_t ran = loop_.poll();
            const size_t got = read_all();
            if (ran == 0 && got == 0 && streams_sent())
                ++quiet;
            else
                quiet = 0;
        }
        for (Game& g : games_) {
            if (!g.game || !g.shared_names) continue;
            g.shared_names = false;
            // Objects that shared a name while a user's changes were compacted: queued for a
            // user without a stream, taken at a periodic stream's tick, or held back.
            for (User& u : g.users) {
                if (u.streams.empty()) {
                    let_go(u, "objects shared a name while it had no stream");
                    continue;
                }
                const Stream& s = *u.streams.back();
                if (s.interval != 0 || s.held || s.paused)
                    let_go(u, "objects shared a name while its changes were compacted");
            }
        }
    }

    // A stream that a newer one of its user took over is ended by the relay once what was
    // written to it has gone.
    void wait_for_replaced_streams() {
        pump_until(
            [&] {
                for (Game& g : games_)
                    for (User& u : g.users)
                        for (size_t i = 0; i + 1 < u.streams.size(); ++i)
                            if (u.promised && !u.streams[i]->client->ended()) return false;
                return true;
            },
            kSettleMs);
    }

    void check(bool at_end) {
        for (Game& g : games_) {
            if (!g.game) continue;
            if (g.game->area() && shares_a_name(object_names(*g.game->area())))
                g.shared_names = true;
            check_bounds(g);
        }
        check_game_list();
        if (at_end)
            for (Game& g : games_) check_announcements(g);
        // The relay may have handed the last bytes to a connection whose reader's window was
        // full: they are on their way in the system, not in the relay, until they arrive.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kArrivalMs);
        while (true) {
            const std::string failure = check_streams(at_end);
            if (failure.empty()) return;
            if (std::chrono::steady_clock::now() >= limit) fault(failure);
            loop_.poll();
            read_all();
        }
    }

    // What is wrong with the first user whose streams do not give the relay's state; empty
    // text when none.
    std::string check_streams(bool at_end) {
        for (Game& g : games_) {
            if (!g.game) continue;
            std::unique_ptr<Snapshot> relay_state;
            for (User& u : g.users) {
                std::string failure = check_user(g, u, at_end, relay_state);
                if (!failure.empty()) return failure;
            }
        }
        return {};
    }

    void check_bounds(Game& g) {
        for (User& u : g.users) {
            relay::Vintor_RS_UserInterface* channel = g.game->channel(u.index);
            if (!channel) continue;
            const size_t queued = channel->queued_bytes();
            if (channel->holding() && queued > kBounds.stream_queue_bytes + kLongestLine)
                fault("a held stream's queue holds " + std::to_string(queued) + " bytes (user " +
                      std::to_string(u.index) + ")");
            if (channel->attached() && !channel->flushes_periodically() && !channel->holding() &&
                queued != 0)
                fault("a stream that flushes at once keeps " + std::to_string(queued) +
                      " bytes queued (user " + std::to_string(u.index) + ")");
        }
        // Changes wait in the game only for periodic streams, and not many: a stream too far
        // behind is handed them.
        if (g.game->pending_changes() > kMostPendingChanges)
            fault("the game keeps " + std::to_string(g.game->pending_changes()) +
                  " changes for its streams");
        const relay::Vintor_RS_GameServerInterface* server = g.game->game_server_channel();
        if (server && server->holding() &&
            server->pending_bytes() > kBounds.stream_queue_bytes + kLongestLine)
            fault("a held action stream's queue holds " + std::to_string(server->pending_bytes()) +
                  " bytes");
        if (server && !server->attached()) {
            const size_t most = kBounds.waiting_action_bytes + g.own_action_bytes +
                                kLineOverhead * (g.users.size() + 1) + kLongestAction;
            if (server->pending_bytes() > most)
                fault("actions waiting for the game server take " +
                      std::to_string(server->pending_bytes()) + " bytes");
        }
    }

    std::string check_user(Game& g, User& u, bool at_end, std::unique_ptr<Snapshot>& relay_state) {
        if (!u.promised || u.streams.empty()) return {};
        relay::Vintor_RS_UserInterface* channel = g.game->channel(u.index);
        if (!channel) {
            let_go(u, "its object was removed, and with it its stream");
            return {};
        }
        for (const Stream* s : u.streams)
            if (s->cut || s->closed_here) {
                let_go(u, s->cut ? "the relay closed its stream at the bound"
                                 : "it closed its stream");
                return {};
            }
        // The streams in order, each read up to what has arrived; a stream is done once the
        // relay has ended it, after a newer one took over.
        while (true) {
            Stream& s = *u.streams[u.applying];
            if (s.paused) return {};
            const bool last = u.applying + 1 == u.streams.size();
            const bool ended = s.client->ended();
            if (!last && !ended) {
                if (at_end) return "a replaced stream was never ended by the relay";
                return {};
            }
            // A line end that the last byte may only have begun counts once the stream ended.
            ChangeQueue lines;
            u.used += model::parse_changes(s.client->body().substr(u.used), ended, lines);
            apply_changes(*u.seen, lines);
            if (last) break;
            ++u.applying;
            u.used = 0;
        }
        const Stream& current = *u.streams.back();
        if (current.client->ended()) {
            let_go(u, "the relay ended its stream");
            return {};
        }
        // What a periodic stream has not been written yet comes at its next tick.
        const ChangeQueue queued = channel->queued();
        std::unique_ptr<VintorArea> with_queue;
        const VintorArea* received = u.seen.get();
        if (!queued.empty()) {
            with_queue = std::make_unique<VintorArea>();
            for (const Stream* s : u.streams)
                apply_changes(*with_queue, model::ParseChanges(s->client->body()));
            apply_changes(*with_queue, queued);
            received = with_queue.get();
        }
        if (!relay_state) relay_state = std::make_unique<Snapshot>(snapshot(*g.game->area()));
        const Snapshot got = snapshot(*received);
        if (got == *relay_state) {
            if (at_end) trace("user " + std::to_string(u.index) + " rebuilt the relay's state");
            return {};
        }
        std::string streams;
        for (const Stream* s : u.streams)
            streams += "  stream (Interval " + std::to_string(s->interval) +
                       "): " + visible(s->client->body()) + "\n";
        return "user " + std::to_string(u.index) + " of game " +
               std::to_string(g.game->Get_Index()) + " rebuilt\n" + describe(got) +
               "the relay has\n" + describe(*relay_state) + "received\n" + streams + "queued " +
               std::to_string(queued.size()) + " changes";
    }

    // A join announcement ("new;" name ";" digest ";") on the action stream comes only from the
    // relay, for a user who joined: users cannot forge one in their actions.
    void check_announcements(const Game& g) {
        if (!g.actions || !g.actions->opened()) return;
        const std::string_view body = g.actions->body();
        for (size_t from = 0; from < body.size();) {
            const size_t end = body.find("\r\n", from);
            if (end == std::string_view::npos) break;
            const std::string line(body.substr(from, end - from));
            from = end + 2;
            // The elements: the pieces each ended by a "|", after the leading one.
            std::vector<std::string> elements;
            for (size_t at = 1; at < line.size();) {
                const size_t bar = line.find('|', at);
                if (bar == std::string::npos) break;
                elements.push_back(line.substr(at, bar - at));
                at = bar + 1;
            }
            for (size_t i = 1; i < elements.size(); ++i) {
                const std::string& element = elements[i];
                if (base::upper_trim(element.substr(0, element.find(';'))) != "NEW") continue;
                bool joined = false;
                for (const User& u : g.users)
                    joined = joined || (std::to_string(u.index) == elements[0] &&
                                        element == "new;" + u.name + ";" +
                                                       relay::identifier_digest(u.id) + ";");
                if (!joined)
                    fault("the action stream announces a join that was none: " + visible(line));
            }
        }
    }

    void check_game_list() {
        std::string data, content_type;
        if (!relay_->cmd_GetGameList("text/plain", "127.0.0.1", data, content_type).empty())
            fault("the plain game list was refused");
        std::set<std::string> indexes;
        size_t lines = 0;
        for (size_t from = 0; from < data.size();) {
            size_t end = data.find("\r\n", from);
            if (end == std::string::npos) fault("the game list's last line has no end");
            const std::string line = data.substr(from, end - from);
            from = end + 2;
            const size_t bar = line.find('|');
            if (bar == std::string::npos) fault("a game list line without index: " + visible(line));
            if (!indexes.insert(line.substr(0, bar)).second)
                fault("two games in the game list have the index " + line.substr(0, bar));
            ++lines;
        }
        if (lines != static_cast<size_t>(relay_->Get_GamesCount()))
            fault("the game list has " + std::to_string(lines) + " lines for " +
                  std::to_string(relay_->Get_GamesCount()) + " games");
    }

    // Twice what the relay lets a periodic stream leave waiting in the game for its tick
    // (4096 changes), so that a pass that was not due yet still fits.
    static constexpr size_t kMostPendingChanges = 2 * 4096;
    // Slack of a waiting action line beside its texts: "|", the user index, CR LF.
    static constexpr size_t kLineOverhead = 16;
    // The longest single action text an input posts.
    static constexpr size_t kLongestAction = 24;
    // More than the longest change line an input makes (a post's line or the relay's own): what
    // a queue may take beyond its bound.
    static constexpr size_t kLongestLine = 256;

    net::EventLoop loop_;
    std::unique_ptr<relay::Vintor_RS_MainInterface> relay_;
    int port_ = 0;
    std::vector<Game> games_;
    std::vector<std::unique_ptr<Stream>> streams_;
    int waits_ = 0;
};

}  // namespace

// Every run of this target reaches tens of thousands of coverage features (the event loop,
// sockets, the relay), and libFuzzer's entropic scheduling then costs more time per run than
// the run itself; without it the target runs about twice as many inputs a second. Given on the
// command line, -entropic wins.
extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
    for (int i = 1; i < *argc; ++i)
        if (std::string_view((*argv)[i]).starts_with("-entropic=")) return 0;
    static std::vector<char*> args;
    args.assign(*argv, *argv + *argc);
    static char entropic_off[] = "-entropic=0";
    args.push_back(entropic_off);
    args.push_back(nullptr);
    *argc = static_cast<int>(args.size()) - 1;
    *argv = args.data();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Input in(data, size);
    Harness harness;
    harness.run(in);
    return 0;
}
