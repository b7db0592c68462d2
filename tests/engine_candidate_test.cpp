// What lies where the engine is looked for, in the words the line of a
// start that could not happen uses: each kind of file made for real and
// looked at by this user, by another one (as root can arrange), or from a
// mount namespace with a noexec file system.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "engine/candidate.h"
#include "support/test_env.h"

namespace {

const uid_t kOtherUser = 65534; // nobody

enum class Made {
    NOTHING,
    FILE,
    DIRECTORY,
    LINK_TO_NOTHING,
    FIFO,
    FILE_IN_CLOSED_FOLDER,
    NOEXEC_FILE
};

struct CandidateCase {
    const char *name;
    Made made;
    int mode;        // of the file, where one is made
    bool other_user; // looked at by another user than root
    const char *reason;
};

void PrintTo(const CandidateCase &c, std::ostream *os) { *os << c.name; }

const CandidateCase candidate_cases[] = {
    {"Absent", Made::NOTHING, 0, false, ""},
    {"Runnable", Made::FILE, 0755, false, ""},
    {"WithoutExecuteBits", Made::FILE, 0644, false, "is not executable (mode 0644)"},
    {"ExecutableByItsOwnerOnly", Made::FILE, 0700, true,
     "is not executable by this user (mode 0700, owner uid 0)"},
    {"ADirectory", Made::DIRECTORY, 0, false, "is a directory"},
    {"ALinkToNothing", Made::LINK_TO_NOTHING, 0, false, "is a symbolic link to nothing"},
    {"APipe", Made::FIFO, 0, false, "is not a regular file"},
    {"InAFolderClosedToTheUser", Made::FILE_IN_CLOSED_FOLDER, 0755, true,
     "cannot be looked at (Permission denied)"},
    {"OnANoexecFileSystem", Made::NOEXEC_FILE, 0755, false, "is on a file system mounted noexec"},
};

// Runs look in a child process and hands back what it wrote; "skip: ..."
// when the child could not set itself up.
std::string in_child(const std::function<std::string()> &look)
{
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0)
        return "skip: no pipe";
    pid_t pid = fork();
    if (pid == 0) {
        close(pipe_fds[0]);
        std::string text = look();
        ssize_t ignored = write(pipe_fds[1], text.data(), text.size());
        (void)ignored;
        _exit(0);
    }
    close(pipe_fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(pipe_fds[0], buffer, sizeof buffer)) > 0;)
        text.append(buffer, static_cast<size_t>(n));
    close(pipe_fds[0]);
    if (pid > 0)
        waitpid(pid, nullptr, 0);
    return text;
}

std::string reason_at(const std::string &path)
{
    CandidateState state = engine_candidate_state(path.c_str());
    char reason[128];
    candidate_reason(&state, reason, sizeof reason);
    std::string unusable = candidate_unusable(&state) ? "unusable: " : "usable: ";
    return unusable + reason;
}

class EngineCandidate : public ::testing::TestWithParam<CandidateCase> {
protected:
    TempDir dir_;
};

TEST_P(EngineCandidate, IsNamedByWhatLiesThere)
{
    const CandidateCase &c = GetParam();
    if ((c.other_user || c.made == Made::NOEXEC_FILE) && geteuid() != 0)
        GTEST_SKIP() << "only root can look as another user or mount a file system";
    chmod(dir_.path().c_str(), 0755);
    std::string path = dir_.file("orxeng");
    switch (c.made) {
    case Made::NOTHING:
    case Made::NOEXEC_FILE:
        break;
    case Made::FILE:
        dir_.write("orxeng", "#!/bin/sh\n", c.mode);
        break;
    case Made::DIRECTORY:
        dir_.mkdir("orxeng");
        break;
    case Made::LINK_TO_NOTHING:
        ASSERT_EQ(symlink(dir_.file("nothing").c_str(), path.c_str()), 0);
        break;
    case Made::FIFO:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    case Made::FILE_IN_CLOSED_FOLDER:
        path = dir_.write("closed/orxeng", "#!/bin/sh\n", c.mode);
        chmod(dir_.file("closed").c_str(), 0700);
        break;
    }
    std::string seen = in_child([&]() -> std::string {
        if (c.made == Made::NOEXEC_FILE) {
            std::string mount_point = dir_.mkdir("noexec");
            if (unshare(CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount("tmpfs", mount_point.c_str(), "tmpfs", MS_NOEXEC, "size=64k") != 0)
                return "skip: no noexec file system can be mounted here";
            path = mount_point + "/orxeng";
            int fd = open(path.c_str(), O_WRONLY | O_CREAT, c.mode);
            if (fd < 0 || fchmod(fd, static_cast<mode_t>(c.mode)) != 0)
                return "skip: cannot write on the noexec file system";
            close(fd);
        }
        if (c.other_user &&
            (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0 ||
             setresuid(kOtherUser, kOtherUser, kOtherUser) != 0))
            return "skip: cannot become another user";
        return reason_at(path);
    });
    if (seen.compare(0, 6, "skip: ") == 0)
        GTEST_SKIP() << seen.substr(6);
    std::string expected = std::string(*c.reason ? "unusable: " : "usable: ") + c.reason;
    EXPECT_EQ(seen, expected);
}

INSTANTIATE_TEST_SUITE_P(, EngineCandidate, ::testing::ValuesIn(candidate_cases),
                         [](const ::testing::TestParamInfo<CandidateCase> &info) {
                             return std::string(info.param.name);
                         });

} // namespace
