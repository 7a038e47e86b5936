// Entry of Vintor_GameServer: the shared start-up with this program's settings and server core, and
// the desktop front-end where the build has one.
#include "shell/server_core.h"
#include "shell/startup.h"
#ifdef VINTOR_HAS_DESKTOP
#include "desktop/desktop_front_end.h"
#endif

int main(int argc, char** argv) {
#ifdef VINTOR_HAS_DESKTOP
    return shell::Main(shell::ProgramKind::gameserver, argc, argv, &shell::make_server_core,
                       &desktop::make_desktop_front_end);
#else
    return shell::Main(shell::ProgramKind::gameserver, argc, argv, &shell::make_server_core);
#endif
}
