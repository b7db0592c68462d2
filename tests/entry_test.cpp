// The library's entry points as a browser meets them: the exchange of the
// two function tables and its checks, the browser call wrappers, module
// start-up and shut-down, and the identification texts.
#include <gtest/gtest.h>

#include <ctype.h>
#include <string.h>

#include <string>
#include <vector>

#include "plugin/entry.h"
#include "instance/records.h"
#include "support/plugin_fixture.h"

namespace {

// The table sizes as a 32-bit browser and a 64-bit one pass them.
const bool kWide = sizeof(void *) == 8;
// The header of size and version takes one pointer slot once padded (4 bytes on 32-bit, 8 on
// 64-bit), and 14 entries follow: 4 + 14 * 4 = 60 and 8 + 14 * 8 = 120. The literals are written
// out so that the library's own constants are compared with independent numbers.
const uint16_t kPluginMin = kWide ? 120 : 60;  // through setvalue
// Through forceredraw there are 21 entries after the header: 4 + 21 * 4 = 88 and 8 + 21 * 8 = 176.
// A browser table that declares less is refused by NP_Initialize.
const uint16_t kBrowserMin = kWide ? 176 : 88; // through forceredraw
// Through construct there are 45 entries: 4 + 45 * 4 = 184 and 8 + 45 * 8 = 368. Whatever a
// browser declares beyond this is not copied.
const uint16_t kBrowserCopy = kWide ? 368 : 184; // through construct
const uint16_t kPointer = sizeof(void *);

// The tests only compare or print this path, so nothing needs to exist there.
const char kEngine[] = "/nonexistent/nporx-entry/orxeng";

TEST(TableSizes, DerivedFromTheLayoutOfTheTarget)
{
    // The first three lines check the constants the library works with, the last two the struct
    // definitions themselves. A field added to either struct, or different padding, shows up here
    // before it confuses the size tests below.
    EXPECT_EQ(NP_PLUGIN_FUNCS_MIN_SIZE, kPluginMin);
    EXPECT_EQ(NP_BROWSER_FUNCS_MIN_SIZE, kBrowserMin);
    EXPECT_EQ(NP_BROWSER_FUNCS_COPY_SIZE, kBrowserCopy);
    EXPECT_EQ(sizeof(NPPluginFuncs), kPluginMin);
    EXPECT_EQ(sizeof(NPNetscapeFuncs), kBrowserCopy);
}

// --- trap entries: browser functions that record every call ------------------

std::vector<std::string> trap_log;

// The traps compare addresses, not contents, so each of these objects serves as a unique token: a
// wrapper passes only if it hands on exactly the pointer it was given.
NPP_t trap_npp;
NPClass trap_class = {NP_CLASS_STRUCT_VERSION_CTOR};
NPObject trap_object = {&trap_class, 1};
NPVariant trap_variant;
const char trap_text[] = "trap text";
// The length leaves out the terminator: sizeof trap_text is 10, so the script is 9 characters
// long.
NPString trap_script = {trap_text, sizeof trap_text - 1};
int trap_value;
// One static block answers every allocation request, whatever its size. It only has to hold the
// copy of "trap agent", 11 bytes with the terminator.
char trap_block[256];
int trap_identifier;

// A wrong argument changes the logged text, for example to "getvalue (wrong arguments)", so one
// comparison of the log with the bare entry name checks both which entry was called and what it
// received.
void trap(const char *entry, bool arguments_ok)
{
    trap_log.push_back(std::string(entry) + (arguments_ok ? "" : " (wrong arguments)"));
}

// The 7 is neither NPERR_NO_ERROR nor the NPERR_GENERIC_ERROR that NPN_GetValue gives when it has
// nothing to call, so seeing it proves the trap's result was passed through.
NPError trap_getvalue(NPP npp, NPNVariable variable, void *value)
{
    trap("getvalue", npp == &trap_npp && variable == NPNVxDisplay && value == &trap_value);
    return 7;
}
// The result differs from the 7 of trap_getvalue, so a wrapper wired to the neighbouring entry
// would be noticed by its answer as well as by the log.
NPError trap_setvalue(NPP npp, NPPVariable variable, void *value)
{
    trap("setvalue", npp == &trap_npp && variable == NPPVpluginWindowBool && value == &trap_value);
    return 9;
}
void trap_status(NPP npp, const char *message)
{
    trap("status", npp == &trap_npp && message == trap_text);
}
// This trap and the two memory traps below do not log. Start-up calls them itself, and
// EmptyEntriesAreNeverCalled expects the log to be still empty after a start.
const char *trap_uagent(NPP) { return "trap agent"; }
void *trap_memalloc(uint32_t) { return trap_block; }
// Nothing is released, because trap_memalloc hands out a static array that must never reach a real
// free.
void trap_memfree(void *) {}
NPIdentifier trap_getstringidentifier(const NPUTF8 *name)
{
    trap("getstringidentifier", name == trap_text);
    return &trap_identifier;
}
NPObject *trap_createobject(NPP npp, NPClass *klass)
{
    trap("createobject", npp == &trap_npp && klass == &trap_class);
    return &trap_object;
}
bool trap_evaluate(NPP npp, NPObject *object, NPString *script, NPVariant *result)
{
    trap("evaluate", npp == &trap_npp && object == &trap_object && script == &trap_script &&
                         result == &trap_variant);
    return true;
}
void trap_releaseobject(NPObject *object) { trap("releaseobject", object == &trap_object); }
void trap_releasevariantvalue(NPVariant *variant)
{
    trap("releasevariantvalue", variant == &trap_variant);
}

// A browser table whose every entry the wrappers use is a trap. Start-up
// takes the user agent and its copy from the traps too.
void fill_trap_table(NPNetscapeFuncs *table, uint16_t declared_size)
{
    // Every entry not set below stays null. The entries that are set get their trap whatever size
    // is declared, so a wrapper that ignores the declared size reaches a live trap and leaves a
    // log line instead of crashing.
    memset(table, 0, sizeof *table);
    table->size = declared_size;
    table->version = 27;
    table->getvalue = trap_getvalue;
    table->setvalue = trap_setvalue;
    table->status = trap_status;
    table->uagent = trap_uagent;
    table->memalloc = trap_memalloc;
    table->memfree = trap_memfree;
    table->getstringidentifier = trap_getstringidentifier;
    table->createobject = trap_createobject;
    table->evaluate = trap_evaluate;
    table->releaseobject = trap_releaseobject;
    table->releasevariantvalue = trap_releasevariantvalue;
}

// How a wrapper answered: with what its trap gives, or with the neutral
// value a wrapper gives when it has nothing to call.
enum Answer { FROM_TRAP, NEUTRAL, OTHER };

// One row ties an exported wrapper to the table entry it must use. The tests look the wrapper up
// by name, pass its address to call, and compare the Answer with what the table in force should
// lead to.
struct WrapperCase {
    const char *name;  // the exported wrapper
    const char *entry; // its entry in the browser table
    size_t offset;     // where that entry lies
    // The wrapper arrives as an untyped address, and each call function casts it to the type of
    // the matching trap, so the trap's signature must stay identical to the wrapper's. The lambdas
    // capture nothing, which is what lets them convert to this plain function pointer.
    Answer (*call)(void *wrapper);
};

// Expands to two initialisers, the field's name as text and its offset, so that entry and offset
// in a row cannot name different fields.
#define ENTRY(field) #field, offsetof(NPNetscapeFuncs, field)

const WrapperCase kWrappers[] = {
    {"NPN_GetValue", ENTRY(getvalue),
     [](void *fn) {
         NPError err = reinterpret_cast<decltype(&trap_getvalue)>(fn)(&trap_npp, NPNVxDisplay,
                                                                      &trap_value);
         return err == 7 ? FROM_TRAP : err == NPERR_GENERIC_ERROR ? NEUTRAL : OTHER;
     }},
    {"NPN_SetValue", ENTRY(setvalue),
     [](void *fn) {
         NPError err = reinterpret_cast<decltype(&trap_setvalue)>(fn)(
             &trap_npp, NPPVpluginWindowBool, &trap_value);
         // The neutral value here is NPERR_NO_ERROR, unlike NPN_GetValue: with no entry to call,
         // setting a variable still reports success.
         return err == 9 ? FROM_TRAP : err == NPERR_NO_ERROR ? NEUTRAL : OTHER;
     }},
    {"NPN_Status", ENTRY(status),
     [](void *fn) {
         // A void wrapper has no result to judge, so growth of the log decides. OTHER cannot occur
         // in these rows, and the caller's check of the log's text finds a wrong entry or wrong
         // arguments.
         size_t before = trap_log.size();
         reinterpret_cast<decltype(&trap_status)>(fn)(&trap_npp, trap_text);
         return trap_log.size() > before ? FROM_TRAP : NEUTRAL;
     }},
    {"NPN_GetStringIdentifier", ENTRY(getstringidentifier),
     [](void *fn) {
         NPIdentifier id = reinterpret_cast<decltype(&trap_getstringidentifier)>(fn)(trap_text);
         return id == &trap_identifier ? FROM_TRAP : id == nullptr ? NEUTRAL : OTHER;
     }},
    {"NPN_CreateObject", ENTRY(createobject),
     [](void *fn) {
         NPObject *object =
             reinterpret_cast<decltype(&trap_createobject)>(fn)(&trap_npp, &trap_class);
         return object == &trap_object ? FROM_TRAP : object == nullptr ? NEUTRAL : OTHER;
     }},
    {"NPN_Evaluate", ENTRY(evaluate),
     [](void *fn) {
         bool ok = reinterpret_cast<decltype(&trap_evaluate)>(fn)(&trap_npp, &trap_object,
                                                                  &trap_script, &trap_variant);
         // The trap returns true, so false can only be the neutral answer.
         return ok ? FROM_TRAP : NEUTRAL;
     }},
    {"NPN_ReleaseObject", ENTRY(releaseobject),
     [](void *fn) {
         size_t before = trap_log.size();
         reinterpret_cast<decltype(&trap_releaseobject)>(fn)(&trap_object);
         return trap_log.size() > before ? FROM_TRAP : NEUTRAL;
     }},
    {"NPN_ReleaseVariantValue", ENTRY(releasevariantvalue),
     [](void *fn) {
         size_t before = trap_log.size();
         reinterpret_cast<decltype(&trap_releasevariantvalue)>(fn)(&trap_variant);
         return trap_log.size() > before ? FROM_TRAP : NEUTRAL;
     }},
};

#undef ENTRY

// --- the dlopen'd copy ------------------------------------------------------

class EntryTest : public PluginTest {
protected:
    void SetUp() override
    {
        // A named engine keeps the search off the file system and the
        // settings file out of reach.
        env_.set("ORX_PLUGIN", kEngine);
        // The log is a global shared by all tests of the program, so lines left by an earlier test
        // have to go first.
        trap_log.clear();
        PluginTest::SetUp();
    }

