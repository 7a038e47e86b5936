/*
 * Keeps hosted games on disk as an append-only log from which open() reads their state back.
 * Record methods fill buffer_, and a commit posted to the event loop writes what one turn
 * gathered. When the file has grown too far or a write has failed, a rewrite builds a new file
 * from snapshots, slice by slice, copying in later changes, then renames it over the old one. The
 * sync thread shares only sync_fd_ and sync_stop_, under sync_mutex_, and the flag sync_dirty_.
 */
#include "relay/journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/post.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>

#include "base/descriptor.h"
#include "base/number.h"

namespace relay {
namespace {

std::string error_text(int error) {
    return std::strerror(error);
}

std::string bytes_text(size_t n) {
    return base::write_int(static_cast<long long>(n));
}

// The whole file; none when it cannot be read (a missing file reads as empty).
std::optional<std::string> read_file(const std::string& path, int& error) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        if (errno == ENOENT) return std::string();
        return std::nullopt;
    }
    std::string data;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
    char chunk[1 << 16];
    while (true) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = errno;
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) break;
        data.append(chunk, static_cast<size_t>(n));
    }
    ::close(fd);
    return data;
}

// A rename is sure to outlast a power cut only once the folder is synced as well; errors here are
// ignored.
void sync_folder(const std::string& folder) {
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

// Any other text, the empty one included, gives everysec.
JournalSync journal_sync_from_text(std::string_view text) {
    if (text == "always") return JournalSync::always;
    if (text == "no") return JournalSync::no;
    return JournalSync::everysec;
}

Journal::Journal(net::EventLoop& loop, std::string program_folder, JournalSync sync,
                 size_t min_rewrite_bytes)
    : loop_(loop),
      folder_(std::move(program_folder) + kFolder + "/"),
      sync_(sync),
      min_rewrite_bytes_(min_rewrite_bytes) {}

Journal::~Journal() {
    // Ended first, so that handlers still queued return without touching this object. The commit
    // may itself start a rewrite, hence abandoning comes after it.
    life_.end();
    commit();
    abandon_rewrite();
    if (sync_thread_.joinable()) {
        {
            // Set under the mutex, or the thread could test the flag, miss the wake and sleep its
            // second out.
            std::lock_guard<std::mutex> lock(sync_mutex_);
            sync_stop_ = true;
        }
        sync_wake_.notify_all();
        sync_thread_.join();
    }
    if (sync_fd_ >= 0) ::close(sync_fd_);
    if (fd_ >= 0) {
        if (sync_ != JournalSync::no) ::fdatasync(fd_);
        ::close(fd_);
    }
}

// No state means refusal holds the reason. When a state comes back with rewrite_wanted_ set, fd_
// is still closed and commit() drops its records until rewrite_now() has produced a file.
std::optional<journal::State> Journal::open(std::string& refusal) {
    if (::mkdir(folder_.c_str(), 0700) != 0 && errno != EEXIST) {
        refusal = "journal folder " + folder_ + " cannot be made (" + error_text(errno) + ")";
        return std::nullopt;
    }
    const std::string path = file_path();
    ::unlink((path + ".new").c_str());  // a rewrite that did not end
    int error = 0;
    const std::optional<std::string> bytes = read_file(path, error);
    if (!bytes) {
        refusal = "journal " + path + " cannot be read (" + error_text(error) + ")";
        return std::nullopt;
    }
    journal::Outcome outcome;
    journal::State state = journal::read(*bytes, outcome);
    switch (outcome.end) {
        case journal::Outcome::End::other_version:
            refusal = "journal " + path + " was written in format version " +
                      base::write_int(static_cast<long long>(outcome.version)) +
                      " by another program version; this relay reads version " +
                      base::write_int(static_cast<long long>(journal::kFormatVersion)) +
                      " only and leaves it as it is. Move it away to start without its games, "
                      "or switch the journal off (data.journal 0)";
            return std::nullopt;
        case journal::Outcome::End::not_journal:
            refusal = "journal " + path +
                      " is not a journal of this relay; it is left as it is. Move it away to "
                      "start without it, or switch the journal off (data.journal 0)";
            return std::nullopt;
        case journal::Outcome::End::torn:
            log("journal " + path + ": the last record, at byte " + bytes_text(outcome.position) +
                ", is incomplete (cut off by a crash): dropped; the " +
                bytes_text(outcome.records) + " records before it are kept");
            // Records appended after the torn bytes would stand behind an unreadable one, so the
            // file is written anew.
            rewrite_wanted_ = true;
            break;
        case journal::Outcome::End::damaged: {
            const std::string aside = path + ".damaged";
            log("journal " + path + ": the record at byte " + bytes_text(outcome.position) +
                " fails its checksum: reading ends there, the " + bytes_text(outcome.records) +
                " records before it are kept; the file is kept as " + aside);
            ::rename(path.c_str(), aside.c_str());
            rewrite_wanted_ = true;
            break;
        }
        case journal::Outcome::End::whole:
            break;
    }
    file_bytes_ = bytes->size();
    // Growth is measured from base_bytes_. Setting it to 0 makes the factor test in commit() hold,
    // so the next write past the minimum starts the rewrite.
    base_bytes_ = file_bytes_;
    if (bytes->empty()) rewrite_wanted_ = true;
    // A large file is rewritten soon, a few games per turn, rather than before the start.
    if (file_bytes_ >= min_rewrite_bytes_) base_bytes_ = 0;
    if (!rewrite_wanted_) {
        fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd_ < 0) {
            refusal = "journal " + path + " cannot be written (" + error_text(errno) + ")";
            return std::nullopt;
        }
    }
    if (sync_ == JournalSync::everysec && !sync_thread_.joinable())
        sync_thread_ = std::thread([this] { sync_thread_main(); });
    if (fd_ >= 0) hand_to_sync_thread(fd_);
    return state;
}

