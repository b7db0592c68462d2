// A browser process's record as another process reads it back from the
// root window: process_record_decode of any bytes. A record it accepts
// holds only what the reader may act on (its lock file's six letters or
// digits, at most 50 sessions, each with an engine pid), and writing it
// again gives bytes that read back as the same record.
#include <string.h>

#include "persistence/process_record.h"
#include "support/fuzz_support.h"

namespace {

bool name_ok(const char *name) { return record_name_valid(name); }

bool same_record(const ProcessRecord &a, const ProcessRecord &b)
{
    if (strcmp(a.lock, b.lock) != 0 || a.session_count != b.session_count)
        return false;
    for (int32_t i = 0; i < a.session_count; i++) {
        const RecordSession &x = a.sessions[i], &y = b.sessions[i];
        if (x.instance_id != y.instance_id || x.pid != y.pid || x.checksum != y.checksum ||
            x.start_time != y.start_time)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static ProcessRecord record, again;
    if (!process_record_decode(data, size, &record)) {
        FUZZ_CHECK(record.session_count == 0, "a refused record kept %d sessions",
                   record.session_count);
        return 0;
    }
    FUZZ_CHECK(name_ok(record.lock), "lock letters \"%s\"", record.lock);
    FUZZ_CHECK(record.session_count >= 0 && record.session_count <= RECORD_SESSIONS_MAX,
               "%d sessions", record.session_count);
    for (int32_t i = 0; i < record.session_count; i++)
        FUZZ_CHECK(record.sessions[i].pid > 0, "session %d without an engine", i);
    static unsigned char bytes[RECORD_SIZE_MAX];
    size_t written = process_record_encode(&record, bytes);
    FUZZ_CHECK(process_record_decode(bytes, written, &again), "a written record is refused");
    FUZZ_CHECK(same_record(record, again), "a written record reads back otherwise");
    return 0;
}
