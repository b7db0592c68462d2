#include "support/private_host_test.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>

#include "support/engine_log.h"

void PrivateHostTest::SetUp()
{
    ASSERT_TRUE(server_.ok()) << "could not start a private Xvfb";
    if (copies_ == CopiesFolder::made)
        home_.mkdir(".ORXClient");
    display_ = XOpenDisplay(server_.name().c_str());
    ASSERT_NE(display_, nullptr);
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
}

void PrivateHostTest::TearDown()
{
    end_engines(log_);
    note_lock_files();
    /* The paths come from the engines' command lines and the registry; a
       test may have put a folder in a lock file's place. */
    for (const std::string &path : lock_files_)
        if ((path.rfind("/tmp/nporx", 0) == 0 || path.rfind(lock_folder() + "/", 0) == 0) &&
            unlink(path.c_str()) != 0)
            rmdir(path.c_str());
    if (display_)
        XCloseDisplay(display_);
    display_ = nullptr;
}

HostRun PrivateHostTest::host_run(std::vector<std::string> args, const char *grace_ms) const
{
    HostRun run = plugin_host_run(std::move(args), server_.name(), home_.path(), log_);
    if (grace_ms)
        run.env.push_back({"ORXENG_LOCK_GRACE_MS", grace_ms});
    return run;
}

void PrivateHostTest::note_lock_files()
{
    for (const EngineEvent &start : engine_events(log_, "start"))
        lock_files_.push_back(start_argument(start.rest, "-browserLock"));
}

void PrivateHostTest::new_log()
{
    note_lock_files();
    unlink(log_.c_str());
}

std::vector<std::string> PrivateHostTest::leftovers()
{
    note_lock_files();
    std::vector<std::string> left;
    for (const std::string &lock : lock_files_)
        if (!lock.empty() && file_exists(lock))
            left.push_back(lock);
    DIR *folder = opendir(home_.file(".ORXClient").c_str());
    while (struct dirent *entry = folder ? readdir(folder) : nullptr)
        if (entry->d_name[0] != '.')
            left.push_back(home_.file(".ORXClient/") + entry->d_name);
    if (folder)
        closedir(folder);
    std::sort(left.begin(), left.end());
    left.erase(std::unique(left.begin(), left.end()), left.end());
    return left;
}

void PrivateHostTest::last_browser_clears_up()
{
    end_engines(log_);
    HostResult last = run_host(host_run({"--embed", nporx_data_dir() + "/sample.orx",
                                         "--time-limit", "800"}));
    ASSERT_EQ(last.exit_code, 0) << last.transcript();
    EXPECT_EQ(leftovers(), std::vector<std::string>{}) << "files of the run stay";
}
