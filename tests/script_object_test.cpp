// The scriptable object driven as a browser drives it, through NPP_GetValue
// and the entries of its NPClass: the two methods with right and wrong
// arguments, string answers the browser releases, reference counts, objects
// that outlive their instance, and browsers whose function table ends before
// the scripting entries.
#include <gtest/gtest.h>

#include <stddef.h>
#include <string.h>

#include <string>
#include <vector>

#include "support/plugin_fixture.h"
#include "support/test_env.h"

namespace {

// The compiler cannot check this signature against the library, because the function is looked up
// by name at run time.
typedef bool (*IsFullscreenFunc)(NPP, const char *);

// The length is given apart from the text, so a case can pass text that goes on past its end:
// ("LocaleXYZ", 6) means "Locale". The variant only borrows the pointer, so the text must outlive
// the call.
NPVariant string_arg(const char *text, size_t length)
{
    NPVariant v;
    v.type = NPVariantType_String;
    v.value.stringValue.UTF8Characters = text;
    v.value.stringValue.UTF8Length = static_cast<uint32_t>(length);
    return v;
}

// Needs a real string because of strlen; a null text has to go through the two-argument form with
// length 0.
NPVariant string_arg(const char *text) { return string_arg(text, strlen(text)); }

NPVariant int_arg(int32_t value)
{
    NPVariant v;
    v.type = NPVariantType_Int32;
    v.value.intValue = value;
    return v;
}

// What a failed call must leave in the result: exactly this.
NPVariant untouched()
{
    NPVariant v;
    // The fill gives the bytes that the type and the integer do not cover a known non-zero value,
    // so no part of the variant is left uninitialised.
    memset(&v, 0xA5, sizeof v);
    v.type = NPVariantType_Int32;
    v.value.intValue = 4242;
    return v;
}

// Compares the type and the integer only; a change to the filler bytes would go unnoticed.
bool is_untouched(const NPVariant &v)
{
    return v.type == NPVariantType_Int32 && v.value.intValue == 4242;
}

class ScriptObjectTest : public PluginTest {
protected:
    void SetUp() override
    {
        PluginTest::SetUp();
        // These values are the answers the tests expect: "7.2.1000" for ClientVersion, "de" for
        // Locale and, with "Debian 12" as INFO_FILE, "deb" for PackageType. ORX_PLUGIN below
        // points into the same engine folder.
        tmp_.write("engine/pkginf/Ver.core.",
                   "ID_VERSION=7.2.1000\nLANGUAGE=de\nINFO_FILE=Debian 12\n");
        env_.set("ORX_PLUGIN", tmp_.file("engine/orxeng"));
        // A value inherited from the shell that runs the tests would otherwise decide what
        // IsPassThrough answers.
        env_.unset("TARVIK_SESSION_ID");
        browser_fill_table(&browser_, sizeof browser_);
    }

    // Asks for the object without an instance unless one is given. A failed check does not stop
    // the test here, so callers that go on to use the pointer must check it for null themselves.
    NPObject *object(NPError expected = NPERR_NO_ERROR, NPP npp = nullptr)
    {
        // Starts from a non-null pointer, so a refused request passes only if the library itself
        // stores null.
        NPObject *obj = reinterpret_cast<NPObject *>(0x1);
        EXPECT_EQ(plugin_.funcs.getvalue(npp, NPPVpluginScriptableNPObject, &obj), expected);
        if (expected != NPERR_NO_ERROR) {
            EXPECT_EQ(obj, nullptr);
        }
        return obj;
    }

    NPIdentifier id(const char *name) { return browser_.getstringidentifier(name); }

    bool invoke(NPObject *obj, const char *method, const std::vector<NPVariant> &args,
                NPVariant *result)
    {
        // Goes through the object's own class table, as a browser does. With no arguments, data()
        // may be null, and the count of 0 keeps it from being read.
        return obj->_class->invoke(obj, id(method), args.data(),
                                   static_cast<uint32_t>(args.size()), result);
    }

