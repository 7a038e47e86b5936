// Entry of Vintor_RelayServer: the shared start-up with this program's settings and server core.
#include "shell/server_core.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    return shell::Main(shell::ProgramKind::relay, argc, argv, &shell::make_server_core);
}
