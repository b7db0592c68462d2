// What a lock file says, as the browser process that finds it reads it:
// lock_text_decode of any bytes. A text it accepts holds only what a
// reader may act on (a display of one line that fits its field, at most
// 50 sessions each with an engine pid, at most 128 files each with a name
// of six letters or digits in one of the two folders), and encoding it
// again gives a text that reads back as the same record. A refused text
// leaves the record empty.
#include <stdio.h>
#include <string.h>

#include "handover/lock_text.h"
#include "support/fuzz_support.h"

namespace {

void check_accepted(const LockText &text)
{
    FUZZ_CHECK(memchr(text.display, '\0', sizeof text.display), "display without its end");
    FUZZ_CHECK(!strchr(text.display, '\n'), "display \"%s\" holds a newline", text.display);
    FUZZ_CHECK(text.session_count >= 0 && text.session_count <= LOCK_TEXT_SESSIONS_MAX, "%d sessions",
               text.session_count);
    for (int32_t i = 0; i < text.session_count; i++)
        FUZZ_CHECK(text.sessions[i].pid > 0, "session %d with pid %d", i, text.sessions[i].pid);
    FUZZ_CHECK(text.file_count >= 0 && text.file_count <= LOCK_TEXT_FILES_MAX, "%d files",
               text.file_count);
    for (int32_t i = 0; i < text.file_count; i++) {
        const LeftFile &f = text.files[i];
        FUZZ_CHECK(memchr(f.name, '\0', sizeof f.name) && left_name_valid(f.name), "file %d named \"%.*s\"",
                   i, static_cast<int>(sizeof f.name), f.name);
        FUZZ_CHECK(f.folder == LEFT_FOLDER_HOME || f.folder == LEFT_FOLDER_TMP, "file %d in folder %d", i,
                   f.folder);
        FUZZ_CHECK(f.pid >= 0, "file %d with pid %d", i, f.pid);
    }
}

// Field by field: what a reader acts on, not the padding.
bool same_text(const LockText &a, const LockText &b)
{
    if (strcmp(a.display, b.display) != 0 || a.session_count != b.session_count ||
        a.file_count != b.file_count)
        return false;
    for (int32_t i = 0; i < a.session_count; i++) {
        const LockSession &x = a.sessions[i], &y = b.sessions[i];
        if (x.pid != y.pid || x.start_time != y.start_time || x.checksum != y.checksum)
            return false;
    }
    for (int32_t i = 0; i < a.file_count; i++) {
        const LeftFile &x = a.files[i], &y = b.files[i];
        if (x.pid != y.pid || x.start_time != y.start_time || x.checksum_known != y.checksum_known ||
            (x.checksum_known && x.checksum != y.checksum) || x.folder != y.folder ||
            strcmp(x.name, y.name) != 0)
            return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static LockText text, again, empty;
    // What a refused text left behind would show here.
    memset(&text, 0xa5, sizeof text);
    if (!lock_text_decode(reinterpret_cast<const char *>(data), size, &text)) {
        FUZZ_CHECK(memcmp(&text, &empty, sizeof text) == 0,
                   "a refused text left display \"%.63s\", %d sessions, %d files", text.display,
                   text.session_count, text.file_count);
        return 0;
    }
    check_accepted(text);
    static char encoded[LOCK_TEXT_SIZE];
    size_t length = lock_text_encode(&text, encoded, sizeof encoded);
    FUZZ_CHECK(length > 0 && length < sizeof encoded, "an accepted text encodes to %zu bytes", length);
    FUZZ_CHECK(lock_text_decode(encoded, length, &again), "an encoded text is refused:\n%s", encoded);
    FUZZ_CHECK(same_text(text, again), "an encoded text reads back otherwise:\n%s", encoded);
    return 0;
}
