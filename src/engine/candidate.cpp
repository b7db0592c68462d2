// Why a file found where the engine is looked for cannot run.
#include "engine/candidate.h"

#include <errno.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>

#include "engine/file_status.h"

static const unsigned permission_bits = 07777;
static const unsigned any_execute_bit = S_IXUSR | S_IXGRP | S_IXOTH;

static CandidateState regular_file_state(const char *path, const struct stat &info)
{
    CandidateState state = {CANDIDATE_RUNNABLE,
                            static_cast<unsigned>(info.st_mode) & permission_bits,
                            static_cast<unsigned>(info.st_uid), 0};
    if (access(path, X_OK) == 0)
        return state;
    struct statvfs volume;
    if ((state.mode & any_execute_bit) && statvfs(path, &volume) == 0 &&
        (volume.f_flag & ST_NOEXEC))
        state.kind = CANDIDATE_NOEXEC_MOUNT;
    else if (state.mode & any_execute_bit)
        state.kind = CANDIDATE_NOT_OURS_TO_RUN;
    else
        state.kind = CANDIDATE_NOT_EXECUTABLE;
    return state;
}

extern "C" CandidateState engine_candidate_state(const char *path)
{
    CandidateState state = {CANDIDATE_ABSENT, 0, 0, 0};
    struct stat info;
    if (path_status(path, &info) != 0) {
        int error = errno;
        struct stat link;
        if (error == ENOENT && link_status(path, &link) == 0 && S_ISLNK(link.st_mode))
            state.kind = CANDIDATE_DANGLING_LINK;
        else if (error != ENOENT && error != ENOTDIR) {
            state.kind = CANDIDATE_UNREACHABLE;
            state.error = error;
        }
        return state;
    }
    if (S_ISDIR(info.st_mode))
        state.kind = CANDIDATE_DIRECTORY;
    else if (!S_ISREG(info.st_mode))
        state.kind = CANDIDATE_NOT_REGULAR;
    else
        state = regular_file_state(path, info);
    return state;
}

extern "C" bool candidate_unusable(const CandidateState *state)
{
    return state->kind != CANDIDATE_ABSENT && state->kind != CANDIDATE_RUNNABLE;
}

// The reasons that say all there is to say about a kind.
struct FixedReason {
    CandidateKind kind;
    const char *text;
};

static const FixedReason fixed_reasons[] = {
    {CANDIDATE_NOEXEC_MOUNT, "is on a file system mounted noexec"},
    {CANDIDATE_DIRECTORY, "is a directory"},
    {CANDIDATE_NOT_REGULAR, "is not a regular file"},
    {CANDIDATE_DANGLING_LINK, "is a symbolic link to nothing"},
};

extern "C" void candidate_reason(const CandidateState *state, char *buffer, size_t size)
{
    if (size == 0)
        return;
    buffer[0] = '\0';
    if (state->kind == CANDIDATE_NOT_EXECUTABLE)
        snprintf(buffer, size, "is not executable (mode %04o)", state->mode);
    else if (state->kind == CANDIDATE_NOT_OURS_TO_RUN)
        snprintf(buffer, size, "is not executable by this user (mode %04o, owner uid %u)",
                 state->mode, state->owner);
    else if (state->kind == CANDIDATE_UNREACHABLE)
        snprintf(buffer, size, "cannot be looked at (%s)", strerror(state->error));
    for (const FixedReason &reason : fixed_reasons)
        if (reason.kind == state->kind)
            snprintf(buffer, size, "%s", reason.text);
}
