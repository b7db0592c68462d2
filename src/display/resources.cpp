// The resource file "Nporx" of the engine installation, merged into the
// display's resource database, and lookups of single keys in it.
#include "display/resources.h"

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include <X11/Intrinsic.h>
#include <X11/Xresource.h>

#include "browser/browser_calls.h"

static const char candidate_format[] = "%s/%s";

// Composes "<dir>/Nporx"; a folder too long for the buffer gives no candidate.
static bool compose_candidate(char *path, const char *dir)
{
    int n = snprintf(path, RESOURCE_PATH_SIZE, candidate_format, dir, RESOURCE_NAME);
    if (n < 0 || n >= RESOURCE_PATH_SIZE) {
        path[0] = '\0';
        return false;
    }
    return true;
}

static bool readable_candidate(char *path, const char *dir)
{
    if (compose_candidate(path, dir) && access(path, R_OK) == 0)
        return true;
    memset(path, 0, RESOURCE_PATH_SIZE);
    return false;
}

extern "C" void load_resource_file(Display *display, char *(*plugin_dir)(void), const char *fixed_dir)
{
    char path[RESOURCE_PATH_SIZE];
    memset(path, 0, sizeof path);

    const char *root = getenv("ORXROOT");
    bool found = root && readable_candidate(path, root);
    if (!found) {
        const char *dir = plugin_dir();
        found = dir && readable_candidate(path, dir);
    }
    /* The fixed place is merged without a test: a missing file changes nothing. */
    if (!found)
        compose_candidate(path, fixed_dir);

    XrmDatabase database = XtDatabase(display);
    XrmCombineFileDatabase(path, &database, True);
}

/* Every '.' or '*' starts a component; counting empty ones as well only
   errs towards refusing. */
static size_t resource_name_components(const char *name)
{
    size_t components = 1;
    for (const char *c = name; *c; c++)
        if (*c == '.' || *c == '*')
            components++;
    return components;
}

extern "C" char *get_resource_string(Display *display, const char *key)
{
    if (!display || !key)
        return nullptr;
    return lookup_resource_string(XtDatabase(display), key);
}

extern "C" char *lookup_resource_string(XrmDatabase database, const char *key)
{
    if (!key)
        return nullptr;
    char name[RESOURCE_KEY_SIZE];
    snprintf(name, sizeof name, "%s*%s", RESOURCE_NAME, key);
    /* Xlib splits the name into a fixed array of components on its stack
       and does not bound the count: a name of more components than that
       would overwrite the caller's frame. Such a name matches nothing. */
    if (resource_name_components(name) > RESOURCE_MAX_COMPONENTS)
        return nullptr;

    char *type = nullptr;
    XrmValue value = {0, nullptr};
    if (!XrmGetResource(database, name, name, &type, &value) || !value.addr)
        return nullptr;

    /* Values from a resource file count their terminator; one put into the
       database by other means might not, and the copy must be a text. */
    const char *bytes = static_cast<const char *>(value.addr);
    bool terminated = value.size > 0 && bytes[value.size - 1] == '\0';
    uint32_t size = value.size + (terminated ? 0 : 1);
    char *copy = static_cast<char *>(NPN_MemAlloc(size));
    if (!copy)
        return nullptr;
    memcpy(copy, bytes, value.size);
    copy[size - 1] = '\0';
    return copy;
}
