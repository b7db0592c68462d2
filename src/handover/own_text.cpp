// This process's own lock file text (handover/own_text.h).
#include "handover/own_text.h"

#include <string.h>

#include "handover/files_left.h"
#include "handover/lock_files.h"
#include "handover/registry.h"
#include "instance/instance_guard.h"

// The record is large; one is built at a time, on the GUI thread.
static LockText gathered;
static char encoded[LOCK_TEXT_SIZE];

// The files this process would leave now: the copies of running engines,
// and each instance's own file (its checksum once it is whole).
static void gather_files(LockText *text)
{
    text->file_count = engine_files_left(text->files, LOCK_TEXT_FILES_MAX);
    for (PluginInstance *inst = instance_next_live(nullptr);
         inst && text->file_count < LOCK_TEXT_FILES_MAX; inst = instance_next_live(inst)) {
        LeftFile *file = &text->files[text->file_count];
        if (!inst->temp_path || !left_file_of(inst->temp_path, file))
            continue;
        file->checksum = inst->checksum;
        file->checksum_known = inst->file_complete;
        text->file_count++;
    }
}

extern "C" void own_text_gather(LockText *text)
{
    memset(text, 0, sizeof *text);
    const ConnectionList *list = global_state.registry;
    if (list) {
        memcpy(text->display, registry_tag(list), LOCK_TAG_SIZE);
        for (int32_t i = 0; i < list->count; i++) {
            const ConnectionEntry *entry = &list->entries[i];
            if (entry->engine_pid <= 0)
                continue;
            LockSession *s = &text->sessions[text->session_count++];
            s->pid = entry->engine_pid;
            s->start_time = registry_facts(list, entry)->start_time;
            s->checksum = entry->checksum;
        }
    }
    gather_files(text);
}

// Before a module's first stream end has a list, the own lock file may name
// sessions an earlier shut-down of this process handed on: they stay named
// (and handed on, until the stream end takes them back) beside the files.
static void keep_handed_on_sessions(LockText *text)
{
    static LockText held;
    if (global_state.registry || !lock_file_read_held(tempfile, &held))
        return;
    memcpy(text->display, held.display, LOCK_TAG_SIZE);
    text->handed_on = held.handed_on;
    for (int32_t i = 0; i < held.session_count && text->session_count < LOCK_TEXT_SESSIONS_MAX; i++)
        text->sessions[text->session_count++] = held.sessions[i];
}

extern "C" void own_text_publish(void)
{
    if (lockfile < 0)
        return;
    own_text_gather(&gathered);
    keep_handed_on_sessions(&gathered);
    size_t length = lock_text_encode(&gathered, encoded, sizeof encoded);
    if (length > 0)
        lock_file_set_text(encoded, length);
}

extern "C" size_t held_lock_text(const char *path, const char *files, size_t files_length,
                                  char *out, size_t size)
{
    memset(&gathered, 0, sizeof gathered);
    if (files && files_length)
        lock_text_decode(files, files_length, &gathered);
    gathered.session_count = 0;
    const ConnectionList *list = global_state.registry;
    if (list) {
        memcpy(gathered.display, registry_tag(list), LOCK_TAG_SIZE);
        for (int32_t i = 0; i < list->count; i++) {
            const ConnectionEntry *entry = &list->entries[i];
            const EngineFacts *facts = registry_facts(list, entry);
            if (entry->engine_pid > 0 && strcmp(facts->lock, path) == 0)
                gathered.sessions[gathered.session_count++] =
                    LockSession{entry->engine_pid, facts->start_time, entry->checksum};
        }
    }
    return lock_text_encode(&gathered, out, size);
}

extern "C" size_t own_files_text(char *out, size_t size)
{
    const char *written;
    size_t length = lock_file_written_text(&written);
    if (!length || !lock_text_decode(written, length, &gathered) || gathered.file_count == 0)
        return 0;
    gathered.display[0] = '\0';
    gathered.session_count = 0;
    return lock_text_encode(&gathered, out, size);
}
