// Where the tests find the built artefacts, and small helpers every suite
// uses: temporary folders, environment changes undone at the end of a test,
// and the X display of the test run.
#ifndef NPORX_TEST_ENV_H
#define NPORX_TEST_ENV_H

#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

// Built artefacts; environment variables of the same names override them.
std::string nporx_so_path();     // NPORX_SO_PATH
std::string nporx_engine_path(); // NPORX_ENGINE_PATH: the stand-in engine
std::string nporx_host_path();   // NPORX_HOST_PATH
std::string nporx_data_dir();    // NPORX_DATA_DIR
// Words to put before the host's path when starting it (a cross build's
// tests run their host under the toolchain's emulator, qemu-arm for armhf):
// NPORX_HOST_EMULATOR, split at blanks; empty for a native build.
std::vector<std::string> nporx_host_emulator();

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string file(const std::string &name) const { return path_ + "/" + name; }
    // Writes a file below the folder (creating parent folders); mode as for chmod.
    std::string write(const std::string &name, const std::string &contents, int mode = 0644) const;
    std::string mkdir(const std::string &name) const;

private:
    std::string path_;
};

// Sets or unsets environment variables for the life of the object.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ~ScopedEnv();
    ScopedEnv(const ScopedEnv &) = delete;
    ScopedEnv &operator=(const ScopedEnv &) = delete;
    void set(const std::string &name, const std::string &value);
    void unset(const std::string &name);

private:
    void remember(const std::string &name);
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// The value of a "Field:\tvalue" line of a /proc file (status, fdinfo),
// without the blanks around it; empty when the file or the line is missing.
std::string proc_file_field(const std::string &path, const std::string &field);
// The paths of the entries of a folder (without "." and ".."), sorted.
std::vector<std::string> folder_files(const std::string &dir);

// Hides an installed folder (the client's fixed folder, /usr/lib/ORXClient)
// from this thread and the processes it starts, so that what the machine
// has installed there does not change what a test proves: a mount
// namespace of the thread's own with an empty folder mounted over it. True
// when there is no such folder or it is hidden now; false, with the reason,
// where mount namespaces cannot be made (they need root).
bool hide_installed_folder(const std::string &path, std::string *why);

// Mounts a tmpfs (with the mount options given) over /tmp in the calling
// thread's mount namespace, which must be its own already, and binds back in
// from the shared /tmp what must stay reachable: the X socket folder, and
// the trees of the run where they lie below /tmp (the plug-in, the engine,
// the host, the data, this program, the working folder, and the paths in
// also). Empty when done; "skip: " and the reason where no tmpfs can be
// mounted; else what could not be bound back (the tmpfs is gone again).
std::string mount_tmp_of_its_own(const std::string &options, const std::vector<std::string> &also);

// A /tmp of the calling thread's own for the life of the object (a tmpfs in
// a mount namespace of the thread's, the X socket folder bound in), so that
// whatever a test and the processes it starts leave in /tmp goes with it.
// Where mount namespaces cannot be made (they need root) the shared /tmp
// stays, and ok() says so.
class PrivateTmp {
public:
    PrivateTmp();
    ~PrivateTmp();
    PrivateTmp(const PrivateTmp &) = delete;
    PrivateTmp &operator=(const PrivateTmp &) = delete;
    bool ok() const { return mounted_; }

private:
    bool mounted_ = false;
};

// Opens the test run's X display ($DISPLAY); null when there is none.
Display *open_test_display();

// False where the kernel has no pidfds (before Linux 5.3, and under
// nporx-old-kernel): a test of something only pidfds give skips itself
// there with GTEST_SKIP() and its reason.
bool kernel_has_pidfds();

// True when this process holds a write lock on the whole file, as a child
// sees it (a process never conflicts with its own locks).
bool locked_by_this_process(const std::string &path);

// The folder of this user's lock files as the plug-in makes it:
// $XDG_RUNTIME_DIR/nporx, else /tmp/nporx-<uid> (the tests start without
// XDG_RUNTIME_DIR: in the test's own /tmp where there is one).
std::string lock_folder();
// A lock folder of the test's own for the life of the object
// (XDG_RUNTIME_DIR names a fresh folder of mode 0700): what the test puts
// there no other test's browser takes over or settles.
class PrivateLockFolder {
public:
    PrivateLockFolder();
    PrivateLockFolder(const PrivateLockFolder &) = delete;
    PrivateLockFolder &operator=(const PrivateLockFolder &) = delete;

private:
    TempDir dir_;
    ScopedEnv env_;
};
// True for the path of a lock file as the plug-in names them: that folder,
// "/nporx" and six letters or digits.
bool is_lock_path(const std::string &path);
// A new file of mkstemp's from the template (its last six letters
// "XXXXXX"), holding the text; "" when none could be made.
std::string make_file_from_template(const std::string &templ, const std::string &text);
// A lock file of this user's as the plug-in makes them (the folder made
// when missing), holding the text; "" when none could be made.
std::string make_lock_file(const std::string &text = "");

// The whole text to a descriptor (a pipe to another process), however the
// writes split; and everything read from one until its end.
// Runs body in a forked child of the test (whose exit status then shows an
// error that reached Xlib's handler: it exits with 1) and hands back what
// body returned and how the child ended; "no pipe"/"no fork" as the text,
// with status -1, when no child could be made. The child ends with
// _exit(0), without the test framework's teardown.
struct ChildRun {
    std::string text;
    int status = -1; // as waitpid gives it
    bool exited_zero() const { return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0; }
};
ChildRun run_in_child(const std::function<std::string()> &body);

void write_text(int fd, const std::string &text);
std::string read_text(int fd);

#endif
