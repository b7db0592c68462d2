#include "host_options.h"

#include <errno.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static const char usage_text[] =
    "usage: nporx-host [options] PLUGIN.so\n"
    "\n"
    "Plays an X11 NPAPI browser for one plug-in library: loads it with dlopen,\n"
    "opens an Xt application shell (class NporxHost) with one area per embedded\n"
    "document, creates the instances, streams their files and runs the Xt event\n"
    "loop; at the end destroys the instances and shuts the plug-in down.\n"
    "\n"
    "options:\n"
    "  --user-agent TEXT       user agent answered to the plug-in\n"
    "  --browser-size N        declared size of the browser function table\n"
    "                          (default: the size of the whole table)\n"
    "  --embed FILE[:WxH]      an embedded instance playing FILE in an area of\n"
    "                          WxH pixels (default 400x300); repeatable\n"
    "  --full FILE             a full-page instance playing FILE; repeatable\n"
    "                          (instances are created in command-line order)\n"
    "  --block-size N          size of the NPP_Write blocks (default 1024); the\n"
    "                          plug-in's NPP_WriteReady answer is honoured too\n"
    "  --stream-reason N       reason handed to NPP_DestroyStream (default 0 =\n"
    "                          done; 2 = user break, an interrupted download)\n"
    "  --stream-stop N         stop streaming after N bytes\n"
    "  --stream-pause N@MS     halt each document's stream after N bytes, the\n"
    "                          event loop running on, and go on at MS ms (a\n"
    "                          slow download)\n"
    "  --second-stream FILE    once the first stream has delivered a block, open a\n"
    "                          second one of FILE on the same instance; their\n"
    "                          blocks alternate, the first ends (with its reason)\n"
    "                          after its last block, then the second ends done.\n"
    "                          A write error ends its own stream only. The\n"
    "                          browser ends an open stream with reason 2 before\n"
    "                          it destroys the instance\n"
    "  --background COLOR      X colour of the plug-in areas (default gray85)\n"
    "  --click I@MS            press and release button 1 in the middle of the\n"
    "                          embedded area I (0-based, counting --embed only,\n"
    "                          and with --full-window the full pages' windows)\n"
    "                          MS ms after start, through XTest; repeatable\n"
    "  --page-change MS[:BACK] at MS ms destroy every instance and its area, as\n"
    "                          when the browser leaves the page; at BACK ms\n"
    "                          (default MS+500) create them again with the saved\n"
    "                          data the plug-in handed back; repeatable\n"
    "  --new-page MS[:BACK][=FILE]  as --page-change, but what comes back is a\n"
    "                          new page: its instances get no saved data, and\n"
    "                          every document streams FILE when given\n"
    "                          (either: engines=N in place of MS leaves the page\n"
    "                          once the host has seen N engines running, however\n"
    "                          long their starts take, and BACK then counts from\n"
    "                          the leave, default 500)\n"
    "  --print-registry        print the session registry on the root window\n"
    "                          (\"_TRV_PLUGIN_DATA\") before NP_Initialize and\n"
    "                          after NP_Shutdown\n"
    "  --screenshot FILE@MS    write a PNG of the host's window at MS ms\n"
    "  --time-limit MS         end the event loop after MS ms (default 10000)\n"
    "  --end-on TEXT           end the event loop once the host has printed a\n"
    "                          line that starts with TEXT (what printed it\n"
    "                          finishes first): a run that ends on its last\n"
    "                          event, not at its time limit\n"
    "  --until-engine-exit     end as soon as no engine runs any more, once one\n"
    "                          has been started (engines are child processes)\n"
    "  --until-engines-collected  end as soon as no engine is left, not even one\n"
    "                          that has ended and waits to be waited for, once\n"
    "                          one has been started\n"
    "  --keep-engines          leave the engines running at exit (default: they\n"
    "                          get SIGTERM); the engines then get /dev/null as\n"
    "                          standard output, so that a pipe of the host's\n"
    "                          ends with the host\n"
    "  --xerror-default        keep Xlib's X error handler, which exits on any\n"
    "                          X error (the default)\n"
    "  --xerror-log            print X errors and carry on\n"
    "  --no-init               only the queries made before NP_Initialize\n"
    "  --destroy-from WHERE    the browser also destroys an instance from:\n"
    "                          destroy-callback (the area widget's destroy\n"
    "                          callback; a page change destroys the areas\n"
    "                          first), button-press (a ButtonPress handler of\n"
    "                          the area that runs before the plug-in's; the\n"
    "                          page navigates away on the click), evaluate\n"
    "                          (the page script of NPN_Evaluate), set-value\n"
    "                          (NPN_SetValue, called by NPP_New), get-value\n"
    "                          (NPN_GetValue for the page's window object) or\n"
    "                          status (NPN_Status, as a launch shows its message)\n"
    "  --destroy-area-first    a page change destroys the areas' widgets (and\n"
    "                          their windows) first and the instances only\n"
    "                          afterwards, outside any callback\n"
    "  --unrealize-area-first  as nspluginwrapper's viewer takes an area down:\n"
    "                          at a page change and at the end of the run each\n"
    "                          embedded instance gets NPP_SetWindow with a null\n"
    "                          window, then its area's widget is unrealized (the\n"
    "                          server destroys its window and every window\n"
    "                          inside, before any destroy callback runs) and\n"
    "                          destroyed; the instances are destroyed afterwards\n"
    "  --rebind MS             at MS every embedded instance gets NPP_SetWindow\n"
    "                          with a null window, its area is taken down as\n"
    "                          with --unrealize-area-first, a new area is made\n"
    "                          in its place and the instance bound to it\n"
    "                          (NPP_SetWindow with the new window), as the viewer\n"
    "                          does when its browser hands it a new window\n"
    "  --init-per-instance     NP_Initialize before every NPP_New, NP_Shutdown\n"
    "                          after every NPP_Destroy\n"
    "  --no-saved-data         never hand saved data back to NPP_New\n"
    "  --no-status             a browser table without NPN_Status\n"
    "  --full-window           full-page documents get a 400x300 window of their\n"
    "                          own on the page, handed over with NPP_SetWindow\n"
    "  --no-xt-values          NPN_GetValue answers neither NPNVxDisplay nor\n"
    "                          NPNVxtAppContext\n"
    "  --null-window           NPP_SetWindow with a null window before\n"
    "                          NPP_Destroy of an embedded instance\n"
    "  --zero-window           before each binding of an area, NPP_SetWindow with\n"
    "                          an NPWindow whose window is 0 and whose ws_info\n"
    "                          (display, visual, colormap, depth) is valid\n"
    "  --stream-first          stream the file before NPP_SetWindow\n"
    "  --exit-after-shutdown   _exit at once after the run's last NP_Shutdown:\n"
    "                          the display is neither flushed nor closed\n"
    "  --no-shutdown           end without NP_Shutdown: the instances are\n"
    "                          destroyed, the toolkit is closed, and the host\n"
    "                          exits with the library still loaded; a call of\n"
    "                          the browser table after that aborts the host\n"
    "                          (\"late-call: <entry>\" on standard error)\n"
    "  --reload N              after the run, N rounds of: unload the library,\n"
    "                          load it again and play the documents as a new\n"
    "                          page (no saved data, none of the timed actions:\n"
    "                          clicks, screenshots, page changes, plants and the\n"
    "                          kill belong to the first round) until the time\n"
    "                          limit, counted from the round's start\n"
    "  --run-after-shutdown MS after the run's last NP_Shutdown, run the event\n"
    "                          loop on for MS ms with the library still loaded,\n"
    "                          as a browser that lingers after it has shut a\n"
    "                          plug-in down (then unloads it and exits)\n"
    "  --run-after-unload MS   after the run's last NP_Shutdown, unload the\n"
    "                          library without loading it again and run the\n"
    "                          event loop on for MS ms, the page still there, as\n"
    "                          a browser that unloads an unused plug-in: a\n"
    "                          timer, input or handler the plug-in left behind\n"
    "                          then calls into unloaded code\n"
    "  --no-input-dispatch     run Xt as a toolkit bridge does: X events and\n"
    "                          timers, never XtAppAddInput callbacks (an input\n"
    "                          that is ready makes the loop turn again at once)\n"
    "  --own-children          a SIGCHLD handler and two children of the host's\n"
    "                          own, checked at the end (the \"children:\" line)\n"
    "  --plant-windows MS      at MS a second X client creates, in every area, an\n"
    "                          unmapped window named Orxeng_scroll right below it\n"
    "                          and one below an unnamed window of its own; they\n"
    "                          stay until the host closes its display\n"
    "  --kill-at MS            at MS the browser crashes: it kills itself with\n"
    "                          SIGKILL from its event loop (no NPP_Destroy, no\n"
    "                          NP_Shutdown, nothing flushed, no exit handlers);\n"
    "                          the engines are left as they are\n"
    "  --stale-input           at start-up register an Xt input (read) on a\n"
    "                          descriptor of /dev/null, the lowest free number,\n"
    "                          and close the descriptor with the input left\n"
    "                          registered, as nspluginwrapper's viewer does; the\n"
    "                          loop then spins once something that always reads\n"
    "                          as ready gets that number. Only with\n"
    "                          --no-input-dispatch or --plugin-process: Xt's own\n"
    "                          wait never returns while a closed descriptor is\n"
    "                          registered\n"
    "  --plugin-process        run the plug-in in a process of its own, forked\n"
    "                          before any X connection is opened: the browser\n"
    "                          process makes the page's top-level window on its\n"
    "                          own connection; the plug-in process loads the\n"
    "                          plug-in, makes the page and its areas in an Xt\n"
    "                          shell on a connection of its own and reparents the\n"
    "                          shell into that window, which the browser process\n"
    "                          then puts in its save-set (XFixes). NPN_GetValue\n"
    "                          answers NPNVxDisplay with the plug-in process's\n"
    "                          connection and refuses NPNVxtAppContext; Xt runs\n"
    "                          every 25 ms from a poll loop of its own\n"
    "                          (XtAppProcessEvent while XtAppPending). The\n"
    "                          plug-in process _exits at once, without NPP_Destroy\n"
    "                          or NP_Shutdown, when the browser process is gone;\n"
    "                          --kill-at kills the browser process. Both write to\n"
    "                          standard output; the browser process exits with\n"
    "                          the plug-in process's status. Not with\n"
    "                          --no-input-dispatch\n"
    "  --help                  this text\n"
    "\n"
    "Times (MS) count from the host's start; actions that fall due together (a\n"
    "host that starts late) run in the order of their times. SIGUSR1 ends the\n"
    "event loop as its time limit does (\"end: asked\"; with --plugin-process\n"
    "the browser process passes it on): a test ends a run on an event it sees\n"
    "itself. Output: one line per step on standard output, in this form (<err>\n"
    "is an NPError number, <i> an instance's index in command-line order):\n"
    "  mime: <text>                    name: <text>     description: <text>\n"
    "      (before NP_Initialize, and again after it; \"error <err>\" instead of\n"
    "      the text when NP_GetValue fails)\n"
    "  area: <i> at <x>,<y> size <w>x<h>  (an embedded area, in the window)\n"
    "  initialize: <err>\n"
    "  new: <i> mode <1|2> -> <err>\n"
    "  setwindow: <i> window 0x<id> -> <err>\n"
    "  setwindow: <i> window 0x0 ws_info set -> <err>   (--zero-window)\n"
    "  newstream: <i> -> <err> stype <n>\n"
    "  write: <i> <bytes> bytes in <n> blocks\n"
    "  stream-pause: <i> at <offset>   (--stream-pause)\n"
    "  write-error: <i> <result>       (NPP_Write returned < 0)\n"
    "  destroystream: <i> reason <r> -> <err>\n"
    "  status: \"<text>\"                (status-line text from the plug-in)\n"
    "  engine: <pid> running | gone | stopped | kept\n"
    "  click: <area> at <x>,<y>        click-error: <area> <why>\n"
    "  screenshot: <file> <w>x<h>      screenshot-error: <file> <why>\n"
    "  page: leave | back\n"
    "  page: area of <i> destroyed [first]  (--destroy-from destroy-callback,\n"
    "      --destroy-area-first, --unrealize-area-first)\n"
    "  page: area of <i> unrealized    (--unrealize-area-first, --rebind: right\n"
    "      after the null window's setwindow line)\n"
    "  page: rebind <i>                (--rebind; then the null window, the old\n"
    "      area's lines, the new area's and its setwindow line)\n"
    "  page: click|script|set-value|get-value|status destroys <i>  (--destroy-from)\n"
    "  registry: none | path \"<lock file>\" entries <n>   (--print-registry)\n"
    "  registry: entry <k> instance <id> pid <pid> checksum 0x<crc>\n"
    "  registry: malformed type <atom> format <f> bytes <n>\n"
    "  xerror: code <c> request <major>.<minor> resource 0x<id>  (--xerror-log)\n"
    "  end: time-limit | engine-exit | engines-collected | asked | on <TEXT>\n"
    "  unload: unmapped | still mapped   (--run-after-unload: whether the\n"
    "      library's file is still mapped after its unload)\n"
    "  end: after-unload               (--run-after-unload, at the end of that loop)\n"
    "  end: after-shutdown             (--run-after-shutdown, at the end of that loop)\n"
    "  load-error: <why>               display-error: <why>     (exit 1)\n"
    "  stream-error: <i> <why>         write-stalled: <i> at <offset>\n"
    "  destroy: <i> -> <err> saved <none | len <L> [reuse <R> window 0x<W> pid <P>]>\n"
    "      (the three words of a 12-byte record: reuse count, window, pid)\n"
    "  shutdown: <err>\n"
    "  reload: <round>                 (--reload: the library is loaded again)\n"
    "  lock-descriptors: <n> \"<path>\"  (--reload, after every NP_Shutdown: the\n"
    "      host process's descriptors on each browser lock file it holds open)\n"
    "  bridge: <n> turns in <ms> ms, <r> per second  (--no-input-dispatch: the\n"
    "      loop's turns in the run; an idle bridge turns about a hundred times a\n"
    "      second at most, one that spins on a ready input many thousand times)\n"
    "  stale-input: fd <n> | none      (--stale-input: the closed descriptor left\n"
    "      registered, at start-up; none when /dev/null cannot be opened)\n"
    "  stale-input: fd <n> free | reused   (--stale-input, after the event loop:\n"
    "      whether a descriptor of that number is open by then)\n"
    "  kill: self                      (--kill-at, just before the SIGKILL)\n"
    "  browser-process: <pid> window 0x<id>   (--plugin-process: the browser\n"
    "      process and its top-level window)\n"
    "  plugin-process: <pid> shell 0x<id> in 0x<window>   (--plugin-process: the\n"
    "      plug-in process's shell, reparented into the browser's window)\n"
    "  save-set: 0x<id>                save-set-error: <why>   (--plugin-process:\n"
    "      the browser process put the shell in its save-set, or could not)\n"
    "  plugin-process: exit <status> | signal <n> | error <why>\n"
    "      (--plugin-process: the browser process, at the end of the plug-in\n"
    "      process, or when it could not start one)\n"
    "  plugin-process: browser gone    (--plugin-process: the plug-in process,\n"
    "      just before its _exit)\n"
    "  zombies: <n>                    (--own-children: ended engines never waited\n"
    "      for, at the end of the loop)\n"
    "  children: handler kept|replaced, waited <w> of 2, system <s>\n"
    "      (--own-children, after shutdown: system(\"exit 3\") gives 3 when it works)\n"
    "  planted: <i> 0x<right below> 0x<deeper> in 0x<holder>  (--plant-windows)\n"
    "  area-after-destroy: <i> parent page|root|other mapped|unmapped\n"
    "      (--plant-windows, after each NPP_Destroy of an embedded instance)\n"
    "  plant-error: <why>\n"
    "  memory: <live blocks>           (0: the plug-in returned every block)\n"
    "  objects: <live NPObjects>       (0: every object was released)\n"
    "  page-script: <i> <file>         scriptable: <i> -> <err>\n"
    "  script: <i> <text>              (print() of a page script)\n"
    "  script-error: <i> <message>     (a page script threw)\n"
    "  evaluate: <i> \"<script>\" -> void | null | bool <b> | int32 <n> |\n"
    "      double <d> | string \"<s>\" | object | error <message>  (NPN_Evaluate)\n"
    "\n"
    "Page scripts: every document has a page with a JavaScript engine (MuJS),\n"
    "in which NPN_Evaluate runs. When FILE has a script beside it, FILE with\n"
    "\".js\" in place of its extension, that script runs once the file has been\n"
    "streamed, with the globals plugin (the plug-in's scriptable object),\n"
    "screen (width, height), window, print(...), setTimeout(f, ms) and\n"
    "removePlugin() (destroys the document's instance at once, as when a page\n"
    "removes its element).\n"
    "\n"
    "When NP_Initialize fails no instance is created and NP_Shutdown is not\n"
    "called. A write error or a plug-in that stops taking data ends the stream\n"
    "with reason 1 (network error).\n"
    "\n"
    "Exit status: 0 after a run, 1 when the plug-in or the display cannot be\n"
    "opened, 2 for bad usage (an unknown colour included); with --kill-at the\n"
    "host ends by SIGKILL; with --plugin-process the browser process exits with\n"
    "the plug-in process's status (128 + N when signal N ended it).\n";

