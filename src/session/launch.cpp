// Starting the session engine for an instance: the previous engine of the
// instance is signalled, the new one started in a session of its own, and
// 100 ms later it must still live.
#include "session/launch.h"

#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "browser/browser_calls.h"
#include "display/resources.h"
#include "display/status_texts.h"
#include "display/xtrap.h"
#include "engine/command.h"
#include "engine/locate.h"
#include "engine/spawn.h"
#include "handover/files_left.h"
#include "handover/handover.h"
#include "handover/lock_files.h"
#include "instance/instance_guard.h"
#include "scripting/page_eval.h"
#include "session/area.h"
#include "session/copies.h"
#include "session/diagnostics.h"
#include "session/held_engine.h"
#include "session/status.h"
#include "settings/config.h"

static bool wants_full_screen(PluginInstance *inst)
{
    if (inst->mode == NP_EMBED)
        return false;
    const char *test = plugin_param_values[0];
    return test && PX_is_fullscreen(inst->npp, test);
}

// The launch message, or, when no lock file could be had, that the session
// ends with this browser (stderr has said why).
static void show_launch_status(PluginInstance *inst, bool handed_on)
{
    char *text = get_status_text(inst->display, handed_on ? KEY_EMBEDDED_STATUS : KEY_NO_HANDOVER);
    if (!text)
        return;
    NPN_Status(inst->npp, text);
    NPN_MemFree(text);
}

// The plug-in area may be unmapped (a hidden page): focusing it then fails
// with BadMatch, which must not reach the browser's error handler. Nothing
// here needs to know: the error is dropped whenever it comes.
static void focus_plugin_area(PluginInstance *inst)
{
    quiet_set_input_focus(inst->display, inst->draw_window);
}

extern "C" bool launch_engine(PluginInstance *inst)
{
    /* Only a whole file: a start asked for during the download waits for
       its end (plugin/stream.cpp). */
    if (!inst->temp_path || !inst->temp_path[0] || !inst->file_complete)
        return false;
    /* Copies of engines that have ended since go first. */
    engine_files_sweep();
    /* The full-screen test runs a page script and the status line is the
       browser's: either may destroy the instance. The frame keeps the
       record readable until this returns. */
    InstanceFrame frame(inst);
    if (inst->file_length == 0) {
        show_start_failure(inst, START_FAILURE_EMPTY_FILE);
        return false;
    }
    if (!engine_installed()) {
        tell_engine_missing();
        show_start_failure(inst, START_FAILURE_NO_ENGINE);
        return false;
    }

    engine_signal(inst, inst->mode == NP_FULL ? SIGUSR2 : SIGTERM);

    bool full_screen = wants_full_screen(inst);
    if (!frame.alive())
        return false;
    bool handed_on = open_browser_lock();

    EngineCommand cmd;
    /* A copy of its own for every engine: an earlier engine of the
       instance may have removed or changed the one it got. */
    if (!engine_file_make(inst, cmd.file)) {
        show_start_failure(inst, START_FAILURE_ENDED);
        return false;
    }
    build_engine_command(&cmd, inst->mode == NP_EMBED, inst->draw_window, full_screen,
                         lockfile >= 0 ? tempfile : nullptr);
    SpawnResult started = spawn_engine(cmd.path, cmd.argv);
    if (started.pid < 0 || started.exec_error)
        unlink(cmd.file); /* no engine got it */
    if (started.pid < 0) {
        /* No process could be made (descriptors, memory, the process
           limit): the user is told as for any start that failed. */
        show_start_failure(inst, START_FAILURE_ENDED);
        return false;
    }
    inst->engine_window = None;
    inst->engine_saved_on = nullptr;
    if (started.exec_error) {
        tell_exec_failure(cmd.path, started.exec_error);
        /* Known at once: there is nothing to wait for. The pid names the
           ended child until the next status update; the child has been
           waited for and its pid may pass to another process, so it is held
           with a start time no process has: it counts as an engine
           nowhere. */
        engine_hold_ended(inst, started.pid);
        show_start_failure(inst, START_FAILURE_ENDED);
        return false;
    }
    /* The new engine is the instance's even if it ends at once; the next
       status update forgets it. */
    engine_hold(inst, started.pid, started.pidfd);

    engine_file_keep(inst, cmd.file);
    /* Recorded at once, before any call that reaches the browser: should
       the browser destroy the instance inside one of them, the engine is
       detached with its entry like any other, never orphaned; should the
       browser crash, the server knows it. */
    if (inst->mode == NP_EMBED)
        registry_record_engine(inst);
    handover_publish();

    /* The engine makes its window in the area meanwhile: it goes into the
       save-set as it comes. */
    wait_for_engine_window(inst);
    siginfo_t end;
    if (!engine_alive_end(inst, &end)) {
        tell_early_end(cmd.path, &end);
        engine_files_sweep(); /* its copy goes with it */
        show_start_failure(inst, START_FAILURE_ENDED);
        return false;
    }

    bool had_failure = inst->start_failure != START_FAILURE_NONE;
    inst->start_failure = START_FAILURE_NONE;
    /* Nothing is known of the new engine yet. An embedded instance whose
       earlier engine had been found would otherwise stay launched, and the
       status update would never look for the new engine's window. */
    if (inst->mode == NP_EMBED && inst->launch_state == LAUNCH_LAUNCHED)
        inst->launch_state = LAUNCH_START;
    /* The launch message goes out first: the update clears the status line
       when the engine's window is there already, and must have the last word. */
    if (inst->mode == NP_EMBED && inst->display)
        show_launch_status(inst, handed_on);
    else if (had_failure)
        paint_status(inst); /* a full page's failure text goes */
    if (!frame.alive())
        return false;
    update_engine_status(inst);
    if (inst->mode == NP_EMBED && inst->display && inst->draw_window)
        focus_plugin_area(inst);
    return true;
}
