// The facts of the engine package's version file as a loaded copy reports
// them: accepted and refused versions, languages and package kinds, and
// files of any shape (carriage returns, long lines, zero bytes, no newline,
// a folder in the file's place, no engine folder at all).
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <memory>
#include <string>

#include "support/plugin_fixture.h"
#include "support/test_env.h"

namespace {

// Each test lays out an engine folder in a temporary directory, points ORX_PLUGIN into it and
// compares what the three exported getters answer with the expected strings. SetUp resolves the
// getters before a test body runs; facts() then passes each one to ask(), which supplies the
// buffer and turns the answer into a string. The version file on disk is the only input that
// changes between questions, so a test can rewrite or remove it and ask the same loaded copy
// again.
typedef void (*GetterFunc)(char *);

const char kOwnVersion[] = NPORX_BUILD_VERSION;
const size_t kAnswerSize = 2048;

struct Facts {
    std::string version, language, package;
};

class InstallInfoTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        engine_dir_ = tmp_.mkdir("engine");
        // No orxeng file is created here: the getters need only the folder part of this path,
        // since the version file sits in pkginf beside that name.
        env_.set("ORX_PLUGIN", engine_dir_ + "/orxeng");
        getters_[0] = symbol<GetterFunc>("get_client_version");
        getters_[1] = symbol<GetterFunc>("get_client_language");
        getters_[2] = symbol<GetterFunc>("get_client_package_type");
        // A fatal failure in SetUp keeps the test body from running, so a missing export is
        // reported instead of being called through a null pointer.
        for (GetterFunc getter : getters_)
            ASSERT_NE(getter, nullptr);
    }

    void write_version_file(const std::string &contents)
    {
        tmp_.write("engine/pkginf/Ver.core.", contents);
    }

    // Each getter writes into a buffer of exactly the documented size, filled
    // with garbage first: the answer must be terminated inside it.
    std::string ask(GetterFunc getter)
    {
        // The block lies on the heap at exactly this size, so AddressSanitizer can report a write
        // even one byte past it.
        std::unique_ptr<char[]> answer(new char[kAnswerSize]);
        memset(answer.get(), 'Z', kAnswerSize);
        getter(answer.get());
        size_t length = strnlen(answer.get(), kAnswerSize);
        EXPECT_LT(length, kAnswerSize) << "unterminated answer";
        // The failed expectation above does not stop the test, so an unterminated answer continues
        // as an empty string.
        return std::string(answer.get(), length < kAnswerSize ? length : 0);
    }

    // Braced initialisers run from left to right, so the index order 0, 1, 2 must match the field
    // order of Facts.
    Facts facts() { return {ask(getters_[0]), ask(getters_[1]), ask(getters_[2])}; }

    ScopedEnv env_;
    TempDir tmp_;
    std::string engine_dir_;
    GetterFunc getters_[3] = {};
};

struct VersionFileCase {
    const char *name;
    // A std::string rather than a C string, because some rows contain zero bytes.
    std::string contents;
    const char *version; // null: the plug-in's own version
    const char *language;
    const char *package;
};

const std::string kLongLine(100 * 1024, 'x');
// 2047 characters plus the terminator fill a 2048-byte buffer, so the next read would start
// exactly at the "LANGUAGE=fr" that follows in the table. The expected "de" shows that such a
// continuation must not count as a new line.
const std::string kOnePiece(kAnswerSize - 1, 'y'); // what one read of a long line takes

// Rows with zero bytes give their length explicitly, as the string would otherwise end at the
// zero: "LANGUAGE=d", the zero, "e" and the newline make 13. Package values are matched by their
// beginning, so "Debian\r" still gives "deb", while "de\r" is three characters and is refused as a
// language.
const VersionFileCase version_file_cases[] = {
    {"all three", "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=RPM package\n", "7.2.1000", "de", "rpm"},
    {"lowest accepted", "ID_VERSION=6.0.900\n", "6.0.900", "", ""},
    {"major not above 5", "ID_VERSION=5.9.1000\n", nullptr, "", ""},
    {"build below 900", "ID_VERSION=7.2.899\n", nullptr, "", ""},
    {"two numbers", "ID_VERSION=7.2\n", nullptr, "", ""},
    {"text after the build", "ID_VERSION=7.2.1000b\n", nullptr, "", ""},
    {"blank after the build", "ID_VERSION=7.2.1000 \n", nullptr, "", ""},
    {"negative minor", "ID_VERSION=7.-1.1000\n", nullptr, "", ""},
    {"major beyond int", "ID_VERSION=99999999999999999999.2.1000\n", nullptr, "", ""},
    {"empty version", "ID_VERSION=\n", nullptr, "", ""},
    {"carriage returns stay in the values",
     "ID_VERSION=7.2.1000\r\nLANGUAGE=de\r\nINFO_FILE=Debian\r\n", nullptr, "", "deb"},
    {"language star", "LANGUAGE=*\n", nullptr, "*", ""},
    {"star and one more", "LANGUAGE=*x\n", nullptr, "*x", ""},
    {"three letters", "LANGUAGE=deu\n", nullptr, "", ""},
    {"empty language", "LANGUAGE=\n", nullptr, "", ""},
    {"blank before the key", " LANGUAGE=de\n", nullptr, "", ""},
    {"key in lower case", "language=de\n", nullptr, "", ""},
    {"first of two lines decides", "LANGUAGE=fr\nLANGUAGE=de\nINFO_FILE=/opt\nINFO_FILE=RPM\n",
     nullptr, "fr", "tgz"},
    {"Debian", "INFO_FILE=Debian\n", nullptr, "", "deb"},
    {"an installation folder", "INFO_FILE=/usr/lib/ORXClient\n", nullptr, "", "tgz"},
    {"rpm in lower case", "INFO_FILE=rpm\n", nullptr, "", ""},
    {"empty package", "INFO_FILE=\n", nullptr, "", ""},
    {"last line without newline", "LANGUAGE=fr\nID_VERSION=7.2.1000", "7.2.1000", "fr", ""},
    {"no keys at all", "NAME=orx\n\n\n", nullptr, "", ""},
    {"empty file", "", nullptr, "", ""},
    {"a 100 KB line before the keys", kLongLine + "\nLANGUAGE=de\nINFO_FILE=RPM\n", nullptr, "de",
     "rpm"},
    {"a 100 KB line without newline", kLongLine, nullptr, "", ""},
    {"a key inside a long line is no line",
     kOnePiece + "LANGUAGE=fr\n" + kOnePiece + "INFO_FILE=RPM\nLANGUAGE=de\n", nullptr, "de", ""},
    {"a value longer than the buffer", "INFO_FILE=RPM" + kLongLine + "\nLANGUAGE=" + kLongLine,
     nullptr, "", "rpm"},
    {"a version padded past the buffer", "ID_VERSION=7.2.1000" + std::string(3000, ' ') + "\n",
     nullptr, "", ""},
    {"zero byte inside a value", std::string("LANGUAGE=d\0e\n", 13), nullptr, "", ""},
    {"zero byte before the key", std::string("\0LANGUAGE=fr\nLANGUAGE=de\n", 25), nullptr, "de", ""},
};

