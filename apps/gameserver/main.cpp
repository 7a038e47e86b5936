// Entry of Vintor_GameServer: the shared start-up with this program's settings and server core.
#include "shell/server_core.h"
#include "shell/startup.h"

int main(int argc, char** argv) {
    return shell::Main(shell::ProgramKind::gameserver, argc, argv, &shell::make_server_core);
}
