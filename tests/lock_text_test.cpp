// What a lock file says, read and written on its own: texts written out
// here by hand, line by line, as a browser process of this or an earlier
// build leaves them, are read back field by field and written again byte
// for byte; the limits of what a process keeps (50 sessions, 128 files, a
// display name of 63 characters) hold at their edges, and lines of any
// other form are passed over without spoiling the rest.
#include <gtest/gtest.h>

#include <inttypes.h>
#include <stdint.h>
#include <string.h>

#include <cstdio>
#include <string>
#include <vector>

#include "handover/lock_text.h"

namespace {

std::string session_line(int32_t pid, uint64_t start_time, uint32_t checksum)
{
    char line[96];
    snprintf(line, sizeof line, "s %" PRId32 " %" PRIu64 " %08" PRIx32 "\n", pid, start_time, checksum);
    return line;
}

// A file line; an empty checksum stands for one still unknown ("-").
std::string file_line(char folder, const std::string &name, const std::string &checksum, int32_t pid,
                      uint64_t start_time)
{
    char line[128];
    snprintf(line, sizeof line, "%c %s %s %" PRId32 " %" PRIu64 "\n", folder, name.c_str(),
             checksum.empty() ? "-" : checksum.c_str(), pid, start_time);
    return line;
}

// Six letters or digits, different for every n below 62^2.
std::string file_name(int n)
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string name = "Fi";
    name += letters[n / 62 % 62];
    name += letters[n % 62];
    name += "x9";
    return name;
}

std::string hex8(uint32_t value)
{
    char text[9];
    snprintf(text, sizeof text, "%08" PRIx32, value);
    return text;
}

// A text with the given numbers of sessions and files, all different.
std::string text_of(const std::string &display, int sessions, int files)
{
    std::string text = display + "\n";
    for (int i = 0; i < sessions; i++)
        text += session_line(1000 + i, 88000000ull + static_cast<uint64_t>(i) * 7, 0xC0DE0000u + i);
    for (int i = 0; i < files; i++)
        text += file_line(i % 2 ? 't' : 'h', file_name(i), i % 3 ? hex8(0xF11E0000u + i) : "",
                          i % 5 ? 2000 + i : 0, i % 5 ? 99000000ull + static_cast<uint64_t>(i) : 0);
    return text;
}

bool decode(const std::string &text, LockText *out)
{
    return lock_text_decode(text.data(), text.size(), out);
}

std::string encode(const LockText &text)
{
    std::vector<char> out(LOCK_TEXT_SIZE);
    size_t length = lock_text_encode(&text, out.data(), out.size());
    return std::string(out.data(), length);
}

// One LockText for the test's whole life: it is large.
LockText &scratch()
{
    static LockText text;
    return text;
}

TEST(LockText, AFullTextRoundTripsByteForByte)
{
    LockText &text = scratch();
    for (const char *display : {":0", "-", "workstation.example:10"}) {
        SCOPED_TRACE(display);
        std::string written = text_of(display, LOCK_TEXT_SESSIONS_MAX, LOCK_TEXT_FILES_MAX);
        ASSERT_TRUE(decode(written, &text));
        EXPECT_EQ(std::string(text.display), strcmp(display, "-") == 0 ? "" : display);
        ASSERT_EQ(text.session_count, 50);
        ASSERT_EQ(text.file_count, 128);
        EXPECT_EQ(text.sessions[49].pid, 1049);
        EXPECT_EQ(text.sessions[49].start_time, 88000000ull + 49 * 7);
        EXPECT_EQ(text.sessions[49].checksum, 0xC0DE0000u + 49);
        EXPECT_EQ(encode(text), written) << "read and written again, the text is the same";
    }
}