    // GetPropValue(name) as a string, the browser releasing the answer; "!"
    // and the result untouched when the call fails.
    std::string prop(NPObject *obj, const NPVariant &name)
    {
        NPVariant result = untouched();
        if (!invoke(obj, "GetPropValue", {name}, &result)) {
            EXPECT_TRUE(is_untouched(result));
            return "!";
        }
        EXPECT_EQ(result.type, NPVariantType_String);
        // The expectation above does not end the function; without this return another member of
        // the union would be read as a string pointer.
        if (result.type != NPVariantType_String)
            return "?";
        const NPString &s = result.value.stringValue;
        // Reads the byte just after the counted text, so the answer must have room for a
        // terminator that its length does not include.
        EXPECT_EQ(s.UTF8Characters[s.UTF8Length], '\0') << "terminated text";
        // The text is copied before the release below, which gives up the characters it points to.
        std::string text(s.UTF8Characters, s.UTF8Length);
        browser_.releasevariantvalue(&result);
        return text;
    }

    ScopedEnv env_;
    TempDir tmp_;
    // The browser's own entries, for what the test does as the browser (the
    // table handed to the plug-in may be declared shorter).
    NPNetscapeFuncs browser_{};
};

TEST_F(ScriptObjectTest, GetPropValueTakesExactNamesOnly)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *obj = object();
    ASSERT_NE(obj, nullptr);
    // Taken after the object was made, so its block is part of the baseline and each answer must
    // bring the count back to exactly this number.
    long blocks = browser_record.live_blocks;
    struct {
        NPVariant name;
        const char *answer;
    } cases[] = {
        {string_arg("ClientVersion"), "7.2.1000"},
        {string_arg("Locale"), "de"},
        {string_arg("PackageType"), "deb"},
        {string_arg("LocaleXYZ", 6), "de"}, // a browser's text need not be terminated
        {string_arg("locale"), "!"},
        {string_arg("Locale "), "!"},
        {string_arg("Loc"), "!"},
        {string_arg("ClientVersionX"), "!"},
        {string_arg(""), "!"},
        {string_arg(nullptr, 0), "!"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(prop(obj, c.name), c.answer);
        EXPECT_EQ(browser_record.live_blocks, blocks) << "every answer released by the browser";
    }
    // This was the only reference, so the object must be gone at once.
    browser_.releaseobject(obj);
    EXPECT_EQ(browser_record.live_objects, 0);
}

TEST_F(ScriptObjectTest, CallsWithWrongArgumentsFailAndLeaveTheResult)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *obj = object();
    ASSERT_NE(obj, nullptr);
    NPVariant null_arg;
    null_arg.type = NPVariantType_Null;
    NPVariant object_arg;
    object_arg.type = NPVariantType_Object;
    object_arg.value.objectValue = obj;
    // Covers a missing argument, wrong types and too many arguments. The last two rows use names
    // that are valid only as an argument to GetPropValue, not as methods.
    struct {
        const char *method;
        std::vector<NPVariant> args;
    } cases[] = {
        {"GetPropValue", {}},
        {"GetPropValue", {int_arg(1)}},
        {"GetPropValue", {null_arg}},
        {"GetPropValue", {object_arg}},
        {"GetPropValue", {string_arg("Locale"), string_arg("Locale")}},
        {"IsPassThrough", {string_arg("x")}},
        {"IsPassThrough", {int_arg(0), int_arg(0)}},
        {"ClientVersion", {}},
        {"Locale", {string_arg("Locale")}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.method) + " with " + std::to_string(c.args.size()) + " arguments");
        NPVariant result = untouched();
        EXPECT_FALSE(invoke(obj, c.method, c.args, &result));
        EXPECT_TRUE(is_untouched(result));
    }

    // The remaining class entries are called directly and must all refuse. One result serves both
    // entries that take one, since neither may write to it.
    NPClass *klass = obj->_class;
    NPVariant result = untouched();
    EXPECT_FALSE(klass->invokeDefault(obj, nullptr, 0, &result));
    EXPECT_FALSE(klass->hasProperty(obj, id("ClientVersion")));
    EXPECT_FALSE(klass->getProperty(obj, id("ClientVersion"), &result));
    EXPECT_FALSE(klass->setProperty(obj, id("ClientVersion"), &null_arg));
    EXPECT_FALSE(klass->removeProperty(obj, id("ClientVersion")));
    EXPECT_TRUE(is_untouched(result));
    browser_.releaseobject(obj);
}

