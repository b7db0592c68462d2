// The host keeps Xlib's default X error handler, which ends the process on
// any X error. The engine destroys and recreates its windows every few
// milliseconds, so the plug-in's requests on them (name fetches, tree
// queries, unmapping and reparenting at a page change or a null window)
// keep meeting windows that have just vanished. The host must live through
// the whole run.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/host_runner.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

struct ChurnCase {
    const char *name;
    const char *engine_env; // the engine's misbehaviour
    const char *value;
    std::vector<std::string> page; // how the browser takes its areas away
};

const ChurnCase churn_cases[] = {
    {"windows recreated every 2 ms", "ORXENG_CHURN_MS", "2", {}},
    {"windows recreated every 15 ms", "ORXENG_CHURN_MS", "15", {}},
    {"window destroyed soon after it appears", "ORXENG_DESTROY_AFTER_MS", "40", {}},
    {"windows recreated every 2 ms, areas taken away with a null window", "ORXENG_CHURN_MS", "2",
     {"--rebind", "1100", "--unrealize-area-first"}},
};

TEST(XErrorHostTest, VanishingEngineWindowsNeverReachTheDefaultHandler)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    std::string sample = nporx_data_dir() + "/sample.orx";
    for (const ChurnCase &c : churn_cases) {
        SCOPED_TRACE(c.name);
        HostRun run;
        run.args = {"--xerror-default", "--embed", sample + ":320x200", "--embed",
                    sample + ":200x150", "--click", "0@300", "--click", "1@500", "--click",
                    "0@900", "--page-change", "1300:1600", "--click", "0@2000",
                    "--time-limit", "2600"};
        run.args.insert(run.args.end(), c.page.begin(), c.page.end());
        run.args.push_back(nporx_so_path());
        run.env = host_engine_env();
        run.env.push_back({"DISPLAY", server.name()});
        run.env.push_back({c.engine_env, c.value});
        HostResult result = run_host(run);
        EXPECT_EQ(result.exit_code, 0) << result.transcript();
        EXPECT_EQ(result.err.find("X Error"), std::string::npos) << result.transcript();
        EXPECT_GE(result.find("page: back"), 0) << result.transcript();
        EXPECT_GE(result.find("memory: 0"), 0) << result.transcript();
    }
}

} // namespace