TEST(LockText, MoreSessionsOrFilesThanAProcessKeepsIsNoText)
{
    struct Case {
        int sessions, files;
        bool read;
    } cases[] = {
        {50, 0, true},  {51, 0, false},  {0, 128, true},
        {0, 129, false}, {50, 128, true}, {51, 128, false}, {50, 129, false},
    };
    LockText &text = scratch();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.sessions) + " sessions, " + std::to_string(c.files) + " files");
        EXPECT_EQ(decode(text_of(":0", c.sessions, c.files), &text), c.read);
        if (c.read) {
            EXPECT_EQ(text.session_count, c.sessions);
            EXPECT_EQ(text.file_count, c.files);
        } else {
            EXPECT_EQ(text.session_count, 0) << "what was read before the limit is not kept";
            EXPECT_EQ(text.file_count, 0);
            EXPECT_EQ(std::string(text.display), "");
        }
    }
}

// The largest text a process writes: a display of 63 characters, 50
// sessions and 128 files whose numbers have every digit they can have. It
// fits whole, in the order the record holds.
TEST(LockText, TheLargestRecordIsWrittenWhole)
{
    LockText &text = scratch();
    memset(&text, 0, sizeof text);
    std::string display = std::string(60, 'h') + ":10";
    ASSERT_EQ(display.size(), 63u);
    memcpy(text.display, display.data(), display.size());
    std::string expected = display + "\n";
    for (int i = 0; i < LOCK_TEXT_SESSIONS_MAX; i++) {
        text.sessions[i] = LockSession{INT32_MAX - i, UINT64_MAX - static_cast<uint64_t>(i),
                                       0xFFFFFFF0u + static_cast<uint32_t>(i % 16)};
        expected += session_line(INT32_MAX - i, UINT64_MAX - static_cast<uint64_t>(i),
                                 0xFFFFFFF0u + static_cast<uint32_t>(i % 16));
    }
    text.session_count = LOCK_TEXT_SESSIONS_MAX;
    for (int i = 0; i < LOCK_TEXT_FILES_MAX; i++) {
        LeftFile &f = text.files[i];
        f.folder = i % 2 ? LEFT_FOLDER_TMP : LEFT_FOLDER_HOME;
        memcpy(f.name, file_name(i).c_str(), LEFT_FILE_NAME_LENGTH + 1);
        f.checksum = 0xFFFFFFFFu - static_cast<uint32_t>(i);
        f.checksum_known = 1;
        f.pid = INT32_MAX - i;
        f.start_time = UINT64_MAX - static_cast<uint64_t>(i);
        expected += file_line(f.folder, f.name, hex8(f.checksum), f.pid, f.start_time);
    }
    text.file_count = LOCK_TEXT_FILES_MAX;
    std::string written = encode(text);
    EXPECT_FALSE(written.empty()) << "the largest record was written empty";
    EXPECT_EQ(written, expected);
}

TEST(LockText, TheDisplayLineHoldsAtMost63Characters)
{
    struct Case {
        std::string first_line;
        bool read;
    } cases[] = {
        {std::string(63, 'd'), true},
        {std::string(64, 'd'), false},
        {":0", true},
        {"-", true},
        {"", false},
        {std::string(":0\0:1", 5), false},
    };
    LockText &text = scratch();
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.first_line.size()) + " characters");
        std::string written = c.first_line + "\n" + session_line(42, 4242, 0xABCD);
        ASSERT_EQ(decode(written, &text), c.read);
        if (!c.read)
            continue;
        EXPECT_EQ(std::string(text.display), c.first_line == "-" ? "" : c.first_line);
        EXPECT_EQ(text.session_count, 1);
        EXPECT_EQ(encode(text), written);
    }
    EXPECT_FALSE(decode(":0", &text)) << "a text without the end of its first line";
}