TEST_F(ScriptObjectTest, HasMethodKnowsTheTwoMethods)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *obj = object();
    ASSERT_NE(obj, nullptr);
    const struct {
        const char *name;
        bool known;
    } cases[] = {{"GetPropValue", true},   {"IsPassThrough", true}, {"getPropValue", false},
                 {"ClientVersion", false}, {"Locale", false},       {"", false}};
    for (const auto &c : cases)
        EXPECT_EQ(obj->_class->hasMethod(obj, id(c.name)), c.known) << c.name;
    // A null identifier must be answered with false, not looked up.
    EXPECT_FALSE(obj->_class->hasMethod(obj, nullptr));
    browser_.releaseobject(obj);
}

TEST_F(ScriptObjectTest, IsPassThroughWantsOnlyTheDigitsZeroToEight)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *obj = object();
    ASSERT_NE(obj, nullptr);
    const struct {
        const char *value; // null: unset
        bool answer;
    } cases[] = {{nullptr, false}, {"", false},    {"12", true},  {"19", false},
                 {"1a", false},    {" 12", false}, {"012345678", true}};
    // The variable changes between calls on one object, so the answer has to follow the
    // environment at the time of the call. "12" passes, "19" fails on its 9, and " 12" fails on
    // the blank; the empty string fails although it holds no wrong digit.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        if (c.value)
            env_.set("TARVIK_SESSION_ID", c.value);
        else
            env_.unset("TARVIK_SESSION_ID");
        NPVariant result = untouched();
        // The call succeeds even where the answer is false. A failed call would leave an integer
        // in the result, so the test stops here instead of reading it as a bool.
        ASSERT_TRUE(invoke(obj, "IsPassThrough", {}, &result));
        EXPECT_EQ(result.type, NPVariantType_Bool);
        EXPECT_EQ(result.value.boolValue, c.answer);
    }
    browser_.releaseobject(obj);
}

TEST_F(ScriptObjectTest, EveryRequestMakesAnObjectOfItsOwnThatTheBrowserOwns)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    // Taken before the first object exists: three objects must add exactly three blocks, and
    // releasing them must return to this number.
    long blocks = browser_record.live_blocks;
    NPObject *a = object(), *b = object(), *c = object();
    ASSERT_TRUE(a && b && c);
    EXPECT_NE(a, b);
    EXPECT_NE(b, c);
    EXPECT_NE(a, c);
    EXPECT_EQ(browser_record.live_objects, 3);
    EXPECT_EQ(browser_record.live_blocks, blocks + 3) << "objects come from NPN_MemAlloc";
    for (NPObject *obj : {a, b, c}) {
        // The single reference belongs to the caller; the library keeps none of its own.
        EXPECT_EQ(obj->referenceCount, 1u);
        EXPECT_EQ(obj->_class, a->_class);
    }
    NPClass *klass = a->_class;
    // Version 3 of the structure includes enumerate and construct, so a browser may look at both;
    // null tells it that they are not supported.
    EXPECT_EQ(klass->structVersion, 3u);
    EXPECT_EQ(klass->enumerate, nullptr);
    EXPECT_EQ(klass->construct, nullptr);

    // The count goes from 1 to 2 and back to 1, so this release must not free the object.
    browser_.retainobject(a);
    browser_.releaseobject(a);
    EXPECT_EQ(browser_record.live_objects, 3) << "one reference is still held";
    for (NPObject *obj : {a, b, c})
        browser_.releaseobject(obj);
    EXPECT_EQ(browser_record.live_objects, 0);
    EXPECT_EQ(browser_record.live_blocks, blocks);
}

