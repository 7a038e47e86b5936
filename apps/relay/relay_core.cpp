// The relay's server core as the main window sees it. Placeholder until the game registry
// lands: it only reports start and stop.
#include <memory>

#include "base/number.h"
#include "net/event_loop.h"
#include "shell/server_core.h"
#include "shell/settings.h"

namespace shell {
namespace {

class PlaceholderRelayCore : public ServerCore {
  public:
    void Start_Server(const ServerStart& start) override {
        raise_log_message("server started on port " + base::write_int(start.port));
    }
    void Stop_Server() override { raise_log_message("server stopped"); }
    void Cancel() override {}
};

}  // namespace

std::unique_ptr<ServerCore> make_server_core(net::EventLoop&, Program&) {
    return std::make_unique<PlaceholderRelayCore>();
}

}  // namespace shell
