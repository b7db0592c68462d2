// nporx-soak: plays many page lifecycles and browser-process restarts with
// the plug-in and the stand-in engine, and prints what grew. See usage().
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>

#include <X11/Xlib.h>

#include "soak_measure.h"
#include "soak_run.h"

namespace {

// Goes to standard output with exit status 0 for --help, and to standard error with exit status 2
// when an argument is bad or a required file cannot be resolved. main also accepts
// --browser-process, which is not listed here and turns the program into a single browser process.
const char USAGE[] =
    "usage: nporx-soak [options] --plugin NPORX_SO --engine ORXENG --file CONNECTION_FILE\n"
    "  --embedded N           embedded page lifecycles (default 10000)\n"
    "  --full-page N          full-page lifecycles (default 1000)\n"
    "  --restarts N           browser-process restarts with the registry (default 1000)\n"
    "  --registry-return N    every N-th embedded page returns as a new page that finds\n"
    "                         its engine in the registry; the others with their saved\n"
    "                         data (default 10; 0: never)\n"
    "  --documents N          cycle through N distinct connection files (default 0:\n"
    "                         every lifecycle streams a file with bytes of its own)\n"
    "  --warm-up N            uncounted embedded and full-page lifecycles before the\n"
    "                         first count (default 20)\n"
    "  --progress N           a progress line every N lifecycles\n"
    "  --trace-heap           print the heap in use after every lifecycle\n"
    "  --shared-tmp           count in the shared /tmp instead of a private one\n"
    "  --figures FILE         also write the figures to FILE, one a line:\n"
    "                         WHAT<tab>FIGURE<tab>ok|GROWTH|FAILED\n"
    "  --own-display          run on an Xvfb of its own instead of $DISPLAY (the\n"
    "                         root window's properties are then the run's alone)\n"
    "Runs on $DISPLAY. Browser processes of the restarts are started as this program\n"
    "behind $NPORX_HOST_EMULATOR, when that is set. The last line is \"soak: ok\" when\n"
    "every lifecycle completed and nothing grew, \"soak: GROWTH\" otherwise (exit 1).\n";

// Limits the printed lines, not the count: soak_failure goes on counting after the tenth line.
constexpr int PRINTED_FAILURES = 10;
// Applies to each wait for one byte of the display number, not to the whole start of the server.
constexpr int OWN_DISPLAY_WAIT_MS = 10000;
// Misbehaviour the stand-in engine takes from its environment, for tests:
// none of it in a soak run.
const char *const ENGINE_KNOBS[] = {"ORXENG_EXIT_AT_ONCE", "ORXENG_WINDOW_DELAY_MS",
                                    "ORXENG_DESTROY_AFTER_MS", "ORXENG_CHURN_MS",
                                    "ORXENG_SCROLL_NAME"};

// C linkage ties this declaration to the C library's variable although it stands inside a
// namespace. The spawned server gets the environment through it.
extern "C" char **environ;

// An Xvfb of the run's own on a free display (-displayfd); its pid, or -1.
// Started with posix_spawn: a forked copy of an emulated process may crash
// before it can exec.
pid_t start_own_display(std::string *name)
{
    // The server writes its display number into this pipe. Both ends are close-on-exec, so the
    // child keeps just the copy made as descriptor 3 below.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 3); // clears close-on-exec
    // With -displayfd the server picks a free display itself and writes its number and a newline
    // to descriptor 3. With -noreset it does not reset when its last client leaves, so root
    // properties stay to be counted across the clients of a run.
    char *argv[] = {const_cast<char *>("Xvfb"), const_cast<char *>("-displayfd"),
                    const_cast<char *>("3"), const_cast<char *>("-screen"),
                    const_cast<char *>("0"), const_cast<char *>("1024x768x24"),
                    const_cast<char *>("-nolisten"), const_cast<char *>("tcp"),
                    const_cast<char *>("-noreset"), nullptr};
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, "Xvfb", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent has to give up its write end. Otherwise a server that dies early would not bring
    // end of file on the read end, and the loop below would sit out the whole timeout.
    close(fds[1]);
    if (failed) {
        close(fds[0]);
        return -1;
    }
    std::string number;
    struct pollfd p = {fds[0], POLLIN, 0};
    // Reads one byte at a time up to the newline, so "99" and a newline become the name ":99". A
    // timeout, end of file or a read error ends the loop as well.
    while (poll(&p, 1, OWN_DISPLAY_WAIT_MS) > 0) {
        char c;
        if (read(fds[0], &c, 1) != 1 || c == '\n')
            break;
        number += c;
    }
    close(fds[0]);
    // No digit arrived, so the server is of no use. It is ended and collected here, because the
    // caller gets only -1 and has no pid to do it with.
    if (number.empty()) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        return -1;
    }
    *name = ":" + number;
    return pid;
}