// A browser may keep the object after NPP_Destroy (and even after
// NP_Shutdown) and call it later: it knows no instance.
TEST_F(ScriptObjectTest, ObjectWorksAfterItsInstanceAndTheModuleHaveGone)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_EMBED), NPERR_NO_ERROR);
    NPObject *obj = object(NPERR_NO_ERROR, &b.npp);
    ASSERT_NE(obj, nullptr);
    // The instance and its saved data are both gone before the object is used again, so anything
    // the object still took from them would be a dangling pointer.
    ASSERT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
    EXPECT_EQ(prop(obj, string_arg("Locale")), "de");
    env_.set("TARVIK_SESSION_ID", "12");
    NPVariant result = untouched();
    EXPECT_TRUE(invoke(obj, "IsPassThrough", {}, &result));
    EXPECT_TRUE(result.value.boolValue);

    shutdown();
    // An answer needs memory from the browser, so the object must still be able to get it after
    // shutdown. This name was not asked for earlier in the test.
    EXPECT_EQ(prop(obj, string_arg("PackageType")), "deb");
    browser_.releaseobject(obj);
    EXPECT_EQ(browser_record.live_objects, 0);
}

TEST_F(ScriptObjectTest, NoMemoryMeansNoObjectAndNoAnswer)
{
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *obj = object();
    ASSERT_NE(obj, nullptr);
    // From here requests for memory fail, until -1 lets them through again.
    browser_record.alloc_countdown = 0;
    object(NPERR_GENERIC_ERROR);
    // Only the object made earlier is counted; the refused request leaves no half-made one behind.
    EXPECT_EQ(browser_record.live_objects, 1);
    EXPECT_EQ(prop(obj, string_arg("Locale")), "!");
    browser_record.alloc_countdown = -1;
    browser_.releaseobject(obj);
}

// Before NP_Initialize there is no browser table to make an object with.
TEST_F(ScriptObjectTest, NoObjectBeforeInitialize)
{
    NPObject *obj = reinterpret_cast<NPObject *>(0x1);
    // Uses the library's own entry, because the function table that object() calls through is
    // filled only by initialization.
    EXPECT_EQ(plugin_.get_value(nullptr, NPPVpluginScriptableNPObject, &obj), NPERR_GENERIC_ERROR);
    EXPECT_EQ(obj, nullptr);
    ASSERT_EQ(initialize(), NPERR_NO_ERROR);
    NPObject *later = object();
    ASSERT_NE(later, nullptr) << "a refused request is tried again";
    browser_.releaseobject(later);
}

// --- browsers whose table ends early ----------------------------------------

int calls_beyond_table = 0;
// These are globals because the table entries are plain functions and have no other place to keep
// state. initialize_short resets the counters for each case.
int window_object_requests = 0;
NPN_GetValueProcPtr recording_browser_get_value = nullptr;

// Counts instead of aborting, so a case runs to its end and the total is checked there.
void trap_beyond_table() { calls_beyond_table++; }

// Stands in for the browser's entry: it counts requests for the window object and forwards every
// request unchanged.
NPError counting_get_value(NPP npp, NPNVariable variable, void *value)
{
    if (variable == NPNVWindowNPObject)
        window_object_requests++;
    return recording_browser_get_value(npp, variable, value);
}

// One declared table size, with what the plug-in may offer at that size: a scriptable object, and
// evaluation of a script expression.
struct ShortTableCase {
    const char *name;
    size_t size;
    bool object_offered;
    bool evaluation_offered;
};

// Lets a failure show the case's name; without it GoogleTest would print the bytes of the
// structure.
void PrintTo(const ShortTableCase &c, std::ostream *os) { *os << c.name; }

