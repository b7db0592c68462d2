// Browser-process restarts: each restart is a browser process of its own
// (this program with --browser-process) that loads the registry a previous
// one left on the root window and takes the detached engine back into its
// page, then leaves the page and shuts the plug-in down, which writes the
// registry back for the next. One engine serves every restart.
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <X11/Xatom.h>

#include "soak_browser.h"
#include "soak_measure.h"
#include "soak_run.h"

extern char **environ;

namespace {

constexpr int BROWSER_PROCESS_WAIT_MS = 60000;
constexpr unsigned AREA_WIDTH = 400;
constexpr unsigned AREA_HEIGHT = 300;
constexpr int ENGINE_END_WAIT_MS = 10000;
constexpr unsigned long REGISTRY_PATH_SIZE = 64;
constexpr unsigned long REGISTRY_ENTRY_SIZE = 12;
const char RESULT_PREFIX[] = "browser-process: ";

struct ChildResult {
    bool ok = false;
    int engine = 0;
    std::string text; // what the browser process printed
};

long now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000L + now.tv_nsec / 1000000L;
}

// Engines whose browser process has ended are this process's children (it
// is their subreaper): their ends are collected here.
void reap_orphans()
{
    int status = 0;
    while (waitpid(-1, &status, WNOHANG) > 0) {
    }
}

ChildResult run_browser_process(const SoakConfig &config, const char *mode)
{
    ChildResult result;
    std::vector<std::string> words = config.emulator;
    words.insert(words.end(), {config.self_path, "--browser-process", mode, "--plugin",
                               config.plugin_path, "--file", config.file_path});
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(const_cast<char *>(word.c_str()));
    argv.push_back(nullptr);
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    pid_t pid = -1;
    // posix_spawn rather than fork: a forked copy of an emulated process
    // may crash before it can exec.
    int failed = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    if (failed) {
        close(out[0]);
        result.text = std::string("cannot start ") + argv[0] + ": " + strerror(failed);
        return result;
    }
    fcntl(out[0], F_SETFL, O_NONBLOCK);
    long deadline = now_ms() + BROWSER_PROCESS_WAIT_MS;
    int status = 0;
    bool ended = false;
    while (!ended) {
        char buffer[1024];
        ssize_t n;
        while ((n = read(out[0], buffer, sizeof buffer)) > 0)
            result.text.append(buffer, static_cast<size_t>(n));
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (!ended && now_ms() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            result.text += " (killed: it did not end in time)";
            close(out[0]);
            return result;
        }
        if (!ended) {
            struct timespec pause = {0, 2000000};
            nanosleep(&pause, nullptr);
        }
    }
    char buffer[1024];
    ssize_t n;
    while ((n = read(out[0], buffer, sizeof buffer)) > 0)
        result.text.append(buffer, static_cast<size_t>(n));
    close(out[0]);
    std::string::size_type at = result.text.find(std::string(RESULT_PREFIX) + "engine ");
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && at != std::string::npos) {
        result.engine = atoi(result.text.c_str() + at + strlen(RESULT_PREFIX) + strlen("engine "));
        result.ok = true;
    }
    return result;
}

// Entries of the registry on the root window; 0 when there is none, -1
// when the value is not a registry.
long registry_entries(Display *display)
{
    Atom atom = XInternAtom(display, "_TRV_PLUGIN_DATA", False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    long entries = -1;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 0x10000, False,
                           AnyPropertyType, &type, &format, &items, &after, &data) == Success) {
        if (type == None)
            entries = 0;
        else if (type == XA_CARDINAL && format == 8 && after == 0 && items > REGISTRY_PATH_SIZE &&
                 (items - REGISTRY_PATH_SIZE) % REGISTRY_ENTRY_SIZE == 0)
            entries = static_cast<long>((items - REGISTRY_PATH_SIZE) / REGISTRY_ENTRY_SIZE);
    }
    if (data)
        XFree(data);
    return entries;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

} // namespace

