// Resource lookups: a resource file of the fuzzed bytes is merged as
// load_resource_file merges the installation's "Nporx" (override True), and
// the fuzzed key and every key the plug-in looks up are read back with the
// lookup behind get_resource_string. The database is the resource manager's
// own, which needs no display. A key too long for the name buffer must give
// what its cut form gives; every copy must be a text and be given back.
#include <string.h>

#include <X11/Xresource.h>

#include "display/resources.h"
#include "display/status_texts.h"
#include "browser/browser_calls.h"
#include "support/fuzz_support.h"

namespace {

const char *const plugin_keys[] = {
    KEY_EMBEDDED_START,     KEY_EMBEDDED_INITIALIZE, KEY_EMBEDDED_LAUNCHED,
    KEY_EMBEDDED_STATUS,    KEY_AUTO_START,          KEY_EMBEDDED_NO_ENGINE,
    KEY_EMBEDDED_FAILED,    KEY_EMBEDDED_EMPTY_FILE,
};

// Characters of the key that fit the name buffer after "Nporx*".
const size_t key_room = RESOURCE_KEY_SIZE - 1 - (sizeof RESOURCE_NAME - 1) - 1;

// The value for key as an owned string; *found tells whether there was one.
std::string lookup(XrmDatabase database, const char *key, bool *found)
{
    char *copy = lookup_resource_string(database, key);
    *found = copy != nullptr;
    std::string value = copy ? copy : "";
    NPN_MemFree(copy);
    return value;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static bool once = [] {
        XrmInitialize();
        return true;
    }();
    (void)once;
    fuzz_install_browser();

    FuzzBytes in{data, size};
    // The first line is the key looked up; the rest is the resource file.
    std::string key = in.until('\n');
    std::string file_text = in.rest();
    std::string path =
        fuzz_write_file("Nporx", reinterpret_cast<const uint8_t *>(file_text.data()), file_text.size());

    XrmDatabase database = nullptr;
    XrmCombineFileDatabase(path.c_str(), &database, True);

    bool found = false;
    for (const char *plugin_key : plugin_keys)
        lookup(database, plugin_key, &found);

    const char *key_text = key.c_str(); // up to a NUL, as a caller's text
    std::string value = lookup(database, key_text, &found);
    size_t key_length = strlen(key_text);
    if (key_length > key_room) {
        std::string cut(key_text, key_room);
        bool cut_found = false;
        std::string cut_value = lookup(database, cut.c_str(), &cut_found);
        FUZZ_CHECK(found == cut_found && value == cut_value,
                   "a key of %zu characters differs from its cut form", key_length);
    }
    // The same key repeated past the buffer, to reach the cut on every input.
    std::string long_key;
    while (long_key.size() <= key_room)
        long_key += key_length ? key_text : "R_EMBEDDED_START.";
    lookup(database, long_key.c_str(), &found);

    XrmDestroyDatabase(database);
    FUZZ_CHECK(fuzz_live_blocks() == 0, "%ld copies not given back", fuzz_live_blocks());
    return 0;
}
