/*
 * Drives a loaded plug-in through a fixed script of browser calls and turns the outcome into data
 * that a test can check. The bench's constructor prepares the X server, the installation and the
 * environment once, and each run() then loads a copy, plays the script through Player, cleans up
 * and reads the final counters. Allocation numbers come from the process-wide browser_record,
 * which run() resets at its start, so two runs must not overlap. Set-up problems are kept as text
 * and handed out in the run's setup_failure.
 */
#include "kit/lifecycle.h"

#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <sstream>

#include <X11/Xatom.h>

#include "instance/records.h"
#include "support/engine_log.h"

namespace {

const int kEngineWindowPatienceMs = 4000;

std::string sample_bytes() { return read_file(nporx_data_dir() + "/sample.orx"); }

// The browser lock file belongs to the browser process; a run is a whole
// browser life, so the file the copy holds or kept goes with the run.
void remove_lock_file(const LoadedPlugin &plugin)
{
    // Both pointers lead into the loaded copy's own variables, so this has to happen before
    // plugin_unload.
    int *lockfile = static_cast<int *>(plugin_symbol(&plugin, "lockfile"));
    char *tempfile = static_cast<char *>(plugin_symbol(&plugin, "tempfile"));
    if (!lockfile || !tempfile)
        return;
    // Descriptor 0 is valid, so -1 rather than 0 stands for "no file open".
    if (*lockfile >= 0)
        close(*lockfile);
    *lockfile = -1;
    if (tempfile[0])
        unlink(tempfile);
    tempfile[0] = '\0';
}

// Each run starts without the registry and the command a previous run left.
void clear_root_properties(Display *display)
{
    for (const char *name : {"_TRV_PLUGIN_DATA", "_TRV_ICC_COMMAND"}) {
        // With False the atom is created if the server does not know it yet, and deleting a
        // property that is not there does nothing, so the first run needs no special case.
        Atom atom = XInternAtom(display, name, False);
        XDeleteProperty(display, DefaultRootWindow(display), atom);
    }
    // Waits until the server has carried out the deletions, so a later reader cannot still find
    // the old values, even over another connection.
    XSync(display, False);
}

// Plays the steps and records them; everything after a failed creation is
// skipped as a browser skips it.
class Player {
public:
    // The three pointers are borrowed and must outlive the player.
    Player(LoadedPlugin *plugin, NPNetscapeFuncs *table, LifecycleRun *run)
        : plugin_(plugin), table_(table), run_(run)
    {
    }

    // Runs the call at once and brackets it with the allocation counter. If the counter stands at
    // 7 and the call allocates three times, the step gets first_alloc 8 and allocs 3, covering
    // numbers 8 to 10. A call that allocates nothing still gets 8, the number the next allocation
    // will have.
    NPError step(const std::string &name, const std::function<NPError()> &call)
    {
        LifecycleStep s;
        s.name = name;
        long before = browser_record.alloc_calls;
        s.result = call();
        s.first_alloc = before + 1;
        s.allocs = browser_record.alloc_calls - before;
        run_->steps.push_back(s);
        return s.result;
    }

    // The page's question to the scriptable object: GetPropValue("ClientVersion").
    void ask_object(BrowserInstance *b)
    {
        NPObject *object = nullptr;
        // A success that leaves the object null also ends here, in which case no "invoke" step is
        // recorded and a lookup of it gives nullptr.
        if (step("scriptable", [&] {
                return plugin_->funcs.getvalue(&b->npp, NPPVpluginScriptableNPObject, &object);
            }) != NPERR_NO_ERROR ||
            !object)
            return;
        NPIdentifier method = table_->getstringidentifier("GetPropValue");
        NPVariant arg;
        arg.type = NPVariantType_String;
        arg.value.stringValue.UTF8Characters = "ClientVersion";
        // The length leaves out the terminating zero: 6 for "Client" plus 7 for "Version". The
        // text is a literal, so arg is never released.
        arg.value.stringValue.UTF8Length = 13;
        NPVariant answer;
        // A void variant owns nothing, so the release below is harmless even when invoke is absent
        // or fails without an answer.
        answer.type = NPVariantType_Void;
        step("invoke", [&] {
            bool ok = object->_class && object->_class->invoke &&
                      object->_class->invoke(object, method, &arg, 1, &answer);
            return ok ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
        });
        // The answer and the object reference belong to the caller; keeping either would show up
        // in the run's final live counts.
        table_->releasevariantvalue(&answer);
        table_->releaseobject(object);
    }

private:
    LoadedPlugin *plugin_;
    NPNetscapeFuncs *table_;
    LifecycleRun *run_;
};

} // namespace