    // NP_Initialize with a browser table of the test's own.
    NPError initialize_with(NPNetscapeFuncs *table)
    {
        // The plug-in table is rebuilt on each call because a successful start overwrites it, and
        // its size must be declared before the call or the table is refused as too short.
        plugin_.funcs = NPPluginFuncs();
        plugin_.funcs.size = sizeof(NPPluginFuncs);
        NPError err = plugin_.initialize(table, &plugin_.funcs);
        // This bypasses the fixture's own initialize(), so the flag that tells the fixture whether
        // a start is outstanding is kept in step here.
        initialized_ = (err == NPERR_NO_ERROR);
        return err;
    }

    // Asks without an instance, as a browser does for module-wide texts. A null text becomes
    // "(null)", since building a std::string from a null pointer is undefined.
    std::string get_text(NPPVariable variable)
    {
        const char *text = nullptr;
        EXPECT_EQ(plugin_.get_value(nullptr, variable, &text), NPERR_NO_ERROR);
        return text ? text : "(null)";
    }

    ScopedEnv env_;
    NPNetscapeFuncs trap_table_{};
};

// Each row spoils one or two properties of an otherwise good pair of tables. The version holds the
// major number in its high byte: 27 is 0.27, 0x0100 is 1.0 and 0xFF1B is 255.27.
struct InitErrorCase {
    const char *what;
    bool browser_null;
    bool plugin_null;
    uint16_t plugin_size;
    uint16_t browser_size;
    uint16_t browser_version;
    NPError expected;
};

TEST_F(EntryTest, RejectedTablesAreLeftUntouched)
{
    // The two rows that combine major version 1 with a short table expect 3, not 8, which fixes
    // the order of the checks: sizes come before versions. The browser row declares two entries
    // less than the minimum, 80 bytes on 32-bit and 160 on 64-bit.
    const InitErrorCase cases[] = {
        {"no browser table", true, false, kPluginMin, kBrowserCopy, 27, 3},
        {"no plug-in table", false, true, kPluginMin, kBrowserCopy, 27, 3},
        {"plug-in table one byte short", false, false, uint16_t(kPluginMin - 1), kBrowserCopy, 27, 3},
        {"plug-in table of size 0", false, false, 0, kBrowserCopy, 27, 3},
        {"browser table one byte short", false, false, kPluginMin, uint16_t(kBrowserMin - 1), 27, 3},
        {"major version 1 with a short browser table", false, false, kPluginMin,
         uint16_t(kBrowserMin - 2 * kPointer), 0x0100, 3},
        {"major version 1 with a short plug-in table", false, false, uint16_t(kPluginMin - 1),
         kBrowserCopy, 0x0100, 3},
        {"major version 1", false, false, kPluginMin, kBrowserCopy, 0x0100, 8},
        {"major version 255", false, false, kPluginMin, kBrowserCopy, 0xFF1B, 8},
    };
    auto alloc = symbol<void *(*)(uint32_t)>("NPN_MemAlloc");
    ASSERT_NE(alloc, nullptr);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        NPNetscapeFuncs browser;
        // The table is a working one apart from the spoiled field, so a start that wrongly went
        // ahead would succeed and be caught, not fail for some other reason.
        browser_fill_table(&browser, c.browser_size);
        browser.version = c.browser_version;
        NPPluginFuncs plugin;
        // The pattern makes a stray write visible, even one that stores null. The size has to be
        // set after it, as the memset covers that field too.
        memset(&plugin, 0x5A, sizeof plugin);
        plugin.size = c.plugin_size;
        const NPNetscapeFuncs browser_before = browser;
        const NPPluginFuncs plugin_before = plugin;

        EXPECT_EQ(plugin_.initialize(c.browser_null ? nullptr : &browser,
                                     c.plugin_null ? nullptr : &plugin),
                  c.expected);
        EXPECT_EQ(memcmp(&browser, &browser_before, sizeof browser), 0);
        EXPECT_EQ(memcmp(&plugin, &plugin_before, sizeof plugin), 0);
        // Nothing started: no user agent was asked for, no table was kept.
        EXPECT_EQ(browser_record.alloc_calls, 0);
        // NPN_MemAlloc goes through the module's kept browser table, so null here shows that the
        // refused table was not stored.
        EXPECT_EQ(alloc(16), nullptr);
    }
}

