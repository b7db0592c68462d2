// The table of handed-on sessions and the lock files behind it: the fuzzed
// bytes are put as "_TRV_PLUGIN_DATA" (of a type and format the input
// chooses) on a window of this program's own on a real X display, standing
// in for the root window, so that no browser's table is touched.
// ConnectionList_Load takes what this process may take, handover_shutdown
// hands on what it keeps; the list, the lock files held and left, and the
// property's bytes must be what the rules give.
//
// The target runs with a /tmp of its own (the user's lock folder
// /tmp/nporx-<uid> in it, XDG_RUNTIME_DIR unset): nothing of another
// process of the user's is taken or removed. In it lie three lock files,
// each watched by an engine (perl run as orxeng, "-browserLock <lock>"):
//   - "shared", in the lock folder, whose text the input chooses;
//   - "legacy", an earlier build's /tmp/nporxLEGACY, whose text it chooses;
//   - "held", in the lock folder, held by a process of the target's;
// beside them a symbolic link to the shared one in the lock folder.
// Engine pids are real: every pid field of the input is mapped to one of a
// few processes (the three watchers, two lockless stand-ins that are copies
// of sleep named orxeng, this program, init, a pid beyond the system's
// range, 0 and -1), and every checksum field to the checksum the lock texts
// name, that one with its lowest bit flipped, or the raw value.
//
// The input: byte 0 the property (bits 0-1 its format 8, 8, 16 or 32, bits
// 2-3 its type CARDINAL, CARDINAL, STRING or INTEGER, bit 4 none at all,
// bit 5 a lock file of the process's own is held before the load); bytes 1
// and 2 the texts of the shared and the legacy lock file (bits 0-1 the
// first line: this display, this display, "-" or another display; bits 2-3
// the engine named by an "s" line, by an earlier build's file line, by an
// "s" line of another start time, or not at all; bit 4 mode 0640, which no
// lock file of the user's has); the rest the property's bytes. A path
// field that begins with '@' names the lock path that the next byte less
// '0' chooses (shared, legacy, held, an absent one of the lock folder, the
// link), with its end and the field's other bytes after it.
//
// Needs an X display ($DISPLAY) and root (the /tmp of its own); without
// either the target says so and ends.
#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "engine/locate.h"
#include "engine/process.h"
#include "handover/files_left.h"
#include "handover/handover.h"
#include "handover/lock_files.h"
#include "handover/registry.h"
#include "handover/user_folders.h"
#include "instance/records.h"
#include "persistence/atoms.h"
#include "support/fuzz_support.h"
#include "support/handover_fixture.h"

