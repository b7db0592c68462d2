// What each browser call of a page's life costs as the machine fills up:
// a /tmp with thousands of entries (lock-file names of earlier builds among
// them, of this user and of another), thousands of processes (of this user
// and of another), sixteen sessions a crashed browser left detached (idle
// stand-in engines and the lock file that names them, and the table on
// the root window that names them too), and a dead lock file whose engine
// has ended. The page life: NP_Initialize, NPP_New, NPP_SetWindow, the
// stream of a connection file (its end takes the sixteen sessions in),
// NPP_Destroy and NP_Shutdown (which hands them on again), timed call by
// call, the median of several lives.
//
// Two machines: a workstation (2,000 entries in /tmp, 800 processes) and a
// large one (100,000 entries, 5,000 processes). The goal: every call at
// most 1 ms on the workstation, and on the large machine the same within
// 20 % (or within 0.05 ms, where a call costs so little that the clock's
// noise is larger). The run needs root: /tmp is a tmpfs of the bench's own
// in a mount namespace, with an Xvfb of its own started there, and half of
// the processes and files belong to another user (65534).
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>

#include "bench_figures.h"
#include "own_xvfb.h"
#include "bench_page.h"
#include "engine/process.h"
#include "handover/registry.h"

namespace {

const int lives = 15;
const int sessions = 16;
const double time_goal_ms = 1.0;
const double growth_goal = 1.2;
const double noise_ms = 0.05;
const uid_t other_user = 65534;

struct MachineSize {
    const char *name;
    int tmp_entries;
    int processes;
};

const MachineSize workstation = {"2000 entries in /tmp, 800 processes", 2000, 800};
const MachineSize large = {"100000 entries in /tmp, 5000 processes", 100000, 5000};

const char *const calls[] = {"NP_Initialize", "NPP_New",     "NPP_SetWindow", "NPP_NewStream",
                             "NPP_Write",     "NPP_DestroyStream, 16 sessions taken in",
                             "NPP_Destroy",   "NP_Shutdown, 16 sessions handed on"};
const int call_count = sizeof calls / sizeof calls[0];

bool make_private_tmp(std::string *why)
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,nr_inodes=0") != 0) {
        *why = std::string("no /tmp of the bench's own: ") + strerror(errno) + " (this bench needs root)";
        return false;
    }
    return true;
}

void fill_tmp(int entries)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    for (int i = 0; i < entries; i++) {
        char name[32];
        /* Every fourth a lock file's name of an earlier build. */
        int n = i;
        std::string suffix;
        for (int k = 0; k < 6; k++, n /= 62)
            suffix += letters[n % 62];
        snprintf(name, sizeof name, i % 4 == 0 ? "/tmp/nporx%s" : "/tmp/f%s.dat", suffix.c_str());
        int fd = open(name, O_WRONLY | O_CREAT | O_EXCL, 0600);
        if (fd < 0)
            continue;
        if (i % 2)
            fchown(fd, other_user, other_user);
        close(fd);
    }
}

std::vector<pid_t> start_processes(int count)
{
    std::vector<pid_t> pids;
    for (int i = 0; i < count; i++) {
        /* A program of the machine's own: under an emulator the bench's own
           copies would each carry the emulator. */
        pid_t pid = fork();
        if (pid == 0) {
            if (i % 2)
                (void)!setresuid(other_user, other_user, other_user);
            execl("/bin/sleep", "sleep", "100000", static_cast<char *>(nullptr));
            _exit(127);
        }
        if (pid > 0)
            pids.push_back(pid);
    }
    return pids;
}

void end_processes(const std::vector<pid_t> &pids)
{
    for (pid_t pid : pids)
        kill(pid, SIGKILL);
    for (pid_t pid : pids)
        waitpid(pid, nullptr, 0);
}

