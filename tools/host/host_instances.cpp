// The browser's calls for one document: NPP_New, NPP_SetWindow for an
// embedded area, the stream of the file, and NPP_Destroy.
#include <errno.h>
#include <stdint.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <vector>

#include <X11/StringDefs.h>

#include "host_session.h"

// Type word of the window info an X11 browser hands over with NPP_SetWindow.
static constexpr int32_t HOST_NP_SETWINDOW = 1;
// A plug-in that takes nothing (WriteReady or Write of 0) is offered the
// rest again after a pause; after this many pauses in a row the download
// counts as broken.
static constexpr int HOST_STALL_PAUSE_US = 10000;
static constexpr int HOST_STALL_LIMIT = 200;

static void set_window(HostSession *s, HostInstance *instance)
{
    Widget area = instance->area;
    XWindowAttributes attributes;
    XGetWindowAttributes(s->display, XtWindow(area), &attributes);
    Colormap colormap = None;
    Cardinal depth = 0;
    XtVaGetValues(area, XtNcolormap, &colormap, XtNdepth, &depth, nullptr);

    instance->ws_info = NPSetWindowCallbackStruct{};
    instance->ws_info.type = HOST_NP_SETWINDOW;
    instance->ws_info.display = s->display;
    instance->ws_info.visual = attributes.visual;
    instance->ws_info.colormap = colormap;
    instance->ws_info.depth = depth;

    NPWindow &w = instance->window;
    w = NPWindow{};
    w.window = reinterpret_cast<void *>(static_cast<uintptr_t>(XtWindow(area)));
    w.x = instance->x;
    w.y = instance->y;
    w.width = instance->doc->width;
    w.height = instance->doc->height;
    w.clipRect.left = static_cast<uint16_t>(instance->x);
    w.clipRect.top = static_cast<uint16_t>(instance->y);
    w.clipRect.right = static_cast<uint16_t>(instance->x + static_cast<int>(w.width));
    w.clipRect.bottom = static_cast<uint16_t>(instance->y + static_cast<int>(w.height));
    w.ws_info = &instance->ws_info;
    w.type = NPWindowTypeWindow;

    NPP_SetWindowProcPtr setwindow = s->plugin.funcs.setwindow;
    // A browser that announces the window before it has one: the same
    // record, the window info already valid, the window still 0.
    if (s->options.zero_window) {
        w.window = nullptr;
        NPError err = setwindow ? setwindow(&instance->browser.npp, &w) : NPERR_GENERIC_ERROR;
        host_say("setwindow: %d window 0x0 ws_info set -> %d", instance->index, err);
        if (!instance->live || instance->area != area)
            return;
        w.window = reinterpret_cast<void *>(static_cast<uintptr_t>(XtWindow(area)));
    }
    NPError err = setwindow ? setwindow(&instance->browser.npp, &w) : NPERR_GENERIC_ERROR;
    host_say("setwindow: %d window 0x%lx -> %d", instance->index, XtWindow(area), err);
}