TEST_F(EntryTest, AcceptedPluginTableIsFilledWithTheForwarders)
{
    NPNetscapeFuncs browser;
    browser_fill_table(&browser, kBrowserCopy);
    // The browser's table may be larger than the plug-in's; only the
    // plug-in's own entries are written.
    struct {
        NPPluginFuncs table;
        unsigned char beyond[32];
    } plugin;
    memset(&plugin, 0x5A, sizeof plugin);
    // The declared size covers the extra 32 bytes, 152 on 64-bit and 92 on 32-bit, so the module
    // is entitled to them by declaration and still must not write there.
    plugin.table.size = sizeof plugin;
    // Made-up addresses that are compared and never called. They show that the module leaves these
    // two entries as the browser set them.
    auto urlnotify = reinterpret_cast<NPP_URLNotifyProcPtr>(0x1234);
    auto setvalue = reinterpret_cast<NPP_SetValueProcPtr>(0x5678);
    plugin.table.urlnotify = urlnotify;
    plugin.table.setvalue = setvalue;

    ASSERT_EQ(plugin_.initialize(&browser, &plugin.table), NPERR_NO_ERROR);
    initialized_ = true;

    const NPPluginFuncs &t = plugin.table;
    // The size is rewritten from the larger declared one to the plug-in's own, which tells the
    // browser how far the entries are valid.
    EXPECT_EQ(t.size, kPluginMin);
    EXPECT_EQ(t.version, 19);
    // Each entry must be the very function exported under that name. NPP_GetValue stands in the
    // table directly, while the others go through a Private_ forwarder.
    const struct {
        const char *forwarder;
        void *entry;
    } entries[] = {
        {"Private_New", reinterpret_cast<void *>(t.newp)},
        {"Private_Destroy", reinterpret_cast<void *>(t.destroy)},
        {"Private_SetWindow", reinterpret_cast<void *>(t.setwindow)},
        {"Private_NewStream", reinterpret_cast<void *>(t.newstream)},
        {"Private_DestroyStream", reinterpret_cast<void *>(t.destroystream)},
        {"Private_StreamAsFile", reinterpret_cast<void *>(t.asfile)},
        {"Private_WriteReady", reinterpret_cast<void *>(t.writeready)},
        {"Private_Write", reinterpret_cast<void *>(t.write)},
        {"Private_Print", reinterpret_cast<void *>(t.print)},
        {"NPP_GetValue", reinterpret_cast<void *>(t.getvalue)},
    };
    for (const auto &e : entries) {
        void *exported = symbol<void *>(e.forwarder);
        ASSERT_NE(exported, nullptr) << e.forwarder;
        EXPECT_EQ(e.entry, exported) << e.forwarder;
    }
    // Both fields held 0x5A bytes before the call, so null means they were cleared on purpose, in
    // contrast to the two entries below, which are left alone.
    EXPECT_EQ(t.event, nullptr);
    EXPECT_EQ(t.javaClass, nullptr);
    EXPECT_EQ(t.urlnotify, urlnotify);
    EXPECT_EQ(t.setvalue, setvalue);
    for (unsigned char byte : plugin.beyond) {
        ASSERT_EQ(byte, 0x5A) << "written beyond the plug-in table";
    }
}

