/*
 * Shares this relay's games with the other relays through Redis and reads theirs. The timer and
 * each new connection run refresh, which replaces this relay's whole hash; between refreshes
 * add_game and remove_game change single entries. Each operation is one script or command, and its
 * answer arrives later in a callback that checks life_ before touching the object and passes the
 * reply through replied. entering_ bridges the time between asking for a place and the answer.
 * Nothing connects until start is called.
 */
#include "cluster/redis_games.h"

#include "base/number.h"

#include <hiredis/hiredis.h>

#include <algorithm>

namespace cluster {
namespace {

// KEYS: every relay's hash, then this relay's last index. ARGV: the limit (0: none), the
// position of this relay's hash in KEYS, the index asked for, the entry, the entries' life in
// ms, the number of relays. The index the game is entered under; 0: the limit is reached; -1:
// no index is left.
constexpr const char* kAddScript = R"(
local n = 0
for i = 1, #KEYS - 1 do n = n + redis.call('HLEN', KEYS[i]) end
local limit = tonumber(ARGV[1])
if limit > 0 and n >= limit then return 0 end
local index = tonumber(ARGV[3])
local last = tonumber(redis.call('GET', KEYS[#KEYS]) or '0')
if index <= last then index = last + tonumber(ARGV[6]) end
if index > 2147483647 then return -1 end
local own = KEYS[tonumber(ARGV[2])]
redis.call('SET', KEYS[#KEYS], string.format('%d', index))
redis.call('HSET', own, string.format('%d', index), ARGV[4])
redis.call('PEXPIRE', own, ARGV[5])
return index
)";

// KEYS[1]: this relay's hash. ARGV: the entries' life in ms, then index and entry of each game.
constexpr const char* kRefreshScript = R"(
redis.call('DEL', KEYS[1])
for i = 2, #ARGV, 2 do redis.call('HSET', KEYS[1], ARGV[i], ARGV[i + 1]) end
if #ARGV > 1 then redis.call('PEXPIRE', KEYS[1], ARGV[1]) end
return 1
)";

// KEYS: the other relays' hashes. The fields and values of all of them, one after the other.
constexpr const char* kListScript = R"(
local out = {}
for _, key in ipairs(KEYS) do
  local all = redis.call('HGETALL', key)
  for i = 1, #all do out[#out + 1] = all[i] end
end
return out
)";

}  // namespace

// Relays are numbered from 1 to relays, since relay also serves as a position in the script's
// KEYS, which Lua counts from 1.
RedisGames::RedisGames(net::EventLoop& loop, std::string address, int32_t relay, int32_t relays)
    : link_(loop, std::move(address)), timer_(loop), relay_(relay), relays_(relays) {
    // The timer may run while Redis is away, because refresh returns at once without a connection.
    timer_.Delay = kRefreshMs;
    timer_.OnTimer = [this] { refresh(); };
    link_.OnConnected = [this] {
        log("Redis at " + link_.address() +
            " connected: the game list and the game limit are "
            "the whole cluster's");
        // At once, so that games this relay holds already (restored ones) count before any
        // NEWGAME of it does.
        refresh();
    };
    link_.OnLost = [this](const std::string& why) {
        log("Redis at " + link_.address() + " unreachable (" + why +
            "): the game list holds this relay's games only and the game limit counts them "
            "alone; connecting again every " +
            base::write_int(redis::Link::kReconnectMs / 1000) + " s");
    };
}

void RedisGames::start() {
    timer_.StartTimer();
    link_.start();
}

std::string RedisGames::games_key(int32_t k) {
    return "vintor:games:" + base::write_int(k);
}

// The count stands first so that a name may itself contain "|": read_entry splits at the first
// bar, and "3|A|B" gives 3 users and the name "A|B".
std::string RedisGames::entry_text(const relay::GameListEntry& entry) {
    return base::write_int(entry.user_count) + "|" + entry.name;
}

std::optional<relay::GameListEntry> RedisGames::read_entry(std::string_view index,
                                                           std::string_view text) {
    const size_t bar = text.find('|');
    if (bar == std::string_view::npos || index.empty()) return std::nullopt;
    // read_whole_number would take "12x" as 12, so anything but digits is refused first; to_int32
    // then refuses an index beyond 32 bits.
    for (char c : index)
        if (c < '0' || c > '9') return std::nullopt;
    const std::optional<int32_t> i = base::to_int32(base::read_whole_number(index));
    if (!i) return std::nullopt;
    relay::GameListEntry entry;
    entry.index = *i;
    entry.user_count = static_cast<int32_t>(base::read_whole_number(text.substr(0, bar)));
    entry.name = std::string(text.substr(bar + 1));
    return entry;
}

std::string RedisGames::last_index_key(int32_t k) {
    return "vintor:lastindex:" + base::write_int(k);
}

void RedisGames::add_game(int32_t limit, const relay::GameListEntry& entry,
                          std::function<void(std::optional<int32_t>)> done) {
    // EVAL wants the number of keys before the keys. For relay 2 of 3 it is 4: three game hashes,
    // then relay 2's last index. An index not above the last one is replaced by last + relays:
    // asked for 4 with last at 7, the script enters 10. Stepping by the number of relays keeps the
    // index's remainder, so relays that start from different remainders never hand out the same
    // one.
    std::vector<std::string> words = {"EVAL", kAddScript, base::write_int(relays_ + 1)};
    for (int32_t k = 1; k <= relays_; ++k) words.push_back(games_key(k));
    words.push_back(last_index_key(relay_));
    // A negative limit becomes 0, which the script takes as no limit.
    words.push_back(base::write_int(std::max(limit, 0)));
    words.push_back(base::write_int(relay_));
    words.push_back(base::write_int(entry.index));
    words.push_back(entry_text(entry));
    words.push_back(base::write_int(kEntriesLifeMs));
    words.push_back(base::write_int(relays_));
    // Counted by a refresh while the answer is on its way, under the index asked for: an
    // entry under another one is put right by the next refresh.
    entering_[entry.index] = entry;
    link_.command(words, [this, life = life_.token(), index = entry.index,
                          done = std::move(done)](const redisReply* reply) {
        // The answer may come after this object is gone, so the token is checked before any member
        // is used; done is then not called.
        if (!life.alive()) return;
        entering_.erase(index);
        // No answer, an error and an unexpected type all reach the caller as nullopt, distinct
        // from 0 (limit reached) and -1 (no index left).
        if (!replied(reply) || reply->type != REDIS_REPLY_INTEGER) return done(std::nullopt);
        done(static_cast<int32_t>(std::clamp<long long>(reply->integer, -1, 2147483647)));
    });
}

void RedisGames::remove_game(int32_t index) {
    // Dropped here too, or the next refresh would write the game back.
    entering_.erase(index);
    link_.command({"HDEL", games_key(relay_), base::write_int(index)},
                  [this, life = life_.token()](const redisReply* reply) {
                      if (life.alive()) replied(reply);
                  });
}

void RedisGames::other_games(
    std::function<void(std::optional<std::vector<relay::GameListEntry>>)> done) {
    // This relay's own hash is left out. With a single relay the script gets no keys and the
    // result is an empty list, not nullopt.
    std::vector<std::string> words = {"EVAL", kListScript, base::write_int(relays_ - 1)};
    for (int32_t k = 1; k <= relays_; ++k)
        if (k != relay_) words.push_back(games_key(k));
    link_.command(words, [this, life = life_.token(),
                          done = std::move(done)](const redisReply* reply) {
        if (!life.alive()) return;
        if (!replied(reply) || reply->type != REDIS_REPLY_ARRAY) return done(std::nullopt);
        std::vector<relay::GameListEntry> games;
        // Index and entry alternate in the reply, hence the step of 2. A pair that can't be read
        // is skipped and the rest of the list is kept.
        for (size_t i = 0; i + 1 < reply->elements; i += 2) {
            const redisReply* field = reply->element[i];
            const redisReply* value = reply->element[i + 1];
            if (field->type != REDIS_REPLY_STRING || value->type != REDIS_REPLY_STRING) continue;
            if (std::optional<relay::GameListEntry> entry =
                    read_entry({field->str, field->len}, {value->str, value->len}))
                games.push_back(std::move(*entry));
        }
        // Redis returns hash fields in no promised order.
        std::sort(games.begin(), games.end(),
                  [](const auto& a, const auto& b) { return a.index < b.index; });
        done(std::move(games));
    });
}

void RedisGames::refresh() {
    if (!link_.connected()) return;
    // After the one key come the entries' life and two words per game. The script deletes the hash
    // first, which also drops its expiry, so the expiry is set anew on each refresh; with no games
    // the hash just stays deleted.
    std::vector<std::string> words = {"EVAL", kRefreshScript, "1", games_key(relay_),
                                      base::write_int(kEntriesLifeMs)};
    std::vector<relay::GameListEntry> games =
        OwnGames ? OwnGames() : std::vector<relay::GameListEntry>{};
    // Written after the relay's own games, so where an index is in both lists this entry wins.
    for (const auto& [index, entry] : entering_) games.push_back(entry);
    for (const relay::GameListEntry& game : games) {
        words.push_back(base::write_int(game.index));
        words.push_back(entry_text(game));
    }
    link_.command(words, [this, life = life_.token()](const redisReply* reply) {
        if (life.alive()) replied(reply);
    });
}

bool RedisGames::replied(const redisReply* reply) {
    // A missing reply leaves error_said_ as it is; only a real answer lets the next refusal be
    // logged again.
    if (!reply) return false;
    if (reply->type != REDIS_REPLY_ERROR) {
        error_said_ = false;
        return true;
    }
    if (!error_said_) {
        error_said_ = true;
        log("Redis at " + link_.address() + " refuses the relay's commands (" +
            std::string(reply->str ? reply->str : "", reply->len) +
            "): the game list and the game limit are this relay's own meanwhile");
    }
    return false;
}

}  // namespace cluster