namespace {

const size_t path_size = LOCK_PATH_SIZE;
const size_t entry_size = sizeof(ConnectionEntry);
const size_t pid_offset = 4;
const size_t checksum_offset = 8;
// The checksum the lock files' texts name their engine with.
const uint32_t named_checksum = 0x5eed0c0d;
const char other_display[] = "elsewhere:7";
// The name of the copy that a file line says was made for the engine.
const char copy_name[] = "Copy01";

// --- the fixture ------------------------------------------------------------------

// The lock paths a path field may name: the first three are watched.
enum LockKind { LOCK_SHARED, LOCK_LEGACY, LOCK_HELD, LOCK_ABSENT, LOCK_LINK, LOCK_KINDS };
enum PidKind { PID_ENDED, PID_LOCKLESS, PID_WATCHER };

struct TablePid {
    int32_t pid;
    PidKind kind;
    LockKind lock; // the one a watcher watches; LOCK_ABSENT for the others
};

Display *display;
Window fake_root;
Atom property;
std::string folder; // the user's lock folder
std::string tag;    // this display's, as lock files carry it
std::string lock_paths[LOCK_KINDS];
FuzzEngine watchers[LOCK_ABSENT];
std::vector<TablePid> pid_table;

// The first line of a lock text, as bits 0-1 of its byte choose it.
enum DisplayLine { LINE_THIS, LINE_NONE, LINE_OTHER };
// How the text names its engine, as bits 2-3 choose.
enum Naming { NAMED_BY_SESSION, NAMED_BY_FILE, NAMED_STALE, NAMED_NOT };

struct LockVariant {
    DisplayLine line;
    Naming naming;
    bool foreign_mode;
};

LockVariant variant_of(uint8_t byte)
{
    static const DisplayLine lines[] = {LINE_THIS, LINE_THIS, LINE_NONE, LINE_OTHER};
    return LockVariant{lines[byte & 3], static_cast<Naming>((byte >> 2) & 3), (byte & 0x10) != 0};
}

std::string lock_text(const LockVariant &v, const FuzzEngine &engine)
{
    std::string text = v.line == LINE_THIS ? tag : v.line == LINE_NONE ? "-" : other_display;
    char line[128] = "";
    unsigned long long start = engine.start_time;
    if (v.naming == NAMED_BY_SESSION || v.naming == NAMED_STALE)
        snprintf(line, sizeof line, "s %d %llu %08x\n", static_cast<int>(engine.pid),
                 v.naming == NAMED_STALE ? start + 1 : start, named_checksum);
    else if (v.naming == NAMED_BY_FILE)
        snprintf(line, sizeof line, "t %s %08x %d %llu\n", copy_name, named_checksum,
                 static_cast<int>(engine.pid), start);
    return text + "\n" + line;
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

// Why the target cannot run here; "" when it can.
std::string setup(int argc, char **argv)
{
    display = XOpenDisplay(nullptr);
    if (!display)
        return std::string("no X display (DISPLAY=") + (getenv("DISPLAY") ? getenv("DISPLAY") : "") + ")";
    std::string why = fuzz_private_tmp(argc, argv);
    if (!why.empty())
        return why;
    unsetenv("XDG_RUNTIME_DIR");
    fake_root = XCreateSimpleWindow(display, DefaultRootWindow(display), 0, 0, 1, 1, 0, 0, 0);
    property = XInternAtom(display, REGISTRY_PROPERTY_NAME, False);
    char tag_buffer[LOCK_TAG_SIZE];
    registry_display_tag(display, tag_buffer);
    tag = tag_buffer;

    folder = "/tmp/nporx-" + std::to_string(geteuid());
    char module_folder[FOLDER_PATH_SIZE];
    shared_folder_path(module_folder);
    FUZZ_CHECK(folder == module_folder, "the lock folder is %s", module_folder);
    FUZZ_CHECK(mkdir(folder.c_str(), 0700) == 0, "cannot make %s", folder.c_str());
    lock_paths[LOCK_SHARED] = folder + "/nporxSHARED";
    lock_paths[LOCK_LEGACY] = "/tmp/nporxLEGACY";
    lock_paths[LOCK_HELD] = folder + "/nporxHELDBY";
    lock_paths[LOCK_ABSENT] = folder + "/nporxABSENT";
    lock_paths[LOCK_LINK] = folder + "/nporxSYMLNK";
    for (int kind = LOCK_SHARED; kind < LOCK_ABSENT; kind++)
        fuzz_put_file(lock_paths[kind], "", 0600);
    FUZZ_CHECK(symlink(lock_paths[LOCK_SHARED].c_str(), lock_paths[LOCK_LINK].c_str()) == 0,
               "cannot link %s", lock_paths[LOCK_LINK].c_str());

    atexit(fuzz_stop_processes);
    std::string engine = copy_of_sleep();
    remember_engine_path(engine.c_str());
    FuzzEngine stand_ins[] = {fuzz_start_stand_in(engine), fuzz_start_stand_in(engine)};
    for (int kind = LOCK_SHARED; kind < LOCK_ABSENT; kind++)
        watchers[kind] = fuzz_start_watcher(lock_paths[kind]);
    /* The held one names its engine as a take needs: only its holder keeps
       it from being taken. */
    fuzz_put_file(lock_paths[LOCK_HELD], lock_text(variant_of(0), watchers[LOCK_HELD]), 0600);
    fuzz_hold_lock(lock_paths[LOCK_HELD]);

    pid_table = {{0, PID_ENDED, LOCK_ABSENT},
                 {-1, PID_ENDED, LOCK_ABSENT},
                 {stand_ins[0].pid, PID_LOCKLESS, LOCK_ABSENT},
                 {stand_ins[1].pid, PID_LOCKLESS, LOCK_ABSENT},
                 {watchers[LOCK_SHARED].pid, PID_WATCHER, LOCK_SHARED},
                 {watchers[LOCK_LEGACY].pid, PID_WATCHER, LOCK_LEGACY},
                 {watchers[LOCK_HELD].pid, PID_WATCHER, LOCK_HELD},
                 {0x7ffffff0, PID_ENDED, LOCK_ABSENT},
                 {static_cast<int32_t>(getpid()), PID_ENDED, LOCK_ABSENT},
                 /* init, of this user: the target runs as root */
                 {1, PID_ENDED, LOCK_ABSENT}};
    return "";
}

// The rules are only as good as the fixture: its processes still run.
void check_fixture()
{
    pid_t ended = fuzz_ended_process();
    FUZZ_CHECK(ended == 0, "process %d of the fixture has ended", static_cast<int>(ended));
}

bool keep_in_place(const char *, void *) { return true; }

// As a new process would start: no lock file held, no file listed, no
// list, none of what a run made in the lock folder, no property.
void reset_module()
{
    lock_files_release(keep_in_place, nullptr, nullptr, 0);
    engine_files_let_go();
    global_state.registry = nullptr;
    DIR *entries = opendir(folder.c_str());
    FUZZ_CHECK(entries, "the lock folder is gone");
    std::vector<std::string> made;
    while (struct dirent *entry = readdir(entries)) {
        std::string path = folder + "/" + entry->d_name;
        if (entry->d_name[0] != '.' && path != lock_paths[LOCK_SHARED] && path != lock_paths[LOCK_HELD] &&
            path != lock_paths[LOCK_LINK])
            made.push_back(path);
    }
    closedir(entries);
    for (const std::string &path : made)
        unlink(path.c_str());
    XDeleteProperty(display, fake_root, property);
}

// --- the property as the server holds it ---------------------------------------------

struct PropertyValue {
    bool present;
    Atom type;
    int format;
    std::string units; // the low format/8 bytes of each item
};

PropertyValue read_property()
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char *value = nullptr;
    XGetWindowProperty(display, fake_root, property, 0, 0x100000, False, AnyPropertyType, &type, &format,
                       &items, &after, &value);
    PropertyValue got{type != None, type, format, ""};
    /* Xlib hands 16- and 32-bit items over as shorts and longs. */
    size_t unit = static_cast<size_t>(format / 8);
    size_t stride = format == 8 ? 1 : format == 16 ? sizeof(short) : sizeof(long);
    for (unsigned long i = 0; value && i < items; i++)
        got.units.append(reinterpret_cast<const char *>(value) + i * stride, unit);
    if (value)
        XFree(value);
    return got;
}

void put_property(const PropertyValue &value)
{
    size_t unit = static_cast<size_t>(value.format / 8);
    size_t stride = value.format == 8 ? 1 : value.format == 16 ? sizeof(short) : sizeof(long);
    size_t count = value.units.size() / unit;
    std::vector<unsigned char> items(count * stride + 1, 0);
    for (size_t i = 0; i < count; i++)
        memcpy(&items[i * stride], &value.units[i * unit], unit);
    XChangeProperty(display, fake_root, property, value.type, value.format, PropModeReplace, items.data(),
                    static_cast<int>(count));
}

std::string describe(const PropertyValue &value)
{
    if (!value.present)
        return "no property";
    char head[96];
    snprintf(head, sizeof head, "type %lu, format %d, %zu bytes:", value.type, value.format,
             value.units.size());
    std::string text = head;
    for (size_t i = 0; i < value.units.size() && i < 256; i++) {
        char byte[4];
        snprintf(byte, sizeof byte, " %02x", static_cast<unsigned char>(value.units[i]));
        text += (i == path_size || (i > path_size && (i - path_size) % entry_size == 0)) ? " |" : "";
        text += byte;
    }
    return text;
}

bool same_property(const PropertyValue &a, const PropertyValue &b)
{
    if (!a.present || !b.present)
        return a.present == b.present;
    return a.type == b.type && a.format == b.format && a.units == b.units;
}

// The table as written back: the path (to its end, in the field's 64
// bytes) and the entries.
PropertyValue table_value(const std::string &path, const std::vector<std::string> &entries)
{
    std::string units(path_size, '\0');
    memcpy(&units[0], path.data(), std::min(path.size(), path_size - 1));
    for (const std::string &e : entries)
        units += e;
    return PropertyValue{true, XA_CARDINAL, 8, units};
}

std::string path_of(const std::string &field)
{
    return std::string(field.c_str(), strnlen(field.c_str(), path_size - 1));
}

bool entry_pid_is(const std::string &entry, int32_t pid) { return memcmp(&entry[pid_offset], &pid, 4) == 0; }

// --- the rules ---------------------------------------------------------------------

struct Session {
    int32_t pid;
    uint32_t checksum;
    LockKind lock;
};

struct Entry {
    std::string bytes; // as the property holds it
    const TablePid *pid;
    uint32_t checksum;
};

// What the rules say of the fixture's lock files and of the module's list.
struct Model {
    LockVariant variants[LOCK_ABSENT];
    bool exists[LOCK_ABSENT];
    bool held[LOCK_ABSENT]; // by this process
    int own;                // the lock kind held as the own lock file, -1: a file of the module's own
    bool own_held;
    std::vector<Session> list;
    std::vector<std::string> left; // the table's entries the load leaves
};

bool readable(const Model &m, int kind)
{
    return kind < LOCK_HELD && m.exists[kind] && !m.variants[kind].foreign_mode;
}

bool of_this_display(const Model &m, int kind) { return m.variants[kind].line == LINE_THIS; }

bool lists(const Model &m, int32_t pid)
{
    for (const Session &s : m.list)
        if (s.pid == pid)
            return true;
    return false;
}

bool watched(const Model &m, int kind)
{
    for (const Session &s : m.list)
        if (s.lock == kind)
            return true;
    return false;
}

// The text names its engine with that checksum: by an "s" line of the
// engine's current start, or by an earlier build's file line.
bool names(const Model &m, int kind, uint32_t checksum)
{
    Naming naming = m.variants[kind].naming;
    return (naming == NAMED_BY_SESSION || naming == NAMED_BY_FILE) && checksum == named_checksum;
}

void add(Model &m, int32_t pid, uint32_t checksum, int kind)
{
    if (!lists(m, pid))
        m.list.push_back(Session{pid, checksum, static_cast<LockKind>(kind)});
}

// A lock file of the user's that nobody holds is taken: held from now on,
// as the own one or beside it; the session its text names (of this
// display) comes into the list. One taken beside that names no session
// goes: nothing watched by a session of this process is in it.
void take(Model &m, int kind, bool as_own)
{
    m.held[kind] = true;
    if (as_own) {
        m.own = kind;
        m.own_held = true;
    }
    if (of_this_display(m, kind) && m.variants[kind].naming == NAMED_BY_SESSION)
        add(m, watchers[kind].pid, named_checksum, kind);
    if (!as_own && !watched(m, kind))
        m.held[kind] = m.exists[kind] = false;
}

// The lock folder is read first: its lock file of this display is taken;
// one of another display (or of none) whose engines have all ended goes.
void scan_folder(Model &m)
{
    if (!readable(m, LOCK_SHARED))
        return;
    Naming naming = m.variants[LOCK_SHARED].naming;
    if (of_this_display(m, LOCK_SHARED))
        take(m, LOCK_SHARED, !m.own_held);
    else if (naming == NAMED_STALE || naming == NAMED_NOT)
        m.exists[LOCK_SHARED] = false;
}

// The table's path field, when the process holds no lock file yet, is
// taken as its own lock file: a lock file of the user's that nobody holds,
// of this display or of none.
void take_path(Model &m, const std::string &path)
{
    for (int kind = LOCK_SHARED; kind < LOCK_ABSENT && !m.own_held; kind++)
        if (path == lock_paths[kind] && readable(m, kind) && !m.held[kind] &&
            m.variants[kind].line != LINE_OTHER)
            take(m, kind, true);
}

enum Verdict { LEAVE, DROP, TAKE };

Verdict judge(Model &m, const Entry &e)
{
    if (e.pid->kind == PID_ENDED)
        return DROP;
    if (e.pid->kind == PID_LOCKLESS)
        return LEAVE; /* nothing tells whether a living browser shows it */
    int kind = e.pid->lock;
    int32_t pid = e.pid->pid;
    /* The session is this process's already. */
    if (lists(m, pid))
        return TAKE;
    /* Any X client may write an entry: it counts only when the user's own
       lock file of this display names it so, also one this process has
       just taken. */
    if (!readable(m, kind) || !of_this_display(m, kind) || !names(m, kind, e.checksum))
        return LEAVE;
    m.held[kind] = true;
    add(m, pid, e.checksum, kind);
    return TAKE;
}

// --- one input -------------------------------------------------------------------

struct Input {
    PropertyValue set;
    bool lock_held_before;
    bool table;              // a well-formed table: entries to judge
    bool path_read;          // an 8-bit CARDINAL value longer than the path: its path is read
    std::string path_field;  // its 64 bytes
    std::vector<Entry> entries;
};

Input read_input(FuzzBytes &in, Model &m)
{
    Input input;
    uint8_t mode = in.byte();
    static const int formats[] = {8, 8, 16, 32};
    static const Atom types[] = {XA_CARDINAL, XA_CARDINAL, XA_STRING, XA_INTEGER};
    input.set = PropertyValue{!(mode & 0x10), types[(mode >> 2) & 3], formats[mode & 3], ""};
    input.lock_held_before = mode & 0x20;
    m.variants[LOCK_SHARED] = variant_of(in.byte());
    m.variants[LOCK_LEGACY] = variant_of(in.byte());
    m.variants[LOCK_HELD] = variant_of(0);

    std::string bytes = in.rest();
    if (bytes.size() >= 2 && bytes[0] == '@') {
        const std::string &path = lock_paths[static_cast<uint8_t>(bytes[1] - '0') % LOCK_KINDS];
        bytes.replace(0, std::min(bytes.size(), path.size() + 1), path.c_str(), path.size() + 1);
    }
    /* A table is the path and 1 to 50 whole entries; the path alone is none. */
    size_t count = bytes.size() > path_size ? (bytes.size() - path_size) / entry_size : 0;
    input.table = input.set.present && input.set.type == XA_CARDINAL && input.set.format == 8 &&
                  count <= REGISTRY_MAX_ENTRIES && bytes.size() == path_size + count * entry_size &&
                  count > 0;
    input.path_read = input.set.present && input.set.type == XA_CARDINAL &&
                      input.set.format == 8 && bytes.size() > path_size;
    for (size_t i = 0; i < count; i++) {
        char *at = &bytes[path_size + i * entry_size];
        uint32_t pid_index, checksum;
        memcpy(&pid_index, at + pid_offset, 4);
        memcpy(&checksum, at + checksum_offset, 4);
        const TablePid *pid = &pid_table[pid_index % pid_table.size()];
        static const uint32_t flips[] = {0, 1};
        if (checksum % 3 < 2)
            checksum = named_checksum ^ flips[checksum % 3];
        memcpy(at + pid_offset, &pid->pid, 4);
        memcpy(at + checksum_offset, &checksum, 4);
        if (input.table)
            input.entries.push_back(Entry{std::string(at, entry_size), pid, checksum});
    }
    input.path_field = bytes.substr(0, std::min(bytes.size(), path_size));
    input.set.units = bytes.substr(0, bytes.size() / (input.set.format / 8) * (input.set.format / 8));
    return input;
}

// The load: the lock folder, the path field (of any 8-bit CARDINAL value
// longer than it), then each entry in its order. The property as the load
// leaves it: untouched when no entry went, deleted when all went, else the
// same path and the entries left.
PropertyValue predict_load(Model &m, const Input &input)
{
    scan_folder(m);
    if (input.path_read)
        take_path(m, path_of(input.path_field));
    bool changed = false;
    for (const Entry &e : input.entries) {
        Verdict v = judge(m, e);
        changed |= v != LEAVE;
        if (v == LEAVE)
            m.left.push_back(e.bytes);
    }
    if (!changed)
        return input.set;
    if (m.left.empty())
        return PropertyValue{false, None, 0, ""};
    return table_value(path_of(input.path_field), m.left);
}

// The shut-down: the sessions listed that the table does not name join
// what it holds, as far as there is room. A table of this process's alone
// names the own lock file when a session watches it, else the first
// session's.
PropertyValue predict_shutdown(const Model &m, const Input &input, const PropertyValue &after_load,
                               const std::string &own_path)
{
    std::vector<std::string> handed = m.left;
    bool added = false;
    for (const Session &s : m.list) {
        bool on_table = false;
        for (const std::string &e : handed)
            on_table |= entry_pid_is(e, s.pid);
        if (on_table || handed.size() >= REGISTRY_MAX_ENTRIES)
            continue;
        ConnectionEntry e{0, s.pid, s.checksum};
        handed.push_back(std::string(reinterpret_cast<const char *>(&e), entry_size));
        added = true;
    }
    if (!added)
        return after_load;
    std::string path = path_of(input.path_field);
    if (m.left.empty()) {
        path = lock_paths[m.list[0].lock];
        for (const Session &s : m.list)
            if (lock_paths[s.lock] == own_path)
                path = own_path;
    }
    return table_value(path, handed);
}

void write_lock_files(const Model &m)
{
    for (int kind = LOCK_SHARED; kind < LOCK_HELD; kind++)
        fuzz_put_file(lock_paths[kind], lock_text(m.variants[kind], watchers[kind]),
                      m.variants[kind].foreign_mode ? 0640 : 0600);
}

const char *lock_name(int kind)
{
    static const char *const names[] = {"shared", "legacy", "held", "absent", "link"};
    return kind < 0 ? "a new one" : names[kind];
}

void check_list(const ConnectionList *list, const Model &m)
{
    FUZZ_CHECK(list && global_state.registry == list, "no module list");
    FUZZ_CHECK(list->count >= 0 && list->count <= REGISTRY_MAX_ENTRIES, "count %d", list->count);
    bool same = static_cast<size_t>(list->count) == m.list.size();
    for (int32_t i = 0; same && i < list->count; i++) {
        const ConnectionEntry &e = list->entries[i];
        const Session &s = m.list[static_cast<size_t>(i)];
        const EngineFacts *facts = registry_facts(list, &e);
        same = e.instance_id == 0 && e.engine_pid == s.pid && e.checksum == s.checksum &&
               lock_paths[s.lock] == facts->lock && facts->start_time == watchers[s.lock].start_time;
    }
    if (!same) {
        for (int32_t i = 0; i < list->count; i++)
            fprintf(stderr, "listed: {%d, %d, %08x} watching \"%s\"\n", list->entries[i].instance_id,
                    list->entries[i].engine_pid, list->entries[i].checksum,
                    registry_facts(list, &list->entries[i])->lock);
        for (const Session &s : m.list)
            fprintf(stderr, "expected: {0, %d, %08x} watching \"%s\"\n", s.pid, s.checksum,
                    lock_paths[s.lock].c_str());
    }
    FUZZ_CHECK(same, "%d sessions listed, %zu expected", list->count, m.list.size());
    for (int32_t i = 0; i < list->count; i++)
        FUZZ_CHECK(pid_is_engine(list->entries[i].engine_pid), "listed pid %d is no engine",
                   list->entries[i].engine_pid);
}

void check_own_lock(const Model &m)
{
    FUZZ_CHECK((lockfile >= 0) == (tempfile[0] != '\0'), "lock descriptor %d, path \"%s\"", lockfile,
               tempfile);
    FUZZ_CHECK(memchr(tempfile, '\0', sizeof tempfile), "lock path without its end");
    FUZZ_CHECK(lockfile >= 0, "no own lock file after the load");
    if (m.own >= 0)
        FUZZ_CHECK(lock_paths[m.own] == tempfile, "own lock file \"%s\", not the %s one", tempfile,
                   lock_name(m.own));
    else
        FUZZ_CHECK(lock_path_well_formed(tempfile) &&
                       strncmp(tempfile, (folder + "/").c_str(), folder.size() + 1) == 0 &&
                       lock_paths[LOCK_SHARED] != tempfile && lock_paths[LOCK_HELD] != tempfile,
                   "own lock file \"%s\", not a new one", tempfile);
    FUZZ_CHECK(fuzz_lock_holder(tempfile) == getpid(), "own lock file \"%s\" is not held", tempfile);
}

void check_lock_files(const Model &m, const char *when)
{
    for (int kind = LOCK_SHARED; kind < LOCK_HELD; kind++) {
        pid_t holder = fuzz_lock_holder(lock_paths[kind]);
        pid_t expected = !m.exists[kind] ? -1 : m.held[kind] ? getpid() : 0;
        FUZZ_CHECK(holder == expected, "%s: the %s lock file is %s (holder %d), expected %s", when,
                   lock_name(kind), holder < 0 ? "gone" : holder ? "held" : "not held",
                   static_cast<int>(holder),
                   expected < 0 ? "gone" : expected ? "held by this process" : "not held");
    }
}

// A file's bytes; "" when it cannot be read. (Not for a lock file this
// process holds: closing a descriptor of it would drop the lock.)
std::string read_text_file(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    char buffer[4096];
    for (ssize_t n; fd >= 0 && (n = read(fd, buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    if (fd >= 0)
        close(fd);
    return text;
}

void check_property(const PropertyValue &expected, const char *when)
{
    PropertyValue got = read_property();
    FUZZ_CHECK(same_property(got, expected), "%s: %s\nexpected: %s", when, describe(got).c_str(),
               describe(expected).c_str());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    std::string why = setup(*argc, *argv);
    if (!why.empty()) {
        fprintf(stderr, "fuzz target skipped: %s\n", why.c_str());
        exit(0);
    }
    fuzz_install_browser();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzBytes in{data, size};
    Model m = {};
    m.own = -1;
    for (int kind = LOCK_SHARED; kind < LOCK_ABSENT; kind++)
        m.exists[kind] = true;
    Input input = read_input(in, m);

    check_fixture();
    reset_module();
    write_lock_files(m);
    if (input.set.present)
        put_property(input.set);
    if (input.lock_held_before)
        FUZZ_CHECK(open_browser_lock(), "no lock file of the process's own");
    m.own_held = input.lock_held_before;

    PropertyValue after_load = predict_load(m, input);
    ConnectionList *list = ConnectionList_Load(display, fake_root);
    check_list(list, m);
    check_own_lock(m);
    check_lock_files(m, "after the load");
    check_property(after_load, "after the load");

    PropertyValue after_shutdown = predict_shutdown(m, input, after_load, tempfile);
    handover_shutdown();
    check_property(after_shutdown, "after the shut-down");
    /* The process lives on: it holds the lock files of what it handed on
       (on their first byte), and only those. */
    char held[HELD_LOCKS_MAX + 1][LOCK_PATH_SIZE];
    int held_count = lock_files_held(held, HELD_LOCKS_MAX + 1);
    for (int i = 0; i < held_count; i++) {
        /* The own one also names a session whose lock file is an earlier
           build's in /tmp, where no later process looks. */
        bool handed_on = false;
        for (const Session &s : m.list)
            handed_on = handed_on || lock_paths[s.lock] == held[i] ||
                        (held[i] == std::string(tempfile) && s.lock == LOCK_LEGACY);
        FUZZ_CHECK(handed_on, "lock file \"%s\" still held, though no session handed on watches it",
                   held[i]);
    }
    for (const Session &s : m.list) {
        pid_t holder = fuzz_lock_holder(lock_paths[s.lock]);
        FUZZ_CHECK(holder == getpid(), "the %s lock file of handed-on %d is %s", lock_name(s.lock),
                   s.pid, holder < 0 ? "gone" : holder ? "held by another" : "not held");
    }
    /* Then it exits: nobody holds them, and each says its sessions are
       handed on. */
    lock_files_release(keep_in_place, nullptr, nullptr, 0);
    for (const Session &s : m.list) {
        pid_t holder = fuzz_lock_holder(lock_paths[s.lock]);
        FUZZ_CHECK(holder == 0, "the %s lock file of handed-on %d is %s after the exit",
                   lock_name(s.lock), s.pid, holder < 0 ? "gone" : "held");
        std::string text = read_text_file(lock_paths[s.lock]);
        FUZZ_CHECK(text.find("\nhanded-on\n") != std::string::npos,
                   "the %s lock file of handed-on %d does not say so:\n%s", lock_name(s.lock), s.pid,
                   text.c_str());
    }
    return 0;
}
