// The version file reader: "pkginf/Ver.core." of the engine's folder holds
// the fuzzed bytes, and read_version_file and the three facts built on it
// read it into an answer buffer of exactly the size they are promised.
// Each value must be what the file's first line with the key gives, and
// each fact one of the answers it may give. On some inputs the engine path
// itself is a fuzzed text (it comes from the environment), so that a path
// too long for the version path buffer is met too.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/install_info.h"
#include "browser/identity.h"
#include "engine/locate.h"
#include "instance/records.h"
#include "support/fuzz_support.h"

namespace {

const char *const keys[] = {"ID_VERSION=", "LANGUAGE=", "INFO_FILE="};

// The value the first line that begins with key gives: the rest of that
// line's first piece (at most INSTALL_ANSWER_SIZE - 1 bytes) without its
// newline, as a text; false when no line begins with key.
bool expected_value(const std::string &file, const char *key, std::string *value)
{
    size_t key_length = strlen(key);
    for (size_t line = 0; line < file.size();) {
        size_t newline = file.find('\n', line);
        size_t line_end = newline == std::string::npos ? file.size() : newline + 1;
        size_t piece = std::min(line_end - line, static_cast<size_t>(INSTALL_ANSWER_SIZE - 1));
        if (piece >= key_length && file.compare(line, key_length, key) == 0) {
            std::string rest = file.substr(line + key_length, piece - key_length);
            if (!rest.empty() && rest.back() == '\n')
                rest.pop_back();
            *value = rest.c_str(); // the caller sees the text up to a zero byte
            return true;
        }
        line = line_end;
    }
    value->clear();
    return false;
}

bool is_accepted_version(const char *text)
{
    int major = 0, minor = 0, build = 0, used = 0;
    return sscanf(text, "%d.%d.%d%n", &major, &minor, &build, &used) == 3 &&
           static_cast<size_t>(used) >= strlen(text) && major > 5 && minor >= 0 && build >= 900;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzBytes in{data, size};
    bool fuzzed_engine_path = in.byte() & 1;
    std::string engine_path = fuzzed_engine_path ? in.until('\n') : fuzz_dir() + "/orxeng";
    std::string file = in.rest();
    fuzz_write_file("pkginf/Ver.core.", reinterpret_cast<const uint8_t *>(file.data()), file.size());
    remember_engine_path(engine_path.c_str());
    bool file_is_read = !fuzzed_engine_path;

    // Exactly the promised size, so that a write past it is caught.
    char *answer = static_cast<char *>(malloc(INSTALL_ANSWER_SIZE));
    for (const char *key : keys) {
        bool found = read_version_file(answer, key);
        if (!file_is_read) {
            // No such file under a fuzzed folder, except by chance.
            FUZZ_CHECK(found || answer[0] == '\0', "not found, yet \"%s\"", answer);
            continue;
        }
        std::string expected;
        bool expected_found = expected_value(file, key, &expected);
        FUZZ_CHECK(found == expected_found, "%s: found %d, expected %d", key, found, expected_found);
        FUZZ_CHECK(expected == answer, "%s: \"%s\", expected \"%s\"", key, answer, expected.c_str());
    }

    get_client_version(answer);
    FUZZ_CHECK(strcmp(answer, plugin_version) == 0 || is_accepted_version(answer),
               "version \"%s\" is neither accepted nor the plug-in's own", answer);
    get_client_language(answer);
    size_t length = strlen(answer);
    FUZZ_CHECK(length == 0 || length == 2 || strcmp(answer, "*") == 0, "language \"%s\"", answer);
    get_client_package_type(answer);
    FUZZ_CHECK(!strcmp(answer, "") || !strcmp(answer, "rpm") || !strcmp(answer, "deb") ||
                   !strcmp(answer, "tgz"),
               "package type \"%s\"", answer);
    free(answer);
    return 0;
}
