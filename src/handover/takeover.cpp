// The take-over of what ended browser processes left (handover/takeover.h).
#include "handover/takeover.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"
#include "engine/process.h"
#include "handover/files_left.h"
#include "handover/lock_files.h"
#include "handover/own_text.h"
#include "handover/table_property.h"
#include "handover/user_folders.h"

enum {
    /* A session's engine may watch the lock file of a process before the
       one that ended, whose sessions name yet another: the chain is
       followed this far. */
    TAKE_DEPTH_MAX = 3,
    PROC_PATH_SIZE = 32,
    /* The pids one pass looks at: the table's, and those the lock files
       taken name. */
    LOOKS_MAX = 4 * REGISTRY_MAX_ENTRIES
};

// What one pass learns of a pid, each thing asked once and only when it is
// needed: a pass may meet the same engine in a lock file, in the table and
// again in a chained lock file.
typedef enum { IDENTITY_UNKNOWN, IDENTITY_ENGINE, IDENTITY_OTHERS, IDENTITY_NO_ENGINE } Identity;

typedef struct {
    int32_t pid;
    uint64_t start_time; /* 0: no such process */
    Identity identity;
    bool lock_read;
    char lock[LOCK_PATH_SIZE]; /* the lock file it watches; "" for none */
    /* A lock file of this display taken in this pass named its engine's
       file (an earlier build named engines so), with this checksum. */
    bool file_named;
    uint32_t file_checksum;
} EngineLook;

static EngineLook looks[LOOKS_MAX];
static int look_count = -1; /* -1: no pass, nothing kept */

// The texts of the lock files being taken, one per level of the chain.
static LockText taken_texts[TAKE_DEPTH_MAX + 1];
static LockText peeked;
/* The display of the stream end that takes: only its sessions are taken. */
static char taking_display[LOCK_TAG_SIZE];

static bool process_of_another_user(int32_t pid);

extern "C" void takeover_looks_begin(void) { look_count = 0; }
extern "C" void takeover_looks_end(void) { look_count = -1; }

static EngineLook *look_at(int32_t pid)
{
    for (int i = 0; i < look_count; i++)
        if (looks[i].pid == pid)
            return &looks[i];
    static EngineLook single;
    EngineLook *look = look_count >= 0 && look_count < LOOKS_MAX ? &looks[look_count++] : &single;
    memset(look, 0, sizeof *look);
    look->pid = pid;
    /* An engine that has ended and waits to be collected is gone. */
    look->start_time = pid > 0 ? running_process_start_time(pid) : 0;
    return look;
}

// Whose process it is: the whole identity check, for pids any X client may
// have named.
static Identity identity_of(EngineLook *look)
{
    if (look->identity == IDENTITY_UNKNOWN && look->start_time) {
        if (pid_is_engine(look->pid))
            look->identity = IDENTITY_ENGINE;
        else
            look->identity = process_of_another_user(look->pid) ? IDENTITY_OTHERS : IDENTITY_NO_ENGINE;
    }
    return look->identity;
}

static const char *lock_of(EngineLook *look)
{
    if (!look->lock_read)
        engine_lock_path_of_engine(look->pid, look->lock);
    look->lock_read = true;
    return look->lock;
}

// True while the engine of a session (or file) that a lock file of the
// user's names runs: the process of that pid and start time, which is the
// process the lock file's writer started; one named without a start time
// must pass the whole identity check.
static bool listed_engine_runs(int32_t pid, uint64_t start_time)
{
    if (pid <= 0)
        return false;
    EngineLook *look = look_at(pid);
    if (!look->start_time)
        return false;
    return start_time ? look->start_time == start_time : identity_of(look) == IDENTITY_ENGINE;
}

static bool any_engine_runs(const LockText *text)
{
    for (int32_t i = 0; i < text->session_count; i++)
        if (listed_engine_runs(text->sessions[i].pid, text->sessions[i].start_time))
            return true;
    for (int32_t i = 0; i < text->file_count; i++)
        if (listed_engine_runs(text->files[i].pid, text->files[i].start_time))
            return true;
    return false;
}

// True when a session of the table watches the lock file at path.
static bool table_watches(const ConnectionList *list, const char *path)
{
    for (int32_t i = 0; list && i < list->count; i++)
        if (list->entries[i].engine_pid > 0 &&
            strcmp(registry_facts(list, &list->entries[i])->lock, path) == 0)
            return true;
    return false;
}

static LockTake take_lock(ConnectionList *list, const char *path, bool as_own, int depth,
                          const LockSession *joining);

