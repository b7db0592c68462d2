// The resource file "Nporx": which candidate an embedded instance's first
// window binding merges into the display's database, and what a lookup
// returns. The merge happens in the dlopen'd copy (its folder is a candidate);
// lookups go through the static copy's get_resource_string on the same
// display. Every test has a page of its own, so a fresh display database.
#include "support/xt_page.h" // first: gtest before the X headers

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>

#include <X11/Xresource.h>

#include "display/resources.h"
#include "engine/locate.h"
#include "browser/browser_calls.h"
#include "plugin/entry.h"
#include "instance/records.h"

namespace {

const char orxroot_file[] = "Nporx*R_EMBEDDED_START: from ORXROOT\n";
const char plugin_dir_file[] = "Nporx*R_EMBEDDED_START: from the plug-in folder\n"
                               "Nporx*R_EMBEDDED_STATUS: only in the plug-in folder\n";
const char working_dir_file[] = "Nporx*R_EMBEDDED_START: from the working folder\n";

// The static copy of the library, initialised so that its NPN_MemAlloc works.
class StaticCopy {
public:
    StaticCopy()
    {
        browser_fill_table(&table_, sizeof table_);
        funcs_.size = sizeof funcs_;
        ok_ = NP_Initialize(&table_, &funcs_) == NPERR_NO_ERROR;
    }
    ~StaticCopy()
    {
        if (ok_)
            NP_Shutdown();
    }
    bool ok() const { return ok_; }

private:
    NPNetscapeFuncs table_{};
    NPPluginFuncs funcs_{};
    bool ok_ = false;
};

std::optional<std::string> resource(Display *display, const std::string &key)
{
    char *value = get_resource_string(display, key.c_str());
    if (!value)
        return std::nullopt;
    std::string text(value);
    NPN_MemFree(value);
    return text;
}

// Makes dir/seg/seg/... of exactly the given length.
std::string deep_dir(const std::string &base, size_t length)
{
    std::string path = base;
    while (path.size() < length) {
        size_t room = length - path.size();
        size_t segment = room - 1; /* after the "/" */
        if (segment > 200)
            segment = room - 201 == 1 ? 199 : 200; /* never leave a lone "/" */
        path += "/" + std::string(segment, 'd');
        ::mkdir(path.c_str(), 0755);
    }
    return path;
}

bool write_file(const std::string &path, const std::string &contents)
{
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0)
        return false;
    bool ok = write(fd, contents.data(), contents.size()) == ssize_t(contents.size());
    close(fd);
    return ok;
}

class ResourcesTest : public XtPluginTest {
protected:
    void SetUp() override
    {
        XtPluginTest::SetUp();
        if (HasFatalFailure())
            return;
        /* Every candidate is the test's own: an installed resource file is
           hidden before the first window binding looks for one. */
        std::string why;
        if (!hide_installed_folder(ENGINE_FIXED_DIR, &why))
            GTEST_SKIP() << why;
        env_.unset("ORXROOT");
        ASSERT_TRUE(static_copy_.ok());
        ASSERT_TRUE(start());
        area_ = page_->add_area(0, 0, 200, 80, page_->rgb(255, 255, 255));
    }
    void TearDown() override
    {
        if (!plugin_file_.empty())
            unlink(plugin_file_.c_str());
        XtPluginTest::TearDown();
    }

    void put_in_plugin_dir(const std::string &contents)
    {
        plugin_file_ = plugin_.dir + "/" RESOURCE_NAME;
        ASSERT_TRUE(write_file(plugin_file_, contents));
    }
    std::optional<std::string> lookup(const std::string &key)
    {
        return resource(page_->display(), key);
    }

    StaticCopy static_copy_;
    ScopedEnv env_;
    TempDir dir_;
    PageArea *area_ = nullptr;
    std::string plugin_file_;
};

// --- which file is merged -------------------------------------------------------

enum class Root { unset, with_file, without_file, empty, too_long };

struct CandidateCase {
    const char *name;
    Root root;
    bool plugin_dir_has_file;
    std::optional<std::string> start_text;
    std::optional<std::string> status_text;
};

void PrintTo(const CandidateCase &c, std::ostream *os) { *os << c.name; }

class CandidateOrderTest : public ResourcesTest,
                           public ::testing::WithParamInterface<CandidateCase> {};