void run_restarts(const SoakConfig &config, SoakFigures *figures)
{
    if (config.restarts <= 0)
        return;
    Display *watcher = XOpenDisplay(nullptr);
    if (!watcher) {
        soak_failure(figures, "restarts", 0, "cannot open the display");
        return;
    }
    // The first browser process starts the session with a click; the second
    // is the warm-up of the restarts: the registry and the lock file exist
    // from then on, and both are counted from there.
    ChildResult first = run_browser_process(config, "launch");
    int session = first.engine;
    if (!first.ok || session <= 0) {
        soak_failure(figures, "restarts", 0, "the first browser process: " + first.text);
        XCloseDisplay(watcher);
        return;
    }
    ChildResult warm = run_browser_process(config, "reembed");
    if (!warm.ok || warm.engine != session)
        soak_failure(figures, "warm-up restart", 0, warm.text);
    reap_orphans();
    figures->registry_entries_before = registry_entries(watcher);
    std::set<std::string> properties_before = root_properties(watcher);

    double start = monotonic_seconds();
    for (long i = 0; i < config.restarts && !soak_gave_up(figures); i++) {
        ChildResult restart = run_browser_process(config, "reembed");
        if (restart.ok && restart.engine == session)
            figures->restarts_done++;
        else if (restart.ok)
            soak_failure(figures, "restarts", i,
                         "engine " + std::to_string(restart.engine) + " instead of " +
                             std::to_string(session));
        else
            soak_failure(figures, "restarts", i, first_line(restart.text));
        end_unwanted_engines(config, figures, {session});
        reap_orphans();
        if (config.progress_every > 0 && (i + 1) % config.progress_every == 0) {
            printf("progress: restarts %ld of %ld, %.0f s\n", i + 1, config.restarts,
                   seconds_since(start));
            fflush(stdout);
        }
    }
    figures->seconds_restarts = seconds_since(start);

    figures->registry_entries_after = registry_entries(watcher);
    std::set<std::string> properties_after = root_properties(watcher);
    for (const std::string &name : properties_after)
        if (!properties_before.count(name)) {
            figures->restart_properties_added++;
            printf("restarts: root property added: %s\n", name.c_str());
        }
    std::vector<std::string> names;
    figures->restart_files_left = files_left(config, &names);
    for (const std::string &name : names)
        printf("restarts: file left: %s\n", name.c_str());

    // The session ends; a last browser process visits the page, finds the
    // engine gone and, with no session left, removes the registry and the
    // lock file at its shut-down.
    end_process(session, ENGINE_END_WAIT_MS);
    reap_orphans();
    ChildResult last = run_browser_process(config, "visit");
    if (!last.ok)
        soak_failure(figures, "restarts", config.restarts, "the last browser process: " + last.text);
    end_unwanted_engines(config, figures, {});
    reap_orphans();
    XCloseDisplay(watcher);
}

// --- the browser process of one restart --------------------------------------

int browser_process_main(const std::string &plugin_path, const std::string &file_path,
                         const std::string &mode)
{
    bool launch = mode == "launch", reembed = mode == "reembed";
    if (!launch && !reembed && mode != "visit") {
        printf("%sfailed unknown mode %s\n", RESULT_PREFIX, mode.c_str());
        return 2;
    }
    std::vector<char> bytes;
    if (!read_file(file_path, &bytes)) {
        printf("%sfailed cannot read %s\n", RESULT_PREFIX, file_path.c_str());
        return 1;
    }
    SoakPage page;
    SoakPlugin plugin;
    std::string error;
    if (!page_open(&page, &error) || !plugin_start(&plugin, plugin_path, &error)) {
        printf("%sfailed %s\n", RESULT_PREFIX, error.c_str());
        page_close(&page);
        return 1;
    }
    Widget area = page_add_area(&page, AREA_WIDTH, AREA_HEIGHT);
    SoakInstance instance;
    std::string what;
    if (!instance_new(&plugin, &instance, NP_EMBED, nullptr))
        what = "NPP_New failed";
    else if (!instance_set_window(&plugin, &instance, page.display, area))
        what = "NPP_SetWindow failed";
    else if (!instance_stream(&plugin, &instance, file_path, bytes))
        what = "the stream failed";
    else if (launch && !page_click(&page, area))
        what = "no XTest extension";
    else if ((launch || reembed) &&
             !page_pump_until(
                 &page,
                 [&] { return status_cleared() && holds_engine_window(page.display, XtWindow(area)); },
                 SOAK_STEP_WAIT_MS))
        what = launch ? "the engine's window was not found after the click"
                      : "the registry's engine did not come back";
    NPSavedData *saved = instance_destroy(&plugin, &instance);
    int engine = saved_engine_pid(saved);
    browser_free_saved(saved);
    page_remove_area(&page, area);
    if (what.empty() && (launch || reembed) && engine <= 0)
        what = "the saved data names no engine";
    // NP_Shutdown writes the registry back for the next browser process.
    plugin_stop(&plugin);
    page_close(&page);
    if (!what.empty()) {
        printf("%sfailed %s\n", RESULT_PREFIX, what.c_str());
        return 1;
    }
    printf("%sengine %d %s\n", RESULT_PREFIX, engine, mode.c_str());
    return 0;
}
