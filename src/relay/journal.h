// The relay's journal in its program folder: every change of its games appended as a record to
// one file, so that a relay started again comes back with its games. Records are collected on
// the loop and written with one write() per command (before its answer leaves), reaching the
// disk per the sync mode; the file is rewritten from a snapshot of the games, a few games per
// turn of the loop, once it has grown well past them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/event.h"
#include "base/lifetime.h"
#include "model/change.h"
#include "net/event_loop.h"
#include "relay/journal_records.h"

namespace relay {

// When written records reach the disk: at once (fdatasync after each write), once a second (a
// helper thread calls fdatasync on the file, and on nothing else), or when the system will.
enum class JournalSync { always, everysec, no };

// The setting's text ("always", "everysec", "no"); anything else gives everysec.
JournalSync journal_sync_from_text(std::string_view text);

class Journal {
  public:
    // The folder (inside the program folder) and its file.
    static constexpr const char* kFolder = "journal";
    static constexpr const char* kFile = "games";
    // The file is rewritten when it is this much larger than after its last rewrite, and at
    // least min_rewrite_bytes: a log well past the state, as an append-only log is kept.
    static constexpr size_t kRewriteFactor = 2;
    static constexpr size_t kDefaultMinRewriteBytes = 16 * 1024 * 1024;
    // Serialized bytes of games a rewrite writes in one turn of the loop before it lets the
    // loop go on (a game is never split: its snapshot is one record).
    static constexpr size_t kRewriteSliceBytes = 256 * 1024;
    // A failing disk is told at most this often; writing is tried again every second.
    static constexpr int64_t kErrorLogEveryMs = 60 * 1000;

    // program_folder ends in "/".
    Journal(net::EventLoop& loop, std::string program_folder, JournalSync sync,
            size_t min_rewrite_bytes = kDefaultMinRewriteBytes);
    ~Journal();
    Journal(const Journal&) = delete;
    Journal& operator=(const Journal&) = delete;

    // Reads the journal (creating the folder when missing) and opens it for appending. None,
    // with refusal set, when the journal may not be used: another format version, not a
    // journal, or the folder cannot be used. A torn or damaged end is logged and what came
    // before it is kept (a damaged file is kept aside and a fresh one written from what was
    // read, by rewrite_now once the games are back).
    std::optional<journal::State> open(std::string& refusal);
    // Writes the whole file anew from the games at once (after start, before serving).
    void rewrite_now();
    // Whether open found a journal that must be written anew.
    bool needs_rewrite() const { return rewrite_wanted_; }

    // Records. key names a game (see journal::GameState).
    void counter(int32_t value);
    void index_owner(int32_t index, int32_t owner);
    void game_added(int32_t key);  // its whole state, through OnSnapshotGame
    void game_removed(int32_t key);
    void area_change(int32_t key, const model::VintorArea_AChange& change);
    void channel_added(int32_t key, int32_t user_index);
    void channel_removed(int32_t key, int32_t user_index);
    void post_number(int32_t key, int64_t number);
    // One action queue operation: begins the record, fields follows, the record ends.
    void action(int32_t key, journal::ActionOp op,
                const std::function<void(journal::RecordWriter&)>& fields = nullptr);

    // Writes what was recorded since the last commit (and syncs it in mode always); called
    // before a command's answer leaves. Records of work outside commands are committed at the
    // end of the turn.
    void commit();
    // The once-a-second tick: starts a rewrite when the file has grown, tries again after a
    // failure.
    void tick();

    // What the rewrite asks of the registry: the keys of the games in list order, the game
    // index counter with every index owner, and one game's whole state as a game_state record.
    std::function<std::vector<int32_t>()> GameKeys;
    std::function<void(std::string& out)> OnSnapshotGlobals;
    std::function<void(int32_t key, std::string& out)> OnSnapshotGame;
    std::function<void(const std::string& Text)> OnLogMessage;

    // For the benchmarks and tests.
    size_t file_bytes() const { return file_bytes_; }
    size_t rewrites() const { return rewrites_; }
    bool rewriting() const { return rewrite_fd_ >= 0; }
    bool failing() const { return failing_; }
    std::string file_path() const { return folder_ + kFile; }

  private:
    // Where a record of game key goes while a rewrite runs: the new file too once the game's
    // snapshot is in it.
    void append(std::string_view record, std::optional<int32_t> key);
    void post_commit();
    void failed(const std::string& what, int error);
    void start_rewrite();
    void rewrite_step();
    void post_rewrite_step();
    void finish_rewrite();
    void abandon_rewrite();
    void log(const std::string& text) {
        base::raise_event("Event Journal_LogMessage", OnLogMessage, text);
    }
    void sync_thread_main();
    void hand_to_sync_thread(int fd);

    net::EventLoop& loop_;
    std::string folder_;  // ends in "/"
    JournalSync sync_;
    size_t min_rewrite_bytes_;
    int fd_ = -1;
    size_t file_bytes_ = 0;
    size_t base_bytes_ = 0;  // after the last rewrite
    std::string buffer_;     // recorded, not yet written
    std::string record_;     // scratch of one record
    bool commit_posted_ = false;
    bool failing_ = false;
    int64_t last_error_log_ms_ = -kErrorLogEveryMs;
    bool rewrite_wanted_ = false;
    size_t rewrites_ = 0;
    // The rewrite under way.
    int rewrite_fd_ = -1;
    std::string rewrite_buffer_;
    size_t rewrite_bytes_ = 0;
    std::unordered_set<int32_t> rewritten_;
    bool rewrite_step_posted_ = false;
    // The helper thread of mode everysec: it holds its own duplicate of the file descriptor.
    std::thread sync_thread_;
    std::mutex sync_mutex_;
    std::condition_variable sync_wake_;
    int sync_fd_ = -1;
    std::atomic<bool> sync_dirty_{false};
    bool sync_stop_ = false;
    base::Lifetime life_;
};

// Commits the journal (when there is one) at the end of a scope: a command's records reach the
// file before its answer leaves.
class JournalCommit {
  public:
    explicit JournalCommit(Journal* journal) : journal_(journal) {}
    ~JournalCommit() {
        if (journal_) journal_->commit();
    }
    JournalCommit(const JournalCommit&) = delete;
    JournalCommit& operator=(const JournalCommit&) = delete;

  private:
    Journal* journal_;
};

}  // namespace relay