// The guard lets main call this on its exit paths whether or not a server was started. It also
// matters for the signal itself: kill with -1 would reach every process this user may signal.
// Waiting afterwards collects the child.
void stop_own_display(pid_t pid)
{
    if (pid <= 0)
        return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
}

// Accepts a whole decimal number from 0 up and leaves *value alone on failure. Empty text, "12x"
// (the end pointer stops at the x), "-1" and a number too large for long are refused. errno is
// cleared first because strtol sets it on overflow but does not reset it on success.
bool parse_count(const char *text, long *value)
{
    char *end = nullptr;
    errno = 0;
    long number = strtol(text, &end, 10);
    if (errno || !*text || *end || number < 0)
        return false;
    *value = number;
    return true;
}

// Returns the absolute path without symbolic links, or an empty string when the file does not
// exist, which main treats as an argument error. The resolved form is needed twice: run_engines
// compares it with the target of /proc/PID/exe, and private_tmp looks for a leading "/tmp/".
std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : "";
}

// "/a/b/engine" gives "/a/b", and a name without a slash gives ".".
std::string folder_of(const std::string &path)
{
    std::string::size_type slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Splits at blanks only, without quoting. A run of blanks yields no empty words, and null or empty
// text yields an empty list. The terminating zero takes the same branch as a blank, so that the
// last word is stored before the loop ends.
std::vector<std::string> split_words(const char *text)
{
    std::vector<std::string> words;
    std::string word;
    for (const char *c = text ? text : ""; ; c++) {
        if (*c == ' ' || *c == '\0') {
            if (!word.empty())
                words.push_back(word);
            word.clear();
            if (*c == '\0')
                break;
        } else {
            word += *c;
        }
    }
    return words;
}

// A /tmp of the run's own (a tmpfs in a mount namespace of its own), so that
// the files other programs leave in the shared /tmp are not counted. What
// the run needs from the old /tmp (the X socket folder, the build's files)
// is bound back in under the same names.
bool private_tmp(const std::vector<std::string> &needed, std::string *error)
{
    // Collects the top-level /tmp entry of each needed path. For "/tmp/build/x.so" the next slash
    // is at 10, so 5 characters from position 5 give "build"; for "/tmp/x.so" no slash is found
    // and the count runs to the end of the string. The set keeps one entry for files that share a
    // folder.
    std::set<std::string> names = {".X11-unix"};
    for (const std::string &path : needed)
        if (path.compare(0, 5, "/tmp/") == 0)
            names.insert(path.substr(5, path.find('/', 5) - 5));
    // A new namespace alone is not enough: where / is a shared mount, later mounts would propagate
    // back to the rest of the system. Making the whole tree private stops that before anything is
    // mounted over /tmp.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        *error = std::string("no mount namespace of its own: ") + strerror(errno);
        return false;
    }
    // Opened in the new namespace: binds take their source from its mounts.
    int old_tmp = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    // The descriptor must be opened before the tmpfs covers /tmp, since afterwards the path leads
    // to the new, empty folder. Mode 1777 gives the usual /tmp permissions: writable for all
    // users, with the sticky bit.
    if (old_tmp < 0 || mount("nporx-soak", "/tmp", "tmpfs", 0, "mode=1777") != 0) {
        *error = std::string("no private /tmp: ") + strerror(errno);
        if (old_tmp >= 0)
            close(old_tmp);
        return false;
    }
    for (const std::string &name : names) {
        // This path goes through the open descriptor and so reaches the covered folder, while the
        // target path lies in the new tmpfs.
        std::string from = "/proc/self/fd/" + std::to_string(old_tmp) + "/" + name;
        std::string to = "/tmp/" + name;
        struct stat st;
        // An entry the old /tmp does not have, such as the X socket folder when no server made
        // one, is passed over and is not an error.
        if (stat(from.c_str(), &st) != 0)
            continue;
        // A bind mount needs an existing target of the same kind: a directory for a directory, a
        // file for anything else. The file stays empty and is merely covered by the mount.
        if (S_ISDIR(st.st_mode))
            mkdir(to.c_str(), st.st_mode & 07777);
        else
            close(open(to.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
        // When a bind fails, the tmpfs must go again so that the caller can carry on in the old
        // /tmp. The detach is lazy because earlier rounds may already have bound entries inside
        // it, and a plain unmount would then find it busy.
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            *error = "cannot bind " + name + " back into the private /tmp: " + strerror(errno);
            close(old_tmp);
            umount2("/tmp", MNT_DETACH); // back to the shared /tmp
            return false;
        }
    }
    // The finished binds hold their sources by themselves, so the descriptor is no longer needed.
    close(old_tmp);
    return true;
}

// Has to run after private_tmp, because a folder made earlier would be hidden under the tmpfs.
// mkdtemp replaces the six X characters with a unique suffix, so runs sharing one /tmp do not
// collide. config->home later becomes $HOME for the run.
bool make_work_folders(SoakConfig *config)
{
    char work[] = "/tmp/nporx-soak-XXXXXX";
    if (!mkdtemp(work))
        return false;
    config->work = work;
    config->home = config->work + "/home";
    return mkdir(config->home.c_str(), 0700) == 0 &&
           mkdir((config->home + "/.ORXClient").c_str(), 0700) == 0;
}

// Works from the inside out, since rmdir removes only empty folders; anything else put under the
// home folder therefore stays, together with its parents. It must run after files_left, which
// counts the very entries that are unlinked here.
void remove_work_folders(const SoakConfig &config)
{
    std::string copies = config.home + "/.ORXClient";
    for (const std::string &name : folder_entries(copies))
        unlink((copies + "/" + name).c_str());
    rmdir(copies.c_str());
    rmdir(config.home.c_str());
    rmdir(config.work.c_str());
}

// The unit is printed straight after the number, so callers pass it with its leading blank. Before
// 5 and after 7 with " bytes" ends in "growth 2 bytes".
void print_figure(const char *label, long long before, long long after, const char *unit)
{
    printf("%-30s before %lld, after %lld, growth %lld%s\n", label, before, after, after - before,
           unit);
}

// The figures as rows for a table of other programs (scripts/reliability.sh).
bool write_figures(const std::string &path, const SoakConfig &config, const SoakFigures &f,
                   long files, long properties_left, const std::string &changes)
{
    FILE *out = fopen(path.c_str(), "w");
    if (!out)
        return false;
    // Writes one tab-separated line. The last argument is the word for the third column when the
    // figure is not ok, which lets the helpers below choose between FAILED and GROWTH.
    auto row = [out](const char *what, const std::string &figure, bool ok, const char *bad) {
        fprintf(out, "%s\t%s\t%s\n", what, figure.c_str(), ok ? "ok" : bad);
    };
    // Anything short of the requested number fails: 9998 done of 10000 gives the row "9998 of
    // 10000" with FAILED.
    auto count = [&](const char *what, long done, long of, const std::string &more) {
        row(what, std::to_string(done) + " of " + std::to_string(of) + more, done == of, "FAILED");
    };
    // Judged by equality, so a drop is reported too: before 12 and after 11 reads "growth -1" and
    // is marked GROWTH.
    auto change = [&](const char *what, long long before, long long after, const char *unit) {
        row(what,
            "before " + std::to_string(before) + ", after " + std::to_string(after) + ", growth " +
                std::to_string(after - before) + unit,
            before == after, "GROWTH");
    };
    auto left = [&](const char *what, long number) {
        row(what, std::to_string(number), number == 0, "GROWTH");
    };
    const ProcessFigures &b = f.before, &a = f.after;
    count("embedded lifecycles", f.embedded_done, config.embedded,
          " (" + std::to_string(f.registry_returns_done) + " back through the registry)");
    count("full-page lifecycles", f.full_page_done, config.full_page, "");
    count("browser-process restarts", f.restarts_done, config.restarts, "");
    row("failed steps", std::to_string(f.failures), f.failures == 0, "FAILED");
    // Without a completed measurement the heap, descriptor and X resource rows are left out
    // altogether, so a reader of the table cannot rely on their being there.
    if (f.measured) {
        bool exact = b.heap.exact && a.heap.exact;
        // Equal byte counts pass only if both readings were exact. The difference is taken between
        // signed values so that a shrinking heap shows a negative growth instead of a huge
        // unsigned number.
        row("heap in use",
            "before " + std::to_string(b.heap.bytes) + ", after " + std::to_string(a.heap.bytes) +
                ", growth " +
                std::to_string(static_cast<long long>(a.heap.bytes) -
                               static_cast<long long>(b.heap.bytes)) +
                " bytes" + (exact ? "" : " (not exact)"),
            exact && a.heap.bytes == b.heap.bytes, "GROWTH");
        if (b.heap.blocks || a.heap.blocks)
            change("heap blocks", static_cast<long long>(b.heap.blocks),
                   static_cast<long long>(a.heap.blocks), "");
        change("open descriptors", b.descriptors, a.descriptors, "");
        change("X resources of the client", total(b.x_resources), total(a.x_resources),
               changes.empty() ? "" : (" (" + changes + ")").c_str());
    }
    if (config.restarts > 0) {
        change("registry entries across the restarts", f.registry_entries_before,
               f.registry_entries_after, "");
        left("files left by the restarts", f.restart_files_left);
        left("root properties added by the restarts", f.restart_properties_added);
    }
    left("temporary files left", files);
    left("engines left running", f.engines_unwanted);
    left("root properties left", properties_left);
    // stdio buffers the rows, so an error such as a full disk may show only when closing flushes
    // them. The result of fclose is therefore the function's result.
    return fclose(out) == 0;
}

} // namespace

