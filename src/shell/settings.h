// The program constants, the program-wide start flags and the settings store: one small text file
// per setting in the program folder, read once at start-up and rewritten by each write accessor.
#pragma once

#include <cstdint>
#include <string>

namespace shell {

// Which of the two programs is running; they differ in names, settings and the start command.
enum class ProgramKind { relay, gameserver };

// Constants set once at start-up by InitConstants and never changed afterwards.
struct ProgramConstants {
    std::string ProgramName;       // "Vintor_RelayServer" / "Vintor_GameServer"
    std::string ProgramVersion;    // "0.1"
    std::string ProgramFolder;     // ends in "/"
    std::string NewLine;           // CR LF
    std::string StartCounterFile;  // ProgramFolder + ProgramName + ".v0.1.startcounter"
    std::string AutostartCommand;  // quoted program path + " -BACKGROUND -STARTSERVER"
};

inline constexpr const char* kProgramVersion = "0.1";
// The host part of the game server's default relay address.
inline constexpr const char* kDefaultRelayHost = "localhost";
inline constexpr int32_t kDefaultServerPort = 10101;
inline constexpr int32_t kDefaultMaxGamesCount = 100;
inline constexpr int32_t kDefaultSendDataInterval = 100;
inline constexpr const char* kDefaultSkriptName = "standard";
inline constexpr const char* kDefaultGameName = "unnamed game";
// The relay's bounds on what parties hand in, and on users who stay away (0: never ended).
inline constexpr int32_t kDefaultMaxActionBytes = 64 * 1024;
inline constexpr int32_t kDefaultMaxGameNameLength = 256;
inline constexpr int32_t kDefaultUserAwaySeconds = 0;
// A game whose game server has had no action stream open and made no post for this long is
// removed by the relay: a game server that was killed leaves no game behind for good.
inline constexpr int32_t kDefaultOrphanedGameSeconds = 300;
// The relay's bounds on what a party that does not read, or users waiting for a game server, can
// make it hold (the same values as relay::kDefaultRelayBounds), and the deadlines of a request
// (those of http::RequestDeadlines).
inline constexpr int32_t kDefaultStreamHoldBytes = 1024 * 1024;
inline constexpr int32_t kDefaultStreamQueueBytes = 8 * 1024 * 1024;
inline constexpr int32_t kDefaultStreamHoldGraceMs = 2000;
inline constexpr int32_t kDefaultWaitingStateBytes = 32 * 1024 * 1024;
inline constexpr int32_t kDefaultWaitingActionBytes = 1024 * 1024;
inline constexpr int32_t kDefaultUserActionBytes = 256 * 1024;
inline constexpr int32_t kDefaultRequestHeadSeconds = 60;
inline constexpr int32_t kDefaultRequestBodySeconds = 60;
inline constexpr int32_t kDefaultSendStallSeconds = 30;
// The most seconds a deadline setting takes: its milliseconds still fit into 32 bits.
inline constexpr int32_t kMaxDeadlineSeconds = 2'000'000;
// The journal file's size below which it is not rewritten (data.journalrewritebytes).
inline constexpr int32_t kDefaultJournalRewriteBytes = 16 * 1024 * 1024;
// Seconds the game server waits for an answer of the relay before it gives the request up and
// repeats it: long enough for a busy relay, short enough that a lost answer does not stop a game.
inline constexpr int32_t kDefaultAnswerTimeoutSeconds = 30;
// Steps one script invocation may take before it ends with a run-time failure: a script that
// loops for ever must not take the game server with it (a few seconds of work; 0 in the
// setting means no limit).
inline constexpr int32_t kDefaultSkriptStepBudget = 10'000'000;
// The relay's listen address: empty (or "*") listens on every interface, as it always has.
inline constexpr const char* kDefaultListenAddress = "";
// Pages of every origin may read the relay's answers: identifiers travel in request headers,
// never in cookies, so a foreign page can do nothing its visitor's browser holds rights for.
inline constexpr const char* kDefaultCrossOrigins = "*";

const char* program_name(ProgramKind kind);

// Fills the constants. `folder` is the program folder ("/" is appended when missing);
// `program_path` is the program file. `folder_from_env` tells that the folder was given by
// $VINTOR_HOME, in which case the automatic-start command passes it on so that the started
// program finds the same settings.
ProgramConstants InitConstants(ProgramKind kind, std::string folder,
                               const std::string& program_path, bool folder_from_env);

// The settings of both programs (module Vintor_Modul) and the proxy settings (WebClient_Modul).
// Read accessors return the value held in memory; write accessors apply their rule, write the
// file and then hold the new value. Nothing here fails on a bad value.
class SettingsStore {
  public:
    SettingsStore() = default;
    explicit SettingsStore(std::string folder) : folder_(std::move(folder)) {}
    void set_folder(std::string folder) { folder_ = std::move(folder); }
    const std::string& folder() const { return folder_; }

    // Reads the program's own settings, creating each missing file with its default.
    void LoadSettings(ProgramKind kind);
    // Reads "proxyserver" and "proxyport", creating them when missing (both programs).
    void LoadProxySettings();

