// The relay's server core as the main window sees it: the game registry, listening on the port
// the start command hands over, its log lines passed on to the main window.
#include <memory>
#include <sys/stat.h>

#include "base/number.h"
#include "cluster/redis_games.h"
#include "http/server.h"
#include "metrics/endpoint.h"
#include "metrics/relay_view.h"
#include "net/event_loop.h"
#include "relay/registry.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {
namespace {

// A missing settings file gives the relay the bounds and deadlines it has without settings.
constexpr relay::RelayBounds kBounds = relay::kDefaultRelayBounds;
constexpr http::RequestDeadlines kDeadlines{};
static_assert(kDefaultMaxActionBytes == kBounds.action_bytes &&
              kDefaultMaxGameNameLength == kBounds.game_name_chars &&
              kDefaultStreamHoldBytes == kBounds.stream_hold_bytes &&
              kDefaultStreamQueueBytes == kBounds.stream_queue_bytes &&
              kDefaultWaitingStateBytes == kBounds.waiting_state_bytes &&
              kDefaultWaitingActionBytes == kBounds.waiting_action_bytes &&
              kDefaultUserActionBytes == kBounds.user_action_bytes &&
              kDefaultStreamHoldGraceMs == kBounds.stream_hold_grace_ms);
static_assert(kDefaultRequestHeadSeconds * 1000 == kDeadlines.head_ms &&
              kDefaultRequestBodySeconds * 1000 == kDeadlines.body_ms &&
              kDefaultSendStallSeconds * 1000 == kDeadlines.send_ms);

class RelayCore : public ServerCore {
  public:
    RelayCore(net::EventLoop& loop, Program& program)
        : listen_address_(program.settings.ListenAddress()),
          shared_(shared_games(loop, program.settings)),
          relay_(loop, relay_program(program, shared_.get())),
          web_folder_(relay_.program().WebFolder),
          loop_(loop),
          metrics_address_(program.settings.MetricsAddress()),
          cluster_relay_(program.settings.ClusterRelay()),
          cluster_size_(program.settings.ClusterSize()) {
        relay_.OnLogMessage = [this](const std::string& text) { raise_log_message(text); };
    }

    void Start_Server(const ServerStart& start) override {
        open_metrics();
        start_cluster();
        const bool listening = relay_.Start_Server(start.port);
        // Said only when set, so that a relay on every interface logs what it always has.
        if (!listen_address_.empty() && listen_address_ != "*")
            raise_log_message((listening ? "listening on " : "cannot listen on address ") +
                              listen_address_ + (listening ? " only" : ""));
        if (listening && !web_folder_.empty()) {
            // A mistyped folder would otherwise only show as every page being 404 Not Found.
            struct stat folder {};
            if (::stat(web_folder_.c_str(), &folder) != 0 || !S_ISDIR(folder.st_mode))
                raise_log_message("web folder " + web_folder_ +
                                  " is not a folder: every page under /web/ is 404 Not Found");
            else
                raise_log_message("web folder " + web_folder_ + " served at http://localhost:" +
                                  base::write_int(relay_.Get_ServerPort()) + "/web/");
        }
        if (!listening && !relay_.start_failure().empty() &&
            relay_.start_failure().rfind("cannot listen", 0) != 0)
            raise_start_failed(relay_.start_failure());
        else if (!listening)
            raise_start_failed("cannot listen on port " + base::write_int(start.port) +
                               " (in use, or not allowed)");
    }
    void Stop_Server() override { relay_.Stop_Server(); }
    void Cancel() override {
        metrics_.reset();
        if (shared_) {
            shared_->OnLogMessage = nullptr;
            shared_->OwnGames = nullptr;
        }
        relay_.OnLogMessage = nullptr;
        relay_.Cancel();
    }

  private:
    // The store the relays of a cluster share their games through, when one is set.
    static std::unique_ptr<cluster::RedisGames> shared_games(net::EventLoop& loop,
                                                             const SettingsStore& settings) {
        if (settings.ClusterSize() < 1 || settings.RedisAddress().empty()) return nullptr;
        return std::make_unique<cluster::RedisGames>(
            loop, settings.RedisAddress(), settings.ClusterRelay(), settings.ClusterSize());
    }

