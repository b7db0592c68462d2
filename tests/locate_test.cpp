// Finding the plug-in's own directory in a memory map, the engine path's
// directory prefix, and the order in which the engine is searched for.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/locate.h"
#include "instance/records.h"
#include "support/plugin_fixture.h"
#include "support/test_env.h"

// --- the memory-map scan ----------------------------------------------------

namespace {

const size_t window_size = MAPS_WINDOW_SIZE;

// Mapping lines without any path, padded to `length` bytes (newline included).
std::string filler(size_t length)
{
    // A mapping without a path, so filler can sit anywhere in a map without adding a slash that
    // the scan could take for part of a directory.
    static const std::string line =
        "7f3a5c000000-7f3a5c021000 rw-p 00000000 00:00 0                          \n";
    std::string text;
    // Stops while more than one whole line is still to come, so the unsigned subtraction cannot
    // wrap and the last line is never a tiny stub unless the whole filler is short. A length of up
    // to two lines skips the loop.
    while (length - text.size() > 2 * line.size())
        text += line;
    size_t rest = length - text.size();
    // The remainder becomes one line of spaces whose newline counts as its last byte, which makes
    // the result exactly `length` bytes long. Only a length of zero leaves no remainder.
    if (rest > 0)
        text += std::string(rest - 1, ' ') + "\n";
    return text;
}

const std::string line_head = "7f3a5d000000-7f3a5d0a2000 r-xp 00000000 08:02 1310754    ";

std::string map_line(const std::string &path) { return line_head + path + "\n"; }

// A map in which "/nporx.so" of the line for dir begins exactly at file
// position `at`.
std::string map_with_occurrence_at(size_t at, const std::string &dir)
{
    // Needs `at` to be no less than the head plus the directory, or the unsigned subtraction below
    // wraps. With the 57-character head and a 24-character directory this is 81, so for `at` =
    // 2048 the filler is 1967 bytes and 1967 + 57 + 24 = 2048.
    size_t before = line_head.size() + dir.size();
    return filler(at - before) + map_line(dir + "/nporx.so") + filler(3000);
}

// One map and the directory the scan must report for it; nullopt stands for a null result from the
// scanner.
struct ScanCase {
    const char *name;
    std::string map;
    std::optional<std::string> dir;
};

std::vector<ScanCase> scan_cases()
{
    const std::string libs = map_line("/usr/lib/x86_64-linux-gnu/libc.so.6") +
                             map_line("/usr/lib/x86_64-linux-gnu/libX11.so.6.4.0");
    // The space is deliberate test data: a path in a map may contain one, so the directory cannot
    // be found by looking back to the nearest blank.
    const std::string dir = "/opt/web browser/plugins";
    // Directory components long enough that the line outgrows the window.
    std::string long_dir = "/srv";
    // Each component ends in the length reached so far, so no two are alike and a directory cut at
    // the wrong place shows up as a different string.
    while (long_dir.size() < 3 * window_size)
        long_dir += "/component" + std::to_string(long_dir.size());
    // What the scanner can still see of such a line is its last window_size bytes before the file
    // name. The expected directory therefore starts at the first separator inside that tail, not
    // at the real beginning of the path.
    std::string long_tail = long_dir.substr(long_dir.size() - window_size);
    std::string long_tail_dir = long_tail.substr(long_tail.find('/'));

    // The rules behind these cases: the match needs the separator before the name but not the end
    // of the name, so nporx.so.1 counts and libnporx.so does not. The first match is final, even
    // when no directory stands before it and the result is null.
    std::vector<ScanCase> cases = {
        {"in the first chunk", libs + map_line(dir + "/nporx.so") + libs, dir},
        {"far beyond the first chunk", filler(50000) + map_line(dir + "/nporx.so"), dir},
        {"first line of the file", map_line(dir + "/nporx.so"), dir},
        {"line holds only the path", dir + "/nporx.so\n", dir},
        {"first of several mappings decides",
         map_line("/first/nporx.so") + map_line("/second/nporx.so"), "/first"},
        {"file name continues: nporx.so.1", libs + map_line("/opt/a/nporx.so.1"), "/opt/a"},
        {"deleted copy", map_line("/tmp/x/nporx.so (deleted)"), "/tmp/x"},
        {"libnporx.so does not match", libs + map_line("/usr/lib/libnporx.so") + filler(9000),
         std::nullopt},
        {"libnporx.so skipped, later nporx.so found",
         map_line("/usr/lib/libnporx.so") + filler(5000) + map_line("/opt/b/nporx.so"), "/opt/b"},
        {"library at the root directory", libs + map_line("/nporx.so"), std::nullopt},
        {"pattern at the very start of the file", "/nporx.so\n" + libs, std::nullopt},
        {"a nameless first occurrence ends the scan",
         map_line("/nporx.so") + map_line("/opt/c/nporx.so"), std::nullopt},
        {"none at all", libs + filler(20000) + libs, std::nullopt},
        {"empty file", "", std::nullopt},
        {"line longer than the window", filler(100) + map_line(long_dir + "/nporx.so"),
         long_tail_dir},
        {"window of a long line holds no separator",
         filler(100) + map_line("/srv/" + std::string(window_size + 10, 'x') + "/nporx.so"),
         std::nullopt},
    };
    // Around the ends of the 2048-byte chunks and of the 8-byte overlaps.
    for (size_t at : {2030, 2039, 2040, 2044, 2047, 2048, 2049, 4079, 4080, 4087, 4088, 4096,
                      6120, 10200})
        cases.push_back({"occurrence near a chunk boundary", map_with_occurrence_at(at, dir), dir});
    // The directory itself straddles the boundary.
    cases.push_back({"directory straddles a chunk boundary",
                     filler(2040 - line_head.size() - 5) + map_line(dir + "/nporx.so"), dir});
    // In the straddling case the line starts at 2040 - 57 - 5 = 1978 and the path at 2035, so the
    // 24 directory characters run from 2035 to 2058, across both 2040 and 2048. The file name then
    // lies wholly in later data, and the directory must have been kept from the earlier chunk.
    return cases;
}

// How the scanner receives the bytes: a regular file, or a stream of
// packets, each read delivering exactly one piece of the given sizes.
struct Feed {
    const char *name;
    // Sizes are used in turn and start over at the end of the list. A packet larger than the
    // buffer offered by a read loses its excess, so a piece must not exceed what the scanner asks
    // for at once.
    std::vector<size_t> pieces; // empty: a regular file
};

// The pattern has nine characters, so single-byte reads force it to be put together from nine
// reads, while the larger sizes end reads just at or before a full chunk.
const Feed feeds[] = {
    {"regular file", {}},
    {"one byte per read", {1}},
    {"tiny uneven reads", {1, 7, 2, 9, 3, 8, 5}},
    {"mixed reads", {2048, 13, 2047, 1, 700, 9, 1500}},
};

// Runs the scan over `map` as delivered by `feed`; the directory, or nullopt.
std::optional<std::string> scan(const std::string &map, const Feed &feed, const TempDir &tmp)
{
    // One byte more than the window leaves room for the terminator. The fill is not zero, so a
    // result that the scanner failed to terminate does not look right by accident.
    std::vector<char> window(window_size + 1, '\x7f');
    char *found = nullptr;
    if (feed.pieces.empty()) {
        std::string path = tmp.write("maps", map);
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        found = scan_maps_for_plugin_dir(fd, window.data());
        close(fd);
    } else {
        int ends[2];
        // Unlike a pipe or a stream socket, a sequenced-packet socket keeps message boundaries, so
        // two sends are not merged into one read and the piece sizes reach the scanner as given.
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_SEQPACKET, 0, ends), 0);
        // Sending needs its own thread: a map larger than the socket's buffer would block the
        // sender before the scan had begun to read. The thread uses this function's locals by
        // reference and must be joined before they go away.
        std::thread writer([&] {
            size_t offset = 0;
            for (size_t i = 0; offset < map.size(); i++) {
                size_t n = std::min(feed.pieces[i % feed.pieces.size()], map.size() - offset);
                // MSG_NOSIGNAL turns the closed other end into an error return; without it the
                // SIGPIPE would end the whole test program.
                if (send(ends[1], map.data() + offset, n, MSG_NOSIGNAL) != ssize_t(n))
                    break; // the scanner stopped reading
                offset += n;
            }
            // Reached after the last piece and after a failed send alike. Closing gives the
            // scanner its end of file; without it a map with no match would leave the scan waiting
            // for more.
            close(ends[1]);
        });
        found = scan_maps_for_plugin_dir(ends[0], window.data());
        // Must come before the join. If the scan stopped at an early match, the writer may be
        // blocked in send on a full buffer, and only closing the reading end lets it fail and
        // finish.
        close(ends[0]);
        writer.join();
    }
    if (!found)
        return std::nullopt;
    // The result must point into the caller's window, not to separate storage, so it is copied
    // into a string before the window is destroyed.
    EXPECT_GE(found, window.data());
    EXPECT_LT(found, window.data() + window_size + 1);
    return std::string(found);
}

} // namespace