// Runs the rewrite to its end without returning to the loop. Clearing rewrite_step_posted_ before
// each step makes the handler already queued for it do nothing.
void Journal::rewrite_now() {
    commit();
    start_rewrite();
    while (rewrite_fd_ >= 0 && rewrite_step_posted_) {
        rewrite_step_posted_ = false;
        rewrite_step();
    }
    rewrite_wanted_ = false;
}

// record_ is a scratch string reused by each record method; append() copies it. Passing no key
// sends the record to a running rewrite too, whose globals were written at its start.
void Journal::counter(int32_t value) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::counter);
    w.put_i32(value);
    w.end();
    append(record_, std::nullopt);
}

void Journal::index_owner(int32_t index, int32_t owner) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::index_owner);
    w.put_i32(index);
    w.put_i32(owner);
    w.end();
    append(record_, std::nullopt);
}

// During a rewrite the snapshot goes to both files and the key counts as done, so rewrite_step()
// skips the game and append() copies its later changes.
void Journal::game_added(int32_t key) {
    record_.clear();
    if (OnSnapshotGame) OnSnapshotGame(key, record_);
    buffer_ += record_;
    if (rewriting()) {
        rewrite_buffer_ += record_;
        rewritten_.insert(key);
    }
    post_commit();
}

// append() must come before the erase: if game 7 is already in the new file, erasing its key first
// would keep the removal out and leave the snapshot standing.
void Journal::game_removed(int32_t key) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::game_removed);
    w.put_i32(key);
    w.end();
    append(record_, key);
    rewritten_.erase(key);
}

void Journal::area_change(int32_t key, const model::VintorArea_AChange& change) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::area_change);
    w.put_i32(key);
    journal::put_change(w, change);
    w.end();
    append(record_, key);
}

void Journal::channel_added(int32_t key, int32_t user_index) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::channel_added);
    w.put_i32(key);
    w.put_i32(user_index);
    w.end();
    append(record_, key);
}

void Journal::channel_removed(int32_t key, int32_t user_index) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::channel_removed);
    w.put_i32(key);
    w.put_i32(user_index);
    w.end();
    append(record_, key);
}

void Journal::post_number(int32_t key, int64_t number) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::post_number);
    w.put_i32(key);
    w.put_i64(number);
    w.end();
    append(record_, key);
}

