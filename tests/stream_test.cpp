// Reception of the connection file through the dlopen'd library: where the
// private temporary file goes, what it holds, the checksum across block
// splits, and what an interrupted or failing stream leaves behind.
#include "support/plugin_fixture.h"
#include "support/xt_page.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "instance/records.h"
#include "support/engine_log.h"

namespace {

// Types for the checksum functions looked up by name in the loaded library. The int32_t is a byte
// count, and the uint32_t is the running register that the caller carries from start through
// continue to finish.
typedef uint32_t (*StartFn)(const unsigned char *, int32_t);
typedef uint32_t (*ContinueFn)(uint32_t, const unsigned char *, int32_t);
typedef uint32_t (*FinishFn)(uint32_t);

// The answer expected of writeready both for an open stream and for an instance whose pdata is
// null.
const int32_t kStreamBufSize = 0x0FFFFFFF;

// Gives null as long as pdata is null. The strings and descriptors in the record change with the
// next stream and end with the instance, so tests copy temp_path into a std::string when they need
// it later.
PluginInstance *record(BrowserInstance &b) { return static_cast<PluginInstance *>(b.npp.pdata); }

// The files in a folder, without "." and "..".
std::vector<std::string> folder_entries(const std::string &dir)
{
    std::vector<std::string> names;
    std::string command = "ls -A '" + dir + "'";
    // A listing that can't be started looks like an empty folder. The test that expects no files
    // therefore also expects exactly one a little later, which a broken listing would not give.
    FILE *ls = popen(command.c_str(), "r");
    if (!ls)
        return names;
    char line[4096];
    while (fgets(line, sizeof line, ls)) {
        // strcspn gives the index of the newline, or the length if there is none, so a last line
        // without a newline keeps all its characters: "abc\n" is cut at index 3.
        line[strcspn(line, "\n")] = '\0';
        names.push_back(line);
    }
    pclose(ls);
    return names;
}

// Fixture with a private home folder and one NPStream that the helpers pass to the plugin's
// function table. open_stream must succeed before write_block has a file to fill, and end_stream
// closes that file.
class StreamTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // The environment is set before initialize(), so whatever the plugin reads there, then or
        // later, already names the test's own home, engine and log.
        env_.set("HOME", home_.path());
        env_.set("ORX_PLUGIN", nporx_engine_path());
        env_.set("ORXENG_LOG", home_.file("engine.log"));
        env_.unset("ORXENG_EXIT_AT_ONCE");
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    }

    void TearDown() override
    {
        // A net for tests that stop at a failed ASSERT. After a passing test the plugin has
        // normally removed these files itself, and unlink on a missing path just fails without
        // harm.
        for (const std::string &path : made_files_)
            unlink(path.c_str());
        PluginTest::TearDown();
    }

    NPError open_stream(BrowserInstance &b)
    {
        // NP_NORMAL is 1, so starting from 0 makes the check below prove that newstream really
        // stored the type.
        uint16_t stype = 0;
        NPError err = plugin_.funcs.newstream(&b.npp, "application/x-orx", &stream_, 0, &stype);
        PluginInstance *inst = record(b);
        if (err == NPERR_NO_ERROR) {
            EXPECT_EQ(stype, NP_NORMAL);
            // The path is noted at once, while it is known, so that TearDown can remove the file
            // even if the test ends before the instance is destroyed.
            if (inst && inst->temp_path)
                made_files_.push_back(inst->temp_path);
        }
        return err;
    }

    // Returns the plugin's own answer: the byte count when written, 0 when no file is open, -1
    // when the write fails. The cast is needed because the NPAPI write call takes a non-const
    // buffer.
    int32_t write_block(BrowserInstance &b, const std::string &bytes, int32_t offset = 0)
    {
        return plugin_.funcs.write(&b.npp, &stream_, offset, static_cast<int32_t>(bytes.size()),
                                   const_cast<char *>(bytes.data()));
    }

    // The reason decides the file's fate: NPRES_DONE keeps it as complete, while the other reasons
    // tested here remove it. The call reports NPERR_NO_ERROR in both cases.
    NPError end_stream(BrowserInstance &b, NPReason reason = NPRES_DONE)
    {
        return plugin_.funcs.destroystream(&b.npp, &stream_, reason);
    }

    // The checksum of bytes started on one block, continued over the rest.
    uint32_t checksum_of(const std::string &head, const std::string &rest)
    {
        // The expected value comes from the library's own functions, so comparing with it shows
        // that blocks are chained correctly, not that the algorithm is right. Literal checksums in
        // the tests pin that down.
        auto start = symbol<StartFn>("StartCRC32");
        auto next = symbol<ContinueFn>("ContinueCRC32");
        auto finish = symbol<FinishFn>("FinishCRC32");
        uint32_t reg = start(reinterpret_cast<const unsigned char *>(head.data()),
                             static_cast<int32_t>(head.size()));
        reg = next(reg, reinterpret_cast<const unsigned char *>(rest.data()),
                   static_cast<int32_t>(rest.size()));
        return finish(reg);
    }

    // Declared before env_ and so destroyed after it: the folder that HOME names outlives the
    // object that set HOME.
    TempDir home_;
    ScopedEnv env_;
    NPStream stream_{};
    std::vector<std::string> made_files_;
};

