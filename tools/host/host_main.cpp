// nporx-host: plays an X11/Xt NPAPI browser for one plug-in library. See
// host_usage() for the command line and the lines it prints.
#include <dirent.h>
#include <fcntl.h>
#include <locale.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <X11/Intrinsic.h>

#include "host_children.h"
#include "host_engines.h"
#include "host_script.h"
#include "host_session.h"

// How often the host looks for started and ended engines.
static constexpr unsigned long HOST_ENGINE_POLL_MS = 50;
// How long the toolkit bridge sleeps on the X connection when nothing is
// pending (its timers are looked at again after that).
static constexpr int HOST_BRIDGE_SLEEP_MS = 10;
// At exit, how long stopped engines get to go away.
static constexpr int HOST_ENGINE_STOP_WAIT_MS = 1000;
static constexpr char HOST_FALLBACK_MIME[] = "application/x-orx";

// The run whose loop --end-on ends; set once its options are read.
static HostSession *said_session = nullptr;

static void end_loop(HostSession *s, const char *why);

void host_say(const char *format, ...)
{
    va_list args, again;
    va_start(args, format);
    va_copy(again, args);
    int length = std::vsnprintf(nullptr, 0, format, args);
    va_end(args);
    std::string line(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    std::vsnprintf(&line[0], line.size() + 1, format, again);
    va_end(again);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    HostSession *s = said_session;
    if (s && !s->done && !s->options.end_on.empty() && line.rfind(s->options.end_on, 0) == 0)
        end_loop(s, ("on " + s->options.end_on).c_str());
}

// SIGUSR1: the run is asked to end, as at its time limit. The loop looks
// at it with its watch of the engines.
static volatile sig_atomic_t end_asked = 0;

static void on_end_asked(int) { end_asked = 1; }

bool host_end_asked() { return end_asked != 0; }

int64_t host_now_ms()
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// --- the plug-in's identification -----------------------------------------

static void print_identification(const LoadedPlugin &plugin)
{
    const char *mime = plugin.get_mime_description();
    host_say("mime: %s", mime ? mime : "(null)");
    static const struct {
        const char *label;
        NPPVariable variable;
    } queries[] = {{"name", NPPVpluginNameString}, {"description", NPPVpluginDescriptionString}};
    for (const auto &query : queries) {
        const char *text = nullptr;
        NPError err = plugin.get_value(nullptr, query.variable, &text);
        if (err != NPERR_NO_ERROR)
            host_say("%s: error %d", query.label, err);
        else
            host_say("%s: %s", query.label, text ? text : "(null)");
    }
}

// The first type of a description "type:extensions:text;type:...".
static std::string first_mime_type(const char *description)
{
    if (!description || !*description)
        return HOST_FALLBACK_MIME;
    std::string text = description;
    std::string type = text.substr(0, text.find_first_of(":;"));
    return type.empty() ? HOST_FALLBACK_MIME : type;
}

// --- scheduled actions ------------------------------------------------------

struct Scheduled {
    HostSession *session;
    size_t which;
};

// One action of the page at its time: the timer callback and what it gets.
struct PageAction {
    long at_ms;
    XtTimerCallbackProc run;
    XtPointer data;
};

// The page's actions, run in the order of their times by one timer at a
// time: a host that reaches its loop late (a slow start, an emulator) still
// runs those that are due at once in that order, which Xt does not promise
// for timers that fall due together.
struct PageActions {
    HostSession *session = nullptr;
    std::vector<Scheduled> jobs; // what the actions get; reserved once
    std::vector<PageAction> due; // by time, then in command-line order
    size_t next = 0;
    XtIntervalId timer = 0; // the one pending
    // Page changes that leave once so many engines have been seen, in
    // command-line order, the first of them still to come, and the
    // returns of those that left, while pending.
    std::vector<Scheduled *> on_engines;
    size_t next_on_engines = 0;
    std::vector<XtIntervalId> backs;
};

static unsigned long delay_until(const HostSession *s, long at_ms)
{
    int64_t left = at_ms - (host_now_ms() - s->start_ms);
    return left > 0 ? static_cast<unsigned long>(left) : 0;
}

static void end_loop(HostSession *s, const char *why)
{
    if (s->done)
        return;
    s->done = true;
    host_say("end: %s", why);
}

static void poll_engines(HostSession *s)
{
    std::vector<pid_t> now = host_child_processes();
    std::set<pid_t> running(now.begin(), now.end());
    for (pid_t pid : now)
        if (s->engines_seen_running.insert(pid).second) {
            s->engine_seen = true;
            s->engines_seen_count++;
            host_say("engine: %d running", pid);
        }
    for (auto it = s->engines_seen_running.begin(); it != s->engines_seen_running.end();) {
        if (running.count(*it)) {
            ++it;
            continue;
        }
        host_say("engine: %d gone", *it);
        it = s->engines_seen_running.erase(it);
    }
}

static void leave_on_engines(HostSession *s);

static void on_engine_poll(XtPointer data, XtIntervalId *)
{
    HostSession *s = static_cast<HostSession *>(data);
    poll_engines(s);
    leave_on_engines(s);
    if (s->options.until_engine_exit && s->engine_seen && s->engines_seen_running.empty())
        end_loop(s, "engine-exit");
    if (s->options.until_engines_collected && s->engine_seen && s->engines_seen_running.empty() &&
        host_ended_children() == 0)
        end_loop(s, "engines-collected");
    if (end_asked)
        end_loop(s, "asked");
    s->engine_poll = s->done ? 0 : XtAppAddTimeOut(s->app, HOST_ENGINE_POLL_MS, on_engine_poll, s);
}

static void on_time_limit(XtPointer data, XtIntervalId *)
{
    HostSession *s = static_cast<HostSession *>(data);
    s->time_limit = 0;
    end_loop(s, "time-limit");
}

static void on_click(XtPointer data, XtIntervalId *)
{
    Scheduled *job = static_cast<Scheduled *>(data);
    host_click(job->session, job->session->options.clicks[job->which].area);
}

static void on_plant(XtPointer data, XtIntervalId *)
{
    host_plant_windows(static_cast<HostSession *>(data));
}

static void on_kill(XtPointer, XtIntervalId *) { host_crash(); }

static void on_rebind(XtPointer data, XtIntervalId *)
{
    HostSession *s = static_cast<HostSession *>(data);
    for (HostInstance &instance : s->instances)
        host_rebind_instance(s, &instance);
    poll_engines(s);
}

static void on_screenshot(XtPointer data, XtIntervalId *)
{
    Scheduled *job = static_cast<Scheduled *>(data);
    host_screenshot(job->session, job->session->options.screenshots[job->which].path);
}

// Leaving the page: every instance is destroyed (the browser keeps the saved
// data each hands back) and the areas' widgets go with the page.
static void on_page_leave(XtPointer data, XtIntervalId *)
{
    HostSession *s = static_cast<Scheduled *>(data)->session;
    host_say("page: leave");
    // A browser that takes the page's widgets down first destroys the
    // instances from their destroy callbacks, or (--destroy-area-first)
    // only afterwards, outside any callback.
    if (s->options.destroy_from == HostDestroyFrom::destroy_callback)
        for (HostInstance &instance : s->instances)
            host_destroy_area(s, &instance);
    if (s->options.destroy_area_first || s->options.unrealize_area_first)
        for (HostInstance &instance : s->instances)
            if (instance.area) {
                if (s->options.unrealize_area_first)
                    host_withdraw_area(s, &instance);
                else
                    host_destroy_area(s, &instance);
                host_say("page: area of %d destroyed first", instance.index);
            }
    for (HostInstance &instance : s->instances)
        host_destroy_instance(s, &instance);
    for (HostInstance &instance : s->instances)
        host_page_close(s, &instance);
    for (HostInstance &instance : s->instances)
        host_destroy_area(s, &instance);
    poll_engines(s);
}

// Coming back: new areas, and the instances created again with the saved
// data, or, for a new page, without it and perhaps with another file.
static void on_page_back(XtPointer data, XtIntervalId *)
{
    Scheduled *job = static_cast<Scheduled *>(data);
    HostSession *s = job->session;
    const HostPageChange &change = s->options.page_changes[job->which];
    host_say("page: back");
    if (change.fresh) {
        for (HostInstance &instance : s->instances) {
            if (instance.live)
                continue;
            browser_free_saved(instance.browser.saved);
            instance.browser.saved = nullptr;
            instance.stream_path = change.file;
        }
    }
    for (HostInstance &instance : s->instances)
        if (instance.doc->embedded && !instance.area && !instance.live)
            host_create_area(s, &instance);
    XSync(s->display, False);
    for (HostInstance &instance : s->instances)
        if (!instance.live) {
            host_page_open(s, &instance);
            host_start_instance(s, &instance);
            host_page_run_script(s, &instance);
        }
    poll_engines(s);
}

// The page changes that leave on a number of engines, from the watch: each
// leaves once the host has seen that many running, and comes back its BACK
// ms later.
static void leave_on_engines(HostSession *s)
{
    PageActions *actions = s->page_actions;
    if (!actions || actions->next_on_engines >= actions->on_engines.size())
        return;
    Scheduled *job = actions->on_engines[actions->next_on_engines];
    const HostPageChange &change = s->options.page_changes[job->which];
    if (s->engines_seen_count < static_cast<size_t>(change.leave_engines))
        return;
    XtIntervalId &back = actions->backs[actions->next_on_engines++];
    on_page_leave(job, nullptr);
    back = XtAppAddTimeOut(s->app, static_cast<unsigned long>(change.back_ms),
                           [](XtPointer data, XtIntervalId *id) {
                               Scheduled *job = static_cast<Scheduled *>(data);
                               for (XtIntervalId &pending : job->session->page_actions->backs)
                                   if (pending == *id)
                                       pending = 0;
                               on_page_back(data, nullptr);
                           },
                           job);
}

// The time limit and the watch of the engines: every round has them.
static void schedule_round(HostSession *s)
{
    s->time_limit = XtAppAddTimeOut(s->app, delay_until(s, s->options.time_limit_ms), on_time_limit, s);
    s->engine_poll = XtAppAddTimeOut(s->app, HOST_ENGINE_POLL_MS, on_engine_poll, s);
}

static void arm_next_action(PageActions *actions);

static void run_due_actions(XtPointer data, XtIntervalId *)
{
    PageActions *actions = static_cast<PageActions *>(data);
    actions->timer = 0;
    while (actions->next < actions->due.size() &&
           delay_until(actions->session, actions->due[actions->next].at_ms) == 0) {
        const PageAction &action = actions->due[actions->next++];
        action.run(action.data, nullptr);
    }
    arm_next_action(actions);
}

static void arm_next_action(PageActions *actions)
{
    if (actions->next < actions->due.size())
        actions->timer = XtAppAddTimeOut(actions->session->app,
                                         delay_until(actions->session, actions->due[actions->next].at_ms),
                                         run_due_actions, actions);
}

static void schedule_actions(HostSession *s, PageActions *actions)
{
    const HostOptions &o = s->options;
    std::vector<Scheduled> &jobs = actions->jobs;
    jobs.reserve(o.clicks.size() + o.screenshots.size() + o.page_changes.size()); // pointed to
    auto add = [&](long at_ms, XtTimerCallbackProc run, XtPointer data) {
        actions->due.push_back({at_ms, run, data});
    };
    actions->session = s;
    for (size_t i = 0; i < o.clicks.size(); i++) {
        jobs.push_back({s, i});
        add(o.clicks[i].at_ms, on_click, &jobs.back());
    }
    for (size_t i = 0; i < o.screenshots.size(); i++) {
        jobs.push_back({s, i});
        add(o.screenshots[i].at_ms, on_screenshot, &jobs.back());
    }
    for (size_t i = 0; i < o.page_changes.size(); i++) {
        jobs.push_back({s, i});
        if (o.page_changes[i].leave_engines > 0) {
            actions->on_engines.push_back(&jobs.back());
            actions->backs.push_back(0);
            continue;
        }
        add(o.page_changes[i].leave_ms, on_page_leave, &jobs.back());
        add(o.page_changes[i].back_ms, on_page_back, &jobs.back());
    }
    s->page_actions = actions;
    if (o.plant_windows_ms >= 0)
        add(o.plant_windows_ms, on_plant, s);
    if (o.rebind_ms >= 0)
        add(o.rebind_ms, on_rebind, s);
    // A plug-in process leaves the crash to its browser process.
    if (o.kill_at_ms >= 0 && !o.plugin_process)
        add(o.kill_at_ms, on_kill, s);
    std::stable_sort(actions->due.begin(), actions->due.end(),
                     [](const PageAction &a, const PageAction &b) { return a.at_ms < b.at_ms; });
    arm_next_action(actions);
    schedule_round(s);
}

// --- the end of a run -------------------------------------------------------

static void stop_engines(HostSession *s)
{
    std::vector<pid_t> children = host_child_processes();
    for (pid_t pid : children) {
        if (s->options.keep_engines) {
            host_say("engine: %d kept", pid);
            continue;
        }
        kill(pid, SIGTERM);
        host_say("engine: %d stopped", pid);
    }
    if (s->options.keep_engines)
        return;
    int64_t deadline = host_now_ms() + HOST_ENGINE_STOP_WAIT_MS;
    while (!host_child_processes().empty() && host_now_ms() < deadline)
        usleep(10000);
}

// The host process's descriptors on browser lock files (regular files whose
// name is "nporx" and six letters or digits), one line a file, in the order
// of the descriptors: one a file is all a process needs, whatever number of
// loads of the library it has seen. "0 """ when it holds none.
static void print_lock_descriptors(const HostSession *)
{
    std::vector<std::pair<std::string, int>> files;
    DIR *folder = opendir("/proc/self/fd");
    while (struct dirent *entry = folder ? readdir(folder) : nullptr) {
        int fd = atoi(entry->d_name);
        char target[4096];
        std::string link = std::string("/proc/self/fd/") + entry->d_name;
        ssize_t n = entry->d_name[0] == '.' || fd == dirfd(folder)
                        ? -1
                        : readlink(link.c_str(), target, sizeof target - 1);
        struct stat held;
        if (n <= 0 || fstat(fd, &held) != 0 || !S_ISREG(held.st_mode))
            continue;
        std::string path(target, static_cast<size_t>(n));
        std::string name = path.substr(path.rfind('/') + 1);
        if (name.size() != 11 || name.compare(0, 5, "nporx") != 0)
            continue;
        auto known = std::find_if(files.begin(), files.end(),
                                  [&](const std::pair<std::string, int> &f) { return f.first == path; });
        if (known == files.end())
            files.push_back({path, 1});
        else
            known->second++;
    }
    if (folder)
        closedir(folder);
    if (files.empty())
        host_say("lock-descriptors: 0 \"\"");
    for (const auto &file : files)
        host_say("lock-descriptors: %d \"%s\"", file.second, file.first.c_str());
}

// The event loop. A toolkit bridge (--no-input-dispatch) runs Xt from a
// main loop of its own, as hosts that embed Xt in another toolkit do: it
// asks XtAppPending what is ready, runs X events and timers, never an
// alternate input, and sleeps on the X connection only when nothing is
// pending. An input that is ready thus makes it turn again at once: its
// turns per second tell an idle bridge from a spinning one.
static void run_event_loop(HostSession *s)
{
    if (s->options.plugin_process) {
        host_plugin_process_loop(s);
        return;
    }
    if (!s->options.no_input_dispatch) {
        while (!s->done)
            XtAppProcessEvent(s->app, XtIMAll); // the next X event, timer or input
        return;
    }
    const XtInputMask dispatched = XtIMXEvent | XtIMTimer;
    long turns = 0;
    int64_t began = host_now_ms();
    while (!s->done) {
        turns++;
        XtInputMask ready = XtAppPending(s->app);
        if (ready & dispatched) {
            XtAppProcessEvent(s->app, ready & dispatched);
            continue;
        }
        if (ready)
            continue;
        XFlush(s->display);
        struct pollfd x = {ConnectionNumber(s->display), POLLIN, 0};
        poll(&x, 1, HOST_BRIDGE_SLEEP_MS);
    }
    int64_t elapsed = host_now_ms() - began;
    host_say("bridge: %ld turns in %lld ms, %lld per second", turns, static_cast<long long>(elapsed),
             static_cast<long long>(elapsed > 0 ? turns * 1000LL / elapsed : turns));
}

// The browser's calls of one life of the module: NP_Initialize, the
// documents (as a new page after the first round), the event loop.
static void play_round(HostSession *s, PageActions *actions, bool first)
{
    s->plugin.funcs = NPPluginFuncs{};
    s->plugin.funcs.size = sizeof(NPPluginFuncs);
    NPError err = s->plugin.initialize(s->table, &s->plugin.funcs);
    host_say("initialize: %d", err);
    print_identification(s->plugin);
    s->initialized = err == NPERR_NO_ERROR;
    s->mime_type = first_mime_type(s->plugin.get_mime_description());
    if (!s->initialized)
        return;
    // Areas an earlier round took down (--unrealize-area-first) come back
    // with the page.
    bool made = false;
    for (HostInstance &instance : s->instances)
        if (instance.doc->windowed(s->options.full_window) && !instance.area) {
            host_create_area(s, &instance);
            made = true;
        }
    if (made)
        XSync(s->display, False);
    for (HostInstance &instance : s->instances) {
        host_page_open(s, &instance);
        host_start_instance(s, &instance);
        host_page_run_script(s, &instance);
    }
    poll_engines(s);
    if (first)
        schedule_actions(s, actions);
    else
        schedule_round(s);
    run_event_loop(s);
    // The page's actions belong to the first round: later rounds play the
    // documents only.
    if (actions->timer)
        XtRemoveTimeOut(actions->timer);
    actions->timer = 0;
    for (XtIntervalId &back : actions->backs)
        if (back)
            XtRemoveTimeOut(back);
    actions->backs.assign(actions->backs.size(), 0);
    s->page_actions = nullptr;
    if (s->time_limit)
        XtRemoveTimeOut(s->time_limit);
    s->time_limit = 0;
    host_stale_input_report(s);
    if (s->options.own_children)
        host_say("zombies: %d", host_ended_children());
    if (s->engine_poll)
        XtRemoveTimeOut(s->engine_poll);
    s->engine_poll = 0;
}

// The end of a round: the instances and their pages go, the engines (unless
// kept), and the module is shut down as the browser does.
static void end_round(HostSession *s)
{
    if (s->options.unrealize_area_first)
        for (HostInstance &instance : s->instances)
            host_withdraw_area(s, &instance);
    for (HostInstance &instance : s->instances)
        host_destroy_instance(s, &instance);
    for (HostInstance &instance : s->instances)
        host_page_close(s, &instance);
    for (HostInstance &instance : s->instances) {
        browser_free_saved(instance.browser.saved);
        instance.browser.saved = nullptr;
    }
    // The sessions end before the plug-in shuts down (unless they are kept),
    // so that it keeps no registry and no lock file for engines that are
    // gone.
    stop_engines(s);
    // A browser that shuts the plug-in down after every instance has done so.
    if (s->initialized && !s->options.init_per_instance && !s->options.no_shutdown)
        host_say("shutdown: %d", s->plugin.shutdown());
    if (s->options.reload_rounds > 0)
        print_lock_descriptors(s);
}

// Engines kept at the end outlive the host, and would hold its standard
// output open after it: a program reading the host through a pipe would see
// the end of it only when the last of them ends. The engines get /dev/null
// as their standard output instead; the host's own lines go on to its
// standard output through a descriptor of their own, which no engine
// inherits (glibc lets a program set stdout). Standard error stays as it
// is: the plug-in's lines go there.
static void keep_output_from_engines()
{
    std::fflush(stdout);
    int own = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    FILE *out = own >= 0 && null >= 0 ? fdopen(own, "w") : nullptr;
    if (out && dup2(null, STDOUT_FILENO) == STDOUT_FILENO) {
        stdout = out;
    } else if (out) {
        std::fclose(out);
    } else if (own >= 0) {
        close(own);
    }
    if (null >= 0)
        close(null);
}

// Whether a file of that path is mapped into this process.
static bool mapped(const std::string &path)
{
    FILE *maps = std::fopen("/proc/self/maps", "r");
    bool found = false;
    char line[4096];
    while (maps && !found && std::fgets(line, sizeof line, maps)) {
        const char *name = strchr(line, '/');
        found = name && strncmp(name, path.c_str(), path.size()) == 0 &&
                (name[path.size()] == '\n' || name[path.size()] == '\0');
    }
    if (maps)
        std::fclose(maps);
    return found;
}

// The loop runs X events, timers and inputs for ms, with nothing of the
// host's own registered but the timer that ends it and says so.
static void run_on(HostSession *s, long ms, const char *end_line)
{
    static const char *said;
    said = end_line;
    s->done = false;
    XtAppAddTimeOut(s->app, static_cast<unsigned long>(ms),
                    [](XtPointer data, XtIntervalId *) {
                        HostSession *session = static_cast<HostSession *>(data);
                        session->done = true;
                        host_say("%s", said);
                    },
                    s);
    while (!s->done)
        XtAppProcessEvent(s->app, XtIMAll);
}

// A browser that unloads a plug-in nothing uses any more and goes on: the
// library goes, the page and the toolkit stay.
static void run_after_unload(HostSession *s)
{
    std::string path = s->plugin.path;
    plugin_unload(&s->plugin);
    host_say("unload: %s", mapped(path) ? "still mapped" : "unmapped");
    run_on(s, s->options.run_after_unload_ms, "end: after-unload");
}

static int usage_error(const std::string &message)
{
    std::fprintf(stderr, "nporx-host: %s\n\n%s", message.c_str(), host_usage());
    return 2;
}

int main(int argc, char **argv)
{
    /* The user's locale, as every browser takes it before its toolkit
       starts: Xlib then reads texts (the resource file's, the plug-in's font
       set) in that locale's encoding, UTF-8 included. Xt's own procedure
       also checks that Xlib supports the locale (else C) and sets the
       input-method modifiers. */
    setlocale(LC_ALL, "");
    XtSetLanguageProc(nullptr, nullptr, nullptr);
    static HostSession session; // lives as long as the plug-in may call back
    HostSession *s = &session;
    s->start_ms = host_now_ms();
    std::string error;
    if (!host_parse_options(argc, argv, &s->options, &error))
        return usage_error(error);
    said_session = s;
    struct sigaction ask = {};
    ask.sa_handler = on_end_asked;
    sigemptyset(&ask.sa_mask);
    ask.sa_flags = SA_RESTART;
    sigaction(SIGUSR1, &ask, nullptr);
    if (s->options.help) {
        std::fputs(host_usage(), stdout);
        return 0;
    }
    if (s->options.keep_engines)
        keep_output_from_engines();
    unsigned embedded = 0;
    s->instances.resize(s->options.documents.size());
    for (size_t i = 0; i < s->instances.size(); i++) {
        HostInstance &instance = s->instances[i];
        instance.index = static_cast<int>(i);
        instance.session = s;
        instance.doc = &s->options.documents[i];
        instance.area_index =
            instance.doc->windowed(s->options.full_window) ? static_cast<int>(embedded++) : -1;
    }
    for (const HostClick &click : s->options.clicks)
        if (click.area >= embedded)
            return usage_error("--click names area " + std::to_string(click.area) + " of " +
                               std::to_string(embedded));

    // From here on, in a plug-in process of its own when asked: the browser
    // process stays behind with the page's window until it ends.
    int browser_status = 0;
    if (s->options.plugin_process && host_plugin_process_fork(s, &browser_status))
        return browser_status;

    if (!plugin_load(&s->plugin, s->options.plugin_path, &error)) {
        host_say("load-error: %s", error.c_str());
        return 1;
    }
    print_identification(s->plugin);
    if (s->options.no_init) {
        plugin_unload(&s->plugin);
        return 0;
    }
    if (s->options.own_children)
        host_children_start();

    if (!host_open_display(s, &error)) {
        host_say("display-error: %s", error.c_str());
        host_close_display(s);
        plugin_unload(&s->plugin);
        return 1;
    }
    if (!host_alloc_background(s)) {
        host_close_display(s);
        plugin_unload(&s->plugin);
        return usage_error("unknown colour " + s->options.background);
    }
    if (s->options.stale_input)
        host_stale_input_register(s);
    if (s->options.user_agent_set)
        browser_record.user_agent = s->options.user_agent;
    // A plug-in process hands out its own connection, but no application
    // context: the plug-in takes it from its area's widget.
    if (!s->options.no_xt_values) {
        browser_record.display = s->display;
        browser_record.app_context = s->options.plugin_process ? nullptr : s->app;
    }
    browser_record.print_status = true;
    host_create_page(s);
    if (s->options.plugin_process)
        host_plugin_process_plug(s);

    NPNetscapeFuncs table;
    uint16_t size = s->options.browser_size >= 0 ? static_cast<uint16_t>(s->options.browser_size)
                                                 : static_cast<uint16_t>(sizeof(NPNetscapeFuncs));
    browser_fill_table(&table, size);
    host_browsers_adjust_table(s, &table);
    s->table = &table;
    host_script_attach(s);
    if (s->options.print_registry)
        host_print_registry(s);

    PageActions actions;
    play_round(s, &actions, true);
    end_round(s);
    // A browser that unloads the plug-in when it is no longer used and loads
    // it again for the next page, in the same process.
    for (long round = 1; round <= s->options.reload_rounds; round++) {
        host_say("reload: %ld", round);
        plugin_unload(&s->plugin);
        if (!plugin_load(&s->plugin, s->options.plugin_path, &error)) {
            host_say("load-error: %s", error.c_str());
            break;
        }
        s->done = false;
        s->start_ms = host_now_ms();
        s->instances_started = 0;
        play_round(s, &actions, false);
        end_round(s);
    }
    // A browser that exits right after shutting the plug-in down, leaving
    // its display connection to the kernel: requests still buffered in Xlib
    // never reach the server.
    if (s->options.exit_after_shutdown)
        _exit(0);
    if (s->options.run_after_shutdown_ms >= 0)
        run_on(s, s->options.run_after_shutdown_ms, "end: after-shutdown");
    if (s->options.run_after_unload_ms >= 0)
        run_after_unload(s);
    if (s->options.print_registry)
        host_print_registry(s);
    if (s->options.own_children)
        host_children_report();
    host_say("memory: %ld", browser_record.live_blocks);
    host_say("objects: %ld", browser_record.live_objects);
    // The page goes before the library: what the plug-in attached to its
    // widgets is released while its code is still there.
    host_destroy_page(s);
    // A browser that exits without NP_Shutdown: its toolkit is gone, then
    // the library's unload runs at the exit.
    if (s->options.no_shutdown) {
        host_close_display(s);
        browser_record.gone = true;
        std::exit(0);
    }
    plugin_unload(&s->plugin);
    host_close_display(s);
    return 0;
}