// --- shared by the phases -------------------------------------------------------

void soak_failure(SoakFigures *figures, const char *phase, long cycle, const std::string &what)
{
    // The counter rises on each call, printed or not, because soak_gave_up and the final verdict
    // read it. With a limit of 10, the calls that find 0 to 9 in the counter print.
    if (figures->failures++ < PRINTED_FAILURES)
        printf("failure: %s %ld: %s\n", phase, cycle, what.c_str());
    // Output to a pipe or file is held in a buffer, and a crash in a later lifecycle would lose
    // the line without this flush.
    fflush(stdout);
}

// Tells a phase that going on is pointless. It looks at the total of all phases, because they
// share one SoakFigures.
bool soak_gave_up(const SoakFigures *figures) { return figures->failures >= SOAK_MAX_FAILURES; }

// Looks only at engines that carry this run's mark. Each one outside the wanted set is counted,
// reported and sent SIGTERM, with up to about ten seconds to end. The count adds up over all
// calls, so an engine ended here still makes the run fail at the end.
void end_unwanted_engines(const SoakConfig &config, SoakFigures *figures,
                          const std::set<int> &wanted)
{
    for (const RunEngine &engine : run_engines(config.engine_path, config.mark)) {
        if (wanted.count(engine.pid))
            continue;
        figures->engines_unwanted++;
        printf("engine: %d running, not wanted (file %s)\n", engine.pid, engine.file.c_str());
        end_process(engine.pid, 10000);
    }
}

