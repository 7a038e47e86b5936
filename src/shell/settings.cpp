/*
 * Builds the constants of the running program and moves its settings between small text files and
 * memory. Loading reads each file as text, turns numbers into 32-bit values and replaces or limits
 * those out of range, in memory only. The write accessors work the other way round: they correct
 * the value first, then store it in the file and last in the member. The folder must be set before
 * either, since every path is the folder directly followed by the key.
 */
#include "shell/settings.h"

#include <algorithm>
#include <limits>

#include "base/diagnostics.h"
#include "base/number.h"
#include "base/restrict_warning.h"
#include "base/text.h"
#include "shell/autostart.h"
#include "shell/files.h"

namespace shell {
namespace {

// These keys are the file names themselves. Renaming one leaves a user's existing file unread, and
// the next load creates a new file with the default.
constexpr const char* kMaxGamesCount = "data.maxgamescount";
constexpr const char* kServerPort = "data.serverport";
constexpr const char* kRelayServer = "data.relayserver";
constexpr const char* kSkriptName = "data.skriptname";
constexpr const char* kGameName = "data.gamename";
constexpr const char* kSendDataInterval = "data.senddatainterval";
constexpr const char* kSkriptStepBudget = "data.skriptstepbudget";
constexpr const char* kMaxActionBytes = "data.maxactionbytes";
constexpr const char* kMaxGameNameLength = "data.maxgamenamelength";
constexpr const char* kUserAwaySeconds = "data.userawayseconds";
constexpr const char* kOrphanedGameSeconds = "data.orphanedgameseconds";
constexpr const char* kStreamHoldBytes = "data.streamholdbytes";
constexpr const char* kStreamQueueBytes = "data.streamqueuebytes";
constexpr const char* kWaitingStateBytes = "data.waitingstatebytes";
constexpr const char* kWaitingActionBytes = "data.waitingactionbytes";
constexpr const char* kUserActionBytes = "data.useractionbytes";
constexpr const char* kStreamHoldGraceMs = "data.streamholdgracems";
constexpr const char* kRequestHeadSeconds = "data.requestheadseconds";
constexpr const char* kRequestBodySeconds = "data.requestbodyseconds";
constexpr const char* kSendStallSeconds = "data.sendstallseconds";
constexpr const char* kAnswerTimeout = "data.answertimeout";
constexpr const char* kListenAddress = "data.listenaddress";
constexpr const char* kClusterSize = "data.clustersize";
constexpr const char* kClusterRelay = "data.clusterrelay";
constexpr const char* kRedisAddress = "data.redisaddress";
constexpr const char* kFrontAddress = "data.frontaddress";
constexpr const char* kCrossOrigins = "data.corsorigin";
constexpr const char* kWebFolder = "data.webfolder";
constexpr const char* kConsoleTimestamps = "data.consoletimestamps";
constexpr const char* kLogFileTimestamps = "data.logfiletimestamps";
constexpr const char* kMetricsAddress = "data.metricsaddress";
constexpr const char* kJournal = "data.journal";
constexpr const char* kJournalSync = "data.journalsync";
constexpr const char* kSendBatch = "data.sendbatch";
constexpr const char* kJournalRewriteBytes = "data.journalrewritebytes";
constexpr const char* kProxyServer = "proxyserver";
constexpr const char* kProxyPort = "proxyport";

// Holds a number at the nearest end of the range instead of letting the cast wrap: 3000000000
// becomes 2147483647, where a plain cast would give a negative number and so trigger the rules for
// negative settings.
int32_t clamp_int32(long long v) {
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The emptiness test comes after trimming, so a text of blanks alone also gives the fallback.
std::string trimmed_or(std::string_view value, const char* fallback) {
    std::string v = base::trim(value);
    return v.empty() ? std::string(fallback) : v;
}

}  // namespace

const char* program_name(ProgramKind kind) {
    return kind == ProgramKind::relay ? "Vintor_RelayServer" : "Vintor_GameServer";
}

ProgramConstants InitConstants(ProgramKind kind, std::string folder,
                               const std::string& program_path, bool folder_from_env) {
    ProgramConstants c;
    c.ProgramName = program_name(kind);
    c.ProgramVersion = kProgramVersion;
    // Has to happen before the paths below are put together, as they append to the folder without
    // a separator. "/opt/v" becomes "/opt/v/", and the relay's counter file
    // "/opt/v/Vintor_RelayServer.v0.1.startcounter". An empty folder becomes "/".
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    c.ProgramFolder = std::move(folder);
    c.NewLine = std::string(base::kNewLine);
    c.StartCounterFile =
        c.ProgramFolder + c.ProgramName + ".v" + c.ProgramVersion + ".startcounter";
    // With a folder from the environment the command runs the program through env, which sets
    // VINTOR_HOME for it. Name and value are quoted as one argument, so that they stay together
    // whatever the folder contains.
    std::string command;
    if (folder_from_env)
        command = "env " + quote_exec_argument("VINTOR_HOME=" + c.ProgramFolder) + " ";
    command += quote_exec_argument(program_path) + " -BACKGROUND -STARTSERVER";
    c.AutostartCommand = std::move(command);
    return c;
}

std::string SettingsStore::default_relay_server() {
    return std::string(kDefaultRelayHost) + ":" + std::to_string(kDefaultServerPort);
}

// The default goes in as text because it is also what a missing file is created with; it then
// takes the same way through parsing and clamping as a text from the file.
int32_t SettingsStore::read_int(const char* key, const char* default_text) const {
    return clamp_int32(base::read_whole_number(ReadTextFile(path(key), default_text)));
}

int32_t SettingsStore::read_positive(const char* key, int32_t default_value) const {
    const int32_t v = read_int(key, base::write_int(default_value).c_str());
    return v > 0 ? v : default_value;
}

// Unlike read_positive, this lets 0 through, since 0 has a meaning of its own for these settings.
// With a default of 60 and a most of 2000000, -5 gives 60, 0 stays 0 and 3000000 gives 2000000.
int32_t SettingsStore::read_bounded(const char* key, int32_t default_value, int32_t most) const {
    const int32_t v = read_int(key, base::write_int(default_value).c_str());
    return v < 0 ? default_value : std::min(v, most);
}

void SettingsStore::write_int(const char* key, int32_t value) {
    WriteTextFile(path(key), base::write_int(value));
}

// Only the settings of the given kind are read; those of the other program keep their initial
// values from the class. A corrected value is not written back, so the file keeps what the user
// typed.
void SettingsStore::LoadSettings(ProgramKind kind) {
    if (kind == ProgramKind::relay) {
        max_games_count_ = read_int(kMaxGamesCount, "100");
        server_port_ = read_int(kServerPort, "10101");
        // The literal here is what a new file receives, the constant below what replaces a bad
        // value. Both are 65536 and must be changed together; the same holds for the other
        // settings read with a literal.
        max_action_bytes_ = read_int(kMaxActionBytes, "65536");
        if (max_action_bytes_ <= 0) max_action_bytes_ = kDefaultMaxActionBytes;
        max_game_name_length_ = read_int(kMaxGameNameLength, "256");
        if (max_game_name_length_ <= 0) max_game_name_length_ = kDefaultMaxGameNameLength;
        // A negative number means "never" here, just as 0 does, so it is raised to 0 and not
        // replaced by the default.
        user_away_seconds_ = std::max(read_int(kUserAwaySeconds, "0"), 0);
        orphaned_game_seconds_ = std::max(read_int(kOrphanedGameSeconds, "300"), 0);
        listen_address_ = base::trim(ReadTextFile(path(kListenAddress), kDefaultListenAddress));
        cluster_size_ = std::max(read_int(kClusterSize, "0"), 0);
        cluster_relay_ = std::max(read_int(kClusterRelay, "0"), 0);
        // Number and size are valid only as a pair, so one bad value resets both. Relay 3 of 3 is
        // kept; relay 4 of 3, relay 0 of 3 and a relay number without a size all end as 0 and 0.
        if (cluster_relay_ < 1 || cluster_relay_ > cluster_size_)
            cluster_size_ = cluster_relay_ = 0;
        redis_address_ = base::trim(ReadTextFile(path(kRedisAddress), ""));
        front_address_ = base::trim(ReadTextFile(path(kFrontAddress), ""));
        cross_origins_ = base::trim(ReadTextFile(path(kCrossOrigins), kDefaultCrossOrigins));
        web_folder_ = base::trim(ReadTextFile(path(kWebFolder), ""));
        stream_hold_bytes_ = read_positive(kStreamHoldBytes, kDefaultStreamHoldBytes);
        stream_queue_bytes_ = read_positive(kStreamQueueBytes, kDefaultStreamQueueBytes);
        waiting_state_bytes_ = read_positive(kWaitingStateBytes, kDefaultWaitingStateBytes);
        waiting_action_bytes_ = read_positive(kWaitingActionBytes, kDefaultWaitingActionBytes);
        user_action_bytes_ = read_positive(kUserActionBytes, kDefaultUserActionBytes);
        // The upper bound is the largest 32-bit number, so in effect only the rule for negative
        // values applies.
        stream_hold_grace_ms_ = read_bounded(kStreamHoldGraceMs, kDefaultStreamHoldGraceMs,
                                             std::numeric_limits<int32_t>::max());
        request_head_seconds_ =
            read_bounded(kRequestHeadSeconds, kDefaultRequestHeadSeconds, kMaxDeadlineSeconds);
        request_body_seconds_ =
            read_bounded(kRequestBodySeconds, kDefaultRequestBodySeconds, kMaxDeadlineSeconds);
        send_stall_seconds_ =
            read_bounded(kSendStallSeconds, kDefaultSendStallSeconds, kMaxDeadlineSeconds);
        journal_ = read_int(kJournal, "1") != 0;
        send_batch_ = read_int(kSendBatch, "1") != 0;
        // Lower-casing lets "Always" match "always". The word is not checked against the known
        // ones here, so the user of JournalSync() has to deal with others.
        journal_sync_ = base::to_lower(base::trim(ReadTextFile(path(kJournalSync), "everysec")));
        journal_rewrite_bytes_ = read_int(kJournalRewriteBytes, "16777216");
        if (journal_rewrite_bytes_ <= 0) journal_rewrite_bytes_ = kDefaultJournalRewriteBytes;
    } else {
        relay_server_ = ReadTextFile(path(kRelayServer), default_relay_server());
        skript_name_ = ReadTextFile(path(kSkriptName), kDefaultSkriptName);
        game_name_ = ReadTextFile(path(kGameName), kDefaultGameName);
        send_data_interval_ = read_int(kSendDataInterval, "100");
        answer_timeout_seconds_ = read_int(kAnswerTimeout, "30");
        // Tests for less than 0, not for 0 or less as with the size limits above, because 0
        // switches the time limit off.
        if (answer_timeout_seconds_ < 0) answer_timeout_seconds_ = kDefaultAnswerTimeoutSeconds;
        skript_step_budget_ = std::max(read_int(kSkriptStepBudget, "10000000"), 0);
    }
    console_timestamps_ = read_int(kConsoleTimestamps, "0") != 0;
    log_file_timestamps_ = read_int(kLogFileTimestamps, "0") != 0;
    metrics_address_ = base::trim(ReadTextFile(path(kMetricsAddress), ""));
}

// Separate from LoadSettings, which does not call it; until this has run, the proxy server is
// empty and the port 0.
void SettingsStore::LoadProxySettings() {
    proxy_server_ = ReadTextFile(path(kProxyServer), "");
    proxy_port_ = read_int(kProxyPort, "0");
}

// A limit of 0 is kept as it is, whereas the port and the send interval turn 0 into their
// defaults.
void SettingsStore::SetMaxGamesCount(int32_t value) {
    if (value < 0) value = 0;
    write_int(kMaxGamesCount, value);
    max_games_count_ = value;
}

void SettingsStore::SetServerPort(int32_t value) {
    if (value <= 0) value = kDefaultServerPort;
    write_int(kServerPort, value);
    server_port_ = value;
}

// The default already contains a port, so the colon test leaves it alone. "host" becomes
// "host:10101", "host:9000" stays, and blanks alone give "localhost:10101".
void SettingsStore::SetRelayServer(std::string_view value) {
    std::string v = base::trim(value);
    if (v.empty()) v = default_relay_server();
    VINTOR_BOGUS_RESTRICT_BEGIN
    if (v.find(':') == std::string::npos) v += ":" + std::to_string(kDefaultServerPort);
    VINTOR_BOGUS_RESTRICT_END
    WriteTextFile(path(kRelayServer), v);
    // The move comes last because the file is written from v, whose content is unspecified once it
    // has been moved from.
    relay_server_ = std::move(v);
}

void SettingsStore::SetSkriptName(std::string_view value) {
    std::string v = trimmed_or(value, kDefaultSkriptName);
    WriteTextFile(path(kSkriptName), v);
    skript_name_ = std::move(v);
}

void SettingsStore::SetGameName(std::string_view value) {
    std::string v = trimmed_or(value, kDefaultGameName);
    WriteTextFile(path(kGameName), v);
    game_name_ = std::move(v);
}

void SettingsStore::SetSendDataInterval(int32_t value) {
    if (value <= 0) value = kDefaultSendDataInterval;
    write_int(kSendDataInterval, value);
    send_data_interval_ = value;
}

// Keeps no flag of its own but asks the diagnostics module on each call, so the two cannot
// disagree.
bool IsStarted() {
    return diag::IsStarted();
}
bool IsUnloading() {
    return diag::IsUnloading();
}

}  // namespace shell
