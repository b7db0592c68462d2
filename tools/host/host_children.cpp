/*
 * Forks two children, reaps them from a SIGCHLD handler and later checks that this arrangement
 * survived the run. The start fills own_pids, and the handler sets own_waited for each one it
 * reaps. The report needs the start to have run; it kills the second child and collects what the
 * handler has not.
 */
#include "host_children.h"

#include <errno.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_session.h"

namespace {

constexpr int OWN_CHILDREN = 2;
pid_t own_pids[OWN_CHILDREN];
volatile sig_atomic_t own_waited[OWN_CHILDREN];

// Waits for the browser's own children only, as browsers do.
void on_child(int)
{
    // waitpid() may change errno under the code that the signal interrupted.
    int saved = errno;
    // One SIGCHLD can stand for several ended children, so both slots are tried; WNOHANG gives 0
    // for one still running.
    for (int i = 0; i < OWN_CHILDREN; i++)
        if (own_pids[i] > 0 && !own_waited[i] && waitpid(own_pids[i], nullptr, WNOHANG) == own_pids[i])
            own_waited[i] = 1;
    errno = saved;
}

void block_child_signal(int how)
{
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    sigprocmask(how, &child, nullptr);
}

} // namespace

void host_children_start()
{
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_child;
    action.sa_flags = SA_RESTART | SA_NOCLDSTOP;
    sigemptyset(&action.sa_mask);
    sigaction(SIGCHLD, &action, nullptr);
    /* The handler sees the first child's end only once its pid is known. */
    block_child_signal(SIG_BLOCK);
    own_pids[0] = fork();
    if (own_pids[0] == 0)
        _exit(7);
    own_pids[1] = fork();
    if (own_pids[1] == 0) {
        block_child_signal(SIG_UNBLOCK);
        for (;;)
            pause();
    }
    block_child_signal(SIG_UNBLOCK);
}

bool host_own_child(pid_t pid)
{
    for (pid_t own : own_pids)
        if (own > 0 && own == pid)
            return true;
    return false;
}

void host_children_report()
{
    struct sigaction now;
    sigaction(SIGCHLD, nullptr, &now);
    bool kept = now.sa_handler == on_child;
    // While blocked, the handler cannot reap the killed child between the own_waited check and
    // waitpid(), which would then fail and leave it uncounted.
    block_child_signal(SIG_BLOCK);
    if (own_pids[1] > 0)
        kill(own_pids[1], SIGKILL);
    int waited = 0;
    for (int i = 0; i < OWN_CHILDREN; i++) {
        if (own_waited[i]) {
            waited++;
            continue;
        }
        pid_t done;
        do
            done = waitpid(own_pids[i], nullptr, 0);
        while (done < 0 && errno == EINTR);
        if (done == own_pids[i])
            waited++;
    }
    block_child_signal(SIG_UNBLOCK);
    // A normal exit yields 3; a shell ended by a signal yields -1, like a failed wait.
    int status = system("exit 3");
    int system_result = status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    host_say("children: handler %s, waited %d of %d, system %d", kept ? "kept" : "replaced", waited,
             OWN_CHILDREN, system_result);
}
