// Reception of the connection file: its bytes go to a private temporary
// file while the checksum runs over them; at the end a full-page instance
// starts the engine, an embedded one consults the session registry and the
// auto-start option.
#include "plugin/stream.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <cstdio>

#include "display/resources.h"
#include "persistence/registry.h"
#include "browser/browser_calls.h"
#include "persistence/checksum.h"
#include "plugin/entry.h"
#include "instance/records.h"
#include "session/held_engine.h"
#include "session/launch.h"

static const char home_template[] = "%s/.ORXClient/XXXXXX";
static const char fallback_template[] = "/tmp/XXXXXX";
static const char auto_start_value[] = "True";
enum { CHECKSUM_HEAD = 4 };

static PluginInstance *instance_record(NPP instance)
{
    return instance ? static_cast<PluginInstance *>(instance->pdata) : nullptr;
}

// Creates the temporary file from the template in path (completed in place).
// Close-on-exec: long-lived engines must not inherit the descriptor.
static int create_temp_file(char *path) { return mkostemp(path, O_CLOEXEC); }

static int create_in_home(char *path)
{
    const char *home = getenv("HOME");
    if (!home)
        return -1;
    int n = snprintf(path, TEMP_PATH_BUFFER_SIZE, home_template, home);
    if (n < 0 || n >= TEMP_PATH_BUFFER_SIZE)
        return -1;
    return create_temp_file(path);
}

extern "C" void release_stream_file(PluginInstance *inst)
{
    if (inst->temp_fd >= 0) {
        close(inst->temp_fd);
        inst->temp_fd = -1;
    }
    /* No engine reads this file (each got a copy of its own), and a
       connection file may hold credentials: it goes with the instance or
       with the stream it came from. */
    if (inst->temp_path) {
        unlink(inst->temp_path);
        NPN_MemFree(inst->temp_path);
        inst->temp_path = nullptr;
    }
    inst->stream = nullptr;
    inst->file_complete = 0;
}

// The stream whose bytes the instance's file takes: the one opened last,
// until it ends. Calls for any other (an earlier stream still delivering)
// change nothing.
static bool current_stream(const PluginInstance *inst, const NPStream *stream)
{
    return inst->temp_fd >= 0 && stream == inst->stream && (!stream || stream->pdata == inst);
}

extern "C" {

NPError NPP_NewStream(NPP instance, const char *, NPStream *stream, NPBool, uint16_t *stype)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = instance_record(instance);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    /* An earlier stream of the same instance is forgotten. */
    release_stream_file(inst);
    inst->checksum = 0;
    inst->checksum_started = 0;
    inst->checksum_head_length = 0;

    char path[TEMP_PATH_BUFFER_SIZE];
    inst->temp_fd = create_in_home(path);
    if (inst->temp_fd < 0) {
        memcpy(path, fallback_template, sizeof fallback_template);
        inst->temp_fd = create_temp_file(path);
        if (inst->temp_fd < 0)
            return NPERR_FILE_NOT_FOUND;
    }

    size_t length = strlen(path);
    inst->temp_path = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (!inst->temp_path) {
        /* Without its name the file could never be removed again. */
        close(inst->temp_fd);
        inst->temp_fd = -1;
        unlink(path);
        return NPERR_OUT_OF_MEMORY_ERROR;
    }
    memcpy(inst->temp_path, path, length + 1);
    inst->stream = stream;
    if (stream)
        stream->pdata = inst;
    if (stype)
        *stype = NP_NORMAL;
    return NPERR_NO_ERROR;
}

int32_t NPP_WriteReady(NPP, NPStream *) { return STREAMBUFSIZE; }

// The checksum starts on the first four bytes, however the browser splits
// them into blocks; until four have arrived they wait in the record.
static void checksum_bytes(PluginInstance *inst, const unsigned char *bytes, int32_t length)
{
    if (!inst->checksum_started) {
        while (length > 0 && inst->checksum_head_length < CHECKSUM_HEAD) {
            inst->checksum_head[inst->checksum_head_length++] = *bytes++;
            length--;
        }
        if (inst->checksum_head_length < CHECKSUM_HEAD)
            return;
        inst->checksum = StartCRC32(inst->checksum_head, CHECKSUM_HEAD);
        inst->checksum_started = 1;
    }
    inst->checksum = ContinueCRC32(inst->checksum, bytes, length);
}