TEST_F(EntryTest, WrappersCallTheirOwnEntryWithTheirArguments)
{
    fill_trap_table(&trap_table_, kBrowserCopy);
    ASSERT_EQ(initialize_with(&trap_table_), NPERR_NO_ERROR);
    for (const auto &w : kWrappers) {
        SCOPED_TRACE(w.name);
        // Cleared for each wrapper, so the comparison below also proves that exactly one entry was
        // called, and only once.
        trap_log.clear();
        void *wrapper = symbol<void *>(w.name);
        ASSERT_NE(wrapper, nullptr);
        EXPECT_EQ(w.call(wrapper), FROM_TRAP);
        EXPECT_EQ(trap_log, std::vector<std::string>{w.entry});
    }
}

TEST_F(EntryTest, EntriesOutsideTheDeclaredSizeAreNeverCalled)
{
    // A declared size that ends inside an entry leaves part of its pointer
    // copied; that entry must not count either.
    const uint16_t sizes[] = {kBrowserMin, uint16_t(kBrowserMin + 2),
                              uint16_t(kBrowserMin + kPointer),
                              uint16_t(kBrowserMin + kPointer + 2), uint16_t(kBrowserCopy - 1),
                              kBrowserCopy};
    for (uint16_t size : sizes) {
        SCOPED_TRACE("declared size " + std::to_string(size));
        fill_trap_table(&trap_table_, size);
        ASSERT_EQ(initialize_with(&trap_table_), NPERR_NO_ERROR);
        for (const auto &w : kWrappers) {
            SCOPED_TRACE(w.name);
            trap_log.clear();
            // An entry counts only when its last byte is declared. For getstringidentifier at
            // offset 176, 176 + 8 = 184 is more than 178, so NEUTRAL is expected there, and
            // FROM_TRAP from 184 on.
            bool inside = w.offset + kPointer <= size;
            EXPECT_EQ(w.call(symbol<void *>(w.name)), inside ? FROM_TRAP : NEUTRAL);
            EXPECT_EQ(trap_log.size(), inside ? 1u : 0u);
        }
        // Ends this module life so that the next round's start takes in the new table; a start on
        // top of a running module would only be counted.
        shutdown();
    }
}

