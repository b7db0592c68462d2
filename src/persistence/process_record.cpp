// The record a browser process keeps of its sessions on the X server
// (persistence/process_record.h): its bytes, written and read.
#include "persistence/process_record.h"

#include <string.h>

static const unsigned char record_magic[8] = {'N', 'P', 'O', 'R', 'X', 'B', '1', 0};

enum { MAGIC_SIZE = 8, LOCK_FIELD = 8, COUNTS_FIELD = 16 };

static void put_u16(unsigned char *at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

static void put_u32(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

static void put_u64(unsigned char *at, uint64_t value)
{
    for (int i = 0; i < 8; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

static uint32_t get_u16(const unsigned char *at) { return at[0] | static_cast<uint32_t>(at[1]) << 8; }

static uint32_t get_u32(const unsigned char *at)
{
    uint32_t value = 0;
    for (int i = 3; i >= 0; i--)
        value = value << 8 | at[i];
    return value;
}

static uint64_t get_u64(const unsigned char *at)
{
    uint64_t value = 0;
    for (int i = 7; i >= 0; i--)
        value = value << 8 | at[i];
    return value;
}

static bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

extern "C" bool record_name_valid(const char *name)
{
    for (int i = 0; i < RECORD_NAME_LENGTH; i++)
        if (!name_char(name[i]))
            return false;
    return name[RECORD_NAME_LENGTH] == '\0';
}

extern "C" bool process_record_property(const char *lock, char *name)
{
    name[0] = '\0';
    if (!record_name_valid(lock))
        return false;
    memcpy(name, PROCESS_RECORD_PREFIX, sizeof PROCESS_RECORD_PREFIX - 1);
    memcpy(name + sizeof PROCESS_RECORD_PREFIX - 1, lock, RECORD_NAME_LENGTH + 1);
    return true;
}

extern "C" size_t process_record_encode(const ProcessRecord *record, unsigned char *out)
{
    int32_t sessions = record->session_count;
    if (sessions < 0 || sessions > RECORD_SESSIONS_MAX)
        sessions = 0;
    size_t size = RECORD_HEADER_SIZE + static_cast<size_t>(sessions) * RECORD_SESSION_SIZE;
    memset(out, 0, size);
    memcpy(out, record_magic, MAGIC_SIZE);
    if (record_name_valid(record->lock))
        memcpy(out + LOCK_FIELD, record->lock, RECORD_NAME_LENGTH);
    put_u16(out + COUNTS_FIELD, static_cast<uint32_t>(sessions));
    unsigned char *at = out + RECORD_HEADER_SIZE;
    for (int32_t i = 0; i < sessions; i++, at += RECORD_SESSION_SIZE) {
        const RecordSession *s = &record->sessions[i];
        put_u32(at, static_cast<uint32_t>(s->instance_id));
        put_u32(at + 4, static_cast<uint32_t>(s->pid));
        put_u32(at + 8, s->checksum);
        put_u64(at + 16, s->start_time);
    }
    return size;
}

extern "C" bool process_record_decode(const unsigned char *bytes, size_t size,
                                      ProcessRecord *record)
{
    memset(record, 0, sizeof *record);
    if (size < RECORD_HEADER_SIZE || memcmp(bytes, record_magic, MAGIC_SIZE) != 0)
        return false;
    uint32_t sessions = get_u16(bytes + COUNTS_FIELD);
    if (sessions > RECORD_SESSIONS_MAX || size != RECORD_HEADER_SIZE + sessions * RECORD_SESSION_SIZE)
        return false;
    char lock[RECORD_NAME_LENGTH + 1];
    memcpy(lock, bytes + LOCK_FIELD, RECORD_NAME_LENGTH);
    lock[RECORD_NAME_LENGTH] = '\0';
    if (!record_name_valid(lock))
        return false;
    memcpy(record->lock, lock, sizeof lock);
    const unsigned char *at = bytes + RECORD_HEADER_SIZE;
    for (uint32_t i = 0; i < sessions; i++, at += RECORD_SESSION_SIZE) {
        RecordSession *s = &record->sessions[record->session_count];
        s->instance_id = static_cast<int32_t>(get_u32(at));
        s->pid = static_cast<int32_t>(get_u32(at + 4));
        s->checksum = get_u32(at + 8);
        s->start_time = get_u64(at + 16);
        if (s->pid > 0)
            record->session_count++;
    }
    return true;
}