TEST(MapsScan, FindsTheDirectoryOfTheFirstOccurrenceWhateverTheReadSizes)
{
    TempDir tmp;
    // Every map runs with every feed, and the expected directory depends on the map alone: how the
    // bytes are split into reads must not change the answer.
    for (const ScanCase &c : scan_cases()) {
        for (const Feed &feed : feeds) {
            SCOPED_TRACE(std::string(c.name) + ", " + feed.name + ", map of " +
                         std::to_string(c.map.size()) + " bytes");
            EXPECT_EQ(scan(c.map, feed, tmp), c.dir);
        }
    }
}

// --- the directory prefix of an engine path ---------------------------------

TEST(RememberEnginePath, KeepsACopyAndTheDirectoryWithOneSeparator)
{
    struct Case {
        const char *path;
        int prefix_len;
    };
    // The length counts the directory and one separator: "/usr/lib/ORXClient/" gives 19, and
    // "/opt/x///orxeng" gives 7 because the extra separators are left out. A directory of a single
    // character, the root included, gives 0, as does a path with no separator. The cached path
    // itself keeps its doubled separators.
    const Case cases[] = {
        {"/usr/lib/ORXClient/orxeng", 19},
        {"/opt/x//orxeng", 7},
        {"/opt/x///orxeng", 7},
        {"ab/orxeng", 3},
        {"ab//orxeng", 3},
        {"a/orxeng", 0},
        {"a//orxeng", 0},
        {"//orxeng", 0},
        {"///orxeng", 0},
        {"/orxeng", 0},
        {"orxeng", 0},
        {"", 0},
        {"/opt/dir/", 9},
        {"rel/dir/orxeng", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.path);
        // A value no case expects, so a call that leaves the field alone is not taken for one that
        // found no prefix.
        global_state.engine_dir_prefix_len = -1;
        remember_engine_path(c.path);
        ASSERT_NE(global_state.engine_path_cache, nullptr);
        // Compares addresses, not text: the cache must own a copy, since the caller's string may
        // not last.
        EXPECT_NE(global_state.engine_path_cache, c.path);
        EXPECT_STREQ(global_state.engine_path_cache, c.path);
        EXPECT_EQ(global_state.engine_dir_prefix_len, c.prefix_len);
    }
    // The cached copy is heap memory. Clearing the pointer keeps later tests in this process from
    // using or freeing it again.
    free(global_state.engine_path_cache);
    global_state.engine_path_cache = nullptr;
}