// Returns the first step of that name, or nullptr if it was not played. The pointer leads into
// steps and lasts as long as that vector is left unchanged.
const LifecycleStep *LifecycleRun::step(const std::string &name) const
{
    for (const LifecycleStep &s : steps)
        if (s.name == name)
            return &s;
    return nullptr;
}

std::string LifecycleRun::describe() const
{
    std::ostringstream text;
    if (!setup_failure.empty())
        text << "setup: " << setup_failure << "\n";
    // A step without allocations prints an empty range whose end lies below its start, such as
    // 8..7.
    for (const LifecycleStep &s : steps)
        text << s.name << " -> " << s.result << " (allocations " << s.first_alloc << ".."
             << s.first_alloc + s.allocs - 1 << ")\n";
    text << "engine found " << engine_found << ", live blocks " << live_blocks
         << ", live objects " << live_objects << ", allocations " << alloc_calls << "\n";
    return text.str();
}

// A failure stops the set-up early and is stored instead of thrown, so callers should check
// failure() or the setup_failure of a run.
LifecycleBench::LifecycleBench()
{
    server_ = std::make_unique<PrivateXServer>();
    if (!server_->ok()) {
        failure_ = "could not start an Xvfb";
        return;
    }
    // The installation: the engine, the resource file, the settings and the
    // version file, each of which the plug-in reads into its own copies.
    std::string root = dir_.mkdir("install");
    if (symlink(nporx_engine_path().c_str(), (root + "/orxeng").c_str()) != 0) {
        failure_ = "cannot link the engine into the installation";
        return;
    }
    dir_.write("install/Nporx", read_file(nporx_data_dir() + "/Nporx"));
    dir_.write("install/config/plugin.ini", "Full-screen-test=window.fullScreen\n");
    dir_.write("install/pkginf/Ver.core.", "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=Debian\n");
    dir_.mkdir("home/.ORXClient");
    log_ = dir_.file("engine.log");

    env_.set("DISPLAY", server_->name());
    env_.set("ORXROOT", root);
    env_.set("HOME", dir_.file("home"));
    env_.set("ORXENG_LOG", log_);
    env_.set("ORXENG_LOCK_GRACE_MS", "5000");
    // Cleared so that values inherited from the surrounding environment cannot alter a run.
    for (const char *name : {"ORX_PLUGIN", "TARVIK_SESSION_ID", "ORXENG_EXIT_AT_ONCE",
                             "ORXENG_WINDOW_DELAY_MS", "ORXENG_DESTROY_AFTER_MS",
                             "ORXENG_CHURN_MS", "ORXENG_SCROLL_NAME"})
        env_.unset(name);
}

LifecycleBench::~LifecycleBench()
{
    // Must come first, while the log still exists: the members go after this body in reverse
    // order, the folder before the X server.
    end_engines(log_);
    // The plug-in leaves the browser's SIGCHLD disposition alone; the reset
    // only makes sure the folder's removal (system's rm) can wait for its
    // child, whatever a run changed.
    signal(SIGCHLD, SIG_DFL);
}