TEST(LockText, FileLinesOfThisAndEarlierBuildsAreRead)
{
    LockText &text = scratch();
    /* An earlier build wrote every file with its checksum; this one writes
       "-" for a file still arriving. */
    std::string written = "/ignored/display:3\n"
                          "t AbC123 0badf00d 4242 987654\n"
                          "h XyZ789 - 0 0\n"
                          "h 000000 00000000 1 18446744073709551615\n";
    ASSERT_TRUE(decode(written, &text));
    ASSERT_EQ(text.file_count, 3);
    const LeftFile &old = text.files[0];
    EXPECT_EQ(old.folder, 't');
    EXPECT_STREQ(old.name, "AbC123");
    EXPECT_EQ(old.checksum_known, 1);
    EXPECT_EQ(old.checksum, 0x0badf00du);
    EXPECT_EQ(old.pid, 4242);
    EXPECT_EQ(old.start_time, 987654u);
    const LeftFile &arriving = text.files[1];
    EXPECT_EQ(arriving.folder, 'h');
    EXPECT_STREQ(arriving.name, "XyZ789");
    EXPECT_EQ(arriving.checksum_known, 0) << "\"-\": the bytes are not known";
    EXPECT_EQ(arriving.pid, 0);
    EXPECT_EQ(text.files[2].checksum_known, 1);
    EXPECT_EQ(text.files[2].checksum, 0u);
    EXPECT_EQ(text.files[2].start_time, UINT64_MAX);
    EXPECT_EQ(encode(text), written);
}

// Lines of any other form, between a session and a file that are read:
// each is passed over, and the lines around it count as they are.
TEST(LockText, LinesOfOtherFormsArePassedOver)
{
    const std::string before = session_line(77, 7700, 0x77);
    const std::string after = file_line('h', "Keep01", hex8(0x1234), 77, 7700);
    const std::pair<const char *, std::string> lines[] = {
        {"an empty line", ""},
        {"one letter", "s"},
        {"a letter and a blank", "s "},
        {"a session without its start time and checksum", "s 12"},
        {"a session of pid 0", "s 0 5 0000000a"},
        {"a session of a negative pid", "s -4 5 0000000a"},
        {"a session with a word after it", "s 12 5 0000000a more"},
        {"a session whose checksum has nine digits", "s 12 5 123456789"},
        {"a session whose checksum is no number", "s 12 5 zz"},
        {"a session whose line ends in a carriage return", "s 12 5 0000000a\r"},
        {"a file without its start time", "h ABCDEF 0000000a 5"},
        {"a file named with five characters", "h ABCDE 0000000a 5 6"},
        {"a file named with seven characters", "h ABCDEFG 0000000a 5 6"},
        {"a file named with other characters", "h ABC-EF 0000000a 5 6"},
        {"a file of another folder", "q ABCDEF 0000000a 5 6"},
        {"a checksum of seven digits", "h ABCDEF 0000000 5 6"},
        {"a checksum that is no number", "h ABCDEF 0000000g 5 6"},
        {"a file of a negative pid", "h ABCDEF 0000000a -1 6"},
        {"no blank after the first letter", "hABCDEF 0000000a 5 6"},
        {"a line longer than any written", "s 12 5 0000000a" + std::string(200, ' ')},
        {"a line with a zero byte", std::string("s 12 5\0 0000000a", 16)},
        {"a display line again", ":0"},
    };
    LockText &text = scratch();
    for (const auto &line : lines) {
        SCOPED_TRACE(line.first);
        ASSERT_TRUE(decode(":0\n" + before + line.second + "\n" + after, &text));
        ASSERT_EQ(text.session_count, 1);
        EXPECT_EQ(text.sessions[0].pid, 77);
        EXPECT_EQ(text.sessions[0].start_time, 7700u);
        EXPECT_EQ(text.sessions[0].checksum, 0x77u);
        ASSERT_EQ(text.file_count, 1);
        EXPECT_STREQ(text.files[0].name, "Keep01");
        EXPECT_EQ(text.files[0].pid, 77);
        EXPECT_EQ(encode(text), ":0\n" + before + after) << "what is written again leaves it out";
    }
    /* The last line needs no end. */
    ASSERT_TRUE(decode(":0\n" + before.substr(0, before.size() - 1), &text));
    EXPECT_EQ(text.session_count, 1);
}

} // namespace
