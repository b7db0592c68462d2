// A lock file's text, written and read (handover/lock_text.h).
#include "handover/lock_text.h"

#include <inttypes.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>

static const char no_display[] = "-";
static const char handed_on_line[] = "handed-on";

static bool name_char(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

extern "C" bool left_name_valid(const char *name)
{
    for (int i = 0; i < LEFT_FILE_NAME_LENGTH; i++)
        if (!name_char(name[i]))
            return false;
    return name[LEFT_FILE_NAME_LENGTH] == '\0';
}

// Appends to out what format makes, false when it does not fit whole.
static bool append(char *out, size_t size, size_t *at, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
static bool append(char *out, size_t size, size_t *at, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    int n = vsnprintf(out + *at, size - *at, format, args);
    va_end(args);
    if (n < 0 || static_cast<size_t>(n) >= size - *at)
        return false;
    *at += static_cast<size_t>(n);
    return true;
}

extern "C" size_t lock_text_encode(const LockText *text, char *out, size_t size)
{
    size_t at = 0;
    /* A display name is one line of at most LOCK_TAG_SIZE - 1 bytes. */
    char display[LOCK_TAG_SIZE];
    size_t length = strnlen(text->display, LOCK_TAG_SIZE - 1);
    memcpy(display, text->display, length);
    display[length] = '\0';
    display[strcspn(display, "\n")] = '\0';
    bool fits = size > 0 && append(out, size, &at, "%s\n", display[0] ? display : no_display);
    if (fits && text->handed_on)
        fits = append(out, size, &at, "%s\n", handed_on_line);
    for (int32_t i = 0; fits && i < text->session_count && i < LOCK_TEXT_SESSIONS_MAX; i++) {
        const LockSession *s = &text->sessions[i];
        fits = append(out, size, &at, "s %" PRId32 " %" PRIu64 " %08" PRIx32 "\n", s->pid,
                      s->start_time, s->checksum);
    }
    for (int32_t i = 0; fits && i < text->file_count && i < LOCK_TEXT_FILES_MAX; i++) {
        const LeftFile *f = &text->files[i];
        if (!left_name_valid(f->name))
            continue;
        char checksum[9] = "-";
        if (f->checksum_known)
            snprintf(checksum, sizeof checksum, "%08" PRIx32, f->checksum);
        fits = append(out, size, &at, "%c %s %s %" PRId32 " %" PRIu64 "\n", f->folder, f->name,
                      checksum, f->pid, f->start_time);
    }
    if (!fits) {
        if (size > 0)
            out[0] = '\0';
        return 0;
    }
    return at;
}

// One session line after its "s ".
static bool read_session(const char *line, LockSession *s)
{
    int pid = 0;
    unsigned long long start = 0;
    unsigned int checksum = 0;
    int used = 0;
    if (sscanf(line, "%d %llu %8x%n", &pid, &start, &checksum, &used) != 3 || pid <= 0 ||
        (line[used] != '\n' && line[used] != '\0'))
        return false;
    *s = LockSession{pid, start, checksum};
    return true;
}

// One file line.
static bool read_file(const char *line, LeftFile *file)
{
    char folder = 0;
    char name[LEFT_FILE_NAME_LENGTH + 2] = "";
    char checksum[10] = "";
    int pid = -1;
    unsigned long long start = 0;
    int used = 0;
    if (sscanf(line, "%c %7s %9s %d %llu%n", &folder, name, checksum, &pid, &start, &used) != 5 ||
        (line[used] != '\n' && line[used] != '\0') || !left_name_valid(name) || pid < 0 ||
        (folder != LEFT_FOLDER_HOME && folder != LEFT_FOLDER_TMP))
        return false;
    memset(file, 0, sizeof *file);
    file->folder = folder;
    memcpy(file->name, name, sizeof file->name);
    file->pid = pid;
    file->start_time = start;
    if (strcmp(checksum, "-") != 0) {
        char *end = nullptr;
        unsigned long value = strtoul(checksum, &end, 16);
        if (strlen(checksum) != 8 || *end != '\0')
            return false;
        file->checksum = static_cast<uint32_t>(value);
        file->checksum_known = 1;
    }
    return true;
}

// Takes one line of a text (terminated, without its end) into the record;
// false when the record has no room left for it.
static bool take_line(const char *line, LockText *text)
{
    if (line[0] == 's') {
        LockSession session;
        if (!read_session(line + 2, &session))
            return true;
        if (text->session_count == LOCK_TEXT_SESSIONS_MAX)
            return false;
        text->sessions[text->session_count++] = session;
        return true;
    }
    LeftFile file;
    if (!read_file(line, &file))
        return true;
    if (text->file_count == LOCK_TEXT_FILES_MAX)
        return false;
    text->files[text->file_count++] = file;
    return true;
}

extern "C" bool lock_text_decode(const char *bytes, size_t length, LockText *text)
{
    memset(text, 0, sizeof *text);
    const char *end = static_cast<const char *>(memchr(bytes, '\n', length));
    if (!end || end == bytes || static_cast<size_t>(end - bytes) >= LOCK_TAG_SIZE)
        return false;
    size_t tag = static_cast<size_t>(end - bytes);
    if (memchr(bytes, '\0', tag))
        return false;
    if (tag != sizeof no_display - 1 || memcmp(bytes, no_display, tag) != 0)
        memcpy(text->display, bytes, tag);
    const char *stop = bytes + length;
    for (const char *at = end + 1; at < stop;) {
        const char *next = static_cast<const char *>(memchr(at, '\n', static_cast<size_t>(stop - at)));
        size_t line_length = static_cast<size_t>((next ? next : stop) - at);
        /* Each line is read from a terminated copy; a line longer than any
           the plug-in writes is none of its lines. */
        char line[LOCK_TAG_SIZE + 64];
        if (line_length == sizeof handed_on_line - 1 && memcmp(at, handed_on_line, line_length) == 0)
            text->handed_on = 1;
        bool usable = line_length >= 2 && line_length < sizeof line && at[1] == ' ' &&
                      !memchr(at, '\0', line_length);
        if (usable) {
            memcpy(line, at, line_length);
            line[line_length] = '\0';
            if (!take_line(line, text)) {
                memset(text, 0, sizeof *text);
                return false;
            }
        }
        at = next ? next + 1 : stop;
    }
    return true;
}
