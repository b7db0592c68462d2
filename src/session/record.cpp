// What this process leaves for the next one (session/record.h). The lock
// file's text: the first line says where the record is (the display, "-"
// for none); then one line a file:
//   <folder h|t> <name> <checksum, hexadecimal> <engine pid> <start time>
#include "session/record.h"

#include <inttypes.h>
#include <string.h>

#include <cstdio>

#include "instance/instance_guard.h"
#include "persistence/registry.h"
#include "session/copies.h"

enum { LEFT_FILES_MAX = 128, LEFT_LINE_SIZE = 64 };

static const char no_record[] = "-";

// The files this process would leave now: the copies of running engines,
// and each instance's own file once it is whole (its checksum is final).
static int files_now(LeftFile *files, int max)
{
    int count = engine_files_left(files, max);
    for (PluginInstance *inst = instance_next_live(nullptr); inst && count < max;
         inst = instance_next_live(inst)) {
        if (!inst->temp_path || !inst->file_complete || !left_file_of(inst->temp_path, &files[count]))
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
    registry_publish();
    char text[LOCK_CONTENT_SIZE];
    const ConnectionList *list = global_state.registry;
    if (list)
        registry_display_tag(list->display, text);
    else
        memcpy(text, no_record, sizeof no_record);
    size_t at = strlen(text);
    text[at++] = '\n';
    LeftFile files[LEFT_FILES_MAX];
    int count = files_now(files, LEFT_FILES_MAX);
    for (int i = 0; i < count && at + LEFT_LINE_SIZE < sizeof text; i++) {
        int n = snprintf(text + at, sizeof text - at, "%c %s %08" PRIx32 " %" PRId32 " %" PRIu64 "\n",
                         files[i].folder, files[i].name, files[i].checksum, files[i].pid,
                         files[i].start_time);
        if (n > 0)
            at += static_cast<size_t>(n);
    }
    text[at] = '\0';
    lock_file_set_content(text);
}

extern "C" bool session_files_left(void)
{
    LeftFile one;
    return engine_files_left(&one, 1) > 0;
}

// One line of a lock file's text; false for anything but a well-formed one.
static bool read_left_line(const char *line, LeftFile *file)
{
    char folder = 0;
    char name[LEFT_FILE_NAME_LENGTH + 2] = "";
    unsigned int checksum = 0;
    int pid = -1;
    unsigned long long start_time = 0;
    int used = 0;
    if (sscanf(line, "%c %7s %8x %d %llu%n", &folder, name, &checksum, &pid, &start_time, &used) != 5 ||
        (line[used] != '\n' && line[used] != '\0') || strlen(name) != LEFT_FILE_NAME_LENGTH ||
        pid < 0)
        return false;
    file->folder = folder;
    memcpy(file->name, name, LEFT_FILE_NAME_LENGTH + 1);
    file->checksum = checksum;
    file->pid = pid;
    file->start_time = start_time;
    return true;
}

extern "C" void session_settle_dead_lock(const char *text)
{
    LeftFile files[LEFT_FILES_MAX];
    int count = 0;
    /* The first line is where the record is; the files follow. */
    for (const char *line = strchr(text, '\n'); line && count < LEFT_FILES_MAX;
         line = strchr(line, '\n')) {
        line++;
        if (*line && read_left_line(line, &files[count]))
            count++;
    }
    left_files_settle(files, count);
}
