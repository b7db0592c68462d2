// The 15-byte command in "_TRV_ICC_COMMAND": the local IPv4 address, two
// zero bytes, the engine's pid, the command code and the target window, the
// two numbers least significant byte first whatever this host's order.
#include "persistence/icc.h"

#include <stdint.h>
#include <string.h>

#include <X11/Xatom.h>

#include "persistence/interfaces.h"
#include "instance/records.h"

enum { ICC_PID_OFFSET = 6, ICC_CODE_OFFSET = 10, ICC_WINDOW_OFFSET = 11 };

static void put_little_endian(unsigned char *at, uint32_t value)
{
    for (int i = 0; i < 4; i++)
        at[i] = static_cast<unsigned char>(value >> (8 * i));
}

extern "C" int xicc_client_reparent(Display *display, Window root, int pid, Window window)
{
    if (global_state.local_address[0] == 0) {
        int length = 0;
        if (!GetLocalIPAddress(global_state.local_address, &length))
            return 0;
    }
    if (plugin_atom(display, PLUGIN_ATOM_ICC) == None)
        return 0;

    unsigned char command[ICC_COMMAND_SIZE];
    memset(command, 0, sizeof command);
    memcpy(command, global_state.local_address, sizeof global_state.local_address);
    put_little_endian(command + ICC_PID_OFFSET, static_cast<uint32_t>(pid));
    command[ICC_CODE_OFFSET] = ICC_REEMBED_CODE;
    put_little_endian(command + ICC_WINDOW_OFFSET, static_cast<uint32_t>(window));
    static_assert(sizeof command == sizeof global_state.icc_sent_command, "one command's bytes");
    memcpy(global_state.icc_sent_command, command, sizeof command);
    global_state.icc_sent_display = display;
    global_state.icc_sent_root = root;
    global_state.icc_sent_pid = pid;
    return XChangeProperty(display, root, global_state.icc_atom, XA_CARDINAL, 8, PropModeReplace,
                           command, ICC_COMMAND_SIZE);
}

// The command stays on the root window until the engine has moved, so that
// an engine slow to read it still finds it; after that it would only name a
// pid and a window that mean nothing any more. The property is compared and
// deleted under a server grab: a command another browser process wrote in
// the meantime is left for its engine.
extern "C" void xicc_withdraw_pending(void)
{
    if (global_state.icc_sent_pid == 0)
        return;
    Display *display = global_state.icc_sent_display;
    Window root = global_state.icc_sent_root;
    global_state.icc_sent_pid = 0;
    global_state.icc_sent_display = nullptr;

    XGrabServer(display);
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char *value = nullptr;
    int status = XGetWindowProperty(display, root, global_state.icc_atom, 0, ICC_COMMAND_SIZE / 4 + 1,
                                    False, XA_CARDINAL, &type, &format, &count, &after, &value);
    if (status == Success && type == XA_CARDINAL && format == 8 && count == ICC_COMMAND_SIZE &&
        after == 0 && memcmp(value, global_state.icc_sent_command, ICC_COMMAND_SIZE) == 0)
        XDeleteProperty(display, root, global_state.icc_atom);
    if (value)
        XFree(value);
    XUngrabServer(display);
    /* the grab must not outlast this call */
    XFlush(display);
}

extern "C" void xicc_withdraw(int pid)
{
    if (pid > 0 && pid == global_state.icc_sent_pid)
        xicc_withdraw_pending();
}
