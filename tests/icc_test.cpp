// The re-embedding command as it lands on a real X server, sent from a
// network namespace of the test's own so that the local address is known.
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include "npbrowser.h"
#include "persistence/icc.h"
#include "instance/records.h"
#include "support/netns.h"
#include "support/private_xserver.h"
#include "support/test_env.h"

namespace {

using SendFn = int (*)(Display *, Window, int, Window);

// The property's value as hexadecimal bytes, "none" when it is missing, or
// its type and format when it is no 8-bit CARDINAL.
std::string command_on(Display *display, Window root)
{
    Atom atom = XInternAtom(display, "_TRV_ICC_COMMAND", False);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *data = nullptr;
    if (XGetWindowProperty(display, root, atom, 0, 64, False, AnyPropertyType, &type, &format,
                           &count, &after, &data) != Success)
        return "unreadable";
    std::string text;
    if (type == None) {
        text = "none";
    } else if (type != XA_CARDINAL || format != 8) {
        text = "type " + std::to_string(type) + " format " + std::to_string(format);
    } else {
        for (unsigned long i = 0; i < count; i++) {
            char byte[4];
            snprintf(byte, sizeof byte, "%s%02X", i ? " " : "", data[i]);
            text += byte;
        }
    }
    if (data)
        XFree(data);
    return text;
}

// In the namespace: a fresh copy of the plug-in sends each (pid, window)
// in turn, running the step between the sends; the result of every send
// and the property after it come back.
struct Send {
    int pid;
    unsigned long window;
    std::vector<std::vector<std::string>> then; // ip commands after this send
};

std::string send_all(const std::string &display_name, const std::vector<Send> &sends)
{
    LoadedPlugin plugin;
    std::string error;
    if (!plugin_load_copy(&plugin, nporx_so_path(), &error))
        return error;
    SendFn send = reinterpret_cast<SendFn>(plugin_symbol(&plugin, "xicc_client_reparent"));
    Display *display = XOpenDisplay(display_name.c_str());
    std::string text;
    if (!send || !display) {
        text = "no sender or no display";
    } else {
        Window root = DefaultRootWindow(display);
        for (const Send &s : sends) {
            int result = send(display, root, s.pid, s.window);
            XSync(display, False);
            text += (text.empty() ? "" : " | ") + std::to_string(result != 0) + " " +
                    command_on(display, root);
            for (const std::vector<std::string> &command : s.then)
                if (!netns_ip(command))
                    text += " (setup failed)";
        }
    }
    if (display)
        XCloseDisplay(display);
    plugin_unload(&plugin);
    return text;
}

const std::vector<std::vector<std::string>> kEth0At10_1_2_3 = {
    {"link", "add", "eth0", "type", "dummy"},
    {"addr", "add", "10.1.2.3/24", "dev", "eth0"},
    {"link", "set", "eth0", "up"},
};

} // namespace

// The example: pid 0x00012345 and window 0x04A00007 from host 10.1.2.3. A
// second command replaces the first, with the address found the first
// time even after the interface has changed.
TEST(IccCommand, BytesOnTheRootWindowFromHost10_1_2_3)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    std::string display = server.name();
    NetnsResult r = run_in_netns(kEth0At10_1_2_3, [&] {
        return send_all(display, {{0x00012345, 0x04A00007,
                                   {{"addr", "flush", "dev", "eth0"},
                                    {"addr", "add", "10.5.5.5/24", "dev", "eth0"}}},
                                  {0x7F00FE01, 0x1, {}}});
    });
    if (!r.skip_reason.empty())
        GTEST_SKIP() << r.skip_reason;
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.output, "1 0A 01 02 03 00 00 45 23 01 00 0A 07 00 A0 04"
                        " | 1 0A 01 02 03 00 00 01 FE 00 7F 0A 01 00 00 00");
}