TEST_F(InstallInfoTest, AnswersFollowTheVersionFile)
{
    // All rows share one loaded copy, so an answer kept from an earlier row would show up as a
    // mismatch in a later one.
    for (const VersionFileCase &c : version_file_cases) {
        SCOPED_TRACE(c.name);
        write_version_file(c.contents);
        Facts answer = facts();
        EXPECT_EQ(answer.version, c.version ? c.version : kOwnVersion);
        EXPECT_EQ(answer.language, c.language);
        EXPECT_EQ(answer.package, c.package);
    }
}

TEST_F(InstallInfoTest, BinaryFileWithoutNewlineGivesTheDefaults)
{
    std::string bytes(64 * 1024, '\0');
    uint32_t state = 12345;
    for (char &byte : bytes) {
        // A fixed seed and wrapping 32-bit arithmetic give the same bytes on every run. The top
        // byte is used because the low bits of such a generator repeat after short periods.
        state = state * 1103515245u + 12345u;
        byte = static_cast<char>(state >> 24);
        if (byte == '\n')
            byte = '\0';
    }
    // A first byte that is neither zero nor a letter keeps the single line from being empty or
    // starting with a key.
    bytes[0] = '\xff';
    write_version_file(bytes);
    Facts answer = facts();
    EXPECT_EQ(answer.version, kOwnVersion);
    EXPECT_EQ(answer.language, "");
    EXPECT_EQ(answer.package, "");
}

TEST_F(InstallInfoTest, MissingOrUnreadableFileGivesTheDefaults)
{
    {
        SCOPED_TRACE("no pkginf folder");
        Facts answer = facts();
        EXPECT_EQ(answer.version, kOwnVersion);
        EXPECT_EQ(answer.language, "");
        EXPECT_EQ(answer.package, "");
    }
    {
        SCOPED_TRACE("a folder in the file's place");
        // Linux lets a folder be opened for reading and fails only at the read, so this takes a
        // different error path from the missing file above.
        tmp_.mkdir("engine/pkginf/Ver.core.");
        Facts answer = facts();
        EXPECT_EQ(answer.version, kOwnVersion);
        EXPECT_EQ(answer.language, "");
        EXPECT_EQ(answer.package, "");
    }
}

TEST_F(InstallInfoTest, FileIsReadAgainOnEveryQuestion)
{
    write_version_file("LANGUAGE=de\n");
    EXPECT_EQ(ask(getters_[1]), "de");
    // Both contents have the same length and are written moments apart, so a cache checked by file
    // size or by a timestamp in whole seconds would still answer "de".
    write_version_file("LANGUAGE=fr\n");
    EXPECT_EQ(ask(getters_[1]), "fr");
    unlink(tmp_.file("engine/pkginf/Ver.core.").c_str());
    EXPECT_EQ(ask(getters_[1]), "");
}

// With only the bare fallback name there is no engine folder: no file is
// read, not even one below the working directory.
TEST_F(InstallInfoTest, FallbackEngineNameReadsNoFile)
{
    env_.unset("ORX_PLUGIN");
    env_.set("ORXROOT", tmp_.mkdir("empty-root"));
    TempDir cwd;
    // These are values the getters would accept, so a lookup relative to the working directory
    // would show as "de" and "rpm" below.
    cwd.write("pkginf/Ver.core.", "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=RPM\n");
    char previous[4096];
    ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
    ASSERT_EQ(chdir(cwd.path().c_str()), 0);
    Facts answer = facts();
    // The working directory belongs to the whole process, so it is restored before the answers are
    // checked and before the temporary folder is destroyed.
    ASSERT_EQ(chdir(previous), 0);
    EXPECT_EQ(answer.version, kOwnVersion);
    EXPECT_EQ(answer.language, "");
    EXPECT_EQ(answer.package, "");
}

} // namespace
