// Reader of the installation's settings file: "key = value" lines, ";" and
// "#" comment lines, keys compared without regard to case, a backslash at a
// line's end continuing the value on the next line.
#include "settings/config.h"

#include <stdio.h>
#include <string.h>
#include <strings.h>

#include "browser/browser_calls.h"

extern "C" {

const ConfigParam plugin_params[PLUGIN_PARAM_COUNT] = {
    {"Full-screen-test", CONFIG_STRING},
    {nullptr, 0},
};

char *plugin_param_values[PLUGIN_PARAM_COUNT];

} // extern "C"

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

static char *skip_blanks(char *p)
{
    while (is_blank(*p))
        p++;
    return p;
}

// True when the text from `from` to `end` finishes with a backslash directly
// before the newline.
static bool ends_with_continuation(const char *from, const char *end)
{
    return end - from >= 2 && end[-1] == '\n' && end[-2] == '\\';
}

// Appends the following lines of the file while the value ends with a
// backslash before its newline: each next line replaces backslash and
// newline, read into whatever room the line buffer has left. Returns the
// end of the value's text.
static char *join_continuations(FILE *file, char *line, char *value)
{
    char *end = value + strlen(value);
    char *from = value;
    while (ends_with_continuation(from, end)) {
        char *at = end - 2;
        int room = static_cast<int>(CONFIG_LINE_SIZE - (at - line));
        if (!fgets(at, room, file)) {
            *at = '\0';
            return at;
        }
        from = at;
        end = at + strlen(at);
    }
    return end;
}

// Returns the row of the table whose name matches key, or -1.
static int find_row(const ConfigParam *params, const char *key)
{
    for (int i = 0; params[i].type != 0; i++)
        if (strcasecmp(key, params[i].name) == 0)
            return i;
    return -1;
}

static void store_value(char **slot, const char *value, size_t length)
{
    if (*slot)
        NPN_MemFree(*slot);
    *slot = static_cast<char *>(NPN_MemAlloc(static_cast<uint32_t>(length + 1)));
    if (*slot)
        memcpy(*slot, value, length + 1);
}

// Handles one line read into `line`; may read continuation lines after it.
static void read_setting(FILE *file, char *line, const ConfigParam *params, char **values)
{
    char *key = skip_blanks(line);
    if (*key == '\0' || *key == '\n' || *key == ';' || *key == '#')
        return;

    char *key_end = key + 1;
    while (*key_end && *key_end != '\n' && !is_blank(*key_end) && *key_end != '=')
        key_end++;
    if (*key_end == '\0' || *key_end == '\n')
        return;
    char ended_by = *key_end;
    *key_end = '\0';

    int row = find_row(params, key);
    if (row < 0)
        return;

    char *value = skip_blanks(key_end + 1);
    if (ended_by != '=') {
        if (*value != '=')
            return;
        value = skip_blanks(value + 1);
    }
    if (*value == '\0' || *value == '\n')
        return; /* an empty value leaves the earlier one in place */

    char *end = join_continuations(file, line, value);
    if (end > value && end[-1] == '\n')
        *--end = '\0';
    while (end - value > 1 && is_blank(end[-1]))
        *--end = '\0';

    if (params[row].type == CONFIG_STRING)
        store_value(&values[row], value, static_cast<size_t>(end - value));
}

extern "C" {

int Get_config(const char *path, const ConfigParam *params, char **values)
{
    FILE *file = fopen(path, "re");
    if (!file)
        return 0;
    char line[CONFIG_LINE_SIZE];
    while (fgets(line, sizeof line, file))
        read_setting(file, line, params, values);
    fclose(file);
    return 1;
}

void Release_config(const ConfigParam *params, char **values)
{
    for (int i = 0; params[i].type != 0; i++) {
        if (params[i].type == CONFIG_STRING && values[i]) {
            NPN_MemFree(values[i]);
            values[i] = nullptr;
        }
    }
}

} // extern "C"