static bool read_document(const std::string &path, std::vector<char> *bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

// NPP_NewStream for the file at path; false when it cannot be read or the
// plug-in refuses the stream.
static bool stream_begin(HostSession *s, HostInstance *instance, HostStream *st,
                         const std::string &path, long stop, NPReason reason)
{
    const NPPluginFuncs &f = s->plugin.funcs;
    *st = HostStream{};
    if (!read_document(path, &st->bytes)) {
        host_say("stream-error: %d cannot read %s", instance->index, path.c_str());
        return false;
    }
    struct stat info;
    st->url = "file://" + path;
    st->np.ndata = instance;
    st->np.url = st->url.c_str();
    st->np.end = static_cast<uint32_t>(st->bytes.size());
    st->np.lastmodified = stat(path.c_str(), &info) == 0 ? static_cast<uint32_t>(info.st_mtime) : 0;
    st->limit = st->bytes.size();
    if (stop >= 0 && static_cast<size_t>(stop) < st->limit)
        st->limit = static_cast<size_t>(stop);
    st->reason = reason;

    uint16_t stype = NP_NORMAL;
    NPError err = f.newstream ? f.newstream(&instance->browser.npp, s->mime_type.c_str(), &st->np,
                                            0, &stype)
                              : NPERR_GENERIC_ERROR;
    host_say("newstream: %d -> %d stype %u", instance->index, err, stype);
    st->open = err == NPERR_NO_ERROR; // the browser drops a stream the plug-in refused
    return st->open;
}

static void stream_end(HostSession *s, HostInstance *instance, HostStream *st)
{
    const NPPluginFuncs &f = s->plugin.funcs;
    st->open = false;
    host_say("write: %d %zu bytes in %ld blocks", instance->index, st->offset, st->blocks);
    NPError err = f.destroystream ? f.destroystream(&instance->browser.npp, &st->np, st->reason)
                                  : NPERR_GENERIC_ERROR;
    host_say("destroystream: %d reason %d -> %d", instance->index, st->reason, err);
}

// One NPP_WriteReady/NPP_Write round; false once the stream has nothing more
// to deliver or has broken (its reason then says so).
static bool stream_block(HostSession *s, HostInstance *instance, HostStream *st)
{
    const NPPluginFuncs &f = s->plugin.funcs;
    NPP npp = &instance->browser.npp;
    if (st->offset >= st->limit)
        return false;
    int32_t ready = f.writeready ? f.writeready(npp, &st->np) : 0;
    size_t length = st->limit - st->offset;
    if (length > static_cast<size_t>(s->options.block_size))
        length = static_cast<size_t>(s->options.block_size);
    if (ready > 0 && length > static_cast<size_t>(ready))
        length = static_cast<size_t>(ready);
    int32_t taken = 0;
    if (ready > 0 && f.write) {
        taken = f.write(npp, &st->np, static_cast<int32_t>(st->offset), static_cast<int32_t>(length),
                        st->bytes.data() + st->offset);
        st->blocks++;
        if (taken < 0) {
            host_say("write-error: %d %d", instance->index, taken);
            st->reason = NPRES_NETWORK_ERR;
            return false;
        }
    }
    if (taken == 0) {
        if (++st->stalls > HOST_STALL_LIMIT) {
            host_say("write-stalled: %d at %zu", instance->index, st->offset);
            st->reason = NPRES_NETWORK_ERR;
            return false;
        }
        usleep(HOST_STALL_PAUSE_US);
        return true;
    }
    st->stalls = 0;
    st->offset += static_cast<size_t>(taken) < length ? static_cast<size_t>(taken) : length;
    return true;
}

static void stream_run(HostSession *s, HostInstance *instance);

static void on_stream_resume(XtPointer data, XtIntervalId *)
{
    HostInstance *instance = static_cast<HostInstance *>(data);
    instance->resume = 0;
    stream_run(instance->session, instance);
}

// Delivers the open streams, the first one's blocks alternating with the
// second's once that has begun; returns early when --stream-pause halts the
// first (a timer goes on with it).
static void stream_run(HostSession *s, HostInstance *instance)
{
    HostStream *first = &instance->streams[0], *second = &instance->streams[1];
    const HostOptions &o = s->options;
    while (first->open || second->open) {
        if (first->open) {
            if (!instance->paused && o.stream_pause_at >= 0 &&
                first->offset >= static_cast<size_t>(o.stream_pause_at)) {
                instance->paused = true;
                host_say("stream-pause: %d at %zu", instance->index, first->offset);
                int64_t left = o.stream_resume_ms - (host_now_ms() - s->start_ms);
                instance->resume =
                    XtAppAddTimeOut(s->app, left > 0 ? static_cast<unsigned long>(left) : 0,
                                    on_stream_resume, instance);
                return;
            }
            if (!stream_block(s, instance, first))
                stream_end(s, instance, first);
            if (!instance->live)
                return;
        }
        if (!o.second_stream.empty() && !instance->second_begun) {
            instance->second_begun = true;
            stream_begin(s, instance, second, o.second_stream, -1, NPRES_DONE);
            continue;
        }
        if (second->open && !stream_block(s, instance, second))
            stream_end(s, instance, second);
        if (!instance->live)
            return;
    }
}

// Delivers the file as a browser does: NPP_NewStream, as many
// NPP_WriteReady/NPP_Write rounds as it takes, NPP_DestroyStream.
static void stream_document(HostSession *s, HostInstance *instance)
{
    const std::string &path = instance->stream_path.empty() ? instance->doc->path : instance->stream_path;
    instance->second_begun = false;
    instance->paused = false;
    instance->streams[1] = HostStream{};
    if (!stream_begin(s, instance, &instance->streams[0], path, s->options.stream_stop,
                      static_cast<NPReason>(s->options.stream_reason)))
        return;
    stream_run(s, instance);
}

void host_start_instance(HostSession *s, HostInstance *instance)
{
    const NPPluginFuncs &f = s->plugin.funcs;
    instance->browser.npp = NPP_t{};
    instance->browser.npp.ndata = instance;
    // The saved data goes to the plug-in with NPP_New; NPP_Destroy hands it back.
    NPSavedData *saved = instance->browser.saved;
    instance->browser.saved = nullptr;
    // A browser that initializes the plug-in once per instance.
    if (s->options.init_per_instance && s->instances_started > 0)
        host_say("initialize: %d", s->plugin.initialize(s->table, &s->plugin.funcs));
    s->instances_started++;
    uint16_t mode = instance->doc->embedded ? NP_EMBED : NP_FULL;
    // Live from the call on: the browser may destroy it from within NPP_New.
    instance->live = true;
    NPError err = f.newp ? f.newp(s->mime_type.c_str(), &instance->browser.npp, mode, 0, nullptr,
                                  nullptr, saved)
                         : NPERR_GENERIC_ERROR;
    host_say("new: %d mode %u -> %d", instance->index, mode, err);
    if (err != NPERR_NO_ERROR)
        instance->live = false;
    if (!instance->live)
        return;
    if (s->options.stream_first)
        stream_document(s, instance);
    // The page script of the full-screen test may have destroyed it.
    if (instance->live && instance->doc->windowed(s->options.full_window) && instance->area)
        set_window(s, instance);
    if (!s->options.stream_first && instance->live)
        stream_document(s, instance);
}

// NPP_SetWindow with a null window: the browser takes the area away.
static void set_null_window(HostSession *s, HostInstance *instance)
{
    NPP_SetWindowProcPtr setwindow = s->plugin.funcs.setwindow;
    if (!instance->doc->embedded || !setwindow)
        return;
    NPWindow none{};
    host_say("setwindow: %d window 0x0 -> %d", instance->index,
             setwindow(&instance->browser.npp, &none));
}

void host_withdraw_area(HostSession *s, HostInstance *instance)
{
    if (instance->live)
        set_null_window(s, instance);
    if (!instance->area)
        return;
    // Xt destroys the widget's window at once (and the server every window
    // inside it, other clients' too) and marks the widget unrealized, so
    // that its destroy callback later finds no window.
    XtUnrealizeWidget(instance->area);
    XSync(s->display, False);
    host_say("page: area of %d unrealized", instance->index);
    host_destroy_area(s, instance);
}

void host_rebind_instance(HostSession *s, HostInstance *instance)
{
    if (!instance->live || !instance->doc->embedded || !instance->area)
        return;
    host_say("page: rebind %d", instance->index);
    host_withdraw_area(s, instance);
    // The instance may have gone inside the call.
    if (!instance->live)
        return;
    host_create_area(s, instance);
    XSync(s->display, False);
    set_window(s, instance);
}

static void print_saved(const HostInstance *instance, NPError err)
{
    const NPSavedData *saved = instance->browser.saved;
    if (!saved) {
        host_say("destroy: %d -> %d saved none", instance->index, err);
        return;
    }
    // The plug-in's record: three 32-bit words, reuse count, window, pid.
    if (saved->len == 12 && saved->buf) {
        uint32_t words[3];
        memcpy(words, saved->buf, sizeof words);
        host_say("destroy: %d -> %d saved len %d reuse %d window 0x%x pid %d", instance->index, err,
                 saved->len, static_cast<int32_t>(words[0]), words[1], static_cast<int32_t>(words[2]));
    } else {
        host_say("destroy: %d -> %d saved len %d", instance->index, err, saved->len);
    }
}

void host_destroy_instance(HostSession *s, HostInstance *instance)
{
    if (!instance->live)
        return;
    instance->live = false; // before the call: whatever it leads to, once only
    const NPPluginFuncs &f = s->plugin.funcs;
    if (s->options.null_window_before_destroy)
        set_null_window(s, instance);
    // A download still under way ends before the instance does.
    if (instance->resume) {
        XtRemoveTimeOut(instance->resume);
        instance->resume = 0;
    }
    for (HostStream &st : instance->streams)
        if (st.open) {
            st.reason = NPRES_USER_BREAK;
            stream_end(s, instance, &st);
        }
    NPSavedData *saved = nullptr;
    NPSavedData **save = s->options.no_saved_data ? nullptr : &saved;
    NPError err = f.destroy ? f.destroy(&instance->browser.npp, save) : NPERR_GENERIC_ERROR;
    browser_free_saved(instance->browser.saved); // an earlier page's record, if still held
    instance->browser.saved = saved;
    print_saved(instance, err);
    host_report_planted_area(s, instance);
    if (s->options.init_per_instance)
        host_say("shutdown: %d", s->plugin.shutdown());
}