    // Relay server.
    int32_t MaxGamesCount() const { return max_games_count_; }
    void SetMaxGamesCount(int32_t value);  // negative becomes 0
    int32_t ServerPort() const { return server_port_; }
    void SetServerPort(int32_t value);  // 0 or less becomes 10101
    // Changed by hand only. "data.maxactionbytes": the longest action one post may carry;
    // "data.maxgamenamelength": the longest game name (both: 0 or less gives the default);
    // "data.userawayseconds": a user without an open stream for this long is removed from its
    // game (0 or less: never).
    int32_t MaxActionBytes() const { return max_action_bytes_; }
    int32_t MaxGameNameLength() const { return max_game_name_length_; }
    int32_t UserAwaySeconds() const { return user_away_seconds_; }
    // "data.orphanedgameseconds": a game whose game server has had no action stream open and
    // made no post for this long is removed (0 or less: never). Changed by hand only.
    int32_t OrphanedGameSeconds() const { return orphaned_game_seconds_; }
    // "data.listenaddress": the address the relay listens on, an IPv4 or IPv6 address
    // ("127.0.0.1", "::1", "[::1]"); empty or "*" is every interface. Changed by hand only.
    const std::string& ListenAddress() const { return listen_address_; }
    // A relay among several that look like one (changed by hand only): "data.clustersize" the
    // number of relays N, "data.clusterrelay" this relay's number k (1 to N), so that it hands
    // out the game indexes k, k+N, k+2N, ...; 0 (the default, or out of range): on its own.
    int32_t ClusterSize() const { return cluster_size_; }
    int32_t ClusterRelay() const { return cluster_relay_; }
    // "data.redisaddress": "host:port" of the Redis the relays of a cluster share their games
    // through; empty (the default): none. "data.frontaddress": "host:port" players use, named
    // in the game list's vintor:// links; empty: the address the request came in on.
    const std::string& RedisAddress() const { return redis_address_; }
    const std::string& FrontAddress() const { return front_address_; }
    // "data.corsorigin": the origins whose pages in a browser may read the relay's answers,
    // "*" (the default) for every one, or a list separated by blanks or commas; empty turns
    // the cross-origin headers off. Changed by hand only.
    const std::string& CrossOrigins() const { return cross_origins_; }
    // "data.webfolder": the folder whose files the relay serves under /web/ (the playground);
    // empty (the default) serves none. Changed by hand only.
    const std::string& WebFolder() const { return web_folder_; }
    // Changed by hand only; 0 or less gives the default. "data.streamholdbytes": unsent bytes
    // of a stream from which it queues instead of writing; "data.streamqueuebytes": a held
    // stream's queue beyond which it is closed; "data.waitingstatebytes": the queues of a game's
    // users who have not opened their stream; "data.waitingactionbytes": actions waiting for a
    // game server's action stream; "data.useractionbytes": one user's actions among them.
    int32_t StreamHoldBytes() const { return stream_hold_bytes_; }
    int32_t StreamQueueBytes() const { return stream_queue_bytes_; }
    int32_t WaitingStateBytes() const { return waiting_state_bytes_; }
    int32_t WaitingActionBytes() const { return waiting_action_bytes_; }
    int32_t UserActionBytes() const { return user_action_bytes_; }
    // "data.streamholdgracems": milliseconds a stream may hold more than its queue bound before
    // it is closed (0: at once; negative gives the default). Changed by hand only.
    int32_t StreamHoldGraceMs() const { return stream_hold_grace_ms_; }
    // Changed by hand only; 0 means no limit, negative the default, at most
    // kMaxDeadlineSeconds. "data.requestheadseconds": from the moment a connection waits for a
    // request to the end of its header block; "data.requestbodyseconds": from there to the end
    // of its body; "data.sendstallseconds": a connection whose peer takes no byte of what is
    // sent to it for this long is closed (streams too).
    int32_t RequestHeadSeconds() const { return request_head_seconds_; }
    int32_t RequestBodySeconds() const { return request_body_seconds_; }
    int32_t SendStallSeconds() const { return send_stall_seconds_; }
    // Changed by hand only. "data.journal": 1 (the default) keeps the games in the journal in
    // the program folder, so that they survive a restart; 0 keeps them in memory only.
    // "data.journalsync": when the journal reaches the disk, "always", "everysec" (the default)
    // or "no" (left to the system). "data.journalrewritebytes": the journal file is rewritten
    // from the games once it is past this size and twice its size after the last rewrite.
    bool Journal() const { return journal_; }
    const std::string& JournalSync() const { return journal_sync_; }
    int32_t JournalRewriteBytes() const { return journal_rewrite_bytes_; }
    // Changed by hand only. "data.sendbatch": 1 (the default) hands the kernel the sends of a
    // pass over the streams together where it offers io_uring; 0: one system call per send.
    bool SendBatch() const { return send_batch_; }