TEST(IsExecutableFile, AcceptsOnlyExecutableRegularFiles)
{
    TempDir tmp;
    tmp.write("engine", "#!/bin/sh\n", 0755);
    tmp.write("plain", "data\n", 0644);
    tmp.mkdir("folder");
    symlink(tmp.file("engine").c_str(), tmp.file("link").c_str());
    symlink(tmp.file("folder").c_str(), tmp.file("folder-link").c_str());
    struct Case {
        const char *name;
        int expected;
    };
    // Links count as what they point to. The folder cases matter because directories normally have
    // execute permission too, so testing the permission alone would accept them.
    const Case cases[] = {
        {"engine", 1}, {"link", 1}, {"plain", 0}, {"folder", 0}, {"folder-link", 0}, {"missing", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(is_executable_file(tmp.file(c.name).c_str()), c.expected);
    }
}

// --- the engine search, through a loaded copy of the library ----------------

namespace {

// The engine path follows this prefix in parentheses, which makes the description text a window on
// the search result without access to the library's internals.
const std::string description_prefix = "ORX Plugin (LinuxArm) Version " NPORX_BUILD_VERSION " (";

std::string canonical(const std::string &path)
{
    // The kernel lists mapped files under their resolved paths, so a temporary folder reached
    // through a link would otherwise not compare equal. If it cannot be resolved, the path is
    // returned as given.
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) ? resolved : path;
}

const char engine_script[] = "#!/bin/sh\nexit 0\n";

// Clears every variable the search reads and points HOME at an empty
// folder, so the test machine's own settings do not leak in.
class EngineSearchBase : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        /* An engine installed in the fixed folder would be found where the
           test expects none: it is hidden before the search. */
        std::string why;
        if (!hide_installed_folder(ENGINE_FIXED_DIR, &why))
            GTEST_SKIP() << why;
        env_.unset("ORX_PLUGIN");
        env_.unset("ORXROOT");
        env_.set("HOME", home_.path());
    }
    void TearDown() override
    {
        // The copy's folder must be empty again before it is removed.
        if (!plugin_.dir.empty())
            unlink((plugin_.dir + "/orxeng").c_str());
        PluginTest::TearDown();
    }

    // What the description says when no engine was found: the bare name is
    // never run from the working directory.
    const std::string no_engine = "orxeng not installed";

    // The engine path as the description shows it; empty on failure.
    std::string described_engine_path()
    {
        const char *text = nullptr;
        EXPECT_EQ(plugin_.get_value(nullptr, NPPVpluginDescriptionString, &text), NPERR_NO_ERROR);
        // An empty description fails the prefix comparison first, so back() is not called on an
        // empty string.
        std::string description = text ? text : "";
        if (description.compare(0, description_prefix.size(), description_prefix) != 0 ||
            description.back() != ')') {
            // Records a failure because the empty return value alone is ambiguous: an empty
            // ORX_PLUGIN is also shown as an empty path.
            ADD_FAILURE() << "unexpected description: " << description;
            return "";
        }
        // Drops the prefix and the closing parenthesis. For a path of 9 characters the description
        // is 10 longer than the prefix, and 10 - 1 = 9 are kept.
        return description.substr(description_prefix.size(),
                                  description.size() - description_prefix.size() - 1);
    }

    std::string beside_plugin() const { return canonical(plugin_.dir) + "/orxeng"; }
    void put_engine_beside_plugin() const
    {
        std::string path = plugin_.dir + "/orxeng";
        FILE *f = fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        fputs(engine_script, f);
        fclose(f);
        // fopen creates files without execute permission, and the search passes over an engine
        // that is not executable.
        chmod(path.c_str(), 0755);
    }

    ScopedEnv env_;
    TempDir home_;
    TempDir root_;
};

} // namespace

