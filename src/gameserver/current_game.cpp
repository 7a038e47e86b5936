/*
 * Keeps a small text record of one game on a relay, and sends the request that removes such a game
 * later. The record holds index, id and relay on separate lines; one that lacks any of them is
 * read as no record. EarlierGameRemoval sends its request from Start() and ends through finish(),
 * either on an answer or after the last failed try. The flag done_ is shared by all its steps:
 * once it is set, the client's callbacks return without effect.
 */
#include "gameserver/current_game.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <utility>

#include "base/descriptor.h"
#include "base/event.h"
#include "base/number.h"
#include "base/text.h"

namespace gameserver {

namespace {

// The longest record read: three short lines.
constexpr size_t kMaxRecordBytes = 4096;

}  // namespace

bool write_current_game(const std::string& path, const CurrentGame& game) {
    // Created as the owner's only; a file that was there already is made so before the secret
    // goes into it.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open() counts only for a file it creates, so fchmod() covers one that
    // existed; if it fails, nothing is written.
    bool ok = ::fchmod(fd, 0600) == 0;
    const std::string text =
        base::write_int(game.index) + "\r\n" + game.id + "\r\n" + game.relay + "\r\n";
    ok = ok && base::write_all(fd, text);
    // close() stands first so that it runs even after a failed step, and its own failure also
    // gives false.
    ok = ::close(fd) == 0 && ok;
    return ok;
}

std::optional<CurrentGame> read_current_game(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in.is_open()) return std::nullopt;
    std::string text(kMaxRecordBytes, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early; gcount() gives the length really read.
    text.resize(static_cast<size_t>(in.gcount()));
    std::string lines[3];
    size_t start = 0;
    // Each pass ends at the first CR or LF and then skips the whole run, so "7\r\n\r\nhost:80"
    // gives "7", "host:80" and "", which is refused below.
    for (std::string& line : lines) {
        size_t end = text.find_first_of("\r\n", start);
        if (end == std::string::npos) end = text.size();
        line = base::trim(std::string_view(text).substr(start, end - start));
        start = end;
        while (start < text.size() && (text[start] == '\r' || text[start] == '\n')) ++start;
    }
    CurrentGame game;
    const long long index = base::read_whole_number(lines[0]);
    if (index <= 0 || index > INT32_MAX || lines[1].empty() || lines[2].empty())
        return std::nullopt;
    game.index = static_cast<int32_t>(index);
    game.id = std::move(lines[1]);
    game.relay = std::move(lines[2]);
    return game;
}

void remove_current_game(const std::string& path) {
    ::unlink(path.c_str());
}

bool is_game_lost_answer(std::string_view message) {
    const std::string m = base::upper_trim(message);
    return m == "GAME NOT FOUND" || m == "INVALID GAME-DATA";
}

EarlierGameRemoval::EarlierGameRemoval(net::EventLoop& loop, CurrentGame game,
                                       int32_t retry_delay_ms)
    : client_(std::make_unique<http::WebClient>(loop)),
      game_(std::move(game)),
      retry_delay_ms_(retry_delay_ms) {
    client_->OnEndOfDataArrival = [this] { answered(); };
    client_->OnError = [this](int32_t number, const std::string& description) {
        failed(number, description);
    };
}

EarlierGameRemoval::~EarlierGameRemoval() {
    Cancel();
}

void EarlierGameRemoval::Start() {
    if (done_) return;
    http::WebClient_Header headers;
    headers.NewHeader("Index", base::write_int(game_.index));
    headers.NewHeader("ID", game_.id);
    client_->GetPage("http://" + game_.relay + "/removegame", "GET", "HTTP/1.1", "", "", {},
                     "application/x-www-form-urlencoded", headers, nullptr, true);
}

void EarlierGameRemoval::Cancel() {
    // Set before the client is cancelled, so that a callback it might still make does nothing.
    done_ = true;
    if (client_) client_->Cancel();
}

void EarlierGameRemoval::answered() {
    if (done_) return;
    const std::string game = "earlier game " + base::write_int(game_.index);
    if (base::upper_trim(client_->answer_Message) == "OK") {
        finish(true, game + " removed from relayserver " + game_.relay);
    } else {
        finish(false, game + " no longer on relayserver " + game_.relay + " (" +
                          client_->answer_Message + ")");
    }
}

void EarlierGameRemoval::failed(int32_t number, const std::string& description) {
    if (done_) return;
    // With kMaxTries at 3, the first and second failures repeat the request after the delay and
    // the third gives up.
    if (++tries_ < kMaxTries) {
        client_->Again(retry_delay_ms_);
        return;
    }
    finish(false, "earlier game " + base::write_int(game_.index) + " not removed: relayserver " +
                      game_.relay + " not reached (" + base::write_int(number) + " - " +
                      description + ")");
}

void EarlierGameRemoval::finish(bool removed, const std::string& text) {
    done_ = true;
    client_->Disconnect();
    // Raised last, as the handler may let go of this object.
    base::raise_event("Event EarlierGameRemoval_Done", OnDone, removed, text);
}

}  // namespace gameserver
