/*
 * Takes the readings that a soak run compares before and after its lifecycles, and finds and ends
 * the engine processes it started. Some readings concern the calling process itself, namely its
 * open descriptors and Xlib's spare event records; others come from the X server, through
 * X-Resource and the root window. Processes are examined through /proc, where run_engines picks
 * out engines by executable and environment mark, and end_process polls the state that
 * process_gone reads. The functions keep no state between calls, so comparing two readings is left
 * to the caller, with resource_changes to describe a difference.
 */
#include "soak_measure.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <X11/Xlibint.h>
#include <X11/extensions/XRes.h>

// Xlib keeps dispatched event records on a free list for reuse, so its length depends on how many
// events were once queued together. Freeing them before a heap count removes that variation.
// Events still waiting are on another list and stay. Each record is unlinked before it is freed,
// which leaves the list empty and valid.
long drain_xlib_event_cache(Display *display)
{
    long count = 0;
    LockDisplay(display);
    while (_XQEvent *record = display->qfree) {
        display->qfree = record->next;
        Xfree(record);
        count++;
    }
    UnlockDisplay(display);
    return count;
}

// Listing the folder opens a descriptor that shows up in the list: with 0, 1 and 2 open, four
// entries are seen and 3 is returned. The result is -1 when the folder cannot be opened.
int open_descriptors()
{
    DIR *dir = opendir("/proc/self/fd");
    if (!dir)
        return -1;
    int count = 0;
    while (struct dirent *entry = readdir(dir))
        if (entry->d_name[0] != '.')
            count++;
    closedir(dir);
    return count - 1; // the directory's own descriptor
}

void client_resources(Display *display, XID own, ResourceCounts *counts)
{
    *counts = ResourceCounts{};
    int event_base = 0, error_base = 0;
    if (!XResQueryExtension(display, &event_base, &error_base))
        return;
    int types = 0;
    XResType *list = nullptr;
    // The server finds the client from any XID of it.
    if (!XResQueryClientResources(display, own, &types, &list))
        return;
    // Set only after the query succeeded, so that a caller can tell an unknown reading from a
    // client with no resources.
    counts->known = true;
    for (int i = 0; i < types && counts->types < SOAK_RESOURCE_TYPES; i++) {
        counts->type[counts->types] = list[i].resource_type;
        counts->count[counts->types++] = list[i].count;
    }
    if (list)
        XFree(list);
}

long total(const ResourceCounts &counts)
{
    long sum = 0;
    for (int i = 0; i < counts.types; i++)
        sum += counts.count[i];
    return sum;
}

// A type that is not listed counts as 0, so one that appears in only one of two readings still
// shows as a change.
static long count_of(const ResourceCounts &counts, Atom type)
{
    for (int i = 0; i < counts.types; i++)
        if (counts.type[i] == type)
            return counts.count[i];
    return 0;
}

std::string resource_changes(Display *display, const ResourceCounts &before,
                             const ResourceCounts &after)
{
    // The union of both readings, so types that came or went are compared too. The text is ordered
    // by atom number, for example "PIXMAP 2->1, WINDOW 4->5".
    std::set<Atom> types(before.type, before.type + before.types);
    types.insert(after.type, after.type + after.types);
    std::string text;
    for (Atom type : types) {
        long was = count_of(before, type), now = count_of(after, type);
        if (was == now)
            continue;
        char *name = XGetAtomName(display, type);
        if (!text.empty())
            text += ", ";
        text += (name ? std::string(name) : std::to_string(type)) + " " + std::to_string(was) +
                "->" + std::to_string(now);
        if (name)
            XFree(name);
    }
    return text;
}

std::set<std::string> root_properties(Display *display)
{
    std::set<std::string> names;
    int count = 0;
    Atom *atoms = XListProperties(display, DefaultRootWindow(display), &count);
    for (int i = 0; i < count; i++) {
        char *name = XGetAtomName(display, atoms[i]);
        if (name) {
            names.insert(name);
            XFree(name);
        }
    }
    if (atoms)
        XFree(atoms);
    return names;
}