// Unset and empty are separate settings: an empty ORXROOT still counts as set and keeps the search
// from the later places.
enum RootSetting {
    ROOT_UNSET,
    ROOT_WITH_ENGINE,
    ROOT_WITH_ENGINE_TRAILING_SEPARATOR,
    ROOT_WITHOUT_ENGINE,
    ROOT_ENGINE_IS_FOLDER,
    ROOT_ENGINE_NOT_EXECUTABLE,
    ROOT_EMPTY,
};

// The doubled form is the path as the search joins it: a root that already ends in a separator
// gets another one, and the result is not tidied up.
enum Found {
    FOUND_ORX_PLUGIN,
    FOUND_IN_ROOT,
    FOUND_IN_ROOT_DOUBLED,
    FOUND_BESIDE_PLUGIN,
    FOUND_IN_HOME,
    FOUND_FALLBACK,
};

// The two flags place engines even where another place should win, so a case proves the order and
// not just that some engine was found.
struct SearchCase {
    const char *name;
    const char *orx_plugin; // null: unset
    RootSetting root;
    bool beside_plugin; // an executable orxeng next to the loaded library
    bool in_home;       // and one at $HOME/ORXClient/linuxarm/orxeng
    Found found;
};

// GoogleTest finds this overload by the argument's type; without it a failure would print the raw
// bytes of the struct.
void PrintTo(const SearchCase &c, std::ostream *os) { *os << c.name; }

// ORX_PLUGIN is taken as it stands, even empty or naming a missing file, while the other places
// need an executable regular file. Once ORXROOT is set, a missing or unusable engine there leads
// straight to the fallback.
const SearchCase search_cases[] = {
    {"explicit path that does not exist", "/nonexistent/engine/orxeng", ROOT_WITH_ENGINE, true,
     true, FOUND_ORX_PLUGIN},
    {"explicit empty path", "", ROOT_WITH_ENGINE, true, true, FOUND_ORX_PLUGIN},
    {"root with engine", nullptr, ROOT_WITH_ENGINE, true, true, FOUND_IN_ROOT},
    {"root with trailing separator", nullptr, ROOT_WITH_ENGINE_TRAILING_SEPARATOR, false, false,
     FOUND_IN_ROOT_DOUBLED},
    {"root without engine blocks the other places", nullptr, ROOT_WITHOUT_ENGINE, true, true,
     FOUND_FALLBACK},
    {"empty root blocks the other places", nullptr, ROOT_EMPTY, true, true, FOUND_FALLBACK},
    {"folder named orxeng in root", nullptr, ROOT_ENGINE_IS_FOLDER, false, false, FOUND_FALLBACK},
    {"non-executable orxeng in root", nullptr, ROOT_ENGINE_NOT_EXECUTABLE, false, false,
     FOUND_FALLBACK},
    {"beside the plug-in beats home", nullptr, ROOT_UNSET, true, true, FOUND_BESIDE_PLUGIN},
    {"home", nullptr, ROOT_UNSET, false, true, FOUND_IN_HOME},
    {"nowhere", nullptr, ROOT_UNSET, false, false, FOUND_FALLBACK},
};

