// The session registry's property: the fuzzed bytes are put as
// "_TRV_PLUGIN_DATA" (of a type and format the input chooses) on a window
// of this program's own on a real X display, standing in for the root
// window, so that no browser's registry is touched. ConnectionList_Load
// reads and prunes it, and the write-back of NPP_Shutdown puts it back.
// The entries taken, the pruning and the property written must be what the
// table's rules give; the lock-file path may name a lock file the target
// keeps for that purpose.
//
// Engine pids are real: every pid field of the input is mapped to one of a
// few processes (two running stand-ins named orxeng, this program, init, a
// pid beyond the system's range, 0 and -1), because arbitrary pids would
// name whatever runs on the machine at that moment.
//
// Needs an X display ($DISPLAY); without one the target says so and ends.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "engine/lock_file.h"
#include "engine/process.h"
#include "engine/locate.h"
#include "persistence/registry.h"
#include "instance/records.h"
#include "support/fuzz_support.h"

namespace {

const char property_name[] = "_TRV_PLUGIN_DATA";
// A path field that begins so names the target's own lock file.
const char lock_placeholder[] = "/tmp/nporx@@@@@@";
const size_t path_size = LOCK_PATH_SIZE;
const size_t entry_size = sizeof(ConnectionEntry);

Display *display;
Window fake_root;
Atom property;
std::string own_lock_path;
std::vector<pid_t> stand_ins;
std::vector<int32_t> pid_table;

// A running process whose executable is called orxeng: a copy of sleep.
pid_t start_stand_in(const std::string &program)
{
    pid_t pid = fork();
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        execl(program.c_str(), "orxeng", "100000", static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

void stop_stand_ins()
{
    for (pid_t pid : stand_ins) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    stand_ins.clear();
    if (lockfile >= 0 && own_lock_path != tempfile)
        unlink(tempfile);
    if (!own_lock_path.empty())
        unlink(own_lock_path.c_str());
}

std::string copy_of_sleep()
{
    FILE *from = fopen("/bin/sleep", "rb");
    FUZZ_CHECK(from, "no /bin/sleep to stand in for the engine");
    std::string bytes;
    char buffer[65536];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, from)) > 0)
        bytes.append(buffer, n);
    fclose(from);
    std::string path = fuzz_write_file("engine/orxeng", reinterpret_cast<const uint8_t *>(bytes.data()),
                                       bytes.size());
    chmod(path.c_str(), 0755);
    return path;
}

// The target's own lock file, made again when a write-back removed it.
void ensure_own_lock_file()
{
    struct stat info;
    if (!own_lock_path.empty() && stat(own_lock_path.c_str(), &info) == 0)
        return;
    char path[] = LOCK_FILE_TEMPLATE;
    int fd = mkstemp(path);
    FUZZ_CHECK(fd >= 0, "no lock file of the target's own");
    close(fd);
    own_lock_path = path;
}

bool setup()
{
    display = XOpenDisplay(nullptr);
    if (!display)
        return false;
    fake_root = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    property = XInternAtom(display, property_name, False);

    std::string engine = copy_of_sleep();
    remember_engine_path(engine.c_str());
    for (int i = 0; i < 2; i++)
        stand_ins.push_back(start_stand_in(engine));
    atexit(stop_stand_ins);
    // Wait until both run the engine program (after their exec).
    for (int tries = 0; tries < 1000; tries++) {
        if (pid_is_engine(stand_ins[0]) && pid_is_engine(stand_ins[1]))
            break;
        usleep(1000);
    }
    FUZZ_CHECK(pid_is_engine(stand_ins[0]) && pid_is_engine(stand_ins[1]),
               "the stand-in engines do not count as engines");
    pid_table = {0, stand_ins[0], stand_ins[1], 0x7ffffff0, static_cast<int32_t>(getpid()), 1, -1};
    return true;
}