// The pointer refers to static storage: it stays valid for the whole run and must not be freed.
const char *host_usage() { return usage_text; }

bool host_parse_destroy_from(const char *text, HostDestroyFrom *where)
{
    static const struct {
        const char *name;
        HostDestroyFrom where;
    } names[] = {{"destroy-callback", HostDestroyFrom::destroy_callback},
                 {"button-press", HostDestroyFrom::button_press},
                 {"evaluate", HostDestroyFrom::evaluate},
                 {"set-value", HostDestroyFrom::set_value},
                 {"get-value", HostDestroyFrom::get_value},
                 {"status", HostDestroyFrom::status}};
    for (const auto &n : names)
        if (text && strcmp(text, n.name) == 0) {
            *where = n.where;
            return true;
        }
    return false;
}

// A whole decimal number within [low, high].
static bool parse_number(const char *text, long low, long high, long *value)
{
    // Without this test an empty text would pass as 0: strtol converts nothing, and end then
    // points at the terminating zero. Forms such as "100@" or "1000:" rely on it to be refused.
    if (!text || !*text)
        return false;
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so a value left by an earlier call would
    // make a good number look bad.
    errno = 0;
    long n = strtol(text, &end, 10);
    // Three things are refused here: a number too big for long (errno is ERANGE), text left over
    // after the digits ("12x" stops at the x), and a value outside the caller's range. Leading
    // blanks and a plus sign are accepted, since strtol skips them. *value stays untouched on
    // failure, so callers can pass an option field directly.
    if (errno != 0 || *end != '\0' || n < low || n > high)
        return false;
    *value = n;
    return true;
}

