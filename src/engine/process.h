// What the plug-in knows of an engine process: who it is, whether it still
// runs, how to signal it and how to hear of its end. Every place that
// starts, adopts, signals or forgets an engine goes through here instead of
// calling kill itself: a bare pid may have been reused by an unrelated
// process of the user.
#ifndef NPORX_PROCESS_H
#define NPORX_PROCESS_H

#include <signal.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* True when pid names a live engine of this user. For pids that come from
   outside this process's memory (the saved record, the registry): the
   process's real, effective and saved user ids must all be this process's
   real and effective user id, its group ids must agree, its executable may
   be neither set-user-id nor set-group-id, and it must run the engine
   program: its executable, or under a plain interpreter or emulator its
   first command-line word, is the engine found for this installation or is
   called "orxeng". */
bool pid_is_engine(int32_t pid);

/* The start time of a process in clock ticks since boot (field 22 of
   /proc/PID/stat); 0 when the process is gone or the field cannot be read.
   Two processes with the same pid have different start times. */
uint64_t process_start_time(int32_t pid);
/* The same for a process that has not ended: 0 also for one that has and
   waits to be collected (a zombie keeps its pid and start time). */
uint64_t running_process_start_time(int32_t pid);

/* A pidfd of the process (pidfd_open, close-on-exec); -1 with errno set
   where the kernel has none (ENOSYS) or the process is gone. */
int open_pidfd(int32_t pid);

/* What is held of one engine: its pid (<= 0: none), a pidfd (-1: none), a
   descriptor of its /proc/PID/stat where the kernel gives no pidfd (a
   standard stream's number or below: none) and its start time (0: unknown;
   identity where no pidfd is held). The stat descriptor pins the process
   itself: once that process is gone it reads nothing, also when its pid
   has passed to another, and it is read without looking up a path. */
typedef struct EngineHandle {
    int32_t pid;
    int pidfd;
    int stat_fd;
    uint64_t start_time;
} EngineHandle;

/* True while the engine runs: its pidfd has not reported an end or, where
   none is held, its stat descriptor (or else its pid) still shows the
   process of the recorded start time and that process has not ended (a
   zombie has); a pid without either must pass pid_is_engine. An ended
   engine of this process is waited for as soon as this sees its end. */
bool engine_handle_alive(const EngineHandle *e);
/* The same; when the engine has ended and this waited for it now, *end
   says how (si_pid 0 otherwise: still running, or waited for elsewhere). */
bool engine_handle_alive_end(const EngineHandle *e, siginfo_t *end);

/* The same question, with nothing waited for: for those that watch an
   engine without holding it (the list of its copies). */
bool engine_handle_running(const EngineHandle *e);

/* Sends sig to the engine when it still runs; nothing is sent to a process
   that has taken its pid since. */
void engine_handle_signal(const EngineHandle *e, int sig);

/* A child just started; pidfd may be -1 (its stat descriptor is opened
   then). Its start time is read now. */
EngineHandle engine_handle_of_child(int32_t pid, int pidfd);

/* An engine whose pid comes from outside (the saved record, the registry):
   true, with *out filled in, when pid is a live engine of this user, also
   as its pidfd (or start time) pins it. */
bool engine_handle_adopt(int32_t pid, EngineHandle *out);

/* Lets go of what is held of the engine without touching the process: its
   pidfd and stat descriptor are closed. An engine this process started is waited for once it
   has ended, now or (when it still runs) at a later engine_reap_loose, so
   that no zombie stays; no other child of the browser is ever waited for. */
void engine_handle_let_go(const EngineHandle *e);

/* Waits for the engines let go of that have ended since. */
void engine_reap_loose(void);
/* True while some engine let go of has not been waited for. */
bool engine_loose_pending(void);

/* A start time that no process has: a pid held with it counts as ended
   everywhere (an engine that could not be executed, already waited for). */
#define ENGINE_START_TIME_ENDED UINT64_MAX

/* The lock file the engine pid was started with (the path after
   "-browserLock" on its command line), into path (LOCK_PATH_SIZE bytes);
   false, with path empty, when pid is no engine of this user or names
   none. */
bool engine_lock_path(int32_t pid, char *path);
/* The same for a pid just found to be an engine of this user, without
   asking that again. */
bool engine_lock_path_of_engine(int32_t pid, char *path);

#ifdef __cplusplus
}
#endif

#endif