TEST_P(CandidateOrderTest, FirstReadableCandidateIsMergedAlone)
{
    const CandidateCase &c = GetParam();
    std::string root_dir = dir_.mkdir("root");
    switch (c.root) {
    case Root::unset:
        break;
    case Root::with_file:
        dir_.write("root/" RESOURCE_NAME, orxroot_file);
        env_.set("ORXROOT", root_dir);
        break;
    case Root::without_file:
        env_.set("ORXROOT", root_dir);
        break;
    case Root::empty:
        /* A file in the working folder must not be taken for "/Nporx". */
        dir_.write("cwd/" RESOURCE_NAME, working_dir_file);
        env_.set("ORXROOT", "");
        break;
    case Root::too_long:
        env_.set("ORXROOT", "/" + std::string(5000, 'r'));
        break;
    }
    if (c.plugin_dir_has_file)
        put_in_plugin_dir(plugin_dir_file);

    char old_cwd[4096];
    ASSERT_NE(getcwd(old_cwd, sizeof old_cwd), nullptr);
    ASSERT_EQ(chdir(dir_.mkdir("cwd").c_str()), 0);
    BrowserInstance *instance = embed(area_);
    ASSERT_EQ(chdir(old_cwd), 0);
    ASSERT_NE(record(instance)->saved_data, nullptr);

    EXPECT_EQ(lookup(KEY_EMBEDDED_START), c.start_text);
    EXPECT_EQ(lookup(KEY_EMBEDDED_STATUS), c.status_text);
}

const std::string from_root = "from ORXROOT";
const std::string from_plugin = "from the plug-in folder";
const std::string plugin_only = "only in the plug-in folder";

INSTANTIATE_TEST_SUITE_P(
    Candidates, CandidateOrderTest,
    ::testing::Values(
        CandidateCase{"OrxrootWinsOverPluginFolder", Root::with_file, true, from_root,
                      std::nullopt},
        CandidateCase{"OrxrootWithoutFileFallsBack", Root::without_file, true, from_plugin,
                      plugin_only},
        CandidateCase{"OrxrootUnset", Root::unset, true, from_plugin, plugin_only},
        CandidateCase{"EmptyOrxrootIsRootFolderNotWorkingFolder", Root::empty, true,
                      from_plugin, plugin_only},
        CandidateCase{"OrxrootTooLongForPathIsSkipped", Root::too_long, true, from_plugin,
                      plugin_only}),
    [](const ::testing::TestParamInfo<CandidateCase> &info) { return info.param.name; });

// The package keeps the file the administrator edits in /etc and puts a
// symbolic link to it beside the plug-in: the link is followed.
TEST_F(ResourcesTest, LinkInThePluginFolderIsFollowed)
{
    dir_.mkdir("etc");
    std::string target = dir_.write("etc/" RESOURCE_NAME, plugin_dir_file);
    plugin_file_ = plugin_.dir + "/" RESOURCE_NAME;
    ASSERT_EQ(symlink(target.c_str(), plugin_file_.c_str()), 0) << plugin_file_;

    BrowserInstance *instance = embed(area_);
    ASSERT_NE(record(instance)->saved_data, nullptr);
    EXPECT_EQ(lookup(KEY_EMBEDDED_START), from_plugin);
    EXPECT_EQ(lookup(KEY_EMBEDDED_STATUS), plugin_only);
}

TEST_F(ResourcesTest, NoReadableCandidateLeavesEveryKeyWithoutValue)
{
    env_.set("ORXROOT", dir_.mkdir("empty"));
    embed(area_);
    for (const char *key : {KEY_EMBEDDED_START, KEY_EMBEDDED_INITIALIZE, KEY_EMBEDDED_LAUNCHED,
                            KEY_EMBEDDED_STATUS, KEY_AUTO_START})
        EXPECT_EQ(lookup(key), std::nullopt) << key;
}

// ORXROOT="" names "/Nporx". Only provable where the test may put a file there.
TEST_F(ResourcesTest, EmptyOrxrootMergesTheRootFolderFile)
{
    const std::string root_file = "/" RESOURCE_NAME;
    if (access(root_file.c_str(), F_OK) == 0 || access("/", W_OK) != 0)
        GTEST_SKIP() << "cannot place a file of our own at " << root_file;
    ASSERT_TRUE(write_file(root_file, "Nporx*R_EMBEDDED_START: from the root folder\n"));
    struct Remove {
        std::string path;
        ~Remove() { unlink(path.c_str()); }
    } remove{root_file};
    put_in_plugin_dir(plugin_dir_file);
    env_.set("ORXROOT", "");
    embed(area_);
    EXPECT_EQ(lookup(KEY_EMBEDDED_START), std::string("from the root folder"));
    EXPECT_EQ(lookup(KEY_EMBEDDED_STATUS), std::nullopt);
}

