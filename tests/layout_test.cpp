// Records whose bytes other processes read: the saved session travels
// through the browser between pages, registry entries through a root-window
// property shared by every browser process on the display. Their layout
// must be the same on every target. The numbers of the NPAPI variables are
// those every browser uses.
#include <gtest/gtest.h>

#include <stddef.h>

#include "handover/registry.h"
#include "instance/records.h"

TEST(LayoutTest, SharedRecordsAreThreeWordsOnEveryTarget)
{
    EXPECT_EQ(sizeof(SavedSession), 12u);
    EXPECT_EQ(offsetof(SavedSession, reuse_count), 0u);
    EXPECT_EQ(offsetof(SavedSession, engine_window), 4u);
    EXPECT_EQ(offsetof(SavedSession, engine_pid), 8u);

    EXPECT_EQ(sizeof(ConnectionEntry), 12u);
    EXPECT_EQ(offsetof(ConnectionEntry, instance_id), 0u);
    EXPECT_EQ(offsetof(ConnectionEntry, engine_pid), 4u);
    EXPECT_EQ(offsetof(ConnectionEntry, checksum), 8u);
}

TEST(LayoutTest, FunctionTableSizesAreThoseOfThePointerWidth)
{
    if (sizeof(void *) == 4) {
        EXPECT_EQ(NP_PLUGIN_FUNCS_MIN_SIZE, 60u);
        EXPECT_EQ(NP_BROWSER_FUNCS_MIN_SIZE, 88u);
        EXPECT_EQ(NP_BROWSER_FUNCS_COPY_SIZE, 184u);
    } else {
        EXPECT_EQ(NP_PLUGIN_FUNCS_MIN_SIZE, 120u);
        EXPECT_EQ(NP_BROWSER_FUNCS_MIN_SIZE, 176u);
        EXPECT_EQ(NP_BROWSER_FUNCS_COPY_SIZE, 368u);
    }
}

// The variables that name an interface of the browser's object model carry
// the bit of the GCC 3 C++ ABI; the others are plain numbers.
TEST(LayoutTest, VariablesOfTheObjectModelCarryTheAbiBit)
{
    EXPECT_EQ(NP_ABI_MASK, 0x10000000);
    const struct {
        const char *name;
        long value, published;
    } cases[] = {
        {"NPPVpluginScriptableInstance", NPPVpluginScriptableInstance, 0x1000000A},
        {"NPNVserviceManager", NPNVserviceManager, 0x1000000A},
        {"NPNVDOMElement", NPNVDOMElement, 0x1000000B},
        {"NPNVDOMWindow", NPNVDOMWindow, 0x1000000C},
        {"NPNVToolkit", NPNVToolkit, 0x1000000D},
        {"NPPVpluginScriptableIID", NPPVpluginScriptableIID, 11},
        {"NPPVpluginScriptableNPObject", NPPVpluginScriptableNPObject, 15},
        {"NPNVSupportsXEmbedBool", NPNVSupportsXEmbedBool, 14},
        {"NPNVWindowNPObject", NPNVWindowNPObject, 15},
    };
    for (const auto &c : cases)
        EXPECT_EQ(c.value, c.published) << c.name;
}