void Journal::action(int32_t key, journal::ActionOp op,
                     const std::function<void(journal::RecordWriter&)>& fields) {
    record_.clear();
    journal::RecordWriter w(record_);
    w.begin(journal::Kind::actions);
    w.put_i32(key);
    w.put_u8(static_cast<uint8_t>(op));
    if (fields) fields(w);
    w.end();
    append(record_, key);
}

// A change to a game the rewrite has not reached stays out of the new file, as its snapshot will
// hold it. With game 1 rewritten and game 2 not, a change to 2 goes to buffer_ alone.
void Journal::append(std::string_view record, std::optional<int32_t> key) {
    if (!failing_) buffer_ += record;
    if (rewriting() && (!key || rewritten_.count(*key))) rewrite_buffer_ += record;
    post_commit();
}

// The first record of a turn queues the handler and the rest find the flag set, so they share one
// write.
void Journal::post_commit() {
    if (commit_posted_) return;
    commit_posted_ = true;
    asio::post(loop_.context(), [this, life = life_.token()] {
        if (!life.alive()) return;
        commit_posted_ = false;
        commit();
    });
}


void Journal::commit() {
    // Each write ends with a commit record: its records are read together or not at all.
    const auto end_write = [](std::string& records) {
        if (records.empty()) return;
        journal::RecordWriter w(records);
        w.begin(journal::Kind::commit);
        w.end();
    };
    end_write(buffer_);
    end_write(rewrite_buffer_);
    if (!buffer_.empty() && fd_ >= 0 && !failing_) {
        if (!base::write_all(fd_, buffer_)) {
            // The file may now end in half a record, so nothing more is appended until a rewrite
            // replaces it.
            failed("cannot write " + file_path(), errno);
        } else {
            file_bytes_ += buffer_.size();
            if (sync_ == JournalSync::always && ::fdatasync(fd_) != 0)
                failed("cannot sync " + file_path(), errno);
            else if (sync_ == JournalSync::everysec)
                sync_dirty_ = true;
        }
    }
    buffer_.clear();
    if (rewriting() && !rewrite_buffer_.empty()) {
        if (!base::write_all(rewrite_fd_, rewrite_buffer_)) {
            // Kept now, because abandon_rewrite() closes and unlinks, which may change errno.
            const int error = errno;
            abandon_rewrite();
            failed("cannot write " + file_path() + ".new", error);
            return;
        }
        rewrite_bytes_ += rewrite_buffer_.size();
        rewrite_buffer_.clear();
    }
    // With a factor of 2, say, a file of 10 MB after its last rewrite would be rewritten past 20
    // MB; the minimum spares small files.
    if (!rewriting() && !failing_ && fd_ >= 0 && file_bytes_ > min_rewrite_bytes_ &&
        file_bytes_ > kRewriteFactor * base_bytes_)
        start_rewrite();
}

void Journal::failed(const std::string& what, int error) {
    failing_ = true;
    buffer_.clear();
    const int64_t now = loop_.now_ms();
    if (now - last_error_log_ms_ < kErrorLogEveryMs) return;
    last_error_log_ms_ = now;
    log("journal: " + what + " (" + error_text(error) +
        "); the relay goes on from memory and writes the journal anew once it can");
}

void Journal::tick() {
    if (failing_ && !rewriting()) start_rewrite();
}

// Writes no game itself: it queues the header and the globals as they stand now and posts the
// first step, so commit() can call it without recursing.
void Journal::start_rewrite() {
    if (rewriting()) return;
    const std::string path = file_path() + ".new";
    rewrite_fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (rewrite_fd_ < 0) {
        failed("cannot write " + path, errno);
        return;
    }
    rewrite_bytes_ = 0;
    rewritten_.clear();
    rewrite_buffer_ = journal::header();
    if (OnSnapshotGlobals) OnSnapshotGlobals(rewrite_buffer_);
    post_rewrite_step();
}

void Journal::post_rewrite_step() {
    if (rewrite_step_posted_) return;
    rewrite_step_posted_ = true;
    // rewrite_now() and abandon_rewrite() call a queued step off by clearing the flag.
    asio::post(loop_.context(), [this, life = life_.token()] {
        if (!life.alive() || !rewrite_step_posted_) return;
        rewrite_step_posted_ = false;
        rewrite_step();
    });
}