// "<ORXROOT>/Nporx" must fit the 4096-byte path buffer with its terminator.
// One byte more and the candidate is skipped: never cut to "<ORXROOT>/Npor".
TEST_F(ResourcesTest, OrxrootAtThePathBufferLimit)
{
    const size_t kPathBuffer = 4096;
    const size_t suffix = 1 + strlen(RESOURCE_NAME); /* "/Nporx" */
    struct Case {
        const char *name;
        size_t root_length;
        std::optional<std::string> start_text;
    } cases[] = {
        {"path of 4095 characters fits", kPathBuffer - 1 - suffix, "deep"},
        {"path of 4096 characters is skipped", kPathBuffer - suffix, from_plugin},
    };
    put_in_plugin_dir(plugin_dir_file);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* Each case needs a display database of its own. */
        TempDir base;
        std::string root = deep_dir(base.path(), c.root_length);
        ASSERT_EQ(root.size(), c.root_length);
        std::string full = root + "/" RESOURCE_NAME;
        if (full.size() < kPathBuffer) {
            ASSERT_TRUE(write_file(full, "Nporx*R_EMBEDDED_START: deep\n"));
        }
        std::string cut = full.substr(0, kPathBuffer - 1);
        if (cut != full) {
            ASSERT_TRUE(write_file(cut, "Nporx*R_EMBEDDED_START: cut path\n"));
        }
        env_.set("ORXROOT", root);

        XtPage page;
        ASSERT_TRUE(page.ok());
        page.offer_to_browser();
        PageArea *area = page.add_area(0, 0, 100, 40, page.rgb(255, 255, 255));
        BrowserInstance *instance = embed(area);
        EXPECT_EQ(resource(page.display(), KEY_EMBEDDED_START), c.start_text);
        destroy(instance);
        page_->offer_to_browser();
    }
}

// Merging belongs to the binding that creates the saved-data record; later
// bindings of the same instance do not read the file again.
TEST_F(ResourcesTest, OnlyTheRecordCreatingBindingMerges)
{
    std::string root = dir_.mkdir("root");
    dir_.write("root/" RESOURCE_NAME, "Nporx*R_EMBEDDED_START: first\n");
    env_.set("ORXROOT", root);
    BrowserInstance *instance = embed(area_);
    dir_.write("root/" RESOURCE_NAME, "Nporx*R_EMBEDDED_START: second\n");
    ASSERT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
    EXPECT_EQ(lookup(KEY_EMBEDDED_START), std::string("first"));

    /* A page change: the next instance arrives with the record. */
    destroy(instance);
    embed(area_, take_saved(instance));
    EXPECT_EQ(lookup(KEY_EMBEDDED_START), std::string("first"));
}

// --- what a lookup returns ----------------------------------------------------------

// "a.a. ... .a": the key of n components after the "Nporx" one.
static std::string components(int n)
{
    std::string key = "a";
    for (int i = 1; i < n; i++)
        key += ".a";
    return key;
}

TEST_F(ResourcesTest, ValuesAreReturnedAsWritten)
{
    const std::string fits(RESOURCE_KEY_SIZE - 1 - strlen(RESOURCE_NAME "*"), 'K');
    std::string root = dir_.mkdir("root");
    dir_.write("root/" RESOURCE_NAME, "Nporx.Options.Auto-start: TRUE\n"
                                      "Nporx*R_EMBEDDED_START:\n"
                                      "Nporx*" +
                                          fits + ": name fits\n" + "Nporx*" + fits +
                                          "K: one character over\n" + "Nporx*" + fits +
                                          std::string(60, 'K') + ": far over\n" +
                                          "Nporx*" + components(99) + ": deep\n");
    env_.set("ORXROOT", root);
    embed(area_);

    struct Case {
        const char *name;
        std::string key;
        std::optional<std::string> value;
    } cases[] = {
        {"option in other letter case", KEY_AUTO_START, "TRUE"},
        {"empty value", KEY_EMBEDDED_START, ""},
        {"key not in the file", KEY_EMBEDDED_LAUNCHED, std::nullopt},
        {"full name of 255 characters", fits, "name fits"},
        {"full name of 256 characters is cut to 255", fits + "K", "name fits"},
        {"full name far over is cut to 255", fits + std::string(60, 'K'), "name fits"},
        {"name of 100 components", components(99), "deep"},
        {"name of more components than Xlib holds", components(120), std::nullopt},
    };
    for (const Case &c : cases)
        EXPECT_EQ(lookup(c.key), c.value) << c.name;
    EXPECT_EQ(resource(nullptr, KEY_AUTO_START), std::nullopt) << "no display";
}

// A value put into the database by other means than a file may come
// without its terminator; the copy is a complete text all the same.
TEST_F(ResourcesTest, ValueWithoutTerminatorIsTerminatedInTheCopy)
{
    embed(area_);
    XrmDatabase database = XtDatabase(page_->display());
    static const char raw[3] = {'a', 'b', 'c'};
    XrmValue value;
    value.size = sizeof raw;
    value.addr = const_cast<XPointer>(raw);
    XrmPutResource(&database, "Nporx*R_EMBEDDED_START", "String", &value);
    EXPECT_EQ(lookup(KEY_EMBEDDED_START), std::string("abc"));
}

} // namespace