TEST_F(EntryTest, EmptyEntriesAreNeverCalled)
{
    // A full-size table that leaves every entry but the start-up ones empty.
    memset(&trap_table_, 0, sizeof trap_table_);
    trap_table_.size = kBrowserCopy;
    trap_table_.uagent = trap_uagent;
    trap_table_.memalloc = trap_memalloc;
    trap_table_.memfree = trap_memfree;
    ASSERT_EQ(initialize_with(&trap_table_), NPERR_NO_ERROR);
    for (const auto &w : kWrappers) {
        SCOPED_TRACE(w.name);
        EXPECT_EQ(w.call(symbol<void *>(w.name)), NEUTRAL);
    }
    // The log is not cleared in this test, so this covers start-up as well as all the wrapper
    // calls.
    EXPECT_TRUE(trap_log.empty());
}

TEST_F(EntryTest, VersionReportsThePluginAndTheBrowserTable)
{
    fill_trap_table(&trap_table_, kBrowserCopy);
    // The browser's version is split into high and low byte, here 0 and 254. A minor number other
    // than the usual 27 shows that it is read from the table and not fixed in the module.
    trap_table_.version = 0x00FE;
    ASSERT_EQ(initialize_with(&trap_table_), NPERR_NO_ERROR);
    int numbers[4] = {-1, -1, -1, -1};
    symbol<void (*)(int *, int *, int *, int *)>("NPN_Version")(&numbers[0], &numbers[1],
                                                               &numbers[2], &numbers[3]);
    EXPECT_EQ(numbers[0], 0);
    EXPECT_EQ(numbers[1], 19);
    EXPECT_EQ(numbers[2], 0);
    EXPECT_EQ(numbers[3], 0xFE);
}

TEST_F(EntryTest, StartUpFailsWithoutUserAgentOrMemory)
{
    // Each row breaks one of the two things start-up needs, the user-agent text and memory for its
    // copy, once through the answer of the browser function and once through a missing entry. All
    // four end in the same error.
    const struct {
        const char *what;
        void (*arrange)(NPNetscapeFuncs *table);
    } cases[] = {
        {"user agent null", [](NPNetscapeFuncs *) { browser_record.user_agent_null = true; }},
        {"no memory for the copy", [](NPNetscapeFuncs *) { browser_record.alloc_countdown = 0; }},
        {"no user-agent entry", [](NPNetscapeFuncs *t) { t->uagent = nullptr; }},
        {"no memory entry", [](NPNetscapeFuncs *t) { t->memalloc = nullptr; }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        // Undoes what the previous row arranged in browser_record, such as the null user agent,
        // which would otherwise make the later rows fail for the wrong reason.
        browser_reset();
        NPNetscapeFuncs table;
        browser_fill_table(&table, kBrowserCopy);
        c.arrange(&table);
        EXPECT_EQ(initialize_with(&table), NPERR_OUT_OF_MEMORY_ERROR);
        EXPECT_EQ(browser_record.live_blocks, 0);
        // A browser may still shut a module down whose start failed.
        EXPECT_EQ(plugin_.shutdown(), NPERR_NO_ERROR);
    }
}

TEST_F(EntryTest, UserAgentCopyIsGivenBackAtShutdown)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_GT(browser_record.live_blocks, 0);
    shutdown();
    EXPECT_EQ(browser_record.live_blocks, 0);
    // Started again after a shut-down, the module takes a fresh copy.
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_GT(browser_record.live_blocks, 0);
}

