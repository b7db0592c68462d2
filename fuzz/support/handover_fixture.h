// The real parts a target of what browser processes share works on: a /tmp
// of the target's own (so that the user's lock folder and the lock files
// in /tmp are the target's alone), running processes that count as engines
// of this user, with or without a lock file to watch, a process that holds
// a lock file, and what the kernel says of a file's locks.
#ifndef NPORX_HANDOVER_FIXTURE_H
#define NPORX_HANDOVER_FIXTURE_H

#include <stdint.h>
#include <sys/types.h>

#include <string>

// Puts a tmpfs over /tmp for this process and its later children (a mount
// namespace of their own), with what the program's arguments name in /tmp
// (inputs, corpus folders, "-flag=path" values) bound back in; "" when
// done, else why it could not be. An X connection opened before keeps
// working.
std::string fuzz_private_tmp(int argc, char **argv);

// A running process of this user that counts as an engine.
struct FuzzEngine {
    pid_t pid;
    uint64_t start_time;
    std::string lock; // the lock file it watches; "" for none
};

// The program at path (a copy of sleep named orxeng) run with no lock file.
FuzzEngine fuzz_start_stand_in(const std::string &program);
// An engine that watches the lock file at lock: perl run under the name
// orxeng, "-browserLock <lock>" on its command line.
FuzzEngine fuzz_start_watcher(const std::string &lock);
// A process that holds a write lock on the whole file at path for as long
// as this one runs; its pid.
pid_t fuzz_hold_lock(const std::string &path);
// A process started here that has ended since (0 for none).
pid_t fuzz_ended_process();
// Ends every process started here and waits for it.
void fuzz_stop_processes();

// The process that holds a lock on the file at path, as another process
// of the target's finds with F_GETLK (this one does not open the file:
// closing a descriptor of it would drop its own locks); 0 for none, -1
// when there is no such file.
pid_t fuzz_lock_holder(const std::string &path);
// Puts text into the file at path, made when missing, with mode.
void fuzz_put_file(const std::string &path, const std::string &text, mode_t mode);

#endif
