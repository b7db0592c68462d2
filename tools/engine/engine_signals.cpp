/*
 * Carries signals into the select loop through a pipe: the handler writes one byte, signals_take
 * reads it back. signals_install has to succeed before the other calls mean anything.
 */
#include "engine_signals.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace {

const int kEndingSignals[] = {SIGTERM, SIGUSR2};
int pipe_fds[2] = {-1, -1};

void on_signal(int signal_number)
{
    // The handler can run between a failed call and its errno check, and write may change errno.
    int saved = errno;
    unsigned char byte = static_cast<unsigned char>(signal_number);
    // A full pipe already holds a pending signal; losing this one is fine.
    ssize_t ignored = write(pipe_fds[1], &byte, 1);
    (void)ignored;
    errno = saved;
}

}

bool signals_install()
{
    // Made before the handlers, which write to it. Non-blocking, so neither a full pipe nor an
    // empty one stalls the engine.
    if (pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC) != 0)
        return false;
    sigset_t unblock;
    sigemptyset(&unblock);
    for (int s : kEndingSignals) {
        struct sigaction action = {};
        action.sa_handler = on_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(s, &action, nullptr);
        sigaddset(&unblock, s);
    }
    sigprocmask(SIG_UNBLOCK, &unblock, nullptr);
    return true;
}

int signals_fd() { return pipe_fds[0]; }

int signals_take()
{
    unsigned char byte;
    if (read(pipe_fds[0], &byte, 1) == 1)
        return byte;
    return 0;
}

const char *signal_log_name(int signal_number)
{
    switch (signal_number) {
    case SIGTERM:
        return "TERM";
    case SIGUSR2:
        return "USR2";
    default:
        return "OTHER";
    }
}