// With only the loopback interface there is no local address: nothing is
// written, and the next command tries again.
TEST(IccCommand, NothingIsSentWithoutALocalAddress)
{
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    std::string display = server.name();
    NetnsResult r = run_in_netns({{"link", "set", "lo", "up"}}, [&] {
        return send_all(display, {{0x00012345, 0x04A00007, kEth0At10_1_2_3},
                                  {0x00012345, 0x04A00007, {}}});
    });
    if (!r.skip_reason.empty())
        GTEST_SKIP() << r.skip_reason;
    EXPECT_TRUE(r.failure.empty()) << r.failure;
    EXPECT_EQ(r.output, "0 none | 1 0A 01 02 03 00 00 45 23 01 00 0A 07 00 A0 04");
}

namespace {

// A command that has done its work is taken off the root window again, but
// only while it is still the one this module wrote.
struct WithdrawCase {
    const char *name;
    const char *other_writes; // what another client writes before the last withdrawal, or null
    int withdraw_pid;         // 0: the shut-down's withdrawal of whatever is pending
    int withdrawals;
    const char *left; // the property afterwards
};

void PrintTo(const WithdrawCase &c, std::ostream *os) { *os << c.name; }

const char kSent[] = "0A 01 02 03 00 00 45 23 01 00 0A 07 00 A0 04";
const char kOther[] = "0A 01 02 03 00 00 99 00 00 00 0A 01 00 00 00";

const WithdrawCase withdraw_cases[] = {
    {"ObeyedCommandGoes", nullptr, 0x12345, 1, "none"},
    {"CommandForAnotherEngineStays", nullptr, 0x54321, 1, kSent},
    {"ACommandAnotherProcessWroteStays", kOther, 0x12345, 1, kOther},
    {"ShutDownTakesWhatIsPending", nullptr, 0, 1, "none"},
    {"AWithdrawnCommandIsNotPendingAnyMore", kSent, 0x12345, 2, kSent},
};

class IccWithdraw : public testing::TestWithParam<WithdrawCase> {};

std::vector<unsigned char> bytes_of(const char *hex)
{
    std::vector<unsigned char> bytes;
    for (const char *at = hex; *at; at += at[2] ? 3 : 2)
        bytes.push_back(static_cast<unsigned char>(strtoul(std::string(at, 2).c_str(), nullptr, 16)));
    return bytes;
}

} // namespace

TEST_P(IccWithdraw, OnlyThisModulesPendingCommandGoes)
{
    const WithdrawCase &c = GetParam();
    PrivateXServer server;
    ASSERT_TRUE(server.ok());
    Display *display = XOpenDisplay(server.name().c_str());
    ASSERT_NE(display, nullptr);
    Window root = DefaultRootWindow(display);
    const unsigned char address[4] = {10, 1, 2, 3};
    memcpy(global_state.local_address, address, sizeof address);
    global_state.icc_atom = None; // a fresh server

    ASSERT_NE(xicc_client_reparent(display, root, 0x12345, 0x04A00007), 0);
    XSync(display, False);
    for (int i = 0; i < c.withdrawals; i++) {
        if (c.other_writes && i == c.withdrawals - 1) {
            // Written by another client, as another browser process would,
            // just before the last withdrawal.
            Display *other = XOpenDisplay(server.name().c_str());
            ASSERT_NE(other, nullptr);
            std::vector<unsigned char> bytes = bytes_of(c.other_writes);
            XChangeProperty(other, DefaultRootWindow(other),
                            XInternAtom(other, "_TRV_ICC_COMMAND", False), XA_CARDINAL, 8,
                            PropModeReplace, bytes.data(), static_cast<int>(bytes.size()));
            XCloseDisplay(other);
        }
        if (c.withdraw_pid)
            xicc_withdraw(c.withdraw_pid);
        else
            xicc_withdraw_pending();
    }
    EXPECT_EQ(command_on(display, root), c.left);
    // The grab has not outlived the withdrawal: another client is served.
    Display *other = XOpenDisplay(server.name().c_str());
    ASSERT_NE(other, nullptr);
    XSync(other, False);
    XCloseDisplay(other);

    xicc_withdraw_pending();
    XCloseDisplay(display);
}

INSTANTIATE_TEST_SUITE_P(Cases, IccWithdraw, testing::ValuesIn(withdraw_cases),
                         [](const testing::TestParamInfo<WithdrawCase> &info) {
                             return std::string(info.param.name);
                         });