// --- the temporary file ---------------------------------------------------

struct PlaceCase {
    const char *name;
    enum { HOME_SET, HOME_UNSET, HOME_TOO_LONG } home;
    bool client_folder; // $HOME/.ORXClient exists
    bool in_home;       // expected in $HOME/.ORXClient, else in /tmp
};

TEST_F(StreamTest, TemporaryFileIsPrivateAndInTheRightFolder)
{
    const PlaceCase cases[] = {
        {"home with .ORXClient", PlaceCase::HOME_SET, true, true},
        {"home without .ORXClient", PlaceCase::HOME_SET, false, false},
        {"HOME unset", PlaceCase::HOME_UNSET, false, false},
        {"HOME too long for the name buffer", PlaceCase::HOME_TOO_LONG, false, false},
    };
    for (const PlaceCase &c : cases) {
        SCOPED_TRACE(c.name);
        TempDir home;
        ScopedEnv env;
        // The folder has to exist before the stream opens, since the plugin is expected to fall
        // back to /tmp rather than create it.
        if (c.client_folder)
            home.mkdir(".ORXClient");
        // These settings override the fixture's HOME for one row. The long value is a slash plus
        // TEMP_PATH_BUFFER_SIZE letters, so it overflows the name buffer even before the folder
        // and file name are added.
        if (c.home == PlaceCase::HOME_SET)
            env.set("HOME", home.path());
        else if (c.home == PlaceCase::HOME_UNSET)
            env.unset("HOME");
        else
            env.set("HOME", "/" + std::string(TEMP_PATH_BUFFER_SIZE, 'h'));

        BrowserInstance b;
        ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
        ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
        PluginInstance *inst = record(b);
        ASSERT_NE(inst->temp_path, nullptr);
        // A copy, because the file is looked for again after destroy_instance, when the record can
        // no longer be read.
        std::string path = inst->temp_path;
        std::string folder = c.in_home ? home.path() + "/.ORXClient/" : "/tmp/";
        // Compares just the leading folder.size() characters, which makes it a test for the
        // prefix.
        ASSERT_EQ(path.compare(0, folder.size(), folder), 0) << path;
        // Exactly six characters follow the folder, so a name in /tmp/ has 5 + 6 = 11 characters.
        // The length also rules out a further subfolder with a longer name.
        EXPECT_EQ(path.size(), folder.size() + 6) << path;

        struct stat st;
        ASSERT_EQ(stat(path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISREG(st.st_mode));
        // The mask drops the file type but keeps the set-id and sticky bits, so 0600 means read
        // and write for the owner and nothing else at all.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, getuid());
        ASSERT_GE(inst->temp_fd, 0);
        EXPECT_TRUE(fcntl(inst->temp_fd, F_GETFD) & FD_CLOEXEC) << "engines would inherit it";

        EXPECT_EQ(write_block(b, "conn"), 4);
        EXPECT_EQ(end_stream(b), NPERR_NO_ERROR);
        EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
        browser_free_saved(b.saved);
        // No engine was started with the completed file: it goes with its
        // instance (connection files may hold credentials).
        EXPECT_EQ(access(path.c_str(), F_OK), -1) << path;
    }
}

// --- bytes and checksum ---------------------------------------------------

struct SplitCase {
    const char *name;
    std::vector<size_t> blocks; // sizes, in order; their sum is the data length
    // The checksum is that of the data however it is split: a short first
    // block waits for the bytes that complete the first four.
};

TEST_F(StreamTest, BytesAndChecksumAcrossBlockSplits)
{
    std::string digits = "123456789";
    std::string binary;
    // Holds each byte value once. Bytes from 0x80 up show whether a signed char gets into the
    // checksum, and the zero shows whether the data is handled as a C string.
    for (int i = 0; i < 256; i++)
        binary.push_back(static_cast<char>(255 - i)); // high bytes first, a zero at the end

    // Rows point at the two strings instead of copying them, so that the address can later tell
    // whether a row uses the digits.
    const struct {
        const std::string *data;
        SplitCase split;
    } cases[] = {
        {&digits, {"one block", {9}}},
        {&digits, {"first block of four", {4, 5}}},
        {&digits, {"first block of five", {5, 4}}},
        {&digits, {"bytes one by one after four", {4, 1, 1, 1, 1, 1}}},
        {&digits, {"an empty block at the end", {9, 0}}},
        {&digits, {"first block of two", {2, 7}}},
        {&digits, {"first block of one", {1, 8}}},
        {&digits, {"first block of three", {3, 6}}},
        {&digits, {"empty first block", {0, 9}}},
        {&binary, {"binary in one block", {256}}},
        {&binary, {"binary in uneven blocks", {7, 100, 1, 148}}},
        {&binary, {"binary with a two-byte head", {2, 254}}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.split.name);
        const std::string &data = *c.data;
        BrowserInstance b;
        ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
        ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
        EXPECT_EQ(plugin_.funcs.writeready(&b.npp, &stream_), kStreamBufSize);
        size_t at = 0;
        // For the sizes 2 and 7 the calls are offset 0 with 2 bytes, then offset 2 with 7, and at
        // ends at 9. Each call must report its full size, an empty block reporting 0.
        for (size_t size : c.split.blocks) {
            // Blocks point into one buffer, as a browser's often do: what
            // follows a short first block is the next data, not zeros.
            EXPECT_EQ(plugin_.funcs.write(&b.npp, &stream_, static_cast<int32_t>(at),
                                          static_cast<int32_t>(size),
                                          const_cast<char *>(data.data()) + at),
                      static_cast<int32_t>(size));
            at += size;
        }
        // Guards the table itself: a row whose sizes don't add up to the data length stops here
        // instead of failing as a wrong file or checksum.
        ASSERT_EQ(at, data.size());
        ASSERT_EQ(end_stream(b), NPERR_NO_ERROR);
        PluginInstance *inst = record(b);
        // The completed file stays until the instance ends or another stream opens, so it must be
        // read before destroy_instance.
        EXPECT_EQ(read_file(inst->temp_path), data);

        EXPECT_EQ(inst->checksum, checksum_of(data, ""));
        if (&data == &digits) {
            // The comparison above has the library on both sides, so an error shared by both would
            // pass. This fixed number would catch it.
            EXPECT_EQ(inst->checksum, 0x74527081u);
        }
        EXPECT_EQ(inst->launch_state, LAUNCH_START) << "an embedded stream without window launches nothing";
        EXPECT_EQ(inst->engine_pid, 0);
        EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
        browser_free_saved(b.saved);
    }
}

TEST_F(StreamTest, StreamWithoutBlocksGivesTheComplementOfZero)
{
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    ASSERT_EQ(end_stream(b), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    // No block arrived, so the register was never started and is still 0. Finishing inverts its
    // bits, which gives 0xFFFFFFFF.
    EXPECT_EQ(inst->checksum_started, 0);
    EXPECT_EQ(inst->checksum, 0xFFFFFFFFu);
    EXPECT_EQ(read_file(inst->temp_path), "");
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

// --- interrupted and failing streams --------------------------------------

TEST_F(StreamTest, InterruptedStreamLeavesNoFileAndLaunchesNothing)
{
    // Embedded rows alone would prove little, because an embedded stream without a window launches
    // nothing even when complete. Reason 7 is not an NPAPI reason and must count as an
    // interruption, not as success.
    const struct {
        const char *name;
        NPReason reason;
        uint16_t mode;
    } cases[] = {
        {"user break, full page", NPRES_USER_BREAK, NP_FULL},
        {"network error, full page", NPRES_NETWORK_ERR, NP_FULL},
        {"user break, embedded", NPRES_USER_BREAK, NP_EMBED},
        {"network error, embedded", NPRES_NETWORK_ERR, NP_EMBED},
        {"unknown reason, full page", 7, NP_FULL},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BrowserInstance b;
        ASSERT_EQ(new_instance(&b, c.mode), NPERR_NO_ERROR);
        ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
        PluginInstance *inst = record(b);
        std::string path = inst->temp_path;
        // Saved because the record's temp_fd turns into -1. fcntl on the old number then fails if
        // the descriptor was really closed and not merely forgotten.
        int fd = inst->temp_fd;
        EXPECT_EQ(write_block(b, "half of a connection file"), 25);
        EXPECT_EQ(end_stream(b, c.reason), NPERR_NO_ERROR);
        // Checked before destroy_instance, so it is the end of the stream that must have removed
        // the file, not the cleanup of the instance.
        EXPECT_FALSE(file_exists(path));
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
        EXPECT_EQ(inst->temp_path, nullptr);
        EXPECT_EQ(inst->temp_fd, -1);
        EXPECT_EQ(inst->engine_pid, 0);
        EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
        browser_free_saved(b.saved);
    }
    // Looked at once after all rows: the log path is the same for the whole test, so an engine
    // started by any of them would show.
    EXPECT_FALSE(file_exists(home_.file("engine.log"))) << "no engine may have been started";
    EXPECT_TRUE(browser_record.evaluated_scripts.empty());
}

TEST_F(StreamTest, WriteWithoutOpenFileWritesNothing)
{
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    // Nothing is open yet, and the answer is 0, not the -1 of a failed write.
    EXPECT_EQ(write_block(b, "before the stream"), 0);
    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    EXPECT_EQ(write_block(b, "body"), 4);
    ASSERT_EQ(end_stream(b), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    uint32_t checksum = inst->checksum;
    // The stream has ended and its descriptor is closed, but the path and the file remain. A late
    // block must neither reach the file nor alter the finished checksum.
    EXPECT_EQ(write_block(b, "after the stream"), 0);
    EXPECT_EQ(read_file(inst->temp_path), "body");
    EXPECT_EQ(inst->checksum, checksum);
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

TEST_F(StreamTest, FailingWriteReportsMinusOne)
{
    int full = open("/dev/full", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(full, 0);
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    // The stream's descriptor now leads to a device that is always full.
    ASSERT_EQ(dup2(full, inst->temp_fd), inst->temp_fd);
    close(full);

    EXPECT_EQ(write_block(b, "first block"), -1);
    EXPECT_EQ(inst->checksum_started, 0) << "only bytes that reached the file count";
    EXPECT_EQ(write_block(b, "x"), -1);
    EXPECT_EQ(end_stream(b), NPERR_NO_ERROR);
    EXPECT_EQ(inst->file_length, 0) << "only bytes that reached the file count";
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

TEST_F(StreamTest, NoMemoryForThePathLeavesNoFile)
{
    // With this folder present the temporary file is created here and not in /tmp, where files of
    // other programs would make the listing useless.
    std::string folder = home_.mkdir(".ORXClient");
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    // Set after new_instance, so the record gets its memory and the failure hits the copy of the
    // path. It is put back to -1 before the next stream needs memory.
    browser_record.alloc_countdown = 0;
    EXPECT_EQ(open_stream(b), NPERR_OUT_OF_MEMORY_ERROR);
    browser_record.alloc_countdown = -1;
    PluginInstance *inst = record(b);
    EXPECT_EQ(inst->temp_path, nullptr);
    EXPECT_EQ(inst->temp_fd, -1);
    EXPECT_TRUE(folder_entries(folder).empty()) << "a file without a name to remove it by";
    EXPECT_EQ(write_block(b, "data"), 0);

    // The next stream works.
    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    // One file, not two: the failed attempt left nothing, and the listing does find files when
    // there are some.
    EXPECT_EQ(folder_entries(folder).size(), 1u);
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

// Covers two different nulls: an NPP whose pdata is null, and a null NPP. The first has to be
// checked before the record is used, the second before pdata is even read.
TEST_F(StreamTest, InstanceWithoutRecordIsLeftAlone)
{
    NPP_t orphan{}; // as after an NPP_New that failed: pdata stays null
    char bytes[] = "data";
    uint16_t stype = 0;
    EXPECT_EQ(plugin_.funcs.newstream(&orphan, "application/x-orx", &stream_, 0, &stype),
              NPERR_INVALID_INSTANCE_ERROR);
    // Even without a record the browser is told the full size; it is the write call that then
    // takes 0 bytes.
    EXPECT_EQ(plugin_.funcs.writeready(&orphan, &stream_), kStreamBufSize);
    EXPECT_EQ(plugin_.funcs.write(&orphan, &stream_, 0, 4, bytes), 0);
    EXPECT_EQ(plugin_.funcs.destroystream(&orphan, &stream_, NPRES_DONE),
              NPERR_INVALID_INSTANCE_ERROR);

    EXPECT_EQ(plugin_.funcs.newstream(nullptr, "application/x-orx", &stream_, 0, &stype),
              NPERR_INVALID_INSTANCE_ERROR);
    EXPECT_EQ(plugin_.funcs.write(nullptr, &stream_, 0, 4, bytes), 0);
    EXPECT_EQ(plugin_.funcs.destroystream(nullptr, &stream_, NPRES_DONE),
              NPERR_INVALID_INSTANCE_ERROR);
}

// --- more than one stream, and streams cut short by the page --------------

TEST_F(StreamTest, SecondStreamReplacesAnUnfinishedFirst)
{
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    // The record stays the same through both streams, but its temp_path is replaced, so each path
    // is copied while it is current.
    std::string first = inst->temp_path;
    EXPECT_EQ(write_block(b, "the first file, cut short"), 25);

    ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
    std::string second = inst->temp_path;
    EXPECT_NE(first, second);
    EXPECT_FALSE(file_exists(first)) << "an unfinished file is of no use to anyone";
    // Were this flag still set, "abcd" would be added to the first stream's register instead of
    // starting a new one.
    EXPECT_EQ(inst->checksum_started, 0);
    EXPECT_EQ(write_block(b, "abcd"), 4);
    ASSERT_EQ(end_stream(b), NPERR_NO_ERROR);
    EXPECT_EQ(read_file(second), "abcd");
    // With exactly four bytes the finished checksum is the bytes themselves, the first one
    // highest: 'a' is 0x61, 'b' 0x62, 'c' 0x63, 'd' 0x64. Any trace of the first stream would
    // change it.
    EXPECT_EQ(inst->checksum, 0x61626364u);
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

// Calls for a stream that a newer one has replaced change nothing: the
// file and the checksum are the newer stream's, finished once.
TEST_F(StreamTest, OnlyTheStreamOpenedLastFillsTheFile)
{
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    // Both are zeroed and so have equal contents; what tells them apart in the plugin's calls is
    // their address.
    NPStream first{}, second{};
    // Does for a given stream what open_stream does for the fixture's one, including noting the
    // path for TearDown.
    auto open_on = [&](NPStream *stream) {
        uint16_t stype = 0;
        NPError err = plugin_.funcs.newstream(&b.npp, "application/x-orx", stream, 0, &stype);
        if (err == NPERR_NO_ERROR && record(b)->temp_path)
            made_files_.push_back(record(b)->temp_path);
        return err;
    };
    // Takes the bytes by value, so that &bytes[0] is a writable pointer as the call requires. The
    // offset is 0 for every block.
    auto write_on = [&](NPStream *stream, std::string bytes) {
        return plugin_.funcs.write(&b.npp, stream, 0, static_cast<int32_t>(bytes.size()), &bytes[0]);
    };
    ASSERT_EQ(open_on(&first), NPERR_NO_ERROR);
    PluginInstance *inst = record(b);
    std::string first_path = inst->temp_path;
    EXPECT_EQ(write_on(&first, "the first "), 10);

    ASSERT_EQ(open_on(&second), NPERR_NO_ERROR);
    std::string path = inst->temp_path;
    EXPECT_FALSE(file_exists(first_path));
    EXPECT_EQ(write_on(&first, "file"), -1) << "the replaced stream may be stopped";
    EXPECT_EQ(write_on(&second, "abcd"), 4);
    // A normal end, but of the replaced stream: it must not close or complete a file that the
    // second stream is still filling.
    EXPECT_EQ(plugin_.funcs.destroystream(&b.npp, &first, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_GE(inst->temp_fd, 0) << "the earlier stream's end closed the file";
    EXPECT_FALSE(inst->file_complete);
    // This block also claims offset 0, yet the file must read "abcdefgh": blocks are added in the
    // order of the calls and the offset does not place them.
    EXPECT_EQ(write_on(&second, "efgh"), 4);
    EXPECT_EQ(plugin_.funcs.destroystream(&b.npp, &second, NPRES_DONE), NPERR_NO_ERROR);
    EXPECT_EQ(read_file(path), "abcdefgh");
    EXPECT_EQ(inst->checksum, checksum_of("abcd", "efgh"));

    // Late calls for either stream, the ended one included.
    EXPECT_EQ(plugin_.funcs.destroystream(&b.npp, &second, NPRES_DONE), NPERR_NO_ERROR);
    // An interruption normally deletes the file. Coming late from the replaced stream, it must
    // leave the completed file and its checksum alone.
    EXPECT_EQ(plugin_.funcs.destroystream(&b.npp, &first, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_EQ(inst->checksum, checksum_of("abcd", "efgh")) << "finished twice";
    EXPECT_EQ(read_file(path), "abcdefgh");
    EXPECT_TRUE(inst->file_complete);
    EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
}

// No engine is ever given the instance's own file (each start gets a copy
// of it), so it goes with the next stream or with the instance, whatever
// became of it: a connection file may hold credentials.
TEST_F(StreamTest, TheInstancesFileGoesWithTheNextStreamOrTheInstance)
{
    // The fourth combination, an unfinished file followed by another stream, is the subject of
    // SecondStreamReplacesAnUnfinishedFirst.
    const struct {
        const char *name;
        bool complete;
        bool next_stream;
    } cases[] = {{"unfinished, the instance ends", false, false},
                 {"completed, the instance ends", true, false},
                 {"completed, another stream comes", true, true}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        BrowserInstance b;
        ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
        ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
        std::string path = record(b)->temp_path;
        int fd = record(b)->temp_fd;
        EXPECT_EQ(write_block(b, "data"), 4);
        if (c.complete) {
            ASSERT_EQ(end_stream(b), NPERR_NO_ERROR);
        }
        if (c.next_stream) {
            ASSERT_EQ(open_stream(b), NPERR_NO_ERROR);
            // Checked while the instance is still alive, so the removal is due to the new stream.
            EXPECT_FALSE(file_exists(path));
        }
        EXPECT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
        browser_free_saved(b.saved);
        EXPECT_FALSE(file_exists(path));
        // Checked only at the very end: once the first file is closed, the next stream may get the
        // same descriptor number, and the number is free for certain only after the instance has
        // closed that one too.
        EXPECT_EQ(fcntl(fd, F_GETFD), -1) << "descriptor left open";
    }
}

// --- a bound instance: a click during a download that fails ---------------

// An embedded instance on a page, whose clicks reach it as X events. The
// default resources ask for no automatic start: only a click starts an
// engine.
class ClickedStreamTest : public XtPluginTest {
protected:
    ClickedStreamTest() : XtPluginTest(true) {} // engines map windows in the area
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        folder_ = home_.mkdir(".ORXClient");
        env_.set("HOME", home_.path());
        env_.set("ORXROOT", nporx_data_dir());
        env_.set("ORX_PLUGIN", nporx_engine_path());
        env_.set("ORXENG_LOG", log_);
        for (const char *name : {"ORXENG_EXIT_AT_ONCE", "ORXENG_WINDOW_DELAY_MS",
                                 "ORXENG_DESTROY_AFTER_MS", "ORXENG_CHURN_MS"})
            env_.unset(name);
        ASSERT_TRUE(start());
        area_ = page_->add_area(0, 0, 320, 200, page_->rgb(255, 255, 255));
    }
    void TearDown() override
    {
        end_engines(log_);
        XtPluginTest::TearDown();
    }

    void open_and_write(BrowserInstance *b, const std::string &bytes)
    {
        uint16_t stype = 0;
        ASSERT_EQ(plugin_.funcs.newstream(&b->npp, "application/x-orx", &stream_, 0, &stype),
                  NPERR_NO_ERROR);
        ASSERT_EQ(plugin_.funcs.write(&b->npp, &stream_, 0, static_cast<int32_t>(bytes.size()),
                                      const_cast<char *>(bytes.data())),
                  static_cast<int32_t>(bytes.size()));
    }
    NPError end_stream(BrowserInstance *b, NPReason reason)
    {
        return plugin_.funcs.destroystream(&b->npp, &stream_, reason);
    }
    void click()
    {
        page_->send_button_press(area_->window, 5, 5);
        page_->dispatch_queued();
    }
    std::vector<EngineEvent> starts() const { return engine_events(log_, "start"); }

    TempDir home_;
    ScopedEnv env_;
    std::string folder_;
    std::string log_ = home_.file("engine.log");
    PageArea *area_ = nullptr;
    NPStream stream_{};
};

// The click asked for a start with the file that broke off; it goes with
// that file. A later stream that completes starts nothing by itself; the
// next click starts one engine, with the later file.
TEST_F(ClickedStreamTest, AClickDuringADownloadThatFailsStartsNoLaterEngine)
{
    BrowserInstance *b = embed(area_);
    open_and_write(b, "the first file, cut ");
    click();
    ASSERT_EQ(end_stream(b, NPRES_NETWORK_ERR), NPERR_NO_ERROR);
    EXPECT_TRUE(folder_files(folder_).empty()) << "the broken file stays";

    const std::string later = "the later connection file";
    open_and_write(b, later);
    std::set<pid_t> before = running_children();
    ASSERT_EQ(end_stream(b, NPRES_DONE), NPERR_NO_ERROR);
    /* An engine is a child of this process from its start on, whether the
       stream's end or a timer it left (every one due by then runs) started
       it. */
    timers_run_before(page_->app(), 150);
    EXPECT_EQ(running_children(), before) << "the later stream started an engine nobody asked for";

    click();
    ASSERT_TRUE(wait_until([&] { return !starts().empty(); })) << "the click started nothing";
    std::vector<EngineEvent> started = starts();
    ASSERT_EQ(started.size(), 1u) << read_file(log_);
    EXPECT_TRUE(wait_for_engine_event(log_, started[0].pid, "file",
                                      (std::to_string(later.size()) + " bytes").c_str()))
        << read_file(log_);
}

} // namespace
