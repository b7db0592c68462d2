// The browser's Xt timers as a host sees them around the plug-in's first
// instance: a host that checks, before its first wait, whether its next
// timer comes as a freshly allocated block (nspluginwrapper's viewer does,
// and probes Xt's input table only when it does) finds it does not, however
// the plug-in learnt the application context, and also when the page's
// instances hold timers of their own by the time it looks; no timer of the
// plug-in's stays registered, and the host's own timers fire as they would.
#include "support/xt_page.h" // first: gtest before the X headers

#include "instance/records.h"

#include <stdlib.h>
#include <sys/time.h>

#include <string>
#include <vector>

namespace {

struct TimerCase {
    const char *name;
    uint16_t mode;
    bool browser_answers_context; // NPN_GetValue answers the display and NPNVxtAppContext
    bool bind;                    // NPP_SetWindow with the page's area
    bool context_known;           // the plug-in can learn the application context
};

const TimerCase timer_cases[] = {
    {"EmbeddedContextAnswered", NP_EMBED, true, true, true},
    {"FullPageContextAnswered", NP_FULL, true, false, true},
    /* As npplayer: the context comes from the area's widget. */
    {"EmbeddedContextFromWidget", NP_EMBED, false, true, true},
    /* Nothing tells a full-page instance of such a browser the context. */
    {"FullPageNoContext", NP_FULL, false, false, false},
};

void PrintTo(const TimerCase &c, std::ostream *os) { *os << c.name; }

// Longer than any timer of the plug-in's runs (the longest, the watch of
// engines no page holds, every two seconds): a timer the plug-in left
// registered runs before one of the test's own due this late.
const unsigned long kBeyondPluginTimersMs = 2500;

// The size of Xt's timer record, as a host that looks into it declares it:
// the link, the due time, the callback, its data and the context.
struct TimerRecordShape {
    void *next;
    struct timeval due;
    void *proc;
    void *closure;
    void *context;
};

void never_fires(XtPointer, XtIntervalId *) { ADD_FAILURE() << "a held timer fired"; }

// Adds a timer due in a minute, as the host's check of its next timer does,
// and tells whether it came as a freshly allocated block: a block of the
// record's size is allocated and freed just before, and a fresh record takes
// its place. The timer stays until the caller removes it.
XtIntervalId add_timer_and_check(XtAppContext app, bool *fresh)
{
    char *block = XtMalloc(sizeof(TimerRecordShape));
    XtFree(block);
    XtIntervalId timer = XtAppAddTimeOut(app, 60000, never_fires, nullptr);
    *fresh = reinterpret_cast<char *>(timer) == block;
    return timer;
}

// Whether malloc hands a freed block back at once (not under the sanitizer).
bool allocator_reuses_blocks()
{
    void *first = malloc(sizeof(TimerRecordShape));
    free(first);
    void *second = malloc(sizeof(TimerRecordShape));
    free(second);
    return first == second;
}

// A page whose test holds timers of the host's, removed at its end.
class HeldTimersTest : public XtPluginTest {
protected:
    void TearDown() override
    {
        for (XtIntervalId timer : held_)
            XtRemoveTimeOut(timer);
        XtPluginTest::TearDown();
    }
    std::vector<XtIntervalId> held_;
};

class XtTimersTest : public HeldTimersTest, public ::testing::WithParamInterface<TimerCase> {
protected:
    void SetUp() override
    {
        HeldTimersTest::SetUp();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(start());
        if (!GetParam().browser_answers_context) {
            browser_record.display = nullptr;
            browser_record.app_context = nullptr;
        }
        area_ = page_->add_area(10, 20, 240, 90, page_->rgb(255, 255, 255));
    }

    // The plug-in's first instance, as the case has it.
    void first_instance()
    {
        BrowserInstance *instance = create(GetParam().mode);
        if (GetParam().bind) {
            EXPECT_EQ(set_window(instance, area_), NPERR_NO_ERROR);
        }
    }