// The engines whose files a taken text names, by the checksum of each file:
// a table entry may name them so once the text has been cut.
static void note_named_files(const LockText *text)
{
    for (int32_t i = 0; i < text->file_count; i++) {
        const LeftFile *file = &text->files[i];
        if (!file->checksum_known || !listed_engine_runs(file->pid, file->start_time))
            continue;
        EngineLook *look = look_at(file->pid);
        look->file_named = true;
        look->file_checksum = file->checksum;
    }
}

// A session that a lock file now held names: its engine joins the table
// when it still runs and the lock file it watches is this process's too,
// or can be made so.
static void take_named_session(ConnectionList *list, const LockSession *s, const char *named_by,
                               int depth)
{
    if (!listed_engine_runs(s->pid, s->start_time))
        return;
    EngineLook *look = look_at(s->pid);
    char lock[LOCK_PATH_SIZE];
    memcpy(lock, lock_of(look), sizeof lock);
    LockSession joining = {s->pid, look->start_time, s->checksum};
    if (lock[0] && strcmp(lock, named_by) != 0 && !lock_file_held(lock) &&
        (depth >= TAKE_DEPTH_MAX || take_lock(list, lock, false, depth + 1, &joining) != LOCK_TAKEN))
        return; /* another living process holds that engine */
    registry_take_session(list, joining.pid, joining.start_time, joining.checksum, lock);
}

// Takes the lock file at path and all it names: its sessions come into the
// table, its files into this process's list (or go, when their engines have
// ended). joining, when given, is a session the caller takes through the
// file, whether its text names it or not (an earlier build named engines by
// their files alone). This process's own lock file names them before the
// taken file is changed; a taken file that names no session any more goes.
static LockTake take_lock(ConnectionList *list, const char *path, bool as_own, int depth,
                          const LockSession *joining)
{
    LockText *text = &taken_texts[depth];
    LockTake result = lock_file_take(path, as_own, text);
    if (result != LOCK_TAKEN)
        return result;
    /* Another display's sessions are that display's browsers' to take. */
    if (strcmp(text->display, taking_display) != 0 && (text->session_count > 0 || joining)) {
        if (lockfile >= 0 && strcmp(path, tempfile) == 0)
            return result;
        lock_files_let_go(path, false);
        return LOCK_REFUSED;
    }
    if (joining)
        registry_take_session(list, joining->pid, joining->start_time, joining->checksum, path);
    for (int32_t i = 0; i < text->session_count; i++)
        take_named_session(list, &text->sessions[i], path, depth);
    if (strcmp(text->display, taking_display) == 0)
        note_named_files(text);
    left_files_settle(text->files, text->file_count);
    own_text_publish();
    if (lockfile >= 0 && strcmp(path, tempfile) == 0)
        return result;
    if (!table_watches(list, path)) {
        lock_files_let_go(path, true);
        return result;
    }
    /* What it names now: its sessions that run, no file (this process's
       own lock file names those). */
    static char bytes[LOCK_TEXT_SIZE];
    size_t length = held_lock_text(path, nullptr, 0, bytes, sizeof bytes);
    if (length)
        lock_file_rewrite(path, bytes, length);
    return result;
}

// A lock file whose engines have all ended: locked, its files removed, then
// itself. Any display's: nobody can take its sessions any more.
static void settle_lock(const char *path)
{
    LockText *text = &taken_texts[0];
    if (lock_file_take(path, false, text) != LOCK_TAKEN)
        return;
    bool ended = !any_engine_runs(text);
    if (ended)
        left_files_settle(text->files, text->file_count);
    lock_files_let_go(path, ended);
}

// A list of files left by a lock file that went: its files go once their
// engines have ended, then the list.
static void settle_list(int folder, const char *name)
{
    int fd = private_file_open(folder, name, O_RDONLY, nullptr);
    if (fd < 0)
        return;
    static char bytes[LOCK_TEXT_SIZE];
    ssize_t n = pread(fd, bytes, sizeof bytes, 0);
    if (n > 0 && lock_text_decode(bytes, static_cast<size_t>(n), &peeked) &&
        !any_engine_runs(&peeked)) {
        left_files_settle(peeked.files, peeked.file_count);
        private_file_remove(folder, name, fd);
    } else if (n == 0) {
        private_file_remove(folder, name, fd);
    }
    close(fd);
}

static bool named_with_prefix(const char *name, const char *prefix)
{
    size_t length = strlen(prefix);
    return strncmp(name, prefix, length) == 0 && left_name_valid(name + length);
}