// An idle stand-in engine watching the lock file.
pid_t start_idle_engine(const std::string &lock)
{
    std::string engine = bench_engine_path();
    pid_t pid = fork();
    if (pid == 0) {
        setenv("ORXENG_IDLE", "1", 1);
        unsetenv("ORXENG_LOG");
        int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execl(engine.c_str(), engine.c_str(), "-browserLock", lock.c_str(), "-file",
              "/nonexistent/left.orx", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string lock_folder()
{
    return "/tmp/nporx-" + std::to_string(geteuid());
}

void write_file(const std::string &path, const std::string &text)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        (void)!write(fd, text.data(), text.size());
        close(fd);
    }
}

// The sessions a crashed browser left: the engines, the lock file that
// names them, and the table on the root window.
struct LeftBehind {
    std::string lock;
    std::vector<pid_t> engines;
    std::string text;
};

bool leave_sessions(Display *display, LeftBehind *left)
{
    mkdir(lock_folder().c_str(), 0700);
    left->lock = lock_folder() + "/nporxCrash1";
    write_file(left->lock, "");
    for (int i = 0; i < sessions; i++)
        left->engines.push_back(start_idle_engine(left->lock));
    char tag[LOCK_TAG_SIZE];
    registry_display_tag(display, tag);
    left->text = std::string(tag) + "\n";
    std::vector<ConnectionEntry> entries;
    for (int i = 0; i < sessions; i++) {
        pid_t pid = left->engines[static_cast<size_t>(i)];
        for (int k = 0; k < 2000 && !pid_is_engine(pid); k++)
            usleep(1000);
        if (!pid_is_engine(pid))
            return false;
        uint32_t checksum = 0x5E550000u + static_cast<uint32_t>(i);
        char line[96];
        snprintf(line, sizeof line, "s %d %llu %08x\n", static_cast<int>(pid),
                 static_cast<unsigned long long>(process_start_time(pid)), checksum);
        left->text += line;
        entries.push_back({0, pid, checksum});
    }
    write_file(left->lock, left->text);
    std::vector<unsigned char> table(LOCK_PATH_SIZE + entries.size() * sizeof(ConnectionEntry), 0);
    memcpy(table.data(), left->lock.c_str(), left->lock.size());
    memcpy(&table[LOCK_PATH_SIZE], entries.data(), entries.size() * sizeof(ConnectionEntry));
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, "_TRV_PLUGIN_DATA", False),
                    XA_CARDINAL, 8, PropModeReplace, table.data(), static_cast<int>(table.size()));
    XSync(display, False);
    return true;
}

// A dead lock file whose engine has ended, and the file it names: settled
// by the stream's end. Made again before every life.
void leave_dead_lock(Display *display)
{
    char tag[LOCK_TAG_SIZE];
    registry_display_tag(display, tag);
    write_file("/tmp/AbCdEf", "connection\n");
    write_file(lock_folder() + "/nporxCrash2", std::string(tag) + "\nt AbCdEf - 999999 1\n");
}

// One page life, its calls timed into ms.
bool page_life(BenchPage *page, double *ms)
{
    BenchBrowser browser;
    double t = bench_now_ms();
    if (!bench_browser_start(&browser, page))
        return false;
    ms[0] = bench_now_ms() - t;
    NPP_t npp{};
    t = bench_now_ms();
    NPError err = browser.funcs.newp(const_cast<char *>("application/x-orx"), &npp, NP_EMBED, 0,
                                      nullptr, nullptr, nullptr);
    ms[1] = bench_now_ms() - t;
    t = bench_now_ms();
    err = err ? err : browser.funcs.setwindow(&npp, &page->np_window);
    ms[2] = bench_now_ms() - t;
    bench_page_settle(page, 20);
    std::string bytes(4096, 'c');
    NPStream stream{};
    uint16_t stype = 0;
    t = bench_now_ms();
    err = err ? err
              : browser.funcs.newstream(&npp, const_cast<char *>("application/x-orx"), &stream, false,
                                        &stype);
    ms[3] = bench_now_ms() - t;
    t = bench_now_ms();
    if (!err && browser.funcs.write(&npp, &stream, 0, 4096, &bytes[0]) != 4096)
        err = NPERR_GENERIC_ERROR;
    ms[4] = bench_now_ms() - t;
    t = bench_now_ms();
    err = err ? err : browser.funcs.destroystream(&npp, &stream, NPRES_DONE);
    ms[5] = bench_now_ms() - t;
    int with_engines = 0;
    for (int32_t i = 0; global_state.registry && i < global_state.registry->count; i++)
        with_engines += global_state.registry->entries[i].engine_pid > 0;
    bool taken = with_engines == sessions;
    NPSavedData *saved = nullptr;
    t = bench_now_ms();
    browser.funcs.destroy(&npp, &saved);
    ms[6] = bench_now_ms() - t;
    browser_free_saved(saved);
    bench_page_settle(page, 20);
    t = bench_now_ms();
    NP_Shutdown();
    ms[7] = bench_now_ms() - t;
    bench_module_unload();
    return err == NPERR_NO_ERROR && taken;
}

