// Records whose bytes other processes read: the saved session travels
// through the browser between pages, registry entries through a root-window
// property shared by every browser process on the display. Their layout
// must be the same on every target.
#include <gtest/gtest.h>

#include <stddef.h>

#include "persistence/registry.h"
#include "plugin/plugin.h"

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
