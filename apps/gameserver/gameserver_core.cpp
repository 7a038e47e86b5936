// The game server's core as the main window sees it. Placeholder until the game server core
// lands: it only reports start and stop, and reports the game removed right after a stop.
#include <memory>

#include "net/event_loop.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {
namespace {

class PlaceholderGameServerCore : public ServerCore {
  public:
    explicit PlaceholderGameServerCore(net::EventLoop& loop) : loop_(loop) {}
    ~PlaceholderGameServerCore() override { *alive_ = false; }

    void Start_Server(const ServerStart& start) override {
        raise_log_message("game \"" + start.game_name + "\" started");
    }
    void Stop_Server() override {
        raise_log_message("game stopped");
        // The removal is confirmed later, as a relay's answer would be.
        loop_.post([this, alive = alive_] {
            if (*alive && !cancelled_) raise_game_removed();
        });
    }
    void Cancel_RemovingGame() override { raise_game_removed(); }
    void Cancel() override { cancelled_ = true; }

  private:
    net::EventLoop& loop_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool cancelled_ = false;
};

}  // namespace

std::unique_ptr<ServerCore> make_server_core(net::EventLoop& loop, Program&) {
    return std::make_unique<PlaceholderGameServerCore>(loop);
}

}  // namespace shell
