/*
 * Turns the relay's games into framed, checksummed binary records and rebuilds the games from the
 * bytes of a journal. Going out, RecordWriter reserves a frame in the caller's string, the put
 * functions append fields behind it, and end() fills in length and checksum. Coming back, read()
 * checks the header, walks the frames and holds payloads back until a commit record, then passes
 * them in file order to a Builder that changes one State. Records build on earlier ones, so their
 * order matters. No field carries a tag: each put function and its reading counterpart must agree
 * on order and width.
 */
#include "relay/journal_records.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <unordered_map>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "base/text.h"

namespace relay::journal {
namespace {

// The entry for a byte is that byte after eight shifts, with the reflected CRC-32C polynomial
// mixed in whenever a 1 bit falls out. For 128, seven shifts leave 1 and the eighth gives
// 0x82F63B78. It has to be the polynomial of the SSE 4.2 instruction, or a journal written on one
// machine would fail its checksums on another.
constexpr std::array<uint32_t, 256> make_crc_table() {
    std::array<uint32_t, 256> table{};
    for (uint32_t i = 0; i < 256; ++i) {
        uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? 0x82F63B78u ^ (c >> 1) : c >> 1;
        table[i] = c;
    }
    return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Shifts fix the order as lowest byte first whatever the machine's own order: 0x01020304 is stored
// as 04 03 02 01.
void store_u32(char* at, uint32_t v) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t load_u32(const char* at) {
    uint32_t v = 0;
    // The step through unsigned char matters where char is signed: a byte 0xFF would otherwise
    // widen to 0xFFFFFFFF and overwrite the bytes above it.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
    return v;
}

// Reads a payload's fields; any read past its end makes the whole record fail.
class Reader {
  public:
    explicit Reader(std::string_view payload) : rest_(payload) {}
    // A failed read returns 0 or an empty string, which is also valid data, so callers must ask
    // this before they use what they read.
    bool ok() const { return ok_; }
    // Also true after a failed read, since need() empties the rest; it means "read exactly to the
    // end" only together with ok().
    bool done() const { return rest_.empty(); }
    uint8_t u8() {
        if (!need(1)) return 0;
        const auto v = static_cast<uint8_t>(rest_[0]);
        rest_.remove_prefix(1);
        return v;
    }
    uint32_t u32() {
        if (!need(4)) return 0;
        const uint32_t v = load_u32(rest_.data());
        rest_.remove_prefix(4);
        return v;
    }
    uint64_t u64() {
        // Two statements, because the order of two calls within one expression is not fixed and
        // the low half comes first in the payload.
        const uint64_t low = u32();
        const uint64_t high = u32();
        return low | (high << 32);
    }
    int32_t i32() { return static_cast<int32_t>(u32()); }
    int64_t i64() { return static_cast<int64_t>(u64()); }
    std::string str() {
        const uint32_t n = u32();
        // The length is compared with what is left before anything is copied, so a wrong length
        // cannot cause a huge allocation.
        if (!need(n)) return {};
        std::string s(rest_.substr(0, n));
        rest_.remove_prefix(n);
        return s;
    }

  private:
    // Failure sticks. With three bytes left, u32() fails and drops them, so a following u8()
    // returns 0 as well instead of taking a byte from the middle of a field.
    bool need(size_t n) {
        if (ok_ && rest_.size() >= n) return true;
        ok_ = false;
        rest_ = {};
        return false;
    }
    std::string_view rest_;
    bool ok_ = true;
};

// The area of a game_state record. Objects keep their order and their values' order; a name
// another object holds already (after a rename) is given by setting NAME, as it came about.
std::unique_ptr<model::VintorArea> read_area(Reader& r) {
    auto area = std::make_unique<model::VintorArea>(model::ModelFlavor::relay);
    const uint32_t objects = r.u32();
    // Testing ok() on each round ends the loop at the first failed read, however large a count the
    // payload claims.
    for (uint32_t i = 0; i < objects && r.ok(); ++i) {
        const uint32_t values = r.u32();
        // The values are collected first because the object's name, needed to create it, is itself
        // one of them.
        std::vector<std::pair<std::string, std::string>> pairs;
        for (uint32_t k = 0; k < values && r.ok(); ++k) {
            std::string name = r.str();
            std::string value = r.str();
            pairs.emplace_back(std::move(name), std::move(value));
        }
        if (!r.ok()) break;
        std::string name;
        for (const auto& [n, v] : pairs)
            if (n == "NAME") name = v;
        model::VintorObject* object = area->NewObject(name);
        if (object == nullptr) {
            // Two objects of one name: made under a name no area holds, then renamed.
            std::string unused(1, '\x01');
            // The object's index keeps the temporary names apart when several objects of one area
            // need one.
            unused += std::to_string(i);
            object = area->NewObject(unused);
            if (object == nullptr) continue;
        }
        for (const auto& [n, v] : pairs) object->SetValue(n, v, model::kSet, "");
    }
    return area;
}

// Reads what put_actions writes, in the same order. A failed read leaves the queue half filled, so
// the caller has to check the reader before it keeps the result.
void read_actions(Reader& r, ActionState& a) {
    a = ActionState{};
    const uint32_t lines = r.u32();
    for (uint32_t i = 0; i < lines && r.ok(); ++i) {
        ActionState::Line line;
        line.owner = r.i32();
        line.text = r.str();
        a.lines.push_back(std::move(line));
    }
    const uint32_t written = r.u32();
    for (uint32_t i = 0; i < written && r.ok(); ++i) {
        ActionState::Written w;
        w.number = r.u64();
        w.text = r.str();
        w.bytes = r.u64();
        a.written.push_back(std::move(w));
    }
    a.next_number = r.u64();
    for (auto* list : {&a.kept, &a.announcements}) {
        const uint32_t n = r.u32();
        for (uint32_t i = 0; i < n && r.ok(); ++i) {
            // The user is read on its own line: as two arguments of one call, the text could be
            // read before it.
            const int32_t user = r.i32();
            list->emplace_back(user, r.str());
        }
    }
}

// Applies one action queue operation, read whole first; false when it is not whole or makes no
// sense for the queue as it is (nothing is changed then).
bool apply_action(Reader& r, ActionState& a) {
    // The work is split over two switches: the first only reads fields, the second only changes
    // the queue. That split is what lets a short record be refused with the queue untouched.
    const auto op = static_cast<ActionOp>(r.u8());
    int32_t user = 0;
    uint32_t position = 0, kept = 0;
    uint64_t number = 0, bytes = 0;
    std::string text;
    switch (op) {
        case ActionOp::line_appended:
        case ActionOp::kept_pushed:
        case ActionOp::announcement_pushed:
            user = r.i32();
            text = r.str();
            break;
        case ActionOp::line_extended:
            position = r.u32();
            user = r.i32();
            kept = r.u32();
            text = r.str();
            break;
        case ActionOp::written_pushed:
            number = r.u64();
            text = r.str();
            bytes = r.u64();
            break;
        case ActionOp::next_number:
            number = r.u64();
            break;
        case ActionOp::lines_cleared:
        case ActionOp::written_popped:
        case ActionOp::written_cleared:
        case ActionOp::kept_cleared:
        case ActionOp::announcements_cleared:
            break;
        default:
            return false;
    }
    // Bytes left over are refused like missing ones: both mean the payload does not have the
    // layout this operation expects.
    if (!r.ok() || !r.done()) return false;
    switch (op) {
        case ActionOp::line_appended:
            a.lines.push_back({user, std::move(text)});
            return true;
        case ActionOp::line_extended: {
            // The line must exist, and kept may not exceed its length, since resize() would then
            // pad the text with zero bytes. With the line "abcdef", kept 4 and text "XY", the
            // result is "abcdXY".
            if (position >= a.lines.size() || kept > a.lines[position].text.size()) return false;
            ActionState::Line& line = a.lines[position];
            line.text.resize(kept);
            line.text += text;
            line.owner = user;
            return true;
        }
        case ActionOp::lines_cleared:
            a.lines.clear();
            return true;
        case ActionOp::written_pushed:
            a.written.push_back({number, std::move(text), bytes});
            return true;
        case ActionOp::written_popped:
            // Popping from an empty queue means the records and the queue are out of step; erasing
            // at begin() would also be undefined here.
            if (a.written.empty()) return false;
            a.written.erase(a.written.begin());
            return true;
        case ActionOp::written_cleared:
            a.written.clear();
            return true;
        case ActionOp::next_number:
            a.next_number = number;
            return true;
        case ActionOp::kept_pushed:
            a.kept.emplace_back(user, std::move(text));
            return true;
        case ActionOp::kept_cleared:
            a.kept.clear();
            return true;
        case ActionOp::announcement_pushed:
            a.announcements.emplace_back(user, std::move(text));
            return true;
        case ActionOp::announcements_cleared:
            a.announcements.clear();
            return true;
    }
    // Not reached, as the first switch lets through just the operations handled above.
    return false;
}

// The games and what finds them by key while reading.
class Builder {
  public:
    explicit Builder(State& state) : state_(state) {}

    // Applies one record's payload; false when it is no record this reader knows or does not
    // make sense (it is then damage).
    bool apply(std::string_view payload) {
        Reader r(payload);
        const auto kind = static_cast<Kind>(r.u8());
        switch (kind) {
            case Kind::counter: {
                const int32_t counter = r.i32();
                // The same check stands before the change in the other cases too, so a record of
                // the wrong length leaves the state as it was.
                if (!whole(r)) return false;
                state_.counter = counter;
                break;
            }
            case Kind::index_owner: {
                const int32_t index = r.i32();
                const int32_t owner = r.i32();
                if (!whole(r)) return false;
                // The first owner of an index stays: after (5, 10), a record (5, 11) is accepted
                // but ignored. The map spots the repeat, the vector keeps the order of the file.
                if (owners_.emplace(index, owner).second)
                    state_.index_owner.emplace_back(index, owner);
                break;
            }
            case Kind::game_state: {
                // Built aside and moved in once the whole record has been read, so a bad snapshot
                // cannot spoil a game already there.
                GameState game;
                game.key = r.i32();
                game.last_post_number = r.i64();
                game.area = read_area(r);
                const uint32_t channels = r.u32();
                for (uint32_t i = 0; i < channels && r.ok(); ++i) game.channels.push_back(r.i32());
                read_actions(r, game.actions);
                if (!whole(r)) return false;
                // A snapshot of a known key replaces that game in its place in the list; a new key
                // goes to the end.
                if (GameState* found = find(game.key))
                    *found = std::move(game);
                else
                    state_.games.push_back(std::move(game));
                break;
            }
            case Kind::game_removed: {
                const int32_t key = r.i32();
                const std::optional<size_t> at = position(key);
                if (!whole(r) || !at) return false;
                // As the game list removes: the last game moves into the gap.
                if (*at + 1 != state_.games.size()) state_.games[*at] = std::move(state_.games.back());
                // With games 1, 2, 3, 4, removing 2 leaves 1, 4, 3. The test above spares the last
                // game a move onto itself.
                state_.games.pop_back();
                break;
            }
            case Kind::area_change: {
                // An unknown key does not stop the reading at once; the null pointer is tested
                // below, together with the record's length. The field order is that of put_change.
                GameState* game = find(r.i32());
                model::VintorArea_AChange change;
                change.ObjectFunction = r.u8();
                change.ObjectName = r.str();
                change.ValueName = r.str();
                change.SetType = r.u8();
                change.theValue = r.str();
                change.theRestOfValue = r.str();
                if (!game || !whole(r)) return false;
                game->area->Make_Change(change);
                break;
            }
            case Kind::channel_added: {
                GameState* game = find(r.i32());
                const int32_t user = r.i32();
                if (!game || !whole(r)) return false;
                // There is no check for a user already listed: one added twice is listed twice,
                // and each removal takes out one entry.
                game->channels.push_back(user);
                break;
            }
            case Kind::channel_removed: {
                GameState* game = find(r.i32());
                const int32_t user = r.i32();
                if (!game || !whole(r)) return false;
                auto& channels = game->channels;
                auto it = std::find(channels.begin(), channels.end(), user);
                // Removing a user who is not listed counts as damage, because the records then do
                // not fit the state they are applied to.
                if (it == channels.end()) return false;
                *it = channels.back();
                // The last channel has filled the gap, as with games: removing 7 from 7, 8, 9
                // leaves 9, 8.
                channels.pop_back();
                break;
            }
            case Kind::post_number: {
                GameState* game = find(r.i32());
                const int64_t number = r.i64();
                if (!game || !whole(r)) return false;
                game->last_post_number = number;
                break;
            }
            case Kind::actions: {
                GameState* game = find(r.i32());
                // No length check is needed here, since apply_action makes it before changing the
                // queue.
                if (!game || !apply_action(r, game->actions)) return false;
                break;
            }
            case Kind::game_order: {
                const uint32_t count = r.u32();
                std::vector<int32_t> keys;
                for (uint32_t i = 0; i < count && r.ok(); ++i) keys.push_back(r.i32());
                // The record must name as many keys as there are games; with the checks below that
                // makes it a true reordering, with no game lost or doubled.
                if (!whole(r) || keys.size() != state_.games.size()) return false;
                std::vector<size_t> order;
                std::vector<bool> taken(state_.games.size(), false);
                for (int32_t key : keys) {
                    const std::optional<size_t> at = position(key);
                    // A repeated key would move one game twice and leave another behind.
                    if (!at || taken[*at]) return false;
                    taken[*at] = true;
                    order.push_back(*at);
                }
                // Games move only after all keys have passed, so a refused record leaves the list
                // intact. Games 1, 2, 3 with the record 3, 1, 2 give positions 2, 0, 1.
                std::vector<GameState> ordered;
                for (size_t at : order) ordered.push_back(std::move(state_.games[at]));
                state_.games = std::move(ordered);
                break;
            }
            default:
                return false;
        }
        return true;
    }

  private:
    // The record was read to its last byte, and no further.
    static bool whole(const Reader& r) { return r.ok() && r.done(); }
    // A game without an area counts as not found, which lets callers use the area without testing
    // it.
    std::optional<size_t> position(int32_t key) const {
        for (size_t i = 0; i < state_.games.size(); ++i)
            if (state_.games[i].key == key && state_.games[i].area) return i;
        return std::nullopt;
    }
    // The pointer holds only until the game list next grows, shrinks or is reordered, so it is
    // looked up afresh for each record.
    GameState* find(int32_t key) {
        const std::optional<size_t> at = position(key);
        return at ? &state_.games[*at] : nullptr;
    }

    State& state_;
    // Index to owner, a copy of index_owner kept for finding repeats quickly.
    std::unordered_map<int32_t, int32_t> owners_;
};

}  // namespace

namespace {

// Works on the raw register; the inversion before and after belongs to crc32c, for this way and
// the instruction alike.
uint32_t crc32c_by_table(std::string_view bytes, uint32_t crc) {
    for (char c : bytes) crc = kCrcTable[(crc ^ static_cast<unsigned char>(c)) & 0xFF] ^ (crc >> 8);
    return crc;
}

#if defined(__x86_64__)
// The processor's CRC-32C instruction (SSE 4.2), eight bytes at a time: every record of every
// change is summed, and the table takes a lookup per byte.
__attribute__((target("sse4.2"))) uint32_t crc32c_by_instruction(std::string_view bytes,
                                                                  uint32_t crc) {
    const char* at = bytes.data();
    size_t left = bytes.size();
    uint64_t wide = crc;
    for (; left >= 8; at += 8, left -= 8) {
        uint64_t word;
        // A payload can start at any address, so the word is copied out rather than read through a
        // cast pointer.
        std::memcpy(&word, at, 8);
        wide = _mm_crc32_u64(wide, word);
    }
    crc = static_cast<uint32_t>(wide);
    // The up to seven bytes left over go singly: 20 bytes take two words and four single steps.
    for (; left > 0; ++at, --left) crc = _mm_crc32_u8(crc, static_cast<unsigned char>(*at));
    return crc;
}

bool has_crc_instruction() {
    // The processor is asked once, at the first call; later calls reuse the answer.
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("sse4.2") != 0;
    }();
    return has;
}
#endif

}  // namespace

// Inverting on the way in and out is part of CRC-32C and also lets a sum be continued: start with
// 0, then pass the last result with the next piece. "123456789" gives 0xE3069283, whole or in
// pieces.
uint32_t crc32c(std::string_view bytes, uint32_t crc) {
#if defined(__x86_64__)
    if (has_crc_instruction()) return ~crc32c_by_instruction(bytes, ~crc);
#endif
    return ~crc32c_by_table(bytes, ~crc);
}

std::string header() {
    std::string h(kMagic);
    // Growing the string fills it with zero bytes and makes room for the version, so kHeaderBytes
    // must cover the magic and four bytes more.
    h.resize(kHeaderBytes);
    store_u32(h.data() + kMagic.size(), kFormatVersion);
    return h;
}

// Rebuilds the state up to the first trouble. good_bytes is the end of the last commit applied,
// and position is where the trouble starts, or the end of the input when there is none.
State read(std::string_view bytes, Outcome& outcome) {
    outcome = Outcome{};
    State state;
    // An empty file is no error: it gives an empty state and the default outcome, with no header
    // counted in good_bytes.
    if (bytes.empty()) return state;
    if (bytes.size() < kHeaderBytes) {
        // A header cut short is a file whose first write did not end: nothing was in it.
        if (kMagic.substr(0, std::min(bytes.size(), kMagic.size())) ==
            bytes.substr(0, std::min(bytes.size(), kMagic.size()))) {
            // As much of the magic as is there is compared: three bytes equal to its first three
            // are a torn header, three others are not a journal.
            outcome.end = Outcome::End::torn;
            return state;
        }
        outcome.end = Outcome::End::not_journal;
        return state;
    }
    if (bytes.substr(0, kMagic.size()) != kMagic) {
        outcome.end = Outcome::End::not_journal;
        return state;
    }
    // The version is settled before any record is looked at, since the layout of the records
    // depends on it. It stays in the outcome when the file is refused.
    outcome.version = load_u32(bytes.data() + kMagic.size());
    if (outcome.version != kFormatVersion) {
        outcome.end = Outcome::End::other_version;
        return state;
    }
    Builder builder(state);
    size_t at = kHeaderBytes;
    outcome.good_bytes = at;
    // Payloads wait here unapplied, each with the offset of its frame, so that a write cut short
    // changes nothing in the state. They are views into bytes, not copies.
    std::vector<std::pair<size_t, std::string_view>> group;  // since the last commit
    while (at < bytes.size()) {
        outcome.position = at;
        const size_t left = bytes.size() - at;
        if (left < kFrameBytes) {
            outcome.end = Outcome::End::torn;
            return state;
        }
        const uint32_t length = load_u32(bytes.data() + at);
        const uint32_t checksum = load_u32(bytes.data() + at + 4);
        // Checked before the length is used. A length of 0 could not even hold the kind, so
        // payload[0] below is sure to exist.
        if (length == 0 || length > kMaxRecordBytes) {
            outcome.end = Outcome::End::damaged;
            return state;
        }
        // Subtracting from left, which is known to hold a frame, cannot wrap around, and no sum
        // with an unchecked length is needed.
        if (left - kFrameBytes < length) {
            outcome.end = Outcome::End::torn;
            return state;
        }
        const std::string_view payload = bytes.substr(at + kFrameBytes, length);
        const bool last = at + kFrameBytes + length == bytes.size();
        if (crc32c(payload) != checksum) {
            // The last record half on disk after a power cut fails its checksum as well.
            outcome.end = last ? Outcome::End::torn : Outcome::End::damaged;
            return state;
        }
        at += kFrameBytes + length;
        // A commit is the kind byte alone. A longer record of that kind joins the group instead,
        // and the Builder then refuses it as a kind it does not know.
        if (static_cast<Kind>(static_cast<uint8_t>(payload[0])) != Kind::commit || length != 1) {
            group.emplace_back(outcome.position, payload);
            continue;
        }
        // Records are applied one by one and not undone. If the second of three fails, the first
        // is already in the state while good_bytes still ends at the previous commit;
        // partly_applied reports that difference.
        for (size_t i = 0; i < group.size(); ++i) {
            if (!builder.apply(group[i].second)) {
                outcome.end = Outcome::End::damaged;
                outcome.position = group[i].first;
                outcome.partly_applied = i > 0;
                return state;
            }
        }
        // The one added is the commit record itself.
        outcome.records += group.size() + 1;
        group.clear();
        // Moves only at a commit, so cutting the file here never leaves part of a group behind.
        outcome.good_bytes = at;
    }
    if (!group.empty()) {
        // Whole records of a write that did not end.
        outcome.end = Outcome::End::torn;
        outcome.position = group.front().first;
        return state;
    }
    outcome.position = at;
    return state;
}

// Leaves room for the frame, whose values are known only at end(). The start is kept as an offset
// because the string may move as it grows. There is one start_, so a record must be ended before
// the next begins.
void RecordWriter::begin(Kind kind) {
    start_ = out_.size();
    out_.append(kFrameBytes, '\0');
    put_u8(static_cast<uint8_t>(kind));
}

void RecordWriter::end() {
    // The length counts the kind and the fields but not the frame: a kind with one 32-bit key
    // gives 5. read() compares it with the bytes behind the frame in the same way.
    const size_t length = out_.size() - start_ - kFrameBytes;
    const std::string_view payload(out_.data() + start_ + kFrameBytes, length);
    store_u32(out_.data() + start_, static_cast<uint32_t>(length));
    // The sum covers the payload alone. Filling in the frame does not resize the string, so the
    // view stays valid.
    store_u32(out_.data() + start_ + 4, crc32c(payload));
}

void RecordWriter::put_u32(uint32_t v) {
    char b[4];
    store_u32(b, v);
    out_.append(b, 4);
}

// Low half first, as Reader::u64 expects.
void RecordWriter::put_u64(uint64_t v) {
    put_u32(static_cast<uint32_t>(v & 0xFFFFFFFFu));
    put_u32(static_cast<uint32_t>(v >> 32));
}

void RecordWriter::put_str(std::string_view s) {
    // With the length in front, a text may hold any bytes, zero bytes included, and needs no end
    // mark.
    put_u32(static_cast<uint32_t>(s.size()));
    out_.append(s);
}

// The order must stay that of the area_change case in Builder. A changed layout also needs a new
// kFormatVersion, or older files would be read with the wrong fields.
void put_change(RecordWriter& w, const model::VintorArea_AChange& change) {
    w.put_u8(static_cast<uint8_t>(change.ObjectFunction));
    w.put_str(change.ObjectName);
    w.put_str(change.ValueName);
    w.put_u8(static_cast<uint8_t>(change.SetType));
    w.put_str(change.theValue);
    w.put_str(change.theRestOfValue);
}

// No object name is written apart from the values: read_area takes it from the value called NAME.
// Objects and values go out in their present order, which reading restores.
void put_area(RecordWriter& w, const model::VintorArea& area) {
    w.put_u32(static_cast<uint32_t>(area.object_count()));
    for (size_t i = 0; i < area.object_count(); ++i) {
        const model::VintorObject& object = area.object_at(i);
        w.put_u32(static_cast<uint32_t>(object.values().size()));
        for (const auto& value : object.values()) {
            w.put_str(value.theName);
            w.put_str(value.theValue);
        }
    }
}

// Each list is preceded by its count, and next_number stands between the written lines and the
// last two lists, just as read_actions takes them.
void put_actions(RecordWriter& w, const ActionState& a) {
    w.put_u32(static_cast<uint32_t>(a.lines.size()));
    for (const auto& line : a.lines) {
        w.put_i32(line.owner);
        w.put_str(line.text);
    }
    w.put_u32(static_cast<uint32_t>(a.written.size()));
    for (const auto& line : a.written) {
        w.put_u64(line.number);
        w.put_str(line.text);
        w.put_u64(line.bytes);
    }
    w.put_u64(a.next_number);
    // Both lists have the same layout and nothing to tell them apart but their order, so kept must
    // come first here and in read_actions.
    for (const auto* list : {&a.kept, &a.announcements}) {
        w.put_u32(static_cast<uint32_t>(list->size()));
        for (const auto& [user, text] : *list) {
            w.put_i32(user);
            w.put_str(text);
        }
    }
}

}  // namespace relay::journal
