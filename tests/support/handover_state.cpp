#include "support/handover_state.h"

#include <signal.h>
#include <string.h>

#include <ctype.h>

#include <algorithm>
#include <cstdio>

#include <X11/Xatom.h>

#include "support/engine_log.h"
#include "support/test_env.h"

static const char table_name[] = "_TRV_PLUGIN_DATA";
enum { TABLE_PATH_BYTES = 64 };

RootRegistry read_root_registry(Display *display)
{
    RootRegistry registry;
    Atom atom = XInternAtom(display, table_name, False);
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, DefaultRootWindow(display), atom, 0, 0x100000, False,
                           XA_CARDINAL, &type, &format, &items, &after, &data) == Success &&
        type == XA_CARDINAL && format == 8 && items >= TABLE_PATH_BYTES &&
        (items - TABLE_PATH_BYTES) % sizeof(ConnectionEntry) == 0) {
        registry.present = true;
        registry.path.assign(reinterpret_cast<const char *>(data),
                             strnlen(reinterpret_cast<const char *>(data), TABLE_PATH_BYTES));
        registry.entries.resize((items - TABLE_PATH_BYTES) / sizeof(ConnectionEntry));
        memcpy(registry.entries.data(), data + TABLE_PATH_BYTES, items - TABLE_PATH_BYTES);
    }
    if (data)
        XFree(data);
    return registry;
}

void write_root_registry(Display *display, const std::string &path,
                         const std::vector<ConnectionEntry> &entries)
{
    std::vector<unsigned char> bytes(TABLE_PATH_BYTES + entries.size() * sizeof(ConnectionEntry), 0);
    memcpy(bytes.data(), path.data(), std::min<size_t>(path.size(), TABLE_PATH_BYTES - 1));
    if (!entries.empty())
        memcpy(&bytes[TABLE_PATH_BYTES], entries.data(), entries.size() * sizeof(ConnectionEntry));
    XChangeProperty(display, DefaultRootWindow(display), XInternAtom(display, table_name, False),
                    XA_CARDINAL, 8, PropModeReplace, bytes.data(), static_cast<int>(bytes.size()));
    XSync(display, False);
}

static std::vector<std::string> named_in_folder(const std::string &prefix)
{
    std::vector<std::string> found;
    std::string start = lock_folder() + "/" + prefix;
    for (const std::string &path : folder_files(lock_folder())) {
        bool six = path.size() == start.size() + 6 && path.compare(0, start.size(), start) == 0;
        for (size_t i = start.size(); six && i < path.size(); i++)
            six = isalnum(static_cast<unsigned char>(path[i])) != 0;
        if (six)
            found.push_back(path);
    }
    return found;
}

std::vector<std::string> lock_files_in_folder() { return named_in_folder("nporx"); }

std::vector<std::string> file_lists_in_folder() { return named_in_folder("files"); }

std::string lock_session_line(pid_t pid, uint64_t start_time, uint32_t checksum)
{
    char line[96];
    snprintf(line, sizeof line, "s %d %llu %08x\n", static_cast<int>(pid),
             static_cast<unsigned long long>(start_time), checksum);
    return line;
}

void kill_engines_hard(const std::string &log)
{
    std::vector<pid_t> pids;
    for (const EngineEvent &start : engine_events(log, "start"))
        if (is_engine_process(start.pid)) {
            kill(start.pid, SIGKILL);
            pids.push_back(start.pid);
        }
    for (pid_t pid : pids)
        wait_until([&] { return !is_engine_process(pid); });
}
