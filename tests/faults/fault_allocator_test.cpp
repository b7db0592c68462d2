// An allocator that fails at the n-th call, for every n of a whole life:
// either that call alone fails (memory short for a moment) or it and every
// later one (memory gone). Nothing crashes, every block and object goes
// back, and the calls that answer a failed allocation with an error give
// it: NP_Initialize for the user-agent copy, NPP_New for the record,
// NPP_SetWindow for the saved record, NPP_NewStream for the file's path, the
// scriptable object for the object; every other call carries on.
#include <gtest/gtest.h>

#include <string>

#include "kit/lifecycle.h"

namespace {

struct FailureMode {
    const char *name;
    bool from_then_on;
};

void PrintTo(const FailureMode &m, std::ostream *os) { *os << m.name; }

// Steps whose first allocations give an error when they fail, and which.
struct ErrorAllocation {
    const char *step;
    long leading; // how many of the step's first allocations
    NPError error;
};

const ErrorAllocation error_allocations[] = {
    {"initialize", 1, NPERR_OUT_OF_MEMORY_ERROR},
    {"new", 1, NPERR_OUT_OF_MEMORY_ERROR},
    {"new-back", 1, NPERR_OUT_OF_MEMORY_ERROR},
    {"setwindow", 2, NPERR_OUT_OF_MEMORY_ERROR},
    {"newstream", 1, NPERR_OUT_OF_MEMORY_ERROR},
    {"scriptable", 1, NPERR_GENERIC_ERROR},
    {"invoke", 1, NPERR_GENERIC_ERROR},
};

class FaultAllocator : public ::testing::TestWithParam<FailureMode> {};

TEST_P(FaultAllocator, FailsAtEveryCallOfALife)
{
    const FailureMode &mode = GetParam();
    LifecycleBench bench;
    ASSERT_EQ(bench.failure(), "");
    LifecycleRun clean = bench.run(sizeof(NPNetscapeFuncs));
    ASSERT_EQ(clean.setup_failure, "");
    for (const LifecycleStep &s : clean.steps)
        ASSERT_EQ(s.result, NPERR_NO_ERROR) << clean.describe();
    ASSERT_TRUE(clean.engine_found) << clean.describe();
    ASSERT_GT(clean.alloc_calls, 5) << clean.describe();

    for (long n = 1; n <= clean.alloc_calls; n++) {
        SCOPED_TRACE("allocation " + std::to_string(n) + " of " +
                     std::to_string(clean.alloc_calls) + " fails");
        auto failed = [&](long call) { return mode.from_then_on ? call >= n : call == n; };
        LifecycleRun run = bench.run(sizeof(NPNetscapeFuncs), [&] {
            if (mode.from_then_on)
                browser_record.alloc_countdown = n - 1;
            else
                browser_record.alloc_fail_call = n;
        });
        ASSERT_EQ(run.setup_failure, "");
        for (const LifecycleStep &s : run.steps) {
            NPError expected = NPERR_NO_ERROR;
            for (const ErrorAllocation &e : error_allocations) {
                bool leading_failed = false;
                for (long k = 0; k < e.leading && k < s.allocs; k++)
                    leading_failed = leading_failed || failed(s.first_alloc + k);
                if (s.name == e.step && leading_failed)
                    expected = e.error;
            }
            EXPECT_EQ(s.result, expected) << s.name << "\n" << run.describe();
        }
        // A life the failure did not cut short ends with NP_Shutdown.
        if (!failed(1)) {
            EXPECT_NE(run.step("shutdown"), nullptr) << run.describe();
        }
        EXPECT_EQ(run.live_blocks, 0) << run.describe();
        EXPECT_EQ(run.live_objects, 0) << run.describe();
    }
}

const FailureMode failure_modes[] = {{"ThatCallAlone", false}, {"ThatCallAndEveryLaterOne", true}};

INSTANTIATE_TEST_SUITE_P(, FaultAllocator, ::testing::ValuesIn(failure_modes),
                         [](const ::testing::TestParamInfo<FailureMode> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
