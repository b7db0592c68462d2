/*
 * Plays the browser to one loaded copy of the plug-in. The setup resets the browser record and
 * loads the library, the test calls initialize and then works through the function table the
 * plug-in filled, and the teardown shuts down, removes the lock file, counts blocks and unloads.
 * new_instance and destroy_instance call through that table, so initialize has to come first.
 */
#include "support/plugin_fixture.h"

#include <unistd.h>

void PluginTest::SetUp()
{
    browser_reset();
    load();
}

void PluginTest::load()
{
    // A derived SetUp may load early and still call the base one: a handle already set is kept.
    if (plugin_.handle)
        return;
    std::string error;
    ASSERT_TRUE(plugin_load_copy(&plugin_, nporx_so_path(), &error)) << error;
}

NPError PluginTest::initialize(uint16_t browser_size)
{
    browser_fill_table(&browser_table_, browser_size);
    plugin_.funcs = NPPluginFuncs();
    plugin_.funcs.size = sizeof(NPPluginFuncs);
    NPError err = plugin_.initialize(&browser_table_, &plugin_.funcs);
    // Only a successful NP_Initialize is paired with a shutdown.
    initialized_ = (err == NPERR_NO_ERROR);
    return err;
}

void PluginTest::shutdown()
{
    if (initialized_)
        plugin_.shutdown();
    initialized_ = false;
}

// The browser lock file outlives the plug-in by design (the browser process
// holds it until it exits); a test is the whole browser life, so it removes
// the file the copy created.
static void remove_lock_file(const LoadedPlugin &plugin)
{
    int *lockfile = static_cast<int *>(plugin_symbol(&plugin, "lockfile"));
    char *tempfile = static_cast<char *>(plugin_symbol(&plugin, "tempfile"));
    if (!lockfile || !tempfile || *lockfile < 0)
        return;
    close(*lockfile);
    *lockfile = -1;
    if (tempfile[0])
        unlink(tempfile);
    tempfile[0] = '\0';
}

void PluginTest::TearDown()
{
    shutdown();
    // Looks up symbols in the library, so it has to run before the unload.
    remove_lock_file(plugin_);
    if (check_leaks_) {
        EXPECT_EQ(browser_record.live_blocks, 0) << "blocks from NPN_MemAlloc not given back";
    }
    plugin_unload(&plugin_);
}

NPError PluginTest::new_instance(BrowserInstance *instance, uint16_t mode, NPSavedData *saved)
{
    return plugin_.funcs.newp("application/x-orx", &instance->npp, mode, 0, nullptr, nullptr,
                              saved);
}

NPError PluginTest::destroy_instance(BrowserInstance *instance)
{
    instance->saved = nullptr;
    return plugin_.funcs.destroy(&instance->npp, &instance->saved);
}
