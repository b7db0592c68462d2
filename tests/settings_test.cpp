// The settings file reader of a loaded copy, with the browser's memory
// functions behind it so that every value taken and given back is counted.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "settings/config.h"
#include "support/plugin_fixture.h"
#include "support/test_env.h"

namespace {

// The functions are looked up by name at run time, so the compiler cannot compare these signatures
// with the library's. A change there has to be repeated here by hand. The int result tells whether
// the file could be opened, not whether a key was found.
typedef int (*GetConfigFunc)(const char *, const ConfigParam *, char **);
typedef void (*ReleaseConfigFunc)(const ConfigParam *, char **);

// The same rows as the library's own key table.
const ConfigParam settings_keys[] = {{"Full-screen-test", CONFIG_STRING}, {nullptr, 0}};

// The tests read into the library's own value array rather than a local one, so a value stays in
// its slot until another read replaces it or release_config_ clears it.
class SettingsTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // An engine folder without a settings file: start-up reads nothing.
        env_.set("ORX_PLUGIN", tmp_.file("engine/orxeng"));
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
        get_config_ = symbol<GetConfigFunc>("Get_config");
        release_config_ = symbol<ReleaseConfigFunc>("Release_config");
        values_ = symbol<char **>("plugin_param_values");
        ASSERT_NE(get_config_, nullptr);
        ASSERT_NE(release_config_, nullptr);
        ASSERT_NE(values_, nullptr);
        ASSERT_EQ(values_[0], nullptr);
        // Taken after start-up has finished, so that value_blocks() starts at 0 and counts just
        // what the later reads hold.
        base_blocks_ = browser_record.live_blocks; // what start-up keeps (the user agent)
    }

    // Blocks from the browser held by settings values.
    long value_blocks() const { return browser_record.live_blocks - base_blocks_; }

    // Rewrites plugin.ini and reads it without clearing the slot first. A value left by an earlier
    // call is therefore still there, which the out-of-memory test relies on.
    int read(const std::string &contents, const ConfigParam *keys = settings_keys)
    {
        return get_config_(tmp_.write("plugin.ini", contents).c_str(), keys, values_);
    }

    // Keeps an empty slot (nullopt) apart from a stored empty string: a lone backslash continued
    // at the end of the file stores "", while a key without an equals sign stores nothing.
    std::optional<std::string> value() const
    {
        if (!values_[0])
            return std::nullopt;
        return std::string(values_[0]);
    }

    ScopedEnv env_;
    TempDir tmp_;
    GetConfigFunc get_config_ = nullptr;
    ReleaseConfigFunc release_config_ = nullptr;
    // Points into the loaded library. Slot i belongs to row i of the key table, so the single key
    // used here is in slot 0.
    char **values_ = nullptr;
    long base_blocks_ = 0;
};

struct FileCase {
    const char *name;
    std::string contents;
    std::optional<std::string> value;
};

const std::string key = "Full-screen-test=";

// The length cases rest on a line limit of 1023 characters. The key with its equals sign takes 17,
// which leaves 1006 for the value. With 1000 a's and a backslash, the continuation starts in the
// backslash's place and has room for 6 more characters: six b's are kept, or six z's are used up
// and the text after them is read as a new line.
std::vector<FileCase> file_cases()
{
    // A value that fills a line up to its 1023 characters.
    const std::string full_line_value(1023 - key.size(), 'x');
    return {
        {"plain", "Full-screen-test=window.fullScreen\n", "window.fullScreen"},
        {"key in any case, blanks around",
         " \t fULL-sCREEN-tEST \t=\t  is full (yes) \t \n", "is full (yes)"},
        {"blank before the equals sign", "Full-screen-test =x\n", "x"},
        {"last line without newline", "a=b\n\tFull-screen-test = last", "last"},
        {"only the key", "Full-screen-test\n", std::nullopt},
        {"only the key, last line", "Full-screen-test", std::nullopt},
        {"key, blanks and no equals sign", "Full-screen-test   value\n", std::nullopt},
        {"key, blank and another sign", "Full-screen-test :=x\n", std::nullopt},
        {"empty value keeps the earlier one", "Full-screen-test=old\nFull-screen-test=\n", "old"},
        {"blank value keeps the earlier one",
         "Full-screen-test=old\nFull-screen-test = \t \n", "old"},
        {"empty value at the end of the file", "Full-screen-test=old\nFull-screen-test=", "old"},
        {"continuation keeps blanks on both sides",
         "Full-screen-test=text \\\n   d\n", "text    d"},
        {"continuation on the last line", "Full-screen-test=text \\\n", "text"},
        {"continuations in a row", "Full-screen-test=a\\\nb\\\nc\nFull=x\n", "abc"},
        {"continued text is plain text", "Full-screen-test=a\\\n;b=c #d\n", "a;b=c #d"},
        {"continued line that is empty", "Full-screen-test=a\\\n\nnext=1\n", "a"},
        {"only a backslash, last line", "Full-screen-test=\\\n", ""},
        {"only a backslash without newline", "Full-screen-test=\\", "\\"},
        {"backslash continued by blanks keeps its first character",
         "Full-screen-test=\\\n   \n", " "},
        {"backslash inside the value", "Full-screen-test=a\\b\n", "a\\b"},
        {"comment characters inside the value", "Full-screen-test=a;b #c\n", "a;b #c"},
        {"comment lines", "; Full-screen-test=x\n  # Full-screen-test=y\n", std::nullopt},
        {"empty and blank lines", "\n \t\n\nFull-screen-test=v\n\n", "v"},
        {"carriage return stays", "Full-screen-test=abc\r\n", "abc\r"},
        {"two equals signs", "Full-screen-test==x\n", "=x"},
        {"two equals signs apart", "Full-screen-test = = x\n", "= x"},
        {"second line replaces the first", "Full-screen-test=first\nFull-screen-test=second\n",
         "second"},
        {"other and longer keys", "Full-screen=a\nFull-screen-testing=b\nOther=c\n", std::nullopt},
        {"equals sign first on the line", "=Full-screen-test\n", std::nullopt},
        {"empty file", "", std::nullopt},
        {"line of 1023 characters with its newline",
         key + full_line_value.substr(1) + "\nnext=1\n", full_line_value.substr(1)},
        {"1023 characters before the newline", key + full_line_value + "\nnext=1\n",
         full_line_value},
        {"longer line: its rest is a line of its own",
         key + full_line_value + "Full-screen-test=rest\n", "rest"},
        {"longer line: a rest without key is skipped",
         key + full_line_value + std::string(500, 'y') + "\n", full_line_value},
        {"continuation bounded by the buffer's room",
         key + std::string(1000, 'a') + "\\\n" + std::string(100, 'b') + "\n",
         std::string(1000, 'a') + "bbbbbb"},
        {"continuation rest read as a line of its own",
         key + std::string(1000, 'a') + "\\\nzzzzzzFull-screen-test=rest\n", "rest"},
    };
}

} // namespace

