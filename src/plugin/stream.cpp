// Reception of the connection file: its bytes go to the instance's private
// file (session/copies.h) while the checksum runs over them; the stream's
// end is a step of the session (session/transitions.h).
#include "plugin/stream.h"

#include <string.h>
#include <unistd.h>

#include "instance/instance_guard.h"
#include "instance/records.h"
#include "persistence/checksum.h"
#include "handover/handover.h"
#include "plugin/entry.h"
#include "session/copies.h"
#include "session/transitions.h"

enum { CHECKSUM_HEAD = 4 };

static PluginInstance *instance_record(NPP instance)
{
    return instance ? static_cast<PluginInstance *>(instance->pdata) : nullptr;
}

// The stream whose bytes the instance's file takes: the one opened last,
// until it ends. Calls for any other (an earlier stream still delivering)
// change nothing. The file stays open once it is whole: the engines' copies
// are made through its descriptor.
static bool current_stream(const PluginInstance *inst, const NPStream *stream)
{
    return inst->temp_fd >= 0 && !inst->file_complete && stream == inst->stream &&
           (!stream || stream->pdata == inst);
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

    NPError err = instance_file_create(inst);
    if (err == NPERR_FILE_NOT_FOUND)
        session_step(inst, SESSION_FILE_NOT_SAVED, nullptr);
    if (err != NPERR_NO_ERROR)
        return err;
    inst->stream = stream;
    if (stream)
        stream->pdata = inst;
    if (stype)
        *stype = NP_NORMAL;
    /* Named in the lock file from its first byte on, so that a crash
       during the download leaves no file that nothing names. */
    handover_publish();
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
    if (!inst || inst->temp_fd < 0 || inst->file_complete)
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
    if (written > 0) {
        checksum_bytes(inst, bytes, static_cast<int32_t>(written));
        inst->file_length += written;
    }
    return static_cast<int32_t>(written);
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

    inst->stream = nullptr;
    if (reason != NPRES_DONE)
        return session_step(inst, SESSION_STREAM_FAILED, nullptr);

    finish_checksum(inst);
    return session_step(inst, SESSION_STREAM_COMPLETE, nullptr);
}

} // extern "C"
