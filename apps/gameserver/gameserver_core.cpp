// The game server's core as the main window sees it: Vintor_GS_MainInterface with the program's
// folder, its send-data interval setting and its proxy settings.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>

#include "base/number.h"
#include "gameserver/game_server_core.h"
#include "http/client.h"
#include "net/event_loop.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {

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
    auto core = std::make_unique<gameserver::Vintor_GS_MainInterface>(
        loop, program.constants.ProgramFolder, [settings] { return settings->SendDataInterval(); });
    core->skript_step_budget = [settings] { return settings->SkriptStepBudget(); };
    return core;
}

}  // namespace shell