// "NUMBER@MS" split at the last '@'.
static bool split_at(const std::string &text, std::string *head, long *ms)
{
    std::string::size_type at = text.rfind('@');
    if (at == std::string::npos || at == 0)
        return false;
    *head = text.substr(0, at);
    // When '@' is the last character the pointer lands on the terminating zero, which parse_number
    // refuses as empty. *head has already been written by then, so it means something only when
    // the result is true. The upper bound of half of LONG_MAX leaves room for later sums of times.
    return parse_number(text.c_str() + at + 1, 0, LONG_MAX / 2, ms);
}

// The file must exist and be readable now: a browser only creates an
// instance for a document it has.
static bool resolve_document(const std::string &path, std::string *absolute, std::string *error)
{
    // realpath writes up to PATH_MAX bytes into a buffer supplied by the caller, so this size must
    // not be reduced.
    char buffer[PATH_MAX];
    // access runs only once realpath has filled the buffer. The stored path is absolute and free
    // of symbolic links, so it does not depend on the working directory afterwards. strerror
    // describes whichever of the two calls failed.
    if (!realpath(path.c_str(), buffer) || access(buffer, R_OK) != 0) {
        *error = "cannot read " + path + ": " + strerror(errno);
        return false;
    }
    *absolute = buffer;
    return true;
}