TEST_F(EntryTest, ShutdownAlwaysSucceeds)
{
    EXPECT_EQ(plugin_.shutdown(), NPERR_NO_ERROR); // never started
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(plugin_.shutdown(), NPERR_NO_ERROR);
    // The module was shut down directly, without the fixture's shutdown(), so the fixture's flag
    // is corrected by hand.
    initialized_ = false;
    EXPECT_EQ(plugin_.shutdown(), NPERR_NO_ERROR); // twice
}

TEST_F(EntryTest, NameAndMimeTypeBeforeAndAfterStartUp)
{
    for (int round = 0; round < 2; round++) {
        SCOPED_TRACE(round == 0 ? "before NP_Initialize" : "after NP_Initialize");
        EXPECT_STREQ(plugin_.get_mime_description(),
                     "application/x-orx:orx:Handles ORX connections");
        EXPECT_EQ(get_text(NPPVpluginNameString), "Tarvik Portway for LinuxArm");
        // The start sits at the end of the first round, so the same expectations run once on an
        // untouched module and once on a running one.
        if (round == 0) {
            ASSERT_EQ(initialize(), NPERR_NO_ERROR);
        }
    }
}

TEST_F(EntryTest, DescriptionNamesTheEngineOfTheCurrentSearch)
{
    const std::string prefix = "ORX Plugin (LinuxArm) Version " NPORX_BUILD_VERSION " (";
    // Asked before start-up, the description runs the engine search; start-up
    // then keeps that result even though the environment changed.
    env_.set("ORX_PLUGIN", "/first/orxeng");
    EXPECT_EQ(get_text(NPPVpluginDescriptionString), prefix + "/first/orxeng)");
    env_.set("ORX_PLUGIN", "/second/orxeng");
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    EXPECT_EQ(get_text(NPPVpluginDescriptionString), prefix + "/first/orxeng)");
    // A shut-down forgets the engine: the next query searches again.
    shutdown();
    EXPECT_EQ(get_text(NPPVpluginDescriptionString), prefix + "/second/orxeng)");
}

TEST_F(EntryTest, DescriptionHoldsEngineTextsOfEveryLength)
{
    const std::string prefix = "ORX Plugin (LinuxArm) Version " NPORX_BUILD_VERSION " (";
    // The longest path has 2047 characters, 2048 with its terminator. The description must carry
    // it whole, with prefix and closing parenthesis around it.
    const std::string paths[] = {"", "orxeng", "/" + std::string(2046, 'p')};
    for (const auto &path : paths) {
        SCOPED_TRACE("engine path of " + std::to_string(path.size()) + " characters");
        // The engine found by a search is kept until shut-down, so without this each round would
        // still report the path of the round before.
        shutdown();
        env_.set("ORX_PLUGIN", path);
        ASSERT_EQ(initialize(), NPERR_NO_ERROR);
        EXPECT_EQ(get_text(NPPVpluginDescriptionString), prefix + path + ")");
    }
}

TEST_F(EntryTest, OtherVariablesAreNotAnswered)
{
    const NPPVariable variables[] = {NPPVpluginWindowBool, NPPVpluginTransparentBool,
                                     NPPVjavaClass, NPPVpluginScriptableInstance,
                                     NPPVpluginNeedsXEmbed, static_cast<NPPVariable>(0)};
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    auto get_value = symbol<NPP_GetValueProcPtr>("NPP_GetValue");
    for (NPPVariable variable : variables) {
        SCOPED_TRACE(static_cast<int>(variable));
        // Starts out pointing at a known object, so the checks below show that a refused query
        // leaves the caller's variable alone.
        void *out = &trap_value;
        EXPECT_EQ(get_value(nullptr, variable, &out), NPERR_GENERIC_ERROR);
        EXPECT_EQ(out, &trap_value);
        EXPECT_EQ(plugin_.get_value(nullptr, variable, &out), NPERR_GENERIC_ERROR);
        EXPECT_EQ(out, &trap_value);
    }
}

// True when the text has the form of the template, where '9' stands for
// any digit and every other character for itself.
bool matches_form(const char *text, const char *form)
{
    // A text shorter than the form stops the loop safely: its terminator is neither a digit nor
    // equal to a form character, so false is returned before reading past the end. "1" against
    // "99" fails at the second character.
    for (; *form; text++, form++) {
        if (*form == '9' ? !isdigit(static_cast<unsigned char>(*text)) : *text != *form)
            return false;
    }
    // Rejects a text that matches the whole form but goes on after it.
    return *text == '\0';
}