// A file shorter than four bytes: its head is padded with zeros. An empty
// one never started the checksum, which stays the complement of zero.
static void finish_checksum(PluginInstance *inst)
{
    if (!inst->checksum_started && inst->checksum_head_length > 0) {
        unsigned char head[CHECKSUM_HEAD] = {0, 0, 0, 0};
        memcpy(head, inst->checksum_head, static_cast<size_t>(inst->checksum_head_length));
        inst->checksum = StartCRC32(head, CHECKSUM_HEAD);
        inst->checksum_started = 1;
    }
    inst->checksum = FinishCRC32(inst->checksum);
}

int32_t NPP_Write(NPP instance, NPStream *stream, int32_t, int32_t len, void *buffer)
{
    PluginInstance *inst = instance_record(instance);
    if (!inst || inst->temp_fd < 0)
        return 0;
    /* A stream another one has replaced: the browser may stop it. */
    if (!current_stream(inst, stream))
        return -1;
    if (len < 0 || (len > 0 && !buffer))
        return -1;
    const unsigned char *bytes = static_cast<const unsigned char *>(buffer);
    ssize_t written = write(inst->temp_fd, bytes, static_cast<size_t>(len));
    /* Only the bytes that reached the file count: the browser hands the
       rest again, or the stream fails. */
    if (written > 0)
        checksum_bytes(inst, bytes, static_cast<int32_t>(written));
    return static_cast<int32_t>(written);
}

// The auto-start option of the resource file: "True" in any letter case.
static bool auto_start_requested(Display *display)
{
    if (!display)
        return false;
    char *value = get_resource_string(display, KEY_AUTO_START);
    if (!value)
        return false;
    bool requested = strcasecmp(value, auto_start_value) == 0;
    NPN_MemFree(value);
    return requested;
}

NPError NPP_DestroyStream(NPP instance, NPStream *stream, NPReason reason)
{
    if (!instance)
        return NPERR_INVALID_INSTANCE_ERROR;
    PluginInstance *inst = instance_record(instance);
    if (!inst)
        return NPERR_INVALID_INSTANCE_ERROR;
    if (!current_stream(inst, stream))
        return NPERR_NO_ERROR;
    /* A launch runs page script, which may destroy the instance. */
    InstanceFrame frame(inst);

    close(inst->temp_fd);
    inst->temp_fd = -1;
    inst->stream = nullptr;
    if (reason != NPRES_DONE) {
        /* An interrupted download starts nothing, a click during it neither. */
        release_stream_file(inst);
        inst->start_requested = 0;
        return NPERR_NO_ERROR;
    }

    finish_checksum(inst);
    inst->file_complete = 1;

    if (inst->temp_path && inst->mode == NP_FULL && !launch_engine(inst))
        return NPERR_GENERIC_ERROR;
    if (inst->mode != NP_EMBED)
        return NPERR_NO_ERROR;

    /* Without a bound window there is neither a registry nor a resource
       database to consult: the first binding makes the decision. */
    if (!inst->display) {
        inst->stream_awaits_window = 1;
        return NPERR_NO_ERROR;
    }
    return finish_embedded_stream(inst);
}

NPError finish_embedded_stream(PluginInstance *inst)
{
    InstanceFrame frame(inst);
    /* A click that came during the download asked for this start. */
    bool clicked = inst->start_requested;
    inst->start_requested = 0;
    if (registry_match_at_stream_end(inst) || !frame.alive())
        return NPERR_NO_ERROR;
    /* A page that came back with its running engine keeps that session. */
    if ((!clicked && !auto_start_requested(inst->display)) || engine_alive(inst))
        return NPERR_NO_ERROR;
    bool started = launch_engine(inst);
    if (!frame.alive())
        return started ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    /* Remembered as a clicked engine is: otherwise its entry keeps no
       pid, goes with the instance, and the engine runs on unclaimed. */
    registry_record_engine(inst);
    return started ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
}

} // extern "C"
