#include "support/posers.h"

#include <elf.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "support/engine_log.h"
#include "support/signal_keeper.h"
#include "support/test_env.h"

namespace {

struct SetIdCopy {
    const char *name;
    const char *original;
    gid_t group;
    mode_t mode;
};

const SetIdCopy set_id_copies[] = {
    {"sleep-setuid", "/bin/sleep", 0, 04755},
    {"perl-setuid", "/usr/bin/perl", 0, 04755},
    {"sleep-setgid", "/bin/sleep", kOtherUser, 02755},
    {"perl-setgid", "/usr/bin/perl", kOtherUser, 02755},
};

// A root-owned copy with the group and mode given (chown first: it clears
// the set-id bits).
std::string make_copy(const std::string &folder, const SetIdCopy &copy)
{
    const std::string path = folder + "/" + copy.name;
    std::ifstream in(copy.original, std::ios::binary);
    std::ofstream out(path, std::ios::binary);
    out << in.rdbuf();
    out.close();
    if (!in || !out)
        return std::string("cannot copy ") + copy.original;
    if (chown(path.c_str(), 0, copy.group) != 0 || chmod(path.c_str(), copy.mode) != 0)
        return "cannot make " + path + " set-id: " + strerror(errno);
    return "";
}

// The first three numbers of a status line ("Uid", "Gid"), blank-separated.
std::string three_ids(pid_t pid, const char *field)
{
    std::istringstream in(proc_file_field("/proc/" + std::to_string(pid) + "/status", field));
    std::string ids, id;
    for (int i = 0; i < 3 && in >> id; i++)
        ids += (i ? " " : "") + id;
    return ids;
}

bool named_orxeng(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first == "orxeng";
}

} // namespace

SetIdPrograms::SetIdPrograms()
{
    if (geteuid() != 0) {
        unavailable_ = "set-id programs of another user need root to be made";
        return;
    }
    if (proc_file_field("/proc/self/status", "NoNewPrivs") == "1") {
        unavailable_ =
            "this process runs with no_new_privs (as under nporx-old-kernel): set-id bits do not take";
        return;
    }
    char name[] = "/var/tmp/nporx-setid-XXXXXX";
    if (!mkdtemp(name) || chmod(name, 0755) != 0) {
        unavailable_ = std::string("cannot make a folder in /var/tmp: ") + strerror(errno);
        return;
    }
    folder_ = name;
    struct statvfs mount;
    if (statvfs(name, &mount) != 0 || (mount.f_flag & ST_NOSUID)) {
        unavailable_ = "/var/tmp is mounted nosuid: set-id bits do not take";
        return;
    }
    for (const SetIdCopy &copy : set_id_copies) {
        unavailable_ = make_copy(folder_, copy);
        if (!unavailable_.empty())
            return;
    }
}

SetIdPrograms::~SetIdPrograms()
{
    if (folder_.empty())
        return;
    for (const SetIdCopy &copy : set_id_copies)
        unlink((folder_ + "/" + copy.name).c_str());
    rmdir(folder_.c_str());
}

std::string poser_unavailable(PoserProgram program, const SetIdPrograms &set_id)
{
    if (geteuid() != 0)
        return "root's browser and another user's processes need root";
    bool set_id_program = program != PoserProgram::engine && program != PoserProgram::engine_under_loader &&
                          program != PoserProgram::sleep;
    return set_id_program ? set_id.unavailable() : "";
}

std::vector<std::string> poser_command(PoserProgram program, const SetIdPrograms &set_id,
                                       const std::string &connection_file, std::string *why)
{
    const std::string engine = nporx_engine_path();
    switch (program) {
    case PoserProgram::engine:
        return {engine, "-file", connection_file};
    case PoserProgram::engine_under_loader: {
        const std::string loader = program_interpreter(engine);
        if (!loader.empty())
            return {loader, engine, "-file", connection_file};
        *why = engine + " names no program interpreter";
        return {};
    }
    case PoserProgram::sleep:
        return {"/bin/sleep", "3600"};
    case PoserProgram::setuid_sleep:
        return {set_id.setuid_sleep(), "3600"};
    case PoserProgram::setuid_perl:
        return {set_id.setuid_perl(), "-MPOSIX", "-e", "POSIX::setuid(0); sleep 3600"};
    case PoserProgram::setgid_sleep:
        return {set_id.setgid_sleep(), "3600"};
    case PoserProgram::setgid_perl:
        return {set_id.setgid_perl(), "-MPOSIX", "-e",
                "POSIX::setgid(" + std::to_string(kOtherUser) + "); sleep 3600"};
    }
    *why = "no such program";
    return {};
}

pid_t start_poser(const PoserRun &run, std::string *why)
{
    std::vector<std::string> words = {"/usr/bin/env", "--block-signal"};
    for (const auto &variable : run.env)
        words.push_back(variable.first + "=" + variable.second);
    if (run.user != 0) {
        const std::string id = std::to_string(run.user);
        words.insert(words.end(),
                     {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", "--"});
    }
    words.insert(words.end(), {"/bin/bash", "-c", "exec -a orxeng \"$@\"", "bash"});
    words.insert(words.end(), run.command.begin(), run.command.end());
    std::vector<char *> argv;
    for (std::string &word : words)
        argv.push_back(&word[0]);
    argv.push_back(nullptr);

    pid_t pid = fork();
    if (pid == 0) {
        execv(argv[0], argv.data());
        _exit(127);
    }
    if (pid < 0) {
        *why = std::string("no fork: ") + strerror(errno);
        return -1;
    }
    if (!wait_until([&] { return named_orxeng(pid) && process_ids(pid) == run.ids; })) {
        *why = run.command[0] + " runs with ids \"" + process_ids(pid) + "\", not \"" + run.ids + "\"" +
               (named_orxeng(pid) ? "" : ", not named orxeng");
        end_signal_keeper(pid);
        return -1;
    }
    return pid;
}

std::string process_ids(pid_t pid)
{
    std::string uids = three_ids(pid, "Uid"), gids = three_ids(pid, "Gid");
    return uids.empty() ? "" : uids + "/" + gids;
}

std::string program_interpreter(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < EI_NIDENT || bytes.compare(0, SELFMAG, ELFMAG) != 0)
        return "";
    // Both classes: the armhf tests run the native engine.
    auto interpreter = [&bytes](auto header, auto segment) -> std::string {
        if (bytes.size() < sizeof header)
            return "";
        memcpy(&header, bytes.data(), sizeof header);
        for (size_t i = 0; i < header.e_phnum; i++) {
            size_t at = header.e_phoff + i * header.e_phentsize;
            if (at + sizeof segment > bytes.size())
                return "";
            memcpy(&segment, bytes.data() + at, sizeof segment);
            if (segment.p_type == PT_INTERP && segment.p_offset + segment.p_filesz <= bytes.size())
                return std::string(bytes.c_str() + segment.p_offset);
        }
        return "";
    };
    if (bytes[EI_CLASS] == ELFCLASS64)
        return interpreter(Elf64_Ehdr(), Elf64_Phdr());
    return interpreter(Elf32_Ehdr(), Elf32_Phdr());
}