class ShortBrowserTable : public ScriptObjectTest,
                          public ::testing::WithParamInterface<ShortTableCase> {
protected:
    // A complete table declared shorter: every entry beyond the declared size
    // is a trap that counts its calls.
    NPError initialize_short(size_t size)
    {
        browser_fill_table(&browser_table_, static_cast<uint16_t>(size));
        recording_browser_get_value = browser_table_.getvalue;
        // getvalue comes before forceredraw in the table, so it lies inside even the shortest size
        // and the loop below does not replace the wrapper.
        browser_table_.getvalue = counting_get_value;
        // Treats the table from geturl, its first function, as an array of pointers. This holds
        // only while every later member is a function pointer.
        auto *entries = reinterpret_cast<NPN_GenericProcPtr *>(
            reinterpret_cast<char *>(&browser_table_) + offsetof(NPNetscapeFuncs, geturl));
        size_t count = (sizeof browser_table_ - offsetof(NPNetscapeFuncs, geturl)) /
                       sizeof(NPN_GenericProcPtr);
        // An entry stays if it ends within the declared size. With 8-byte pointers geturl starts
        // at 8, so a size of 24 keeps entries 0 and 1, which end at 16 and 24, and traps entry 2,
        // which ends at 32.
        for (size_t i = 0; i < count; i++)
            if (offsetof(NPNetscapeFuncs, geturl) + (i + 1) * sizeof(NPN_GenericProcPtr) > size)
                entries[i] = trap_beyond_table;
        // Reset before the library sees the table, so calls made during its initialization are
        // counted as well.
        calls_beyond_table = 0;
        window_object_requests = 0;
        plugin_.funcs = NPPluginFuncs();
        plugin_.funcs.size = sizeof(NPPluginFuncs);
        NPError err = plugin_.initialize(&browser_table_, &plugin_.funcs);
        // The library is initialized directly here, not through the fixture's initialize(), so the
        // flag has to be set by hand.
        initialized_ = err == NPERR_NO_ERROR;
        return err;
    }
};

TEST_P(ShortBrowserTable, ObjectAndFullScreenAnswerOnlyWhatTheTableOffers)
{
    const ShortTableCase &c = GetParam();
    ASSERT_EQ(initialize_short(c.size), NPERR_NO_ERROR);
    // The page would answer true, so a false from the full-screen check below can only mean that
    // the expression's answer was not used.
    browser_record.evaluate_result.type = NPVariantType_Bool;
    browser_record.evaluate_result.value.boolValue = true;

    BrowserInstance b;
    ASSERT_EQ(new_instance(&b, NP_FULL), NPERR_NO_ERROR);
    NPError expected = c.object_offered ? NPERR_NO_ERROR : NPERR_GENERIC_ERROR;
    NPObject *obj = object(expected, &b.npp);
    NPObject *again = object(expected, &b.npp); // a refused request is tried again
    auto is_fullscreen = symbol<IsFullscreenFunc>("PX_is_fullscreen");
    ASSERT_NE(is_fullscreen, nullptr);
    EXPECT_EQ(is_fullscreen(&b.npp, "screen.width >= 1024"), c.evaluation_offered);
    // Where evaluation is not offered, the window object must not even be requested. getvalue is
    // present at every size, so such a request would be counted.
    EXPECT_EQ(window_object_requests, c.evaluation_offered ? 1 : 0);
    ASSERT_EQ(destroy_instance(&b), NPERR_NO_ERROR);
    browser_free_saved(b.saved);
    EXPECT_EQ(browser_window_object()->referenceCount, 1u) << "the window object was given back";
    // The answer is released through the fixture's complete table, so this works even where the
    // plug-in's table lacks releasevariantvalue.
    if (obj) {
        EXPECT_EQ(prop(obj, string_arg("Locale")), "de");
    }
    for (NPObject *o : {obj, again})
        if (o)
            browser_.releaseobject(o);
    EXPECT_EQ(browser_record.live_objects, 0);
    // Checked last, so it covers initialization, both object requests, the evaluation, the destroy
    // and the releases.
    EXPECT_EQ(calls_beyond_table, 0);
}

// Each size ends just after the named entry. Having evaluate is not enough for evaluation: its
// result must also be released, so only the row that reaches releasevariantvalue offers it.
const ShortTableCase short_table_cases[] = {
    {"ThroughForceRedraw", NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, forceredraw), false, false},
    {"ThroughReleaseObject", NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, releaseobject), true, false},
    {"ThroughEvaluate", NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, evaluate), true, false},
    {"ThroughReleaseVariantValue", NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, releasevariantvalue),
     true, true},
};

INSTANTIATE_TEST_SUITE_P(Sizes, ShortBrowserTable, ::testing::ValuesIn(short_table_cases),
                         [](const ::testing::TestParamInfo<ShortTableCase> &info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold only letters, digits and underscores.
                             return std::string(info.param.name);
                         });

} // namespace
