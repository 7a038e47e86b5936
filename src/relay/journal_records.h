// The relay journal's file form: the header, the framed records (length, checksum, payload) and
// the pure reader that turns a journal's bytes back into the games it describes. Nothing here
// touches a file or the event loop, so the reader can be fed any bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "model/area.h"
#include "model/change.h"

namespace relay::journal {

// The first bytes of every journal file, then the format version (4 bytes, little-endian).
inline constexpr std::string_view kMagic = "VintorJ\n";
// The format this relay writes and reads; a journal of any other is refused.
inline constexpr uint32_t kFormatVersion = 1;
inline constexpr size_t kHeaderBytes = 12;
// Before each record's payload: its length and the CRC-32C of the payload, 4 bytes each.
inline constexpr size_t kFrameBytes = 8;
// The longest record read; a longer length is damage, not a record (a game's whole state is
// one record, and a post is at most 16 MiB of change lines).
inline constexpr uint32_t kMaxRecordBytes = 1u << 30;

// The record kinds, the first payload byte.
enum class Kind : uint8_t {
    counter = 1,       // i32: the game index counter
    index_owner = 2,   // i32 index, i32 owner: an index handed out (or taken) belongs to owner
    game_state = 3,    // a game's whole state (see write_game_state); replaces one of its key
    game_removed = 4,  // i32 key
    area_change = 5,   // i32 key, then the change's fields
    channel_added = 6,    // i32 key, i32 user index
    channel_removed = 7,  // i32 key, i32 user index
    post_number = 8,      // i32 key, i64 number
    actions = 9,          // i32 key, u8 ActionOp, its fields
    game_order = 10,      // u32 count, i32 keys: the game list's order after a rewrite
};

// What happened to a game's action queue (see Vintor_RS_GameServerInterface).
enum class ActionOp : uint8_t {
    line_appended = 1,    // i32 owner, str text
    line_extended = 2,    // u32 position, i32 owner, u32 kept bytes, str tail
    lines_cleared = 3,
    written_pushed = 4,   // u64 number, str text, u64 bytes
    written_popped = 5,
    written_cleared = 6,
    next_number = 7,      // u64
    kept_pushed = 8,      // i32 user, str text
    kept_cleared = 9,
    announcement_pushed = 10,  // i32 user, str text
    announcements_cleared = 11,
};

// A game's action queue as plain data.
struct ActionState {
    struct Line {
        int32_t owner = 0;  // the user index the line's first element reads as
        std::string text;
    };
    struct Written {
        uint64_t number = 0;
        std::string text;
        uint64_t bytes = 0;
    };
    std::vector<Line> lines;
    std::vector<Written> written;
    uint64_t next_number = 1;
    std::vector<std::pair<int32_t, std::string>> kept;
    std::vector<std::pair<int32_t, std::string>> announcements;
};

// One game as the journal keeps it. key is the index the game was first handed out under: it
// stays the game's name in the journal whatever index its game server gives it later.
struct GameState {
    int32_t key = 0;
    std::unique_ptr<model::VintorArea> area;
    std::vector<int32_t> channels;  // user indexes, in the game's order
    int64_t last_post_number = 0;
    ActionState actions;
};

struct State {
    int32_t counter = 0;
    std::vector<std::pair<int32_t, int32_t>> index_owner;  // in the order first written
    std::vector<GameState> games;                          // in the game list's order
};

// How reading ended.
struct Outcome {
    enum class End {
        whole,          // every record read (also: no bytes at all)
        torn,           // the last record is incomplete (or, the last, fails its checksum)
        damaged,        // a record before the last fails its checksum or makes no sense
        other_version,  // the header names another format version
        not_journal,    // the file does not begin with the journal's header
    };
    End end = End::whole;
    size_t good_bytes = 0;  // the bytes up to the end of the last record taken
    size_t position = 0;    // where the record that ended the reading begins
    uint32_t version = 0;   // the version the header names
    size_t records = 0;     // the records taken
};

// Reads a journal's bytes: the games as they were at the last whole record.
State read(std::string_view bytes, Outcome& outcome);

// CRC-32C (Castagnoli) of bytes.
uint32_t crc32c(std::string_view bytes, uint32_t crc = 0);

// The file header.
std::string header();

// Builds one record in out: begin() reserves the frame, the put_ calls add the payload, end()
// fills in the length and checksum.
class RecordWriter {
  public:
    explicit RecordWriter(std::string& out) : out_(out) {}
    void begin(Kind kind);
    void end();
    void put_u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void put_u32(uint32_t v);
    void put_u64(uint64_t v);
    void put_i32(int32_t v) { put_u32(static_cast<uint32_t>(v)); }
    void put_i64(int64_t v) { put_u64(static_cast<uint64_t>(v)); }
    void put_str(std::string_view s);

  private:
    std::string& out_;
    size_t start_ = 0;
};

// A change's fields, as the area_change record carries them after the key.
void put_change(RecordWriter& w, const model::VintorArea_AChange& change);
// The whole area (objects in order, each value in order) as a game_state record carries it.
void put_area(RecordWriter& w, const model::VintorArea& area);
void put_actions(RecordWriter& w, const ActionState& actions);

}  // namespace relay::journal
