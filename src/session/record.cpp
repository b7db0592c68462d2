// This process's record on the X server (session/record.h).
#include "session/record.h"

#include "engine/lock_file.h"
#include "instance/instance_guard.h"
#include "persistence/registry.h"
#include "session/copies.h"

extern "C" int session_record_files(RecordFile *files, int max)
{
    int count = engine_files_to_record(files, max);
    /* An instance's own file once it is whole: its checksum is final, and
       what is removed after a crash must hold those bytes. */
    for (PluginInstance *inst = instance_next_live(nullptr); inst && count < max;
         inst = instance_next_live(inst)) {
        if (!inst->temp_path || !inst->file_complete || !file_to_record(inst->temp_path, &files[count]))
            continue;
        files[count].pid = 0;
        files[count].start_time = 0;
        files[count].checksum = inst->checksum;
        count++;
    }
    return count;
}

extern "C" void session_record_publish(void)
{
    if (!global_state.registry)
        return;
    RecordFile files[RECORD_FILES_MAX];
    registry_publish(files, session_record_files(files, RECORD_FILES_MAX));
}

extern "C" void session_lock_tag(void)
{
    static const char no_record[] = "-";
    const ConnectionList *list = global_state.registry;
    if (!list) {
        lock_file_set_tag(no_record);
        return;
    }
    char tag[LOCK_TAG_SIZE];
    registry_display_tag(list->display, tag);
    lock_file_set_tag(tag);
}