    PageArea *area_ = nullptr;
};

// The host holds timers until one comes fresh, so that the toolkit has no
// spare record of its own, as in a host that has not yet used a timer.
// False (with the reason noted by the caller's skip) where the allocator
// cannot show a fresh block.
bool hold_every_spare_record(XtAppContext app, std::vector<XtIntervalId> *held)
{
    bool fresh = false;
    for (int i = 0; i < 1000 && !fresh; i++)
        held->push_back(add_timer_and_check(app, &fresh));
    return fresh;
}

const char kNoReuse[] = "malloc does not hand a freed block back at once: "
                        "no timer of the host's comes as that block";

TEST_P(XtTimersTest, HostFindsNoFreshTimerRecordAfterFirstInstance)
{
    if (!allocator_reuses_blocks())
        GTEST_SKIP() << kNoReuse;
    ASSERT_TRUE(hold_every_spare_record(page_->app(), &held_))
        << "the host's timers never came as a fresh block";

    first_instance();

    bool fresh = false;
    held_.push_back(add_timer_and_check(page_->app(), &fresh));
    EXPECT_EQ(fresh, !GetParam().context_known);
}

struct HostTimer {
    std::vector<int> *fired;
    int number;
};

void host_timer_fired(XtPointer data, XtIntervalId *)
{
    const HostTimer *timer = static_cast<const HostTimer *>(data);
    timer->fired->push_back(timer->number);
}

// Timers only, one at a time, until the host's three have fired: each
// dispatch fires one timer, and none but the host's is due; nor does one of
// the plug-in's come due later.
TEST_P(XtTimersTest, HostTimersFireInOrderAndNoneOfPluginIsLeft)
{
    std::vector<int> fired;
    const HostTimer host_timers[] = {{&fired, 1}, {&fired, 2}, {&fired, 3}};
    for (int i = 0; i < 3; i++)
        XtAppAddTimeOut(page_->app(), static_cast<unsigned long>(i), host_timer_fired,
                        const_cast<HostTimer *>(&host_timers[i]));

    first_instance();

    int dispatches = 0;
    while (fired.size() < 3 && dispatches < 10) {
        XtAppProcessEvent(page_->app(), XtIMTimer);
        dispatches++;
    }
    EXPECT_EQ(fired, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(dispatches, 3);
    EXPECT_EQ(timers_run_before(page_->app(), kBeyondPluginTimersMs, true), 0)
        << "a timer of the plug-in's is left registered";
}

INSTANTIATE_TEST_SUITE_P(Cases, XtTimersTest, ::testing::ValuesIn(timer_cases),
                         [](const ::testing::TestParamInfo<TimerCase> &info) {
                             return std::string(info.param.name);
                         });

// A host that looks at its next timer only after it has dispatched a few
// events finds the page's instances holding timers of their own by then, a
// repaint after an exposure each: up to seven of them still leave it a
// record of the plug-in's, however the plug-in learnt the context.
struct PendingCase {
    const char *name;
    bool browser_answers_context;
};

void PrintTo(const PendingCase &c, std::ostream *os) { *os << c.name; }

class XtTimersPendingTest : public HeldTimersTest,
                            public ::testing::WithParamInterface<PendingCase> {};

TEST_P(XtTimersPendingTest, SevenPluginTimersStillLeaveTheHostNoFreshRecord)
{
    if (!allocator_reuses_blocks())
        GTEST_SKIP() << kNoReuse;
    ASSERT_TRUE(start());
    if (!GetParam().browser_answers_context) {
        browser_record.display = nullptr;
        browser_record.app_context = nullptr;
    }
    ASSERT_TRUE(hold_every_spare_record(page_->app(), &held_))
        << "the host's timers never came as a fresh block";

    const int kPending = 7;
    std::vector<BrowserInstance *> instances;
    std::vector<PageArea *> areas;
    for (int i = 0; i < kPending; i++) {
        areas.push_back(page_->add_area(10, 10 + 30 * i, 120, 24, page_->rgb(255, 255, 255)));
        instances.push_back(embed(areas.back()));
    }
    /* The exposures only, no timer: each instance's repaint waits. */
    for (PageArea *area : areas)
        page_->send_expose(area->window, 0, 0, 10, 10, 0);
    page_->dispatch_queued();
    for (BrowserInstance *instance : instances)
        ASSERT_NE(record(instance)->redraw_timer, 0u) << "an instance holds no repaint timer";

    bool fresh = true;
    held_.push_back(add_timer_and_check(page_->app(), &fresh));
    EXPECT_FALSE(fresh) << "with " << kPending << " timers of the plug-in's registered the host's "
                        << "next timer is a fresh block";
}

INSTANTIATE_TEST_SUITE_P(Contexts, XtTimersPendingTest,
                         ::testing::Values(PendingCase{"ContextAnswered", true},
                                           PendingCase{"ContextFromWidget", false}),
                         [](const ::testing::TestParamInfo<PendingCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