TEST_F(SettingsTest, ReadsTheValueOfEachFile)
{
    for (const FileCase &c : file_cases()) {
        SCOPED_TRACE(c.name);
        // The result is 1 even for an empty file or one without the key.
        EXPECT_EQ(read(c.contents), 1);
        EXPECT_EQ(value(), c.value);
        // A file that sets the key twice must also end with one block, which shows that the
        // replaced value was given back.
        EXPECT_EQ(value_blocks(), c.value ? 1 : 0) << "one block per value";
        // Empties the slot for the next case; otherwise a case that expects no value would find
        // this one.
        release_config_(settings_keys, values_);
        EXPECT_EQ(values_[0], nullptr);
        EXPECT_EQ(value_blocks(), 0);
    }
}

TEST_F(SettingsTest, MissingFileLeavesTheValuesAlone)
{
    ASSERT_EQ(read("Full-screen-test=kept\n"), 1);
    // The pointer is kept as well as the text, so that a release followed by an equal copy would
    // be noticed.
    char *before = values_[0];
    EXPECT_EQ(get_config_(tmp_.file("absent.ini").c_str(), settings_keys, values_), 0);
    EXPECT_EQ(values_[0], before);
    EXPECT_EQ(value(), "kept");
    // Opening a folder for reading can succeed although no line can be read from it, so this
    // counts as an empty file: the result is 1 and the value stays.
    EXPECT_EQ(get_config_(tmp_.path().c_str(), settings_keys, values_), 1) << "a folder opens";
    EXPECT_EQ(value(), "kept");

    release_config_(settings_keys, values_);
    // The block count must stay at 0 after this second call; a block given back twice would make
    // it negative.
    release_config_(settings_keys, values_); // nothing left to release
    EXPECT_EQ(values_[0], nullptr);
    EXPECT_EQ(value_blocks(), 0);
}

TEST_F(SettingsTest, ValueWithoutMemoryLeavesTheSlotEmpty)
{
    ASSERT_EQ(read("Full-screen-test=old\n"), 1);
    // At 0 the next allocation fails; -1 below switches this off again. The record is global, so
    // the setting would otherwise outlast this read.
    browser_record.alloc_countdown = 0;
    EXPECT_EQ(read("Full-screen-test=new\n"), 1);
    browser_record.alloc_countdown = -1;
    // The read still reports 1, because the file was opened. The slot holds neither the new text
    // nor a pointer to the released old one.
    EXPECT_EQ(values_[0], nullptr);
    EXPECT_EQ(value_blocks(), 0) << "the earlier value was released";
}

TEST_F(SettingsTest, OnlyStringRowsStoreValues)
{
    // The first row has a type other than CONFIG_STRING, so its slot must stay null although the
    // file sets flag=1.
    const ConfigParam keys[] = {{"Flag", 2}, {"Name", CONFIG_STRING}, {nullptr, 0}};
    // One slot more than the two real rows, so that a write for the end row would land inside the
    // array and be seen. The line null=x tries to provoke it.
    char *values[3] = {nullptr, nullptr, nullptr};
    ASSERT_EQ(get_config_(tmp_.write("two.ini", "flag=1\nNAME = two words\nnull=x\n").c_str(), keys,
                          values),
              1);
    EXPECT_EQ(values[0], nullptr);
    ASSERT_NE(values[1], nullptr);
    EXPECT_STREQ(values[1], "two words");
    EXPECT_EQ(values[2], nullptr) << "the end row's slot is never written";
    // Takes the same table as the read, since the rows tell which slots belong to it.
    release_config_(keys, values);
    EXPECT_EQ(values[1], nullptr);
}