// FILE[:WxH]: a trailing ":WxH" of two positive numbers gives the size.
static bool parse_embed(const std::string &text, HostDocument *doc, std::string *error)
{
    // The whole text counts as the path, with the default size, until a complete size suffix has
    // been found.
    std::string path = text;
    doc->width = HOST_DEFAULT_AREA_WIDTH;
    doc->height = HOST_DEFAULT_AREA_HEIGHT;
    // The last colon is the one that counts, so a path may hold others: "a:b.swf:640x480" gives
    // the path "a:b.swf" with width 640 and height 480.
    std::string::size_type colon = text.rfind(':');
    if (colon != std::string::npos) {
        std::string size = text.substr(colon + 1);
        std::string::size_type x = size.find('x');
        long w = 0, h = 0;
        // Path and size change only when both numbers parse, so a half-valid suffix cannot leave a
        // mixed result. In "film:12.swf" there is no 'x' after the colon, and in "film.swf:0x300"
        // the width is below 1; both texts are kept whole as file names, and resolve_document then
        // decides whether such a file exists. The temporary from substr lives until the whole
        // condition has been evaluated, so its c_str stays valid during the call.
        if (x != std::string::npos && parse_number(size.substr(0, x).c_str(), 1, 32767, &w) &&
            parse_number(size.c_str() + x + 1, 1, 32767, &h)) {
            path = text.substr(0, colon);
            doc->width = static_cast<unsigned>(w);
            doc->height = static_cast<unsigned>(h);
        }
    }
    doc->embedded = true;
    return resolve_document(path, &doc->path, error);
}