// Reads until the end instead of asking for the size first, because files in /proc report a size
// of 0. An interrupted read is repeated.
static bool read_whole(const std::string &path, std::string *text)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    text->clear();
    char buffer[4096];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n > 0)
            text->append(buffer, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            break;
    }
    close(fd);
    return true;
}

// The state letter of /proc/PID/stat (after the command name, which may
// hold blanks and parentheses); 0 when the process is gone.
static char process_state(pid_t pid)
{
    std::string stat;
    if (!read_whole("/proc/" + std::to_string(pid) + "/stat", &stat))
        return 0;
    // Searching from the end copes with a command name that holds parentheses: in "7 (a) b) S 1"
    // the last one is followed by a blank and then the state S.
    std::string::size_type close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size())
        return 0;
    return stat[close + 2];
}

// A zombie counts as gone: it no longer runs, but keeps its /proc entry until its parent collects
// it.
bool process_gone(pid_t pid)
{
    char state = process_state(pid);
    return state == 0 || state == 'Z' || state == 'X';
}

// Each string ends with a zero byte, so "a", zero, "b", zero gives two words and no empty third.
// Empty strings in between are kept, which preserves the positions of arguments.
static std::vector<std::string> split_nul(const std::string &text)
{
    std::vector<std::string> words;
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find('\0', start);
        if (end == std::string::npos)
            end = text.size();
        words.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return words;
}

std::vector<RunEngine> run_engines(const std::string &engine_path, const std::string &mark)
{
    std::vector<RunEngine> engines;
    DIR *proc = opendir("/proc");
    if (!proc)
        return engines;
    while (struct dirent *entry = readdir(proc)) {
        if (entry->d_name[0] < '1' || entry->d_name[0] > '9')
            continue;
        pid_t pid = static_cast<pid_t>(atoi(entry->d_name));
        std::string base = std::string("/proc/") + entry->d_name;
        char exe[PATH_MAX];
        // readlink adds no terminating zero, hence the byte held back. It fails for kernel threads
        // and for processes this user may not inspect, and these are skipped.
        ssize_t n = readlink((base + "/exe").c_str(), exe, sizeof exe - 1);
        if (n <= 0)
            continue;
        exe[n] = '\0';
        if (engine_path != exe || process_gone(pid))
            continue;
        std::string environ_text, cmdline;
        if (!read_whole(base + "/environ", &environ_text) || !read_whole(base + "/cmdline", &cmdline))
            continue;
        std::vector<std::string> env = split_nul(environ_text);
        bool marked = false;
        for (const std::string &variable : env)
            marked = marked || variable == mark;
        if (!marked)
            continue;
        RunEngine engine;
        engine.pid = pid;
        std::vector<std::string> args = split_nul(cmdline);
        // Starts after the program name and stops one short of the end, so that an option always
        // has a value behind it. A final "-file" without one is ignored.
        for (size_t i = 1; i + 1 < args.size(); i++) {
            if (args[i] == "-file")
                engine.file = args[i + 1];
            else if (args[i] == "-browserLock")
                engine.lock_path = args[i + 1];
        }
        engines.push_back(engine);
    }
    closedir(proc);
    return engines;
}

// A pid of 0 or below is never signalled, since kill would take it for a group of processes.
// Otherwise SIGTERM is sent once and the state is checked about every millisecond, so wait_ms is
// also the number of rounds. False means that the process still runs.
bool end_process(pid_t pid, int wait_ms)
{
    if (pid <= 0)
        return true;
    kill(pid, SIGTERM);
    for (int waited = 0; waited < wait_ms; waited++) {
        if (process_gone(pid))
            return true;
        struct timespec pause = {0, 1000000};
        nanosleep(&pause, nullptr);
    }
    return process_gone(pid);
}

// Hidden names are included and only "." and ".." are left out. A folder that cannot be opened
// gives an empty set.
std::set<std::string> folder_entries(const std::string &folder)
{
    std::set<std::string> names;
    DIR *dir = opendir(folder.c_str());
    if (!dir)
        return names;
    while (struct dirent *entry = readdir(dir))
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
            names.insert(entry->d_name);
    closedir(dir);
    return names;
}
