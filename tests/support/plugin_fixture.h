// A fresh copy of the built nporx.so, loaded with dlopen as a browser loads
// it and driven only through its exported entry points and the function
// tables. Each test gets module state that starts from zero.
#ifndef NPORX_PLUGIN_FIXTURE_H
#define NPORX_PLUGIN_FIXTURE_H

#include <gtest/gtest.h>

#include <string>

#include "npbrowser.h"
#include "support/test_env.h"

class PluginTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Loads the copy (done by SetUp) — tests that must set the environment
    // before the library's first call may do so in their own SetUp first.
    void load();
    // NP_Initialize with a complete browser table of the given declared size.
    NPError initialize(uint16_t browser_size = sizeof(NPNetscapeFuncs));
    void shutdown();

    // Creates an instance through the plug-in table.
    NPError new_instance(BrowserInstance *instance, uint16_t mode, NPSavedData *saved = nullptr);
    // Destroys it, keeping what the plug-in handed back in instance->saved.
    NPError destroy_instance(BrowserInstance *instance);

    template <typename T> T symbol(const char *name)
    {
        return reinterpret_cast<T>(plugin_symbol(&plugin_, name));
    }

    LoadedPlugin plugin_;
    NPNetscapeFuncs browser_table_{};
    bool initialized_ = false;
    // When true (the default) TearDown checks that every block the plug-in
    // took from the browser has been given back.
    bool check_leaks_ = true;
};

#endif
