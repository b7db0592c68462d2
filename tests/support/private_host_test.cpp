/*
 * Sets up the private display and home before each test, hands out host runs bound to them, and
 * ends the logged engines before it removes lock files and closes the display.
 */
#include "support/private_host_test.h"

#include <unistd.h>

#include "support/engine_log.h"

void PrivateHostTest::SetUp()
{
    ASSERT_TRUE(server_.ok()) << "could not start a private Xvfb";
    home_.mkdir(".ORXClient");
    display_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(display_, nullptr);
    // Xlib's default handler would exit the whole test on an error.
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
}

void PrivateHostTest::TearDown()
{
    end_engines(log_);
    /* The paths come from the engines' command lines and the registry. */
    for (const std::string &path : lock_files_)
        if (path.rfind("/tmp/nporx", 0) == 0)
            unlink(path.c_str());
    if (display_)
        XCloseDisplay(display_);
    display_ = nullptr;
}

HostRun PrivateHostTest::host_run(std::vector<std::string> args) const
{
    HostRun run = plugin_host_run(std::move(args), server_.name(), home_.path(), log_);
    run.env.push_back({"ORXENG_LOCK_GRACE_MS", "60000"});
    return run;
}