// The shared folder, read once: the lock files nobody holds are taken (those
// of this display, when list is given) or settled (any whose engines have
// all ended), and so are the lists of files. Its cost is that of the
// user's own files.
static void scan_folder(ConnectionList *list, const char *tag)
{
    int folder = shared_folder_open();
    if (folder < 0)
        return;
    char shared[FOLDER_PATH_SIZE];
    shared_folder_path(shared);
    int walk = dup(folder);
    DIR *entries = walk >= 0 ? fdopendir(walk) : nullptr;
    if (!entries) {
        if (walk >= 0)
            close(walk);
        close(folder);
        return;
    }
    while (struct dirent *entry = readdir(entries)) {
        if (named_with_prefix(entry->d_name, FILES_LIST_PREFIX)) {
            settle_list(folder, entry->d_name);
            continue;
        }
        if (!named_with_prefix(entry->d_name, LOCK_NAME_PREFIX))
            continue;
        char path[LOCK_PATH_SIZE];
        int n = snprintf(path, sizeof path, "%s/%s", shared, entry->d_name);
        bool in_use = true;
        /* A path named for the next start is that start's to take. */
        bool named = lockfile < 0 && strcmp(path, tempfile) == 0;
        if (n < 0 || n >= static_cast<int>(sizeof path) || named || lock_file_held(path) ||
            !lock_file_peek(path, &peeked, &in_use))
            continue;
        bool ours = list && strcmp(peeked.display, tag) == 0;
        /* A living process's lock file is left to it, but for one whose
           sessions it hands on. */
        if (ours && (!in_use || peeked.handed_on))
            take_lock(list, path, lockfile < 0, 0, nullptr);
        else if (!in_use && !any_engine_runs(&peeked))
            settle_lock(path);
    }
    closedir(entries);
    close(folder);
}

// --- the table on the root window ---------------------------------------------------

typedef enum { ENTRY_LEAVE, ENTRY_DROP, ENTRY_TAKEN } EntryVerdict;

// True when the process lives and belongs to another user: its entry is that
// user's to take or drop.
static bool process_of_another_user(int32_t pid)
{
    char path[PROC_PATH_SIZE];
    snprintf(path, sizeof path, "/proc/%d", static_cast<int>(pid));
    struct stat info;
    return path_status(path, &info) == 0 && info.st_uid != geteuid();
}

// Whether a lock file's text names the engine (by pid and start time, with
// the checksum of its file): an entry any X client may have written counts
// only when the user's own lock file says the same.
static bool text_names_engine(const LockText *text, int32_t pid, uint64_t start_time, uint32_t checksum)
{
    for (int32_t i = 0; i < text->session_count; i++) {
        const LockSession *s = &text->sessions[i];
        if (s->pid == pid && s->start_time == start_time && s->checksum == checksum)
            return true;
    }
    for (int32_t i = 0; i < text->file_count; i++) {
        const LeftFile *f = &text->files[i];
        if (f->pid == pid && f->start_time == start_time && f->checksum_known && f->checksum == checksum)
            return true;
    }
    return false;
}

// The same of a lock file this process holds, as it reads now: of this
// display.
static bool held_text_names(const char *path, int32_t pid, uint64_t start_time, uint32_t checksum,
                            const char *tag)
{
    return lock_file_read_held(path, &peeked) && strcmp(peeked.display, tag) == 0 &&
           text_names_engine(&peeked, pid, start_time, checksum);
}

extern "C" bool takeover_engine_ended(int32_t pid)
{
    if (pid <= 0)
        return true;
    EngineLook *look = look_at(pid);
    /* A process of this user's on the pid that is no engine: the engine the
       entry named has ended. */
    return !look->start_time || identity_of(look) == IDENTITY_NO_ENGINE;
}

// True when the table already holds the engine of that pid and start time:
// a session this process took (from a lock file) or keeps.
static bool known_session(const ConnectionList *list, int32_t pid, uint64_t start_time)
{
    for (int32_t i = 0; i < list->count; i++)
        if (list->entries[i].engine_pid == pid &&
            registry_facts(list, &list->entries[i])->start_time == start_time)
            return true;
    return false;
}

