// What the stand-in engine wrote to its log (ORXENG_LOG), waiting for it,
// ending the engines a test started, and plain child processes that stand
// for a live or a dead engine.
#ifndef NPORX_ENGINE_LOG_H
#define NPORX_ENGINE_LOG_H

#include <sys/types.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

// One line "<pid> <event> <rest>".
struct EngineEvent {
    pid_t pid = 0;
    std::string event; // start, file, window, signal, icc, move, lost-window, exit
    std::string rest;  // what follows the event word, without the blank
};

std::vector<EngineEvent> read_engine_log(const std::string &path);
// The lines of the log with the given event, in the order written.
std::vector<EngineEvent> engine_events(const std::string &log, const std::string &event);
// The rest of the first line of pid with the given event; false when none.
bool find_engine_event(const std::string &log, pid_t pid, const std::string &event,
                       std::string *rest = nullptr);
// Polls every few milliseconds until the condition holds or the time is up.
bool wait_until(const std::function<bool()> &condition, int timeout_ms = 5000);
// Waits for a line of pid with the event (and the given rest, when not null).
bool wait_for_engine_event(const std::string &log, pid_t pid, const std::string &event,
                           const char *rest = nullptr, int timeout_ms = 5000);

// How many lines of pid the log holds now.
size_t engine_event_count(const std::string &log, pid_t pid);
// Waits until pid has logged count "tick" lines (ORXENG_TICK_MS) after its
// first from lines: the engine has then run that many periods of its own
// time since, however slow the machine.
bool wait_for_engine_ticks(const std::string &log, pid_t pid, size_t from, int count,
                           int timeout_ms = 15000);
// The word after an option ("-browserLock", "-file") in the rest of an
// engine's start line; empty when the option is not there.
std::string start_argument(const std::string &start_rest, const std::string &option);
// True when another process holds a write lock on the file: a browser
// process that holds its lock file.
bool locked_by_other_process(const std::string &path);

// The first engine of the log that has made its window (a "window" line),
// waited for at most timeout_ms; 0 when none has.
pid_t wait_for_first_window(const std::string &log, int timeout_ms = 15000);

// True while the process runs as the stand-in engine (argv[0] ends in "orxeng").
bool is_engine_process(pid_t pid);
// The state letter of a process in /proc (and its parent, when asked); 0
// when there is no such process.
char process_state(pid_t pid, pid_t *parent = nullptr);
// True once the process has ended, whether or not anyone has waited for it
// (a zombie counts as ended); nothing is waited for here.
bool process_ended(pid_t pid);
// The child processes of this process that have not ended: an engine the
// plug-in started counts from its fork, before it has logged a word.
std::set<pid_t> running_children();
// Ends every engine named in the log and the extra ids given: SIGTERM, then
// SIGKILL for one still there after a second. Only processes that run the
// engine are signalled.
void end_engines(const std::string &log, const std::vector<pid_t> &extra = {});

// A child of the test that waits until it is killed: a live process id that
// looks like an idle engine (its command line names orxeng).
pid_t start_sleeper();
// A child that waits until it is killed and is no engine: another program
// of the user, such as one that took a dead engine's pid.
pid_t start_other_process();
// True while the child has not ended (works whether SIGCHLD is ignored or not).
bool child_running(pid_t pid);
// Kills the child and waits for its end.
void end_child(pid_t pid);
// The id of a process that existed and has ended.
pid_t dead_pid();

#endif