class EngineSearchTest : public EngineSearchBase,
                         public ::testing::WithParamInterface<SearchCase> {};

TEST_P(EngineSearchTest, FindsTheEngineInOrder)
{
    const SearchCase &c = GetParam();
    if (c.orx_plugin)
        env_.set("ORX_PLUGIN", c.orx_plugin);
    switch (c.root) {
    case ROOT_UNSET:
        break;
    case ROOT_WITH_ENGINE:
        root_.write("orxeng", engine_script, 0755);
        env_.set("ORXROOT", root_.path());
        break;
    case ROOT_WITH_ENGINE_TRAILING_SEPARATOR:
        root_.write("orxeng", engine_script, 0755);
        env_.set("ORXROOT", root_.path() + "/");
        break;
    case ROOT_WITHOUT_ENGINE:
        env_.set("ORXROOT", root_.path());
        break;
    case ROOT_ENGINE_IS_FOLDER:
        root_.mkdir("orxeng");
        env_.set("ORXROOT", root_.path());
        break;
    case ROOT_ENGINE_NOT_EXECUTABLE:
        root_.write("orxeng", engine_script, 0644);
        env_.set("ORXROOT", root_.path());
        break;
    case ROOT_EMPTY:
        env_.set("ORXROOT", "");
        break;
    }
    if (c.beside_plugin)
        put_engine_beside_plugin();
    if (c.in_home)
        home_.write("ORXClient/linuxarm/orxeng", engine_script, 0755);

    std::string expected;
    switch (c.found) {
    case FOUND_ORX_PLUGIN:
        expected = c.orx_plugin;
        break;
    case FOUND_IN_ROOT:
        expected = root_.path() + "/orxeng";
        break;
    case FOUND_IN_ROOT_DOUBLED:
        expected = root_.path() + "//orxeng";
        break;
    case FOUND_BESIDE_PLUGIN:
        expected = beside_plugin();
        break;
    case FOUND_IN_HOME:
        expected = home_.path() + "/ORXClient/linuxarm/orxeng";
        break;
    case FOUND_FALLBACK:
        expected = no_engine;
        break;
    }

    EXPECT_EQ(described_engine_path(), expected) << "before NP_Initialize";
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(described_engine_path(), expected) << "after NP_Initialize";
}

// GoogleTest accepts only letters, digits and underscores in these names and wants them unique in
// the suite, so two case names must not differ in punctuation alone. "root with engine" becomes
// root_with_engine.
static std::string search_case_name(const ::testing::TestParamInfo<SearchCase> &info)
{
    std::string name;
    // The cast is needed because isalnum is undefined for negative values, which plain char can
    // hold.
    for (const char *p = info.param.name; *p; p++)
        name += isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Locations, EngineSearchTest, ::testing::ValuesIn(search_cases),
                         search_case_name);

// Values padded with separators to an exact candidate length: a candidate
// one character over its limit is skipped as a whole, never cut short.
enum PaddedVariable { PAD_ORX_PLUGIN, PAD_ORXROOT, PAD_HOME };

struct LengthCase {
    PaddedVariable variable;
    size_t candidate_length; // characters, terminator not counted
    bool accepted;
};

void PrintTo(const LengthCase &c, std::ostream *os)
{
    *os << "variable " << c.variable << ", candidate of " << c.candidate_length;
}

// Each pair holds the longest length accepted and the first one refused. The limit for HOME is one
// character lower than for the other two.
const LengthCase length_cases[] = {
    {PAD_ORX_PLUGIN, 2047, true},
    {PAD_ORX_PLUGIN, 2048, false},
    {PAD_ORXROOT, 2047, true},
    {PAD_ORXROOT, 2048, false},
    {PAD_HOME, 2046, true},
    {PAD_HOME, 2047, false},
};

class EngineSearchLengthTest : public EngineSearchBase,
                               public ::testing::WithParamInterface<LengthCase> {};

