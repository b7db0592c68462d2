// A browser that crashes (--kill-at): the process ends by SIGKILL where it
// stands, as after a fault. Nothing of its own end runs: no NPP_Destroy, no
// NP_Shutdown, no flush of the X connection's buffer, no exit handlers, no
// stop of the engines, which live in sessions of their own and simply lose
// their parent.
#include <signal.h>
#include <unistd.h>

#include "host_session.h"

void host_crash()
{
    host_say("kill: self"); // flushed: the one thing the crash lets out
    kill(getpid(), SIGKILL);
    for (;;)
        pause();
}