long files_left(const SoakConfig &config, std::vector<std::string> *names)
{
    std::set<std::string> in_use;
    for (const RunEngine &engine : run_engines(config.engine_path, config.mark)) {
        in_use.insert(engine.file);
        in_use.insert(engine.lock_path);
    }
    long count = 0;
    std::string copies = config.home + "/.ORXClient";
    /* The folder of the user's lock files stays; what is in it counts. */
    std::string locks = "/tmp/nporx-" + std::to_string(geteuid());
    for (const std::string &folder : {std::string("/tmp"), copies, locks})
        for (const std::string &name : folder_entries(folder)) {
            std::string path = folder + "/" + name;
            if ((folder == "/tmp" && config.tmp_before.count(name)) || path == config.work ||
                path == locks || in_use.count(path))
                continue;
            count++;
            names->push_back(path);
        }
    return count;
}

// Appends a comment line to a copy of the base file, so that each lifecycle streams different
// bytes. Cycle 7 of a phase called "x" adds "# soak x 7" and a newline.
std::vector<char> page_bytes(const std::vector<char> &base, const char *phase, long cycle)
{
    std::vector<char> bytes = base;
    std::string line = std::string("# soak ") + phase + " " + std::to_string(cycle) + "\n";
    bytes.insert(bytes.end(), line.begin(), line.end());
    return bytes;
}

