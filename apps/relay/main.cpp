// Entry of Vintor_RelayServer: the shared start-up with this program's settings and server core,
// and the desktop front-end where the build has one.
#include <sys/resource.h>

#include "shell/server_core.h"
#include "shell/startup.h"
#ifdef VINTOR_HAS_DESKTOP
#include "desktop/desktop_front_end.h"
#endif

int main(int argc, char** argv) {
    // Every open user stream is a descriptor: take the whole allowance the system grants (the
    // listener keeps a reserve below it).
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
#ifdef VINTOR_HAS_DESKTOP
    return shell::Main(shell::ProgramKind::relay, argc, argv, &shell::make_server_core,
                       &desktop::make_desktop_front_end);
#else
    return shell::Main(shell::ProgramKind::relay, argc, argv, &shell::make_server_core);
#endif
}
