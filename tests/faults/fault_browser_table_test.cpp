// Browser function tables of every declared size, from 0 to the whole table
// in steps of one entry: a table too short for the plug-in is refused by
// NP_Initialize, and at every size it accepts a whole life runs, the clicked
// engine starts and is found, and every block and object goes back. The
// plug-in never calls an entry beyond the declared size (the entries are all
// there, so a call beyond would go unnoticed here; entry_test checks that
// with a table that traps).
#include <gtest/gtest.h>

#include <stddef.h>

#include "kit/lifecycle.h"

namespace {

TEST(FaultBrowserTable, EverySizeFromNothingToTheWholeTable)
{
    LifecycleBench bench;
    ASSERT_EQ(bench.failure(), "");
    const size_t first_entry = offsetof(NPNetscapeFuncs, geturl);
    const size_t entry = sizeof(void *);
    std::vector<size_t> sizes = {0, offsetof(NPNetscapeFuncs, version) + sizeof(uint16_t)};
    for (size_t size = first_entry; size <= sizeof(NPNetscapeFuncs); size += entry)
        sizes.push_back(size);
    ASSERT_EQ(sizes.back(), sizeof(NPNetscapeFuncs));

    for (size_t size : sizes) {
        SCOPED_TRACE("declared size " + std::to_string(size));
        LifecycleRun run = bench.run(static_cast<uint16_t>(size));
        ASSERT_EQ(run.setup_failure, "");
        const LifecycleStep *init = run.step("initialize");
        ASSERT_NE(init, nullptr);
        if (size < NP_BROWSER_FUNCS_MIN_SIZE) {
            EXPECT_EQ(init->result, NPERR_INVALID_FUNCTABLE_ERROR) << run.describe();
            EXPECT_EQ(run.steps.size(), 1u) << run.describe();
        } else {
            for (const LifecycleStep &s : run.steps) {
                // The object needs the scripting entries; without them the
                // page gets none, and that is the only refusal.
                bool may_refuse = s.name == "scriptable" &&
                                  size < NP_TABLE_SIZE_THROUGH(NPNetscapeFuncs, createobject);
                if (!may_refuse) {
                    EXPECT_EQ(s.result, NPERR_NO_ERROR) << s.name << "\n" << run.describe();
                }
            }
            EXPECT_TRUE(run.engine_found) << run.describe();
            EXPECT_NE(run.step("destroy-back"), nullptr) << run.describe();
        }
        EXPECT_EQ(run.live_blocks, 0) << run.describe();
        EXPECT_EQ(run.live_objects, 0) << run.describe();
    }
}

} // namespace