// The median of each call over the lives; false when a life failed.
bool measure(BenchPage *page, std::vector<double> *medians)
{
    std::vector<std::vector<double>> samples(call_count);
    for (int life = 0; life < lives; life++) {
        leave_dead_lock(page->display);
        double ms[call_count] = {};
        if (!page_life(page, ms))
            return false;
        for (int i = 0; i < call_count; i++)
            samples[static_cast<size_t>(i)].push_back(ms[i]);
    }
    medians->clear();
    for (const std::vector<double> &s : samples)
        medians->push_back(bench_median(s));
    return true;
}

// Everything for one size of machine, in a child of its own (the mount
// namespace, the processes and the server go with it); the medians come
// back through a pipe.
bool run_size(const MachineSize &size, std::vector<double> *medians, std::string *why)
{
    int fds[2];
    if (pipe(fds) != 0)
        return false;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        std::string problem;
        std::vector<double> found;
        if (make_private_tmp(&problem)) {
            fill_tmp(size.tmp_entries);
            std::vector<pid_t> others = start_processes(size.processes);
            std::string display_name;
            pid_t xvfb = start_own_xvfb(&display_name);
            BenchPage page;
            LeftBehind left;
            if (xvfb < 0)
                problem = "no Xvfb";
            else if (!bench_page_open(&page, display_name.c_str(), 300, 200))
                problem = "no page on " + display_name;
            else if (!leave_sessions(page.display, &left))
                problem = "the idle engines did not start";
            else if (!measure(&page, &found))
                problem = "a page life failed (the sessions were not taken in)";
            for (pid_t pid : left.engines)
                kill(pid, SIGTERM);
            bench_page_close(&page);
            if (xvfb > 0)
                kill(xvfb, SIGTERM);
            end_processes(others);
        }
        std::string report = problem.empty() ? "" : "!" + problem;
        for (double m : found)
            report += bench_format("%.6f ", m);
        (void)!write(fds[1], report.data(), report.size());
        _exit(0);
    }
    close(fds[1]);
    std::string report;
    char buffer[512];
    for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;)
        report.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    waitpid(child, nullptr, 0);
    if (report.empty() || report[0] == '!') {
        *why = report.empty() ? "the measuring child ended without a word" : report.substr(1);
        return false;
    }
    medians->clear();
    for (const char *p = report.c_str(); *p;) {
        char *end = nullptr;
        double value = strtod(p, &end);
        if (end == p)
            break;
        medians->push_back(value);
        p = end;
    }
    return static_cast<int>(medians->size()) == call_count;
}

} // namespace

int main()
{
    bench_use_engine_folder();
    unsetenv("XDG_RUNTIME_DIR");
    std::vector<double> small_ms, large_ms;
    std::string why;
    if (!run_size(workstation, &small_ms, &why) || !run_size(large, &large_ms, &why)) {
        fprintf(stderr, "machine_size: %s\n", why.c_str());
        return geteuid() == 0 ? 1 : 0;
    }
    for (int i = 0; i < call_count; i++) {
        FigureRow row;
        row.figure = std::string("time: ") + calls[i] + ", " + workstation.name;
        row.measured = bench_format("%.3f ms", small_ms[static_cast<size_t>(i)]);
        row.goal = "<= 1 ms";
        row.kind = GOAL_TIME;
        row.met = small_ms[static_cast<size_t>(i)] <= time_goal_ms;
        print_figure(row);
    }
    for (int i = 0; i < call_count; i++) {
        double small = small_ms[static_cast<size_t>(i)], big = large_ms[static_cast<size_t>(i)];
        FigureRow row;
        row.figure = std::string("time: ") + calls[i] + ", " + large.name;
        row.measured = bench_format("%.3f ms", big);
        row.anchor = bench_format("workstation %.3f ms", small);
        row.ratio = small > 0 ? big / small : -1;
        row.goal = "<= 1.2x workstation (or +0.05 ms)";
        row.kind = GOAL_RATIO;
        row.met = big <= small * growth_goal || big <= small + noise_ms;
        print_figure(row);
    }
    return 0;
}
