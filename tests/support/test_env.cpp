#include "support/test_env.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <algorithm>
#include <set>
#include <sstream>

static std::string from_env(const char *name, const char *fallback)
{
    const char *value = getenv(name);
    // A variable set to the empty string counts as unset, so the fallback is used.
    return value && *value ? value : fallback;
}

#ifndef NPORX_HOST_PATH
#define NPORX_HOST_PATH ""
#endif

std::string nporx_so_path() { return from_env("NPORX_SO_PATH", NPORX_SO_PATH); }
std::string nporx_engine_path() { return from_env("NPORX_ENGINE_PATH", NPORX_ENGINE_PATH); }
std::string nporx_host_path() { return from_env("NPORX_HOST_PATH", NPORX_HOST_PATH); }
std::string nporx_data_dir() { return from_env("NPORX_DATA_DIR", NPORX_DATA_DIR); }

std::vector<std::string> nporx_host_emulator()
{
    std::vector<std::string> words;
    std::istringstream in(from_env("NPORX_HOST_EMULATOR", NPORX_HOST_EMULATOR));
    for (std::string word; in >> word;)
        words.push_back(word);
    return words;
}

TempDir::TempDir()
{
    std::string templ = from_env("TMPDIR", "/tmp") + "/nporx-test-XXXXXX";
    std::vector<char> name(templ.begin(), templ.end());
    // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer and
    // not the string itself.
    name.push_back('\0');
    if (mkdtemp(name.data()))
        path_ = name.data();
}

TempDir::~TempDir()
{
    // An empty path means mkdtemp failed and there is no folder to remove.
    if (path_.empty())
        return;
    std::string command = "rm -rf '" + path_ + "'";
    if (system(command.c_str()) != 0)
        std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::string TempDir::mkdir(const std::string &name) const
{
    std::string full = file(name);
    std::string command = "mkdir -p '" + full + "'";
    if (system(command.c_str()) != 0)
        std::fprintf(stderr, "could not create %s\n", full.c_str());
    return full;
}

std::string TempDir::write(const std::string &name, const std::string &contents, int mode) const
{
    std::string full = file(name);
    std::string::size_type slash = name.rfind('/');
    if (slash != std::string::npos)
        mkdir(name.substr(0, slash));
    std::ofstream(full, std::ios::binary) << contents;
    chmod(full.c_str(), static_cast<mode_t>(mode));
    return full;
}

ScopedEnv::~ScopedEnv()
{
    // Undone newest first, so a name changed twice ends at its first value: with A=1, set to 2 and
    // then 3, the saved values are 1 and 2, and going backwards restores 2, then 1.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
        if (it->second.first)
            setenv(it->first.c_str(), it->second.second.c_str(), 1);
        else
            unsetenv(it->first.c_str());
    }
}

void ScopedEnv::remember(const std::string &name)
{
    const char *old = getenv(name.c_str());
    // The flag keeps a variable that was unset apart from one that was empty; the first is unset
    // again, the second set to "".
    saved_.push_back({name, {old != nullptr, old ? old : ""}});
}

void ScopedEnv::set(const std::string &name, const std::string &value)
{
    remember(name);
    setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string &name)
{
    remember(name);
    unsetenv(name.c_str());
}