// Fails when the file cannot be opened or reading breaks off with an error. An empty file succeeds
// with no bytes.
bool read_file(const std::string &path, std::vector<char> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// The clock does not jump when the system time is set. Its zero point has no meaning of its own,
// so only differences between two values are of use.
double monotonic_seconds()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec / 1e9;
}

double seconds_since(double start) { return monotonic_seconds() - start; }

// --- main -------------------------------------------------------------------------

int main(int argc, char **argv)
{
    SoakConfig config;
    std::string browser_mode;
    bool own_display = false;
    std::string figures_path;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        const char *value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool takes_value = true;
        bool ok = value != nullptr;
        if (arg == "--plugin" && ok)
            config.plugin_path = value;
        else if (arg == "--engine" && ok)
            config.engine_path = value;
        else if (arg == "--file" && ok)
            config.file_path = value;
        else if (arg == "--figures" && ok)
            figures_path = value;
        else if (arg == "--browser-process" && ok)
            browser_mode = value;
        else if (arg == "--embedded" && ok)
            ok = parse_count(value, &config.embedded);
        else if (arg == "--full-page" && ok)
            ok = parse_count(value, &config.full_page);
        else if (arg == "--restarts" && ok)
            ok = parse_count(value, &config.restarts);
        else if (arg == "--registry-return" && ok)
            ok = parse_count(value, &config.registry_return_every);
        else if (arg == "--documents" && ok)
            ok = parse_count(value, &config.documents);
        else if (arg == "--warm-up" && ok)
            ok = parse_count(value, &config.warm_up);
        else if (arg == "--progress" && ok)
            ok = parse_count(value, &config.progress_every);
        else if (arg == "--trace-heap")
            takes_value = false, config.trace_heap = true, ok = true;
        else if (arg == "--shared-tmp")
            takes_value = false, config.private_tmp = false, ok = true;
        else if (arg == "--own-display")
            takes_value = false, own_display = true, ok = true;
        else if (arg == "--help")
            return fputs(USAGE, stdout), 0;
        else
            ok = false;
        if (!ok) {
            fprintf(stderr, "nporx-soak: bad argument %s\n%s", arg.c_str(), USAGE);
            return 2;
        }
        if (takes_value)
            i++;
    }
    if (!browser_mode.empty())
        return browser_process_main(config.plugin_path, config.file_path, browser_mode);

    if (config.engine_path.empty() && getenv("NPORX_ENGINE_PATH"))
        config.engine_path = getenv("NPORX_ENGINE_PATH");
    config.plugin_path = real_path(config.plugin_path);
    config.engine_path = real_path(config.engine_path);
    config.file_path = real_path(config.file_path);
    config.self_path = real_path(argv[0]);
    config.emulator = split_words(getenv("NPORX_HOST_EMULATOR"));
    if (config.plugin_path.empty() || config.engine_path.empty() || config.file_path.empty() ||
        config.self_path.empty()) {
        fprintf(stderr, "nporx-soak: --plugin, --engine and --file must name files\n%s", USAGE);
        return 2;
    }

    // Before the private /tmp: the server's lock file and socket belong in
    // the shared one, where other servers look for free display numbers.
    pid_t server = -1;
    if (own_display) {
        std::string name;
        server = start_own_display(&name);
        if (server < 0) {
            fprintf(stderr, "nporx-soak: cannot start an Xvfb of its own\n");
            return 1;
        }
        setenv("DISPLAY", name.c_str(), 1);
    }

    std::string error;
    if (config.private_tmp &&
        !private_tmp({config.plugin_path, config.engine_path, config.file_path, config.self_path},
                     &error)) {
        printf("note: %s; counting in the shared /tmp\n", error.c_str());
        config.private_tmp = false;
    }
    if (!make_work_folders(&config)) {
        fprintf(stderr, "nporx-soak: cannot make the run's folders under /tmp\n");
        stop_own_display(server);
        return 1;
    }
    config.tmp_before = folder_entries("/tmp");
    // Every engine of the run carries the mark; the plug-in finds the
    // stand-in engine and its resource file through ORXROOT and puts its
    // copies in $HOME/.ORXClient.
    config.mark = "NPORX_SOAK_RUN=" + std::to_string(getpid());
    setenv("NPORX_SOAK_RUN", std::to_string(getpid()).c_str(), 1);
    setenv("ORXROOT", folder_of(config.engine_path).c_str(), 1);
    setenv("HOME", config.home.c_str(), 1);
    unsetenv("ORX_PLUGIN");
    /* The lock files go to the run's own /tmp, where they are counted. */
    unsetenv("XDG_RUNTIME_DIR");
    unsetenv("ORXENG_LOG");
    for (const char *knob : ENGINE_KNOBS)
        unsetenv(knob);
    // A detached engine waits this long for the next browser process.
    setenv("ORXENG_LOCK_GRACE_MS", "60000", 1);
    // Engines whose browser process ended come to this process, which
    // collects them.
    prctl(PR_SET_CHILD_SUBREAPER, 1);

    Display *watcher = XOpenDisplay(nullptr);
    if (!watcher) {
        fprintf(stderr, "nporx-soak: cannot open the display\n");
        remove_work_folders(config);
        stop_own_display(server);
        return 1;
    }
    std::set<std::string> properties_at_start = root_properties(watcher);
    printf("soak: embedded %ld, full-page %ld, restarts %ld; engine %s; %s /tmp\n",
           config.embedded, config.full_page, config.restarts, config.engine_path.c_str(),
           config.private_tmp ? "private" : "shared");
    fflush(stdout);

    double start = monotonic_seconds();
    SoakFigures figures;
    // The restarts first: their browser processes start from a process that
    // has not loaded the plug-in yet.
    run_restarts(config, &figures);
    run_in_process(config, &figures);
    double seconds = seconds_since(start);

    std::vector<std::string> names;
    long files = files_left(config, &names);
    end_unwanted_engines(config, &figures, {});
    long properties_left = 0;
    std::string property_names;
    for (const std::string &name : root_properties(watcher))
        if (!properties_at_start.count(name)) {
            properties_left++;
            property_names += " " + name;
        }

    const ProcessFigures &b = figures.before, &a = figures.after;
    printf("lifecycles: embedded %ld of %ld (%ld of them back through the registry), "
           "full-page %ld of %ld, restarts %ld of %ld\n",
           figures.embedded_done, config.embedded, figures.registry_returns_done,
           figures.full_page_done, config.full_page, figures.restarts_done, config.restarts);
    printf("failures: %ld\n", figures.failures);
    printf("measured: after a warm-up of %ld embedded and %ld full-page lifecycles, and of two "
           "browser processes for the restarts\n",
           config.warm_up, config.full_page > 0 ? config.warm_up : 0);
    print_figure("heap in use:", static_cast<long long>(b.heap.bytes),
                 static_cast<long long>(a.heap.bytes),
                 (std::string(" bytes (") + heap_source() + ")").c_str());
    if (b.heap.blocks || a.heap.blocks)
        print_figure("heap blocks:", static_cast<long long>(b.heap.blocks),
                     static_cast<long long>(a.heap.blocks), "");
    if (b.heap.chunks || a.heap.chunks)
        printf("%-30s before %zu, after %zu (mallinfo2 uordblks+hblkhd, not judged: it "
               "counts glibc's per-thread cache and chunks handed out whole)\n",
               "allocator's chunks:", b.heap.chunks, a.heap.chunks);
    printf("%-30s before %ld, after %ld (freed before each count; %d and %d events "
           "undispatched)\n",
           "Xlib's spare event records:", b.event_cache, a.event_cache, b.queued_events,
           a.queued_events);
    print_figure("open descriptors:", b.descriptors, a.descriptors, "");
    std::string changes = resource_changes(watcher, b.x_resources, a.x_resources);
    if (b.x_resources.known && a.x_resources.known) {
        print_figure("X resources of the client:", total(b.x_resources), total(a.x_resources),
                     changes.empty() ? "" : (" (" + changes + ")").c_str());
    } else {
        printf("%-30s unknown (no X-Resource extension)\n", "X resources of the client:");
    }
    if (config.restarts > 0) {
        printf("%-30s before %ld, after %ld\n", "registry entries (restarts):",
               figures.registry_entries_before, figures.registry_entries_after);
        printf("%-30s %ld\n", "files left (restarts):", figures.restart_files_left);
        printf("%-30s %ld\n", "properties added (restarts):", figures.restart_properties_added);
    }
    for (const std::string &name : names)
        printf("file left: %s\n", name.c_str());
    printf("%-30s %ld\n", "temporary files left:", files);
    printf("%-30s %ld\n", "engines left running:", figures.engines_unwanted);
    printf("%-30s %ld%s\n", "root properties left:", properties_left, property_names.c_str());
    printf("time: %.1f s (embedded %.1f s, %.1f ms each; full-page %.1f s; restarts %.1f s, "
           "%.1f ms each)\n",
           seconds, figures.seconds_embedded,
           figures.embedded_done ? 1000 * figures.seconds_embedded / figures.embedded_done : 0.0,
           figures.seconds_full, figures.seconds_restarts,
           figures.restarts_done ? 1000 * figures.seconds_restarts / figures.restarts_done : 0.0);

    bool measured = figures.measured || (config.embedded == 0 && config.full_page == 0);
    bool grew = !measured || !b.heap.exact || !a.heap.exact || a.heap.bytes != b.heap.bytes ||
                a.heap.blocks != b.heap.blocks || a.descriptors != b.descriptors ||
                total(a.x_resources) != total(b.x_resources) || !changes.empty() ||
                figures.registry_entries_before != figures.registry_entries_after ||
                figures.restart_files_left || figures.restart_properties_added || files ||
                figures.engines_unwanted || properties_left;
    bool ok = !grew && figures.failures == 0;
    if (!figures_path.empty() &&
        !write_figures(figures_path, config, figures, files, properties_left, changes))
        fprintf(stderr, "nporx-soak: cannot write %s\n", figures_path.c_str());
    XCloseDisplay(watcher);
    remove_work_folders(config);
    stop_own_display(server);
    printf("soak: %s\n", ok ? "ok" : figures.failures ? "FAILED" : "GROWTH");
    return ok ? 0 : 1;
}
