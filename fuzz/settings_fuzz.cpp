// The settings file reader: Get_config on a file of the fuzzed bytes, then
// Release_config. Every value must be a text the line buffer can hold, with
// neither newline nor trailing blanks, and every block must be given back.
#include <string.h>

#include "settings/config.h"
#include "support/fuzz_support.h"

namespace {

// The module's key, a second text key and a row of another type, so that
// matching among rows and the rows that store nothing are reached too.
const ConfigParam fuzz_params[] = {
    {"Full-screen-test", CONFIG_STRING},
    {"Second-key", CONFIG_STRING},
    {"Not-a-string", 2},
    {nullptr, 0},
};
const size_t row_count = sizeof fuzz_params / sizeof fuzz_params[0] - 1;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

void check_value(const char *value)
{
    size_t length = strlen(value);
    FUZZ_CHECK(length < CONFIG_LINE_SIZE, "value of %zu characters", length);
    FUZZ_CHECK(!strchr(value, '\n'), "newline in value \"%s\"", value);
    FUZZ_CHECK(length <= 1 || !is_blank(value[length - 1]), "trailing blank in \"%s\"", value);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzz_install_browser();
    std::string path = fuzz_write_file("config/plugin.ini", data, size);

    char *values[row_count + 1] = {};
    FUZZ_CHECK(Get_config(path.c_str(), fuzz_params, values) == 1, "file not read");
    for (size_t row = 0; row < row_count; row++) {
        if (fuzz_params[row].type != CONFIG_STRING)
            FUZZ_CHECK(!values[row], "row %zu of another type holds a value", row);
        else if (values[row])
            check_value(values[row]);
    }
    FUZZ_CHECK(!values[row_count], "the end row's slot was written");

    Release_config(fuzz_params, values);
    for (size_t row = 0; row < row_count; row++)
        FUZZ_CHECK(!values[row], "row %zu not released", row);
    FUZZ_CHECK(fuzz_live_blocks() == 0, "%ld blocks of the browser not given back",
               fuzz_live_blocks());
    return 0;
}