static EntryVerdict judge_entry(ConnectionList *list, const ConnectionEntry *entry, const char *tag)
{
    int32_t pid = entry->engine_pid;
    EngineLook *look = pid > 0 ? look_at(pid) : nullptr;
    if (!look || !look->start_time)
        return ENTRY_DROP;
    uint64_t start_time = look->start_time;
    if (known_session(list, pid, start_time))
        return ENTRY_TAKEN;
    switch (identity_of(look)) {
    case IDENTITY_NO_ENGINE:
        return ENTRY_DROP; /* the engine the entry named has ended */
    case IDENTITY_ENGINE:
        break;
    default:
        return ENTRY_LEAVE; /* another user's */
    }
    char lock[LOCK_PATH_SIZE];
    memcpy(lock, lock_of(look), sizeof lock);
    /* Without a lock file nothing tells whether a living browser shows it. */
    if (!lock[0])
        return ENTRY_LEAVE;
    /* One held here names its sessions as the user's own word; so did the
       text it had when this pass took it. */
    if (lock_file_held(lock)) {
        if (!held_text_names(lock, pid, start_time, entry->checksum, tag) &&
            !(look->file_named && look->file_checksum == entry->checksum))
            return ENTRY_LEAVE;
        registry_take_session(list, pid, start_time, entry->checksum, lock);
        return ENTRY_TAKEN;
    }
    bool in_use = true;
    if (!lock_file_peek(lock, &peeked, &in_use) || (in_use && !peeked.handed_on) ||
        strcmp(peeked.display, tag) != 0 ||
        !text_names_engine(&peeked, pid, start_time, entry->checksum))
        return ENTRY_LEAVE;
    LockSession joining = {pid, start_time, entry->checksum};
    if (take_lock(list, lock, false, 0, &joining) != LOCK_TAKEN)
        return ENTRY_LEAVE;
    registry_take_session(list, pid, start_time, entry->checksum, lock);
    return ENTRY_TAKEN;
}

static void take_table(ConnectionList *list, const char *tag)
{
    TableValue value;
    table_grab_and_read(list, &value);
    /* A process without a lock file of its own takes the one the table
       names, when that is one of the user's that nobody holds, of this
       display or of none. */
    if (lockfile < 0 && value.path[0]) {
        bool in_use = true;
        if (lock_file_peek(value.path, &peeked, &in_use) && !in_use &&
            (!peeked.display[0] || strcmp(peeked.display, tag) == 0))
            take_lock(list, value.path, true, 0, nullptr);
    }
    /* What is taken must be named by a lock file of this process's own
       before the table lets it go. */
    open_browser_lock();
    bool changed = false;
    for (int32_t i = 0; i < value.count;) {
        if (judge_entry(list, &value.entries[i], tag) == ENTRY_LEAVE) {
            i++;
            continue;
        }
        table_remove(&value, i);
        changed = true;
    }
    /* The sessions taken are named by this process's lock file before the
       table lets them go. */
    own_text_publish();
    table_write_and_release(list, &value, changed, false);
}

// The sessions the lock files this process holds name, of this display
// (those it took back from its own shut-down among them, which a new list
// does not know yet).
static void take_held_sessions(ConnectionList *list)
{
    char held[HELD_LOCKS_MAX + 1][LOCK_PATH_SIZE];
    int count = lock_files_held(held, HELD_LOCKS_MAX + 1);
    for (int i = 0; i < count; i++) {
        LockText *text = &taken_texts[0];
        if (!lock_file_read_held(held[i], text) || strcmp(text->display, taking_display) != 0)
            continue;
        for (int32_t s = 0; s < text->session_count; s++)
            take_named_session(list, &text->sessions[s], held[i], 0);
    }
}

// Everything taken in, into the module's list.
static ConnectionList *take_all(Display *display, Window root)
{
    ConnectionList *list = global_state.registry ? global_state.registry : registry_start(display, root);
    global_state.registry = list;
    memcpy(taking_display, registry_tag(list), sizeof taking_display);
    /* What this process handed on at an earlier shut-down and nobody took
       is its own again. */
    lock_files_take_back();
    takeover_looks_begin();
    take_held_sessions(list);
    scan_folder(list, taking_display);
    take_table(list, taking_display);
    takeover_looks_end();
    own_text_publish();
    return list;
}

extern "C" ConnectionList *takeover_at_stream_end(Display *display, Window root)
{
    /* After the last shut-down nothing would hand taken sessions on again. */
    if (!global_state.module_started || !display)
        return nullptr;
    return take_all(display, root);
}

extern "C" ConnectionList *ConnectionList_Load(Display *display, Window root)
{
    return take_all(display, root);
}

extern "C" void takeover_settle_ended(void)
{
    if (!global_state.module_started)
        return;
    takeover_looks_begin();
    scan_folder(nullptr, "");
    takeover_looks_end();
}

extern "C" bool takeover_engine_free(int32_t pid)
{
    char lock[LOCK_PATH_SIZE];
    engine_lock_path(pid, lock);
    if (!lock[0] || lock_file_held(lock))
        return true;
    bool in_use = true;
    return lock_file_peek(lock, &peeked, &in_use) && !in_use;
}