bool host_parse_options(int argc, char **argv, HostOptions *o, std::string *error)
{
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        // Options that take a value read it here.
        auto value = [&](const char **out) {
            if (i + 1 >= argc) {
                *error = arg + " needs a value";
                return false;
            }
            *out = argv[++i];
            return true;
        };
        const char *v = nullptr;
        long n = 0;
        if (arg == "--help" || arg == "-h") {
            o->help = true;
        } else if (arg == "--user-agent") {
            if (!value(&v))
                return false;
            o->user_agent = v;
            o->user_agent_set = true;
        } else if (arg == "--browser-size") {
            if (!value(&v))
                return false;
            if (!parse_number(v, 0, 65535, &o->browser_size)) {
                *error = "--browser-size wants a number from 0 to 65535";
                return false;
            }
        } else if (arg == "--embed") {
            HostDocument doc;
            if (!value(&v) || !parse_embed(v, &doc, error))
                return false;
            o->documents.push_back(doc);
        } else if (arg == "--full") {
            HostDocument doc;
            doc.embedded = false;
            if (!value(&v) || !resolve_document(v, &doc.path, error))
                return false;
            o->documents.push_back(doc);
        } else if (arg == "--block-size") {
            if (!value(&v))
                return false;
            if (!parse_number(v, 1, INT32_MAX, &o->block_size)) {
                *error = "--block-size wants a positive number";
                return false;
            }
        } else if (arg == "--stream-reason") {
            if (!value(&v))
                return false;
            if (!parse_number(v, INT16_MIN, INT16_MAX, &n)) {
                *error = "--stream-reason wants a 16-bit number";
                return false;
            }
            o->stream_reason = static_cast<int>(n);
        } else if (arg == "--stream-stop") {
            if (!value(&v))
                return false;
            if (!parse_number(v, 0, INT32_MAX, &o->stream_stop)) {
                *error = "--stream-stop wants a number of bytes";
                return false;
            }
        } else if (arg == "--stream-pause") {
            std::string bytes;
            if (!value(&v))
                return false;
            if (!split_at(v, &bytes, &o->stream_resume_ms) ||
                !parse_number(bytes.c_str(), 0, INT32_MAX, &o->stream_pause_at)) {
                *error = "--stream-pause wants BYTES@MS";
                return false;
            }
        } else if (arg == "--second-stream") {
            if (!value(&v) || !resolve_document(v, &o->second_stream, error))
                return false;
        } else if (arg == "--background") {
            if (!value(&v))
                return false;
            o->background = v;
        } else if (arg == "--click") {
            HostClick click;
            std::string area;
            if (!value(&v))
                return false;
            if (!split_at(v, &area, &click.at_ms) || !parse_number(area.c_str(), 0, 1000, &n)) {
                *error = "--click wants AREA@MS";
                return false;
            }
            click.area = static_cast<unsigned>(n);
            o->clicks.push_back(click);
        } else if (arg == "--page-change" || arg == "--new-page") {
            HostPageChange change;
            if (!value(&v))
                return false;
            std::string text = v;
            static const std::string by_engines = "engines=";
            bool on_engines = text.compare(0, by_engines.size(), by_engines) == 0;
            if (on_engines)
                text = text.substr(by_engines.size());
            std::string::size_type equals = text.find('=');
            change.fresh = arg == "--new-page";
            if (change.fresh && equals != std::string::npos) {
                if (!resolve_document(text.substr(equals + 1), &change.file, error))
                    return false;
                text = text.substr(0, equals);
            }
            std::string::size_type colon = text.find(':');
            std::string leave = text.substr(0, colon);
            bool ok = on_engines ? parse_number(leave.c_str(), 1, 1000, &change.leave_engines)
                                 : parse_number(leave.c_str(), 0, LONG_MAX / 4, &change.leave_ms);
            change.back_ms = change.leave_ms + HOST_DEFAULT_PAGE_BACK_MS;
            if (ok && colon != std::string::npos)
                ok = parse_number(text.c_str() + colon + 1, 0, LONG_MAX / 4, &change.back_ms);
            if (!ok || change.back_ms < change.leave_ms) {
                *error = arg + " wants MS[:BACK_MS] with BACK_MS >= MS, or engines=N[:BACK_MS]";
                return false;
            }
            o->page_changes.push_back(change);
        } else if (arg == "--screenshot") {
            HostScreenshot shot;
            if (!value(&v))
                return false;
            if (!split_at(v, &shot.path, &shot.at_ms)) {
                *error = "--screenshot wants FILE.png@MS";
                return false;
            }
            o->screenshots.push_back(shot);
        } else if (arg == "--time-limit") {
            if (!value(&v))
                return false;
            if (!parse_number(v, 0, LONG_MAX / 4, &o->time_limit_ms)) {
                *error = "--time-limit wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--end-on") {
            if (!value(&v) || !*v) {
                *error = "--end-on wants the start of a line";
                return false;
            }
            o->end_on = v;
        } else if (arg == "--until-engine-exit") {
            o->until_engine_exit = true;
        } else if (arg == "--until-engines-collected") {
            o->until_engines_collected = true;
        } else if (arg == "--keep-engines") {
            o->keep_engines = true;
        } else if (arg == "--print-registry") {
            o->print_registry = true;
        } else if (arg == "--xerror-default") {
            o->xerror_log = false;
        } else if (arg == "--xerror-log") {
            o->xerror_log = true;
        } else if (arg == "--no-init") {
            o->no_init = true;
        } else if (arg == "--destroy-from") {
            if (!value(&v) || !host_parse_destroy_from(v, &o->destroy_from)) {
                *error = "--destroy-from wants destroy-callback, button-press, evaluate, "
                         "set-value, get-value or status";
                return false;
            }
        } else if (arg == "--destroy-area-first") {
            o->destroy_area_first = true;
        } else if (arg == "--unrealize-area-first") {
            o->unrealize_area_first = true;
        } else if (arg == "--rebind") {
            if (!value(&v) || !parse_number(v, 0, LONG_MAX / 4, &o->rebind_ms)) {
                *error = "--rebind wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--init-per-instance") {
            o->init_per_instance = true;
        } else if (arg == "--no-saved-data") {
            o->no_saved_data = true;
        } else if (arg == "--no-status") {
            o->no_status = true;
        } else if (arg == "--full-window") {
            o->full_window = true;
        } else if (arg == "--no-xt-values") {
            o->no_xt_values = true;
        } else if (arg == "--null-window") {
            o->null_window_before_destroy = true;
        } else if (arg == "--zero-window") {
            o->zero_window = true;
        } else if (arg == "--stream-first") {
            o->stream_first = true;
        } else if (arg == "--exit-after-shutdown") {
            o->exit_after_shutdown = true;
        } else if (arg == "--no-shutdown") {
            o->no_shutdown = true;
        } else if (arg == "--reload") {
            if (!value(&v) || !parse_number(v, 1, 1000, &o->reload_rounds)) {
                *error = "--reload wants a number of rounds from 1 to 1000";
                return false;
            }
        } else if (arg == "--run-after-shutdown") {
            if (!value(&v) || !parse_number(v, 0, LONG_MAX / 4, &o->run_after_shutdown_ms)) {
                *error = "--run-after-shutdown wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--run-after-unload") {
            if (!value(&v) || !parse_number(v, 0, LONG_MAX / 4, &o->run_after_unload_ms)) {
                *error = "--run-after-unload wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--no-input-dispatch") {
            o->no_input_dispatch = true;
        } else if (arg == "--own-children") {
            o->own_children = true;
        } else if (arg == "--plant-windows") {
            if (!value(&v) || !parse_number(v, 0, LONG_MAX / 4, &o->plant_windows_ms)) {
                *error = "--plant-windows wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--kill-at") {
            if (!value(&v) || !parse_number(v, 0, LONG_MAX / 4, &o->kill_at_ms)) {
                *error = "--kill-at wants a number of milliseconds";
                return false;
            }
        } else if (arg == "--stale-input") {
            o->stale_input = true;
        } else if (arg == "--plugin-process") {
            o->plugin_process = true;
        } else if (arg.size() > 1 && arg[0] == '-') {
            *error = "unknown option " + arg;
            return false;
        } else if (o->plugin_path.empty()) {
            // A file given by a relative name is loaded from there, not
            // searched for along the library path as dlopen would.
            char buffer[PATH_MAX];
            o->plugin_path = realpath(arg.c_str(), buffer) ? buffer : arg;
        } else {
            *error = "more than one plug-in named: " + arg;
            return false;
        }
    }
    if (o->help)
        return true;
    if (o->full_window)
        for (HostDocument &doc : o->documents)
            if (!doc.embedded) {
                doc.width = HOST_DEFAULT_AREA_WIDTH;
                doc.height = HOST_DEFAULT_AREA_HEIGHT;
            }
    if (o->plugin_path.empty()) {
        *error = "no plug-in named";
        return false;
    }
    // The plug-in process ends with the library loaded; a browser that
    // unloads it loads it again for its next round.
    if (o->run_after_unload_ms >= 0 && (o->plugin_process || o->reload_rounds > 0 ||
                                        o->exit_after_shutdown || o->no_shutdown)) {
        *error = "--run-after-unload goes with none of --plugin-process, --reload, "
                 "--exit-after-shutdown and --no-shutdown";
        return false;
    }
    // The plug-in process has a loop of its own, which runs every input.
    if (o->plugin_process && o->no_input_dispatch) {
        *error = "--plugin-process and --no-input-dispatch do not go together";
        return false;
    }
    // XtAppProcessEvent's wait turns for ever on a closed descriptor (poll
    // answers it at once, Xt finds nothing to run): timers never fire.
    if (o->stale_input && !o->no_input_dispatch && !o->plugin_process) {
        *error = "--stale-input wants --no-input-dispatch or --plugin-process";
        return false;
    }
    return true;
}