// The limit is tested before each game, so a step takes at least one if any is left and may
// overrun by part of one: with a limit of 100 and games of 60 bytes, two go in and the third
// waits.
void Journal::rewrite_step() {
    if (!rewriting()) return;
    const std::vector<int32_t> keys = GameKeys ? GameKeys() : std::vector<int32_t>();
    size_t written = 0;
    bool all = true;
    for (int32_t key : keys) {
        if (rewritten_.count(key)) continue;
        if (written >= kRewriteSliceBytes) {
            all = false;
            break;
        }
        const size_t before = rewrite_buffer_.size();
        if (OnSnapshotGame) OnSnapshotGame(key, rewrite_buffer_);
        rewritten_.insert(key);
        written += rewrite_buffer_.size() - before;
    }
    commit();
    // A failed write in commit() has abandoned the rewrite.
    if (!rewriting()) return;
    if (all)
        finish_rewrite();
    else
        post_rewrite_step();
}

// The list of keys fixes the games' present order, which the snapshots need not follow, since
// games come and go between slices.
void Journal::finish_rewrite() {
    const std::vector<int32_t> keys = GameKeys ? GameKeys() : std::vector<int32_t>();
    journal::RecordWriter w(rewrite_buffer_);
    w.begin(journal::Kind::game_order);
    w.put_u32(static_cast<uint32_t>(keys.size()));
    for (int32_t key : keys) w.put_i32(key);
    w.end();
    commit();
    if (!rewriting()) return;
    const std::string path = file_path();
    // Synced before the rename, so that the name does not come to stand for contents not yet on
    // disk; a crash earlier leaves the old file.
    if (sync_ != JournalSync::no && ::fdatasync(rewrite_fd_) != 0) {
        const int error = errno;
        abandon_rewrite();
        failed("cannot sync " + path + ".new", error);
        return;
    }
    if (::rename((path + ".new").c_str(), path.c_str()) != 0) {
        const int error = errno;
        abandon_rewrite();
        failed("cannot rename " + path + ".new", error);
        return;
    }
    if (sync_ != JournalSync::no) sync_folder(folder_);
    if (fd_ >= 0) ::close(fd_);
    // Its offset is at the end of what was written, so appending goes on without reopening.
    fd_ = rewrite_fd_;
    rewrite_fd_ = -1;
    rewritten_.clear();
    file_bytes_ = rewrite_bytes_;
    base_bytes_ = file_bytes_;
    ++rewrites_;
    hand_to_sync_thread(fd_);
    // The new file was built from memory, so it also holds what was dropped while failing.
    if (failing_) {
        failing_ = false;
        log("journal: " + path + " written again");
    }
}

void Journal::abandon_rewrite() {
    rewrite_step_posted_ = false;
    if (rewrite_fd_ < 0) return;
    ::close(rewrite_fd_);
    rewrite_fd_ = -1;
    rewrite_buffer_.clear();
    rewritten_.clear();
    ::unlink((file_path() + ".new").c_str());
}

// The thread needs its own duplicate, because the loop closes fd_ when a rewrite replaces it. Only
// everysec has a thread.
void Journal::hand_to_sync_thread(int fd) {
    if (!sync_thread_.joinable()) return;
    const int copy = ::dup(fd);
    std::lock_guard<std::mutex> lock(sync_mutex_);
    if (sync_fd_ >= 0) ::close(sync_fd_);
    sync_fd_ = copy;
}

void Journal::sync_thread_main() {
    std::unique_lock<std::mutex> lock(sync_mutex_);
    while (!sync_stop_) {
        sync_wake_.wait_for(lock, std::chrono::seconds(1), [this] { return sync_stop_; });
        // The flag is cleared before the sync, so a write made during it sets the flag again and
        // is synced next round.
        if (sync_stop_ || sync_fd_ < 0 || !sync_dirty_.exchange(false)) continue;
        // Its own duplicate, so that the loop may hand over another file meanwhile.
        const int fd = ::dup(sync_fd_);
        // Syncing can take long; holding the mutex would stall the loop in hand_to_sync_thread().
        lock.unlock();
        if (fd >= 0) {
            ::fdatasync(fd);
            ::close(fd);
        }
        lock.lock();
    }
}

}  // namespace relay
