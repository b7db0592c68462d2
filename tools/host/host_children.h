// A browser with children of its own and a SIGCHLD handler that waits for
// them (--own-children): a plug-in must leave both alone.
#ifndef NPORX_HOST_CHILDREN_H
#define NPORX_HOST_CHILDREN_H

#include <sys/types.h>

// Installs the handler and starts two children: one that ends at once and
// one that waits until the report ends it.
void host_children_start();
// True for a child the host started itself (not an engine).
bool host_own_child(pid_t pid);
// Prints "children: handler kept|replaced, waited W of 2, system S": whether
// the handler is still installed, how many of the two children were waited
// for (by the handler or by waitpid now), and what system("exit 3") returned
// (3 when it works, -1 when its wait failed).
void host_children_report();

#endif
