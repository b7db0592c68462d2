// The bed of tests that run the project's host as a browser process of its
// own: a private X server, a home with .ORXClient, the stand-in engines'
// log and a connection of the test's own to the server (X errors on it are
// ignored: the windows it looks at belong to other processes and may go),
// all in a /tmp of the test's own where mount namespaces can be made.
// At the end the engines of the log are ended and the browser lock files
// named on their start lines, with those the test noted itself, are removed.
#ifndef NPORX_PRIVATE_HOST_TEST_H
#define NPORX_PRIVATE_HOST_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <X11/Xlib.h>

#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

// Whether the home gets the folder of the copies, .ORXClient; without it
// the plug-in puts its files in /tmp.
enum class CopiesFolder { made, absent };

class PrivateHostTest : public ::testing::Test {
protected:
    explicit PrivateHostTest(CopiesFolder copies = CopiesFolder::made) : copies_(copies) {}
    void SetUp() override;
    void TearDown() override;

    // The host with args on the private server, this home and log; its
    // engines wait a minute for a browser to hold the lock again (or as long
    // as grace_ms says; null: as long as the engine waits by itself).
    HostRun host_run(std::vector<std::string> args, const char *grace_ms = "60000") const;
    // The lock files of the engines' start lines, noted for the clean-up
    // (which notes them itself as well).
    void note_lock_files();
    // The log begun afresh for a test's next case, its lock files noted
    // first.
    void new_log();
    // The noted lock files that still exist, and the copies in the home.
    std::vector<std::string> leftovers();
    // Once every engine has ended, a last browser process takes what the
    // others left: nothing of theirs may stay in /tmp or the home after it.
    void last_browser_clears_up();

    PrivateTmp tmp_; // first: the server, the home and the runs use it
    PrivateXServer server_;
    TempDir home_;
    std::string log_ = home_.file("engine.log");
    Display *display_ = nullptr;
    std::vector<std::string> lock_files_; // only lock-file paths are removed

private:
    CopiesFolder copies_;
};

#endif