TEST_F(EntryTest, VersionInfoIsTheBuildStamp)
{
    auto stamp = symbol<const char **>("version_info");
    ASSERT_NE(stamp, nullptr);
    ASSERT_NE(*stamp, nullptr);
    EXPECT_TRUE(matches_form(*stamp, "@(#)9999-99-99 99:99:99 GMT")) << *stamp;
}

TEST_F(EntryTest, CopyVersionInfoMayBeCalledAtAnyTime)
{
    auto copy = symbol<void (*)()>("CopyVersionInfo");
    ASSERT_NE(copy, nullptr);
    copy(); // before start-up
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    copy();
    copy(); // again: the earlier copies are replaced, not leaked
    shutdown();
    copy(); // after shut-down
}

// --- the static copy, whose module state the test can read ----------------

class StaticEntryTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        browser_reset();
        env_.set("ORX_PLUGIN", kEngine);
    }
    void TearDown() override
    {
        // Harmless when the test has already shut the module down, since extra calls change
        // nothing. It also ends a life a test left running, so that the block count below must
        // reach zero.
        NP_Shutdown();
        EXPECT_EQ(browser_record.live_blocks, 0);
    }

    // The plug-in table is a local that is gone on return, so tests that want to look at its
    // entries call NP_Initialize themselves.
    NPError start(NPNetscapeFuncs *table)
    {
        NPPluginFuncs plugin{};
        plugin.size = sizeof plugin;
        return NP_Initialize(table, &plugin);
    }

    ScopedEnv env_;
};

TEST_F(StaticEntryTest, CopyTakesTheTableThroughConstructAndNoFurther)
{
    // A browser table at the start of a larger buffer; the bytes after it
    // carry a pattern that must not turn up in the module.
    const uint16_t kExtra = 116;
    struct {
        NPNetscapeFuncs table;
        unsigned char beyond[kExtra];
    } buffer;
    // Declared sizes at the minimum, inside an entry, exactly at the copy limit and beyond it. The
    // last one is 300 on 32-bit and 484 on 64-bit, all of it backed by the buffer; only there do
    // declared and copied sizes differ.
    const struct {
        uint16_t declared;
        uint16_t copied;
    } cases[] = {
        {kBrowserMin, kBrowserMin},
        {uint16_t(kBrowserMin + 2), uint16_t(kBrowserMin + 2)},
        {kBrowserCopy, kBrowserCopy},
        {uint16_t(kBrowserCopy + kExtra), kBrowserCopy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE("declared size " + std::to_string(c.declared));
        memset(&buffer, 0xA5, sizeof buffer);
        browser_fill_table(&buffer.table, c.declared);
        // Filled with a third pattern, so that the zeros expected beyond the copied part must come
        // from this start and not from an earlier state.
        memset(&browser_state.browser_funcs, 0xC3, sizeof browser_state.browser_funcs);
        memset(global_state.description_buffer, 0, sizeof global_state.description_buffer);

        ASSERT_EQ(start(&buffer.table), NPERR_NO_ERROR);
        const NPNetscapeFuncs &copy = browser_state.browser_funcs;
        EXPECT_EQ(copy.size, c.copied);
        EXPECT_EQ(copy.version, buffer.table.version);
        const unsigned char *kept = reinterpret_cast<const unsigned char *>(&copy);
        const unsigned char *given = reinterpret_cast<const unsigned char *>(&buffer.table);
        // Size and version are checked on their own, because the kept size is the copied length,
        // not the declared one. The byte comparison therefore begins at the first function entry.
        size_t header = offsetof(NPNetscapeFuncs, geturl);
        EXPECT_EQ(memcmp(kept + header, given + header, c.copied - header), 0);
        for (size_t i = c.copied; i < sizeof copy; i++) {
            ASSERT_EQ(kept[i], 0) << "byte " << i << " beyond the declared size";
        }
        for (char byte : global_state.description_buffer) {
            ASSERT_EQ(byte, 0) << "the copy ran past its end";
        }
        NP_Shutdown();
    }
}

TEST_F(StaticEntryTest, KonquerorThreeIsRecognisedInTheUserAgent)
{
    // The match is case-sensitive and looks for "Konqueror/3" anywhere in the text. It is a plain
    // prefix, so "Konqueror/35" counts too, while a space before the slash breaks it.
    const struct {
        const char *agent;
        int konqueror3;
    } cases[] = {
        {"Mozilla/5.0 (compatible; Konqueror/3.5; Linux)", 1},
        {"Mozilla/5.0 (compatible; konqueror/3.5; Linux)", 0},
        {"Mozilla/5.0 (compatible; Konqueror/4.0; Linux)", 0},
        {"Konqueror/3", 1},
        {"Mozilla/5.0 (compatible; Konqueror/35)", 1},
        {"Mozilla/5.0 (compatible; Konqueror /3.5)", 0},
        {"Mozilla/5.0 (X11; Linux armv7l) Firefox/3.0", 0},
        {"", 0},
    };
    // One module life after the other: each start-up decides afresh.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.agent);
        browser_record.user_agent = c.agent;
        NPNetscapeFuncs table;
        browser_fill_table(&table, kBrowserCopy);
        ASSERT_EQ(start(&table), NPERR_NO_ERROR);
        EXPECT_EQ(browser_state.konqueror3, c.konqueror3);
        ASSERT_NE(browser_state.ua_copy, nullptr);
        EXPECT_STREQ(browser_state.ua_copy, c.agent);
        // Equal text at a different address: the module owns a copy and does not depend on the
        // browser's string staying alive.
        EXPECT_NE(browser_state.ua_copy, browser_record.user_agent.c_str());
        NP_Shutdown();
        EXPECT_EQ(browser_state.ua_copy, nullptr);
        EXPECT_EQ(browser_record.live_blocks, 0);
    }
}