    // At the first start, so that its lines reach the log.
    void start_cluster() {
        if (cluster_said_) return;
        cluster_said_ = true;
        if (cluster_size_ > 0)
            raise_log_message("relay " + base::write_int(cluster_relay_) + " of " +
                              base::write_int(cluster_size_) + ": game indexes " +
                              base::write_int(cluster_relay_) + ", " +
                              base::write_int(cluster_relay_ + cluster_size_) + ", ...");
        if (!shared_) return;
        shared_->OnLogMessage = [this](const std::string& text) { raise_log_message(text); };
        shared_->OwnGames = [this] { return relay_.game_entries(); };
        shared_->start();
    }

    static relay::RelayProgram relay_program(Program& program, relay::SharedGames* shared) {
        relay::RelayProgram p;
        p.ProgramName = program.constants.ProgramName;
        p.ProgramVersion = program.constants.ProgramVersion;
        p.MaxGamesCount = [&settings = program.settings] { return settings.MaxGamesCount(); };
        const SettingsStore& settings = program.settings;
        p.bounds.action_bytes = static_cast<size_t>(settings.MaxActionBytes());
        p.bounds.game_name_chars = static_cast<size_t>(settings.MaxGameNameLength());
        p.bounds.user_away_ms = static_cast<int64_t>(settings.UserAwaySeconds()) * 1000;
        p.bounds.orphaned_game_ms = static_cast<int64_t>(settings.OrphanedGameSeconds()) * 1000;
        p.bounds.stream_hold_bytes = static_cast<size_t>(settings.StreamHoldBytes());
        p.bounds.stream_queue_bytes = static_cast<size_t>(settings.StreamQueueBytes());
        p.bounds.waiting_state_bytes = static_cast<size_t>(settings.WaitingStateBytes());
        p.bounds.waiting_action_bytes = static_cast<size_t>(settings.WaitingActionBytes());
        p.bounds.user_action_bytes = static_cast<size_t>(settings.UserActionBytes());
        p.bounds.stream_hold_grace_ms = settings.StreamHoldGraceMs();
        p.deadlines.head_ms = settings.RequestHeadSeconds() * 1000;
        p.deadlines.body_ms = settings.RequestBodySeconds() * 1000;
        p.deadlines.send_ms = settings.SendStallSeconds() * 1000;
        p.ListenAddress = settings.ListenAddress();
        p.ClusterRelay = settings.ClusterRelay();
        p.ClusterSize = settings.ClusterSize();
        p.FrontAddress = settings.FrontAddress();
        p.Shared = shared;
        // Behind the cluster's front, which keeps its connections to the relays.
        p.PersistentHttp11 = settings.ClusterSize() > 0;
        p.CrossOrigins = settings.CrossOrigins();
        // A folder named without a leading "/" lies in the program folder.
        p.WebFolder = settings.WebFolder();
        if (!p.WebFolder.empty() && p.WebFolder.front() != '/')
            p.WebFolder = program.constants.ProgramFolder + p.WebFolder;
        if (settings.Journal()) p.JournalFolder = program.constants.ProgramFolder;
        p.journal_sync = relay::journal_sync_from_text(settings.JournalSync());
        p.journal_min_rewrite_bytes = static_cast<size_t>(settings.JournalRewriteBytes());
        return p;
    }

    std::string listen_address_;
    // At the first start, so that its line reaches the log; it stays while the relay stops
    // and starts again.
    void open_metrics() {
        if (metrics_ || metrics_tried_) return;
        metrics_tried_ = true;
        metrics_ = metrics::open_endpoint(
            loop_, metrics_address_,
            {[this](metrics::TextWriter& out) { metrics::write_relay_metrics(out, relay_); },
             [this] { return metrics::relay_status(relay_); }},
            [this](const std::string& text) { raise_log_message(text); });
    }

    // Before the relay, which refers to it.
    std::unique_ptr<cluster::RedisGames> shared_;
    relay::Vintor_RS_MainInterface relay_;
    std::string web_folder_;
    net::EventLoop& loop_;
    std::string metrics_address_;
    bool metrics_tried_ = false;
    std::unique_ptr<metrics::Endpoint> metrics_;  // ends before the relay it reads
    int32_t cluster_relay_ = 0;
    int32_t cluster_size_ = 0;
    bool cluster_said_ = false;
};

}  // namespace

std::unique_ptr<ServerCore> make_server_core(net::EventLoop& loop, Program& program) {
    return std::make_unique<RelayCore>(loop, program);
}

}  // namespace shell