// An early return leaves steps empty and the counters at zero, so zero live blocks mean something
// only when setup_failure is empty.
LifecycleRun LifecycleBench::run(uint16_t browser_size, const std::function<void()> &arm)
{
    LifecycleRun run;
    if (!failure_.empty()) {
        run.setup_failure = failure_;
        return run;
    }
    browser_reset();
    // The old log goes so that end_engines below works from this run's entries.
    unlink(log_.c_str());
    LoadedPlugin plugin;
    std::string error;
    if (!plugin_load_copy(&plugin, nporx_so_path(), &error)) {
        run.setup_failure = error;
        return run;
    }
    {
        // The block makes the page go before plugin_unload, while callbacks that the plug-in
        // registered on its widgets still point to loaded code.
        XtPage page(400, 300);
        if (!page.ok()) {
            run.setup_failure = "cannot open the page on " + server_->name();
            plugin_unload(&plugin);
            return run;
        }
        clear_root_properties(page.display());
        page.offer_to_browser();
        if (arm)
            arm();

        NPNetscapeFuncs table;
        browser_fill_table(&table, browser_size);
        plugin.funcs = NPPluginFuncs();
        plugin.funcs.size = sizeof(NPPluginFuncs);
        Player player(&plugin, &table, &run);
        // A reference, not a copy: the entries are filled in by the initialize step and read by
        // the later ones.
        NPPluginFuncs &f = plugin.funcs;

        if (player.step("initialize", [&] { return plugin.initialize(&table, &f); }) ==
            NPERR_NO_ERROR) {
            BrowserInstance first;
            PageArea *area = page.add_area(0, 0, 200, 150, page.rgb(255, 255, 255));
            // Lives outside the first visit because the second one needs it. It stays null if
            // "new" fails, and the second instance then starts without saved data.
            NPSavedData *saved = nullptr;
            if (player.step("new", [&] {
                    return f.newp("application/x-orx", &first.npp, NP_EMBED, 0, nullptr, nullptr,
                                  nullptr);
                }) == NPERR_NO_ERROR) {
                player.step("setwindow", [&] { return f.setwindow(&first.npp, &area->np_window); });
                NPStream stream{};
                uint16_t stype = 0;
                if (player.step("newstream", [&] {
                        return f.newstream(&first.npp, const_cast<char *>("application/x-orx"),
                                           &stream, 0, &stype);
                    }) == NPERR_NO_ERROR) {
                    std::string bytes = sample_bytes();
                    // Passes only if writeready is positive and a single write takes the whole
                    // file; 512 bytes taken out of 900 would be recorded as an error. The stream
                    // is destroyed either way.
                    player.step("write", [&] {
                        int32_t ready = f.writeready(&first.npp, &stream);
                        int32_t n = f.write(&first.npp, &stream, 0,
                                            static_cast<int32_t>(bytes.size()), &bytes[0]);
                        return ready > 0 && n == static_cast<int32_t>(bytes.size())
                                   ? NPERR_NO_ERROR
                                   : NPERR_GENERIC_ERROR;
                    });
                    player.step("destroystream", [&] {
                        return f.destroystream(&first.npp, &stream, NPRES_DONE);
                    });
                }
                // This step always reports success; whether the engine appeared is told by
                // engine_found. Without a started engine process the long wait is skipped.
                player.step("click", [&] {
                    page.send_button_press(area->window, 10, 10);
                    page.pump(50);
                    auto *inst = static_cast<PluginInstance *>(first.npp.pdata);
                    if (inst && inst->engine_pid > 0)
                        run.engine_found = page.pump_until(
                            [&] { return inst->launch_state == LAUNCH_LAUNCHED; },
                            kEngineWindowPatienceMs);
                    return NPERR_NO_ERROR;
                });
                player.ask_object(&first);
                player.step("destroy", [&] { return f.destroy(&first.npp, &saved); });
            }

            // The page shown again: a new instance with the saved record,
            // which passes to the plug-in.
            BrowserInstance back;
            // Placed right below the first area, which covers rows 0 to 149 and is still on the
            // page.
            PageArea *area_back = page.add_area(0, 150, 200, 150, page.rgb(255, 255, 255));
            if (player.step("new-back", [&] {
                    return f.newp("application/x-orx", &back.npp, NP_EMBED, 0, nullptr, nullptr,
                                  saved);
                }) == NPERR_NO_ERROR) {
                player.step("setwindow-back",
                            [&] { return f.setwindow(&back.npp, &area_back->np_window); });
                page.pump(50);
                NPSavedData *again = nullptr;
                player.step("destroy-back", [&] { return f.destroy(&back.npp, &again); });
                // No third visit takes this record over, so it is freed here; otherwise it would
                // count as a live block.
                browser_free_saved(again);
            }
            // Played whenever initialize succeeded, even if both instances failed to start.
            player.step("shutdown", [&] { return plugin.shutdown(); });
        }
        // Gives leftover events and timers a chance to run while the library is still loaded.
        page.pump(20);
    }
    end_engines(log_);
    remove_lock_file(plugin);
    plugin_unload(&plugin);
    // Read after the unload, so that anything given back up to that point is counted as returned.
    run.live_blocks = browser_record.live_blocks;
    run.live_objects = browser_record.live_objects;
    run.alloc_calls = browser_record.alloc_calls;
    // The page is gone by now, and these pointers into it would dangle until the next run.
    browser_record.display = nullptr;
    browser_record.app_context = nullptr;
    return run;
}