// A browser that initializes once per instance and shuts down as often:
// the module starts at the first NP_Initialize that succeeds and shuts down
// at the NP_Shutdown that balances it; the calls in between only count,
// extra shut-downs change nothing, and a start after a shut-down is a start.
TEST_F(StaticEntryTest, StartsOnceAndShutsDownAtTheBalancingCall)
{
    NPNetscapeFuncs table;
    browser_fill_table(&table, kBrowserCopy);
    browser_record.user_agent_null = true;
    EXPECT_EQ(start(&table), NPERR_OUT_OF_MEMORY_ERROR) << "a failed start-up does not count";
    browser_record.user_agent_null = false;
    browser_record.user_agent = "First/1.0";
    ASSERT_EQ(start(&table), NPERR_NO_ERROR);
    browser_record.user_agent = "Second/2.0";
    // The second caller passes its own, still empty table, which must be filled although the
    // module does not start again.
    NPPluginFuncs second{};
    second.size = sizeof second;
    ASSERT_EQ(NP_Initialize(&table, &second), NPERR_NO_ERROR);
    EXPECT_EQ(second.newp, Private_New) << "every caller gets the plug-in's table";
    ASSERT_NE(browser_state.ua_copy, nullptr);
    EXPECT_STREQ(browser_state.ua_copy, "First/1.0") << "the second call only counts";

    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    ASSERT_NE(browser_state.ua_copy, nullptr) << "the other caller's instances may still live";
    EXPECT_STREQ(browser_state.ua_copy, "First/1.0");
    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(browser_state.ua_copy, nullptr);
    EXPECT_EQ(browser_record.live_blocks, 0);
    // The count is already at zero here and must stay there. If it went below, the start that
    // follows would not be taken for a first one.
    EXPECT_EQ(NP_Shutdown(), NPERR_NO_ERROR);
    EXPECT_EQ(browser_record.live_blocks, 0);

    ASSERT_EQ(start(&table), NPERR_NO_ERROR);
    ASSERT_NE(browser_state.ua_copy, nullptr);
    EXPECT_STREQ(browser_state.ua_copy, "Second/2.0") << "started anew";
}

TEST_F(StaticEntryTest, IdentificationListIsCopiedWhole)
{
    CopyVersionInfo();
    const char *list = global_state.ident_list_copy;
    ASSERT_NE(list, nullptr);
    std::vector<std::string> texts;
    // The list is a run of terminated texts closed by an empty one. Each step skips a text and its
    // terminator, and the empty text ends the loop.
    for (const char *text = list; *text; text += strlen(text) + 1)
        texts.push_back(text);
    ASSERT_EQ(texts.size(), 4u);
    EXPECT_EQ(texts[0], "@(#)Tarvik Portway for LinuxArm");
    EXPECT_EQ(texts[1], "@(#)Version " NPORX_BUILD_VERSION);
    for (const auto &text : texts)
        EXPECT_EQ(text.compare(0, 4, "@(#)"), 0) << text;
    ASSERT_NE(global_state.build_stamp_copy, nullptr);
    EXPECT_STREQ(global_state.build_stamp_copy, version_info);
    // The stamp must be a separate copy, not the module's own pointer handed on; both copies are
    // released by the shut-down below.
    EXPECT_NE(global_state.build_stamp_copy, version_info);
    NP_Shutdown();
    EXPECT_EQ(global_state.ident_list_copy, nullptr);
    EXPECT_EQ(global_state.build_stamp_copy, nullptr);
}

} // namespace
