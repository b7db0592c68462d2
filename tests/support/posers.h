// Processes that look like an engine by their name alone: programs started
// with "orxeng" as the first word of their command line by the test's user
// or by another one, set-user-id and set-group-id copies of small programs
// among them. Each keeps every signal sent to it pending (signal_keeper.h),
// so that a test sees at once whether the plug-in signalled it.
#ifndef NPORX_POSERS_H
#define NPORX_POSERS_H

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "support/signal_keeper.h"

// The other user of the tests (nobody, group nogroup): a user id with no
// files of its own, which root can always switch to.
const uid_t kOtherUser = 65534;

// Copies of sleep and perl made set-user-id root or set-group-id
// kOtherUser, in a folder of their own under /var/tmp (the tests' /tmp may
// be mounted nosuid); the folder goes with the object.
class SetIdPrograms {
public:
    SetIdPrograms();
    ~SetIdPrograms();
    SetIdPrograms(const SetIdPrograms &) = delete;
    SetIdPrograms &operator=(const SetIdPrograms &) = delete;

    // Empty when the copies are there and their bits take effect when run;
    // else why not (not root, a nosuid folder, no_new_privs).
    const std::string &unavailable() const { return unavailable_; }

    std::string setuid_sleep() const { return folder_ + "/sleep-setuid"; } // root's, mode 4755
    std::string setuid_perl() const { return folder_ + "/perl-setuid"; }
    std::string setgid_sleep() const { return folder_ + "/sleep-setgid"; } // group kOtherUser, 2755
    std::string setgid_perl() const { return folder_ + "/perl-setgid"; }

private:
    std::string folder_;
    std::string unavailable_;
};

// What a poser runs.
enum class PoserProgram {
    engine,              // the stand-in engine
    engine_under_loader, // the stand-in engine run by its dynamic loader
    sleep,               // a plain program of the machine's
    setuid_sleep,        // root's set-user-id copy of sleep
    setuid_perl,         // the same of perl, which takes all of root's user ids
    setgid_sleep,        // a set-group-id copy of sleep (group kOtherUser)
    setgid_perl,         // the same of perl, which takes all of that group's ids
};

// Why such a poser cannot be made here (every case of the tests is root's
// browser or another user's process, and set-id programs need their bits
// to take); empty when it can.
std::string poser_unavailable(PoserProgram program, const SetIdPrograms &set_id);
// The command that runs it until it is killed (the engine with the
// connection file given); empty, with the reason in *why, when it cannot be
// made here.
std::vector<std::string> poser_command(PoserProgram program, const SetIdPrograms &set_id,
                                       const std::string &connection_file, std::string *why);

// What a poser runs and as whom.
struct PoserRun {
    std::vector<std::string> command;                      // program and arguments (poser_command)
    uid_t user = 0;                                        // 0: the test's own; else this user and group
    std::vector<std::pair<std::string, std::string>> env; // set for it alone
    // Its real, effective and saved user ids, then group ids, once it runs
    // as wanted ("65534 0 0/65534 65534 65534", as process_ids says them).
    std::string ids;
};

// Starts it with "orxeng" as its command line's first word and every signal
// blocked, and waits until it shows those ids; -1, with the reason in *why,
// when it does not. End it with end_signal_keeper.
pid_t start_poser(const PoserRun &run, std::string *why);

// The real, effective and saved user ids of a process, then its group ids,
// from its status file: "r e s/r e s"; empty when it is gone.
std::string process_ids(pid_t pid);

// The program interpreter an ELF executable names (its dynamic loader);
// empty when it names none or cannot be read.
std::string program_interpreter(const std::string &path);

#endif