std::string read_file(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool file_exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

std::string proc_file_field(const std::string &path, const std::string &field)
{
    FILE *f = fopen(path.c_str(), "r");
    if (!f)
        return "";
    char line[512];
    std::string value;
    while (fgets(line, sizeof line, f)) {
        std::string text = line;
        if (text.compare(0, field.size() + 1, field + ":") == 0) {
            value = text.substr(field.size() + 1);
            value.erase(0, value.find_first_not_of(" \t"));
            value.erase(value.find_last_not_of(" \t\n") + 1);
            break;
        }
    }
    fclose(f);
    return value;
}

std::vector<std::string> folder_files(const std::string &dir)
{
    std::vector<std::string> paths;
    if (DIR *d = opendir(dir.c_str())) {
        while (struct dirent *e = readdir(d))
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                paths.push_back(dir + "/" + e->d_name);
        closedir(d);
    }
    // readdir gives no fixed order; sorting makes lists comparable between runs.
    std::sort(paths.begin(), paths.end());
    return paths;
}

bool hide_installed_folder(const std::string &path, std::string *why)
{
    struct stat st;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return true;
    /* The namespace is the calling thread's: the other threads of the
       process (qemu's among them under emulation) keep the machine's. */
    if (unshare(CLONE_NEWNS) != 0 ||
        mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("nporx-test-empty", path.c_str(), "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV,
              "size=4k,mode=0755") != 0) {
        *why = "cannot hide the installed " + path + " (" + strerror(errno) +
               "): mount namespaces need root";
        return false;
    }
    return true;
}

// The first component below /tmp of a path that lies there; empty otherwise.
static std::string tmp_entry(const std::string &path)
{
    if (path.compare(0, 5, "/tmp/") != 0)
        return "";
    std::string::size_type end = path.find('/', 5);
    return path.substr(5, end == std::string::npos ? std::string::npos : end - 5);
}

static std::string link_target(const char *link)
{
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    return n > 0 ? std::string(target, size_t(n)) : "";
}

std::string mount_tmp_of_its_own(const std::string &options, const std::vector<std::string> &also)
{
    /* Opened before the tmpfs goes over /tmp: the binds take their sources
       through it. */
    int shared = open("/tmp", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (shared < 0)
        return std::string("skip: cannot open /tmp: ") + strerror(errno);
    std::set<std::string> kept = {".X11-unix"};
    std::vector<std::string> paths = {nporx_so_path(), nporx_engine_path(), nporx_host_path(),
                                      nporx_data_dir(), link_target("/proc/self/exe"),
                                      link_target("/proc/self/cwd")};
    paths.insert(paths.end(), also.begin(), also.end());
    for (const std::string &path : paths)
        if (!tmp_entry(path).empty())
            kept.insert(tmp_entry(path));
    if (mount("nporx-test-tmp", "/tmp", "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
        std::string why = std::string("skip: cannot mount a tmpfs over /tmp: ") + strerror(errno);
        close(shared);
        return why;
    }
    std::string problem;
    for (const std::string &name : kept) {
        std::string from = "/proc/self/fd/" + std::to_string(shared) + "/" + name;
        std::string to = "/tmp/" + name;
        struct stat st;
        if (stat(from.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode) ? ::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST
                                : close(open(to.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600)) != 0) {
            problem = "cannot make " + to + ": " + strerror(errno);
            break;
        }
        if (mount(from.c_str(), to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
            problem = "cannot bind " + to + " back in: " + strerror(errno);
            break;
        }
    }
    close(shared);
    if (!problem.empty())
        umount2("/tmp", MNT_DETACH);
    return problem;
}

PrivateTmp::PrivateTmp()
{
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return;
    mounted_ = mount_tmp_of_its_own("mode=1777", {}).empty();
}

PrivateTmp::~PrivateTmp()
{
    /* Back to the shared /tmp; the tmpfs goes once no process uses it. */
    if (mounted_)
        umount2("/tmp", MNT_DETACH);
}

Display *open_test_display()
{
    const char *name = getenv("DISPLAY");
    if (!name || !*name)
        return nullptr;
    return XOpenDisplay(name);
}

bool kernel_has_pidfds()
{
#ifdef SYS_pidfd_open
    long pidfd = syscall(SYS_pidfd_open, getpid(), 0);
    if (pidfd >= 0) {
        close(static_cast<int>(pidfd));
        return true;
    }
    // Any other error still shows that the kernel knows the call.
    return errno != ENOSYS;
#else
    return false;
#endif
}

// A write lock on the whole file held by this process, seen from a child
// (a process never conflicts with its own locks).
bool locked_by_this_process(const std::string &path)
{
    pid_t child = fork();
    if (child == 0) {
        int fd = open(path.c_str(), O_RDONLY);
        // Zero start and length make the probe cover the file from its beginning to its end,
        // however long it grows.
        struct flock probe = {};
        probe.l_type = F_WRLCK;
        probe.l_whence = SEEK_SET;
        // F_GETLK overwrites the probe with a conflicting lock, or sets its type to F_UNLCK when
        // there is none. A read lock comes back as F_RDLCK and so does not count, nor does a write
        // lock of a process other than the parent.
        bool locked = fd >= 0 && fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type == F_WRLCK &&
                      probe.l_pid == getppid();
        _exit(locked ? 0 : 1);
    }
    int status = 0;
    return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The plug-in keeps its lock files in $XDG_RUNTIME_DIR/nporx where that is
// set: the tests look for them in the test's own /tmp instead.
static const bool runtime_folder_unset = [] {
    unsetenv("XDG_RUNTIME_DIR");
    return true;
}();

std::string lock_folder()
{
    (void)runtime_folder_unset;
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/')
        return std::string(runtime) + "/nporx";
    return "/tmp/nporx-" + std::to_string(geteuid());
}

PrivateLockFolder::PrivateLockFolder()
{
    chmod(dir_.path().c_str(), 0700);
    env_.set("XDG_RUNTIME_DIR", dir_.path());
}

bool is_lock_path(const std::string &path)
{
    std::string prefix = lock_folder() + "/nporx";
    if (path.size() != prefix.size() + 6 || path.compare(0, prefix.size(), prefix) != 0)
        return false;
    for (char c : path.substr(prefix.size()))
        if (!isalnum(static_cast<unsigned char>(c)))
            return false;
    return path.substr(prefix.size()) != "XXXXXX";
}

std::string make_file_from_template(const std::string &templ, const std::string &text)
{
    std::string path = templ;
    int fd = mkstemp(&path[0]);
    if (fd < 0)
        return "";
    bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return written ? path : "";
}

std::string make_lock_file(const std::string &text)
{
    ::mkdir(lock_folder().c_str(), 0700);
    return make_file_from_template(lock_folder() + "/nporxXXXXXX", text);
}

ChildRun run_in_child(const std::function<std::string()> &body)
{
    ChildRun run;
    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0) {
        run.text = "no pipe";
        return run;
    }
    pid_t child = fork();
    if (child < 0) {
        close(report[0]);
        close(report[1]);
        run.text = "no fork";
        return run;
    }
    if (child == 0) {
        close(report[0]);
        write_text(report[1], body());
        _exit(0);
    }
    close(report[1]);
    run.text = read_text(report[0]);
    close(report[0]);
    while (waitpid(child, &run.status, 0) < 0 && errno == EINTR) {
    }
    return run;
}

void write_text(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

std::string read_text(int fd)
{
    std::string text;
    char buffer[1024];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}
