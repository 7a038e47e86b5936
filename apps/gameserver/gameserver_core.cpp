// The game server's core as the main window sees it: Vintor_GS_MainInterface with the program's
// folder, its send-data interval setting and its proxy settings.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/number.h"
#include "gameserver/game_server_core.h"
#include "http/client.h"
#include "metrics/endpoint.h"
#include "metrics/gameserver_view.h"
#include "net/event_loop.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {
namespace {

// The core with its metrics address, opened at the first start so that its line reaches the
// log, and kept while games stop and start.
class GameServerCore : public gameserver::Vintor_GS_MainInterface {
  public:
    GameServerCore(net::EventLoop& loop, std::string folder, std::function<int32_t()> interval,
                   std::string metrics_address)
        : Vintor_GS_MainInterface(loop, std::move(folder), std::move(interval)),
          loop_(loop),
          metrics_address_(std::move(metrics_address)) {}

    using Vintor_GS_MainInterface::Start_Server;
    void Start_Server(const ServerStart& start) override {
        if (!metrics_tried_) {
            metrics_tried_ = true;
            metrics_ = metrics::open_endpoint(
                loop_, metrics_address_,
                {[this](metrics::TextWriter& out) {
                     metrics::write_gameserver_metrics(out, *this);
                 },
                 [this] { return metrics::gameserver_status(*this); }},
                [this](const std::string& text) { raise_log_message(text); });
        }
        Vintor_GS_MainInterface::Start_Server(start);
    }
    void Cancel() override {
        metrics_.reset();
        Vintor_GS_MainInterface::Cancel();
    }

  private:
    net::EventLoop& loop_;
    std::string metrics_address_;
    bool metrics_tried_ = false;
    std::unique_ptr<metrics::Endpoint> metrics_;
};

}  // namespace

std::unique_ptr<ServerCore> make_server_core(net::EventLoop& loop, Program& program) {
    // Every relay request goes through a WebClient, which takes these when it is created.
    http::WebClient_Modul::LoadProxySettings(program.settings.ProxyServer(),
                                             base::write_int(program.settings.ProxyPort()));
    http::WebClient_Modul::SetDefaultUserAgent(program.constants.ProgramName + "/" +
                                               program.constants.ProgramVersion);
    // Bounded so that an answer that never comes cannot hold the game's changes for good.
    http::WebClient_Modul::SetAnswerTimeout(
        static_cast<int32_t>(std::min<int64_t>(program.settings.AnswerTimeoutSeconds() * 1000LL,
                                               std::numeric_limits<int32_t>::max())));
    const SettingsStore* settings = &program.settings;
    auto core = std::make_unique<GameServerCore>(
        loop, program.constants.ProgramFolder, [settings] { return settings->SendDataInterval(); },
        settings->MetricsAddress());
    core->skript_step_budget = [settings] { return settings->SkriptStepBudget(); };
    return core;
}

}  // namespace shell