TEST_P(EngineSearchLengthTest, SkipsCandidatesThatDoNotFit)
{
    const LengthCase &c = GetParam();
    std::string expected;
    switch (c.variable) {
    case PAD_ORX_PLUGIN: {
        // Not checked for existence; when too long the search goes on to ORXROOT.
        std::string value = root_.path() + "/";
        value += std::string(c.candidate_length - value.size() - 6, '/') + "orxeng";
        env_.set("ORX_PLUGIN", value);
        root_.write("orxeng", engine_script, 0755);
        env_.set("ORXROOT", root_.path());
        expected = c.accepted ? value : root_.path() + "/orxeng";
        break;
    }
    case PAD_ORXROOT: {
        root_.write("orxeng", engine_script, 0755);
        std::string value =
            root_.path() + std::string(c.candidate_length - root_.path().size() - 7, '/');
        env_.set("ORXROOT", value);
        expected = c.accepted ? value + "/orxeng" : no_engine;
        break;
    }
    case PAD_HOME: {
        const std::string suffix = "/ORXClient/linuxarm/orxeng";
        home_.write("ORXClient/linuxarm/orxeng", engine_script, 0755);
        size_t padding = c.candidate_length - home_.path().size() - suffix.size();
        std::string value = home_.path() + std::string(padding, '/');
        env_.set("HOME", value);
        expected = c.accepted ? value + suffix : no_engine;
        break;
    }
    }
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(described_engine_path(), expected);
}

static std::string length_case_name(const ::testing::TestParamInfo<LengthCase> &info)
{
    // Indexed by PaddedVariable, so the order here must follow that enum.
    static const char *const names[] = {"ORX_PLUGIN", "ORXROOT", "HOME"};
    return std::string(names[info.param.variable]) + "_" +
           std::to_string(info.param.candidate_length);
}

INSTANTIATE_TEST_SUITE_P(Limits, EngineSearchLengthTest, ::testing::ValuesIn(length_cases),
                         length_case_name);

using EngineCacheTest = EngineSearchBase;

TEST_F(EngineCacheTest, SearchesOncePerStartUp)
{
    std::string engine = root_.write("orxeng", engine_script, 0755);
    env_.set("ORXROOT", root_.path());

    EXPECT_EQ(described_engine_path(), engine) << "the description query searches by itself";
    // With the file gone, the same answer can only come from the cache; a new search would end in
    // the fallback.
    unlink(engine.c_str());
    EXPECT_EQ(described_engine_path(), engine) << "kept after the engine went away";
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(described_engine_path(), engine) << "start-up reuses the cached path";

    shutdown();
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(described_engine_path(), no_engine) << "a new start-up searches again";

    // The engine is back but nothing was restarted, so the fallback must stay until the next
    // shut-down and start-up.
    root_.write("orxeng", engine_script, 0755);
    EXPECT_EQ(described_engine_path(), no_engine) << "the fallback is cached like a found path";
    shutdown();
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(described_engine_path(), engine);
}

// The settings file is read from the engine's folder, whether or not the
// engine file is there.
TEST_F(EngineCacheTest, ReadsTheSettingsBesideTheEngine)
{
    struct Case {
        const char *engine; // below root_
        const char *settings;
    };
    // No engine file is created in any case; ORX_PLUGIN is not checked, so its directory alone
    // leads to the settings. The doubled separator must give the same settings path as the single
    // one.
    const Case cases[] = {
        {"bin/orxeng", "bin/config/plugin.ini"},
        {"bin//orxeng", "bin/config/plugin.ini"},
        {"deeper/bin/orxeng", "deeper/bin/config/plugin.ini"},
    };
    // The array belongs to the loaded copy of the library, so it is looked up by symbol. Its
    // entries are filled at start-up and set back to null at shut-down.
    auto values = symbol<char **>("plugin_param_values");
    ASSERT_NE(values, nullptr);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.engine);
        // The marker names the settings file it was written to, so a value read from another
        // folder would not match.
        std::string marker = std::string("page.test('") + c.settings + "')";
        root_.write(c.settings, std::string("Full-screen-test = ") + marker + "\n");
        env_.set("ORX_PLUGIN", root_.file(c.engine));
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
        ASSERT_NE(values[0], nullptr);
        EXPECT_STREQ(values[0], marker.c_str());
        shutdown();
        EXPECT_EQ(values[0], nullptr) << "released at shut-down";
        // Removes the file so that the next case cannot pass by reading settings left over from
        // this one.
        unlink(root_.file(c.settings).c_str());
    }
}