// The pruning pass as the table's rules give it, on a copy.
void reference_prune(std::vector<ConnectionEntry> &entries)
{
    for (int i = static_cast<int>(entries.size()) - 1; i >= 0; i--) {
        ConnectionEntry &entry = entries[static_cast<size_t>(i)];
        if (entry.engine_pid != 0 && !pid_is_engine(entry.engine_pid))
            entry.engine_pid = 0;
        size_t owner = 0;
        while (entries[owner].instance_id != entry.instance_id)
            owner++;
        if (entries[owner].engine_pid != 0)
            entries[owner].instance_id = 0;
        else
            entries.erase(entries.begin() + static_cast<long>(owner));
    }
}

// The write-back drops, after pruning, the detached entries whose engines
// have gone that pruning kept behind an earlier entry.
void reference_drop_ended(std::vector<ConnectionEntry> &entries)
{
    for (size_t i = entries.size(); i-- > 0;) {
        const ConnectionEntry &entry = entries[i];
        if (entry.instance_id == 0 && (entry.engine_pid == 0 || !pid_is_engine(entry.engine_pid)))
            entries.erase(entries.begin() + static_cast<long>(i));
    }
}

bool same_entries(const ConnectionList *list, const std::vector<ConnectionEntry> &expected)
{
    if (static_cast<size_t>(list->count) == expected.size() &&
        (expected.empty() || memcmp(list->entries, expected.data(), expected.size() * entry_size) == 0))
        return true;
    for (int32_t i = 0; i < list->count; i++)
        fprintf(stderr, "entry %d: {%d, %d, %u}\n", i, list->entries[i].instance_id,
                list->entries[i].engine_pid, list->entries[i].checksum);
    for (const ConnectionEntry &entry : expected)
        fprintf(stderr, "expected: {%d, %d, %u}\n", entry.instance_id, entry.engine_pid,
                entry.checksum);
    return false;
}