    // Game server.
    const std::string& RelayServer() const { return relay_server_; }
    void SetRelayServer(std::string_view value);  // trimmed; empty -> default; no ":" -> ":10101"
    const std::string& SkriptName() const { return skript_name_; }
    void SetSkriptName(std::string_view value);  // trimmed; empty -> "standard"
    const std::string& GameName() const { return game_name_; }
    void SetGameName(std::string_view value);  // trimmed; empty -> "unnamed game"
    int32_t SendDataInterval() const { return send_data_interval_; }
    void SetSendDataInterval(int32_t value);  // 0 or less becomes 100
    // "data.skriptstepbudget": the steps one script invocation may take before it ends with a
    // run-time failure; 0 (or less) means no limit. Changed by hand only.
    int32_t SkriptStepBudget() const { return skript_step_budget_; }
    // "data.answertimeout": seconds a relay request may wait for its answer (a stream for its
    // first byte) before it fails and is repeated; 0 means no limit, negative the default.
    // Changed by hand only.
    int32_t AnswerTimeoutSeconds() const { return answer_timeout_seconds_; }

    // Both programs, changed by hand only, off (0) by default so that log lines stay as they
    // were: "data.consoletimestamps" 1 puts the time in front of every line the console prints
    // (systemd's journal adds its own), "data.logfiletimestamps" 1 in front of every log.txt line.
    bool ConsoleTimestamps() const { return console_timestamps_; }
    bool LogFileTimestamps() const { return log_file_timestamps_; }

    // Both programs, changed by hand only. "data.metricsaddress": "host:port" of the metrics
    // and status page ("127.0.0.1:9101"); empty (the default) means none, nothing listens.
    const std::string& MetricsAddress() const { return metrics_address_; }

    // Both programs; empty ProxyServer means no proxy. Changed by hand only.
    const std::string& ProxyServer() const { return proxy_server_; }
    int32_t ProxyPort() const { return proxy_port_; }

    // The game server's default relay address: kDefaultRelayHost + ":10101".
    static std::string default_relay_server();

  private:
    std::string path(const char* key) const { return folder_ + key; }
    int32_t read_int(const char* key, const char* default_text) const;
    // read_int with the default's text; a value of 0 or less gives the default.
    int32_t read_positive(const char* key, int32_t default_value) const;
    // read_int with the default's text; a negative value gives the default, a larger value than
    // most gives most.
    int32_t read_bounded(const char* key, int32_t default_value, int32_t most) const;
    void write_int(const char* key, int32_t value);

    std::string folder_;
    int32_t max_games_count_ = kDefaultMaxGamesCount;
    int32_t server_port_ = kDefaultServerPort;
    int32_t max_action_bytes_ = kDefaultMaxActionBytes;
    int32_t max_game_name_length_ = kDefaultMaxGameNameLength;
    int32_t user_away_seconds_ = kDefaultUserAwaySeconds;
    int32_t orphaned_game_seconds_ = kDefaultOrphanedGameSeconds;
    std::string listen_address_ = kDefaultListenAddress;
    int32_t cluster_size_ = 0;
    int32_t cluster_relay_ = 0;
    std::string redis_address_;
    std::string front_address_;
    std::string cross_origins_ = kDefaultCrossOrigins;
    std::string web_folder_;
    int32_t stream_hold_bytes_ = kDefaultStreamHoldBytes;
    int32_t stream_queue_bytes_ = kDefaultStreamQueueBytes;
    int32_t waiting_state_bytes_ = kDefaultWaitingStateBytes;
    int32_t waiting_action_bytes_ = kDefaultWaitingActionBytes;
    int32_t user_action_bytes_ = kDefaultUserActionBytes;
    int32_t stream_hold_grace_ms_ = kDefaultStreamHoldGraceMs;
    int32_t request_head_seconds_ = kDefaultRequestHeadSeconds;
    int32_t request_body_seconds_ = kDefaultRequestBodySeconds;
    int32_t send_stall_seconds_ = kDefaultSendStallSeconds;
    bool journal_ = true;
    std::string journal_sync_ = "everysec";
    int32_t journal_rewrite_bytes_ = kDefaultJournalRewriteBytes;
    bool send_batch_ = true;
    std::string relay_server_ = default_relay_server();
    std::string skript_name_ = kDefaultSkriptName;
    std::string game_name_ = kDefaultGameName;
    int32_t send_data_interval_ = kDefaultSendDataInterval;
    int32_t skript_step_budget_ = kDefaultSkriptStepBudget;
    int32_t answer_timeout_seconds_ = kDefaultAnswerTimeoutSeconds;
    bool console_timestamps_ = false;
    bool log_file_timestamps_ = false;
    std::string proxy_server_;
    int32_t proxy_port_ = 0;
    std::string metrics_address_;
};

// Start flags set by the command line.
struct ProgramState {
    bool StartMinimized = false;   // BACKGROUND: the main window is minimised (hidden) at once
    bool AutoStartServer = false;  // STARTSERVER: the start command runs after start-up
};

// Program-wide flags shared with the diagnostics module.
bool IsStarted();
bool IsUnloading();

// Everything a running program knows about itself; the server core receives it.
struct Program {
    ProgramKind kind = ProgramKind::relay;
    ProgramConstants constants;
    SettingsStore settings;
    ProgramState state;
};

}  // namespace shell
