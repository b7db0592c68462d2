// The engines a plug-in started: the host's own child processes, found in
// /proc (the host never looks into the plug-in's private data).
#ifndef NPORX_HOST_ENGINES_H
#define NPORX_HOST_ENGINES_H

#include <sys/types.h>

#include <vector>

// Live (not yet exited) children of this process, in ascending pid order.
std::vector<pid_t> host_child_processes();
// Engines that have ended and were never waited for (zombies).
int host_ended_children();

#endif