// Lets go of any lock file the module holds, as a new process would start.
void reset_module()
{
    if (lockfile >= 0) {
        close(lockfile);
        if (own_lock_path != tempfile)
            unlink(tempfile); // one that open_browser_lock made in this run
    }
    lockfile = -1;
    tempfile[0] = '\0';
    global_state.registry = nullptr;
    XDeleteProperty(display, fake_root, property);
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    if (!setup()) {
        fprintf(stderr, "fuzz target skipped: no X display (DISPLAY=%s)\n",
                getenv("DISPLAY") ? getenv("DISPLAY") : "");
        exit(0);
    }
    fuzz_install_browser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    ensure_own_lock_file();
    FuzzBytes in{data, size};
    uint8_t mode = in.byte();
    static const int formats[] = {8, 8, 16, 32};
    static const Atom types[] = {XA_CARDINAL, XA_CARDINAL, XA_STRING, XA_INTEGER};
    int format = formats[mode & 3];
    Atom type = types[(mode >> 2) & 3];
    bool no_property = mode & 0x10;
    bool lock_held_before = mode & 0x20;

    std::string bytes = in.rest();
    if (bytes.compare(0, sizeof lock_placeholder - 1, lock_placeholder) == 0)
        bytes.replace(0, own_lock_path.size(), own_lock_path);
    for (size_t at = path_size + 4; at + 4 <= bytes.size(); at += entry_size) {
        uint32_t index;
        memcpy(&index, &bytes[at], 4);
        int32_t pid = pid_table[index % pid_table.size()];
        memcpy(&bytes[at], &pid, 4);
    }
    size_t unit = static_cast<size_t>(format / 8);
    // Xlib takes 16- and 32-bit items from shorts and longs.
    std::vector<unsigned char> items;
    size_t count = bytes.size() / unit;
    if (format == 8) {
        items.assign(bytes.begin(), bytes.end());
    } else {
        size_t item_size = format == 16 ? sizeof(short) : sizeof(long);
        items.assign(count * item_size, 0);
        for (size_t i = 0; i < count; i++)
            memcpy(&items[i * item_size], &bytes[i * unit], unit);
    }

    reset_module();
    if (lock_held_before)
        open_browser_lock();
    if (!no_property)
        XChangeProperty(display, fake_root, property, type, format, PropModeReplace, items.data(),
                        static_cast<int>(count));
    int lock_before = lockfile;

    // What the load must take.
    bool well_typed = !no_property && type == XA_CARDINAL && format == 8;
    std::vector<ConnectionEntry> expected;
    if (well_typed && bytes.size() > path_size) {
        size_t n = (bytes.size() - path_size) / entry_size;
        if (n <= REGISTRY_MAX_ENTRIES && bytes.size() == path_size + n * entry_size) {
            expected.resize(n);
            memcpy(expected.data(), bytes.data() + path_size, n * entry_size);
        }
    }
    bool adopts_own = lock_before < 0 && well_typed && bytes.size() > path_size &&
                      strncmp(bytes.c_str(), own_lock_path.c_str(), path_size) == 0;

    ConnectionList *list = ConnectionList_Load(display, fake_root);
    FUZZ_CHECK(list && global_state.registry == list, "no module list");
    FUZZ_CHECK(list->count >= 0 && list->count <= REGISTRY_MAX_ENTRIES, "count %d", list->count);
    reference_prune(expected);
    // The ids are the writing process's and name nothing here: a loaded
    // table has them cleared, also where a repeated id kept one from pruning.
    for (ConnectionEntry &entry : expected)
        entry.instance_id = 0;
    FUZZ_CHECK(same_entries(list, expected), "%d entries after loading, %zu expected", list->count,
               expected.size());
    if (lock_before >= 0)
        FUZZ_CHECK(lockfile == lock_before, "a held lock file was replaced");
    else if (adopts_own)
        FUZZ_CHECK(lockfile >= 0 && own_lock_path == tempfile, "own lock file not adopted");
    FUZZ_CHECK((lockfile >= 0) == (tempfile[0] != '\0'), "lock descriptor %d, path \"%s\"", lockfile,
               tempfile);
    FUZZ_CHECK(memchr(tempfile, '\0', sizeof tempfile), "lock path without its end");

    // The property is gone from the window once read.
    Atom got_type = None;
    int got_format = 0;
    unsigned long got_items = 0, after = 0;
    unsigned char *value = nullptr;
    XGetWindowProperty(display, fake_root, property, 0, 0x100000, False, AnyPropertyType, &got_type,
                       &got_format, &got_items, &after, &value);
    if (value)
        XFree(value);
    if (type == XA_CARDINAL && !no_property)
        FUZZ_CHECK(got_type == None, "the property stayed after loading");

    char path_before[LOCK_PATH_SIZE];
    memcpy(path_before, tempfile, sizeof path_before);
    registry_write_back(false);
    reference_prune(expected);
    reference_drop_ended(expected);
    FUZZ_CHECK(same_entries(list, expected), "%d entries after the write-back, %zu expected",
               list->count, expected.size());

    value = nullptr;
    XGetWindowProperty(display, fake_root, property, 0, 0x100000, False, AnyPropertyType, &got_type,
                       &got_format, &got_items, &after, &value);
    if (expected.empty()) {
        /* A property of another type was never taken, and is nobody's to
           delete: it stays as it was. */
        bool taken = no_property || type == XA_CARDINAL;
        FUZZ_CHECK(taken ? got_type == None : got_type == type, "an empty table left a property");
        FUZZ_CHECK(lockfile < 0 && tempfile[0] == '\0', "an empty table kept its lock file");
    } else {
        size_t written = path_size + expected.size() * entry_size;
        FUZZ_CHECK(got_type == XA_CARDINAL && got_format == 8 && got_items == written,
                   "written: type %lu, format %d, %lu bytes; %zu expected", got_type, got_format,
                   got_items, written);
        /* The path and zero bytes after it. */
        char written_path[LOCK_PATH_SIZE] = {};
        strncpy(written_path, path_before, sizeof written_path - 1);
        FUZZ_CHECK(memcmp(value, written_path, path_size) == 0,
                   "written lock path \"%.63s\", not \"%s\"", reinterpret_cast<const char *>(value),
                   path_before);
        FUZZ_CHECK(memcmp(value + path_size, expected.data(), expected.size() * entry_size) == 0,
                   "written entries differ");
    }
    if (value)
        XFree(value);
    return 0;
}
