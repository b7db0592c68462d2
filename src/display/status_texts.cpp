// Built-in texts, and the lookup of a text by its key.
#include "display/status_texts.h"

#include <string.h>

#include "display/resources.h"
#include "browser/browser_calls.h"

// The same words as the default resource file data/Nporx.
static const struct {
    const char *key;
    const char *text;
} builtin_texts[] = {
    {KEY_EMBEDDED_START, "Click here to start the remote session"},
    {KEY_EMBEDDED_INITIALIZE, "Starting the remote session, please wait..."},
    {KEY_EMBEDDED_LAUNCHED, "The remote session is running"},
    {KEY_EMBEDDED_STATUS, "Starting the remote session..."},
    {KEY_EMBEDDED_NO_ENGINE, "The remote session cannot start: its engine orxeng is not installed"},
    {KEY_EMBEDDED_FAILED, "The remote session could not be started; click here to try again"},
    {KEY_EMBEDDED_EMPTY_FILE, "The page delivered an empty connection file; nothing to start"},
    {KEY_EMBEDDED_NOT_SAVED, "The connection file could not be saved; tried:"},
    {KEY_NO_HANDOVER, "Starting the remote session; it ends with this browser (no private folder for its lock file)"},
};

extern "C" const char *builtin_status_text(const char *key)
{
    // The match is exact and case-sensitive, and strcmp needs a non-null key. The result points
    // into the static table, so it must not be released.
    for (const auto &entry : builtin_texts)
        if (strcmp(entry.key, key) == 0)
            return entry.text;
    return nullptr;
}

extern "C" char *get_status_text(Display *display, const char *key)
{
    char *text = display ? get_resource_string(display, key) : nullptr;
    // An empty resource value still arrives as a non-null copy of one byte, so it wins over the
    // built-in text.
    if (text)
        return text;
    const char *builtin = builtin_status_text(key);
    if (!builtin)
        return nullptr;
    // The extra byte lets memcpy carry the terminator along: "The remote session is running" has
    // 29 characters and takes 30 bytes.
    size_t size = strlen(builtin) + 1;
    // Copying the constant lets callers such as paint_area pass either kind of text to
    // NPN_MemFree.
    char *copy = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(size)));
    if (copy)
        memcpy(copy, builtin, size);
    return copy;
}
