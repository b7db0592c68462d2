// A destroyed record's memory goes once nothing can reach it: after the Xt
// dispatch in which it was destroyed, without waiting for NP_Shutdown, and
// a handler that Xt collected for that dispatch finds it destroyed. Under
// AddressSanitizer a handler that reads the released record is reported.
#include "support/xt_page.h" // first: gtest before the X headers

#include "instance/records.h"

namespace {

class InstanceGuardTest : public XtPluginTest {
protected:
    InstanceGuardTest() : XtPluginTest(true) {}
};

TEST_F(InstanceGuardTest, RecordGoesAfterTheDispatchWithoutShutdown)
{
    ASSERT_TRUE(start());
    PageArea *area = page_->add_area(0, 0, 120, 60, page_->rgb(255, 255, 255));
    BrowserInstance *instance = embed(area);
    ASSERT_NE(record(instance), nullptr);
    ASSERT_EQ(destroy(instance), NPERR_NO_ERROR);
    long held = browser_record.live_blocks;
    page_->pump(50);
    EXPECT_EQ(browser_record.live_blocks, held - 1) << "the record stayed after the loop ran";
}

// The browser's own Expose handler, registered before the plug-in's, removes
// the instance (the page is being torn down); Xt then calls the plug-in's
// handler it collected for the same event.
struct ExposeDestroy {
    NPP_DestroyProcPtr destroy = nullptr;
    BrowserInstance *instance = nullptr;
    bool done = false;
};

void destroy_on_expose(Widget, XtPointer data, XEvent *event, Boolean *)
{
    auto *job = static_cast<ExposeDestroy *>(data);
    if (event->type != Expose || job->done)
        return;
    job->done = true;
    job->destroy(&job->instance->npp, &job->instance->saved);
}

TEST_F(InstanceGuardTest, PluginsCollectedExposeHandlerFindsTheRecordDestroyed)
{
    ASSERT_TRUE(start());
    PageArea *area = page_->add_area(0, 0, 120, 60, page_->rgb(255, 255, 255));
    ExposeDestroy job;
    job.destroy = plugin_.funcs.destroy;
    XtAddEventHandler(area->widget, ExposureMask, False, destroy_on_expose, &job);
    job.instance = embed(area);
    ASSERT_NE(record(job.instance), nullptr);

    page_->send_expose(area->window, 0, 0, 20, 20, 0);
    page_->dispatch_queued();
    ASSERT_TRUE(job.done);
    EXPECT_EQ(job.instance->npp.pdata, nullptr);
    page_->pump(250); /* a repaint armed by the collected handler would run now */
    XtRemoveEventHandler(area->widget, ExposureMask, False, destroy_on_expose, &job);
}

} // namespace
