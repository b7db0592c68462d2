/* nporx-old-kernel COMMAND [ARGUMENT]...
 *
 * Runs COMMAND as on a Linux 4.19 kernel, the series many ARM devices still
 * ship: the process calls added since then are refused the way that kernel
 * refuses them, so the engine's life runs on its fallbacks (the start time
 * for its identity, polling for its end, the browser's descriptors found
 * without close_range):
 *
 *   pidfd_send_signal, pidfd_open, clone3, close_range, pidfd_getfd  ENOSYS
 *   clone with CLONE_PIDFD                                            EINVAL
 *   waitid with P_PIDFD (a pidfd from elsewhere, Linux 5.4)           EINVAL
 *
 * The refusal is a seccomp filter installed after PR_SET_NO_NEW_PRIVS; it
 * cannot be lifted and every child of COMMAND inherits it, so a whole ctest
 * run (the tests, the hosts they start, the engines those start) sees the
 * same old kernel.
 *
 * Calls are told apart by their architecture: the native x86-64 ones, i386
 * and 32-bit ARM (compat processes, or this program built for an ARM
 * device) and AArch64. x32 calls are refused with ENOSYS as a kernel built
 * without x32 does (Debian's). A call of any other architecture kills the
 * process: the filter cannot tell what it would be.
 *
 * Before COMMAND runs the filter is tried: each refused call must fail with
 * its error. Exit status 125 when the filter cannot be installed or does not
 * refuse, else whatever COMMAND gives (127 when it cannot be executed).
 */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <signal.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLONE_PIDFD
#define CLONE_PIDFD 0x00001000
#endif
#ifndef P_PIDFD
#define P_PIDFD 3
#endif
#ifndef SECCOMP_RET_KILL_PROCESS
#define SECCOMP_RET_KILL_PROCESS 0x80000000U
#endif
#ifndef AUDIT_ARCH_AARCH64
#define AUDIT_ARCH_AARCH64 (EM_AARCH64 | __AUDIT_ARCH_64BIT | __AUDIT_ARCH_LE)
#endif

/* Calls numbered from 424 on carry the same number on every architecture. */
enum {
    NR_PIDFD_SEND_SIGNAL = 424,
    NR_PIDFD_OPEN = 434,
    NR_CLONE3 = 435,
    NR_CLOSE_RANGE = 436,
    NR_PIDFD_GETFD = 438,
    X32_SYSCALL_BIT = 0x40000000
};

#if defined(__x86_64__) || defined(__i386__) || defined(__arm__) || defined(__aarch64__)
_Static_assert(SYS_pidfd_send_signal == NR_PIDFD_SEND_SIGNAL, "pidfd_send_signal");
_Static_assert(SYS_pidfd_open == NR_PIDFD_OPEN, "pidfd_open");
_Static_assert(SYS_clone3 == NR_CLONE3, "clone3");
_Static_assert(SYS_close_range == NR_CLOSE_RANGE, "close_range");
_Static_assert(SYS_pidfd_getfd == NR_PIDFD_GETFD, "pidfd_getfd");
#endif

static const int refused_with_enosys[] = {NR_PIDFD_SEND_SIGNAL, NR_PIDFD_OPEN, NR_CLONE3,
                                          NR_CLOSE_RANGE, NR_PIDFD_GETFD};

/* clone takes its flags first and waitid its id type first on all of these. */
struct Architecture {
    unsigned int audit_arch;
    int clone_nr;
    int waitid_nr;
    int has_x32;
};

static const struct Architecture architectures[] = {
    {AUDIT_ARCH_X86_64, 56, 247, 1},
    {AUDIT_ARCH_I386, 120, 284, 0},
    {AUDIT_ARCH_ARM, 120, 280, 0},
    {AUDIT_ARCH_AARCH64, 220, 95, 0},
};

#if defined(__x86_64__) && !defined(__ILP32__)
_Static_assert(SYS_clone == 56 && SYS_waitid == 247, "x86-64 numbers");
#elif defined(__i386__)
_Static_assert(SYS_clone == 120 && SYS_waitid == 284, "i386 numbers");
#elif defined(__arm__)
_Static_assert(SYS_clone == 120 && SYS_waitid == 280, "ARM numbers");
#elif defined(__aarch64__)
_Static_assert(SYS_clone == 220 && SYS_waitid == 95, "AArch64 numbers");
#endif

#if __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
#define FIRST_ARGUMENT_LOW (offsetof(struct seccomp_data, args[0]) + 4)
#else
#define FIRST_ARGUMENT_LOW offsetof(struct seccomp_data, args[0])
#endif

enum { PROGRAM_SIZE = 128 };

struct Program {
    struct sock_filter code[PROGRAM_SIZE];
    unsigned short length;
};

static void emit(struct Program *p, unsigned short code, unsigned int k, unsigned char jt,
                 unsigned char jf)
{
    struct sock_filter insn = BPF_JUMP(code, k, jt, jf);
    if (p->length < PROGRAM_SIZE)
        p->code[p->length] = insn;
    p->length++;
}

static void emit_return(struct Program *p, unsigned int action)
{
    emit(p, BPF_RET | BPF_K, action, 0, 0);
}

/* A call refused with EINVAL when its first argument passes a test (jump
   is BPF_JSET or BPF_JEQ with k), let through otherwise. The number of the
   call is in the accumulator. */
static void emit_first_argument_test(struct Program *p, int nr, unsigned short jump,
                                     unsigned int k)
{
    emit(p, BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)nr, 0, 4);
    emit(p, BPF_LD | BPF_W | BPF_ABS, FIRST_ARGUMENT_LOW, 0, 0);
    emit(p, BPF_JMP | jump | BPF_K, k, 0, 1);
    emit_return(p, SECCOMP_RET_ERRNO | EINVAL);
    emit_return(p, SECCOMP_RET_ALLOW);
}

/* The calls of one architecture: each test falls through to its refusal
   when it matches and skips it otherwise. */
static void emit_architecture(struct Program *p, const struct Architecture *arch)
{
    emit(p, BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr), 0, 0);
    if (arch->has_x32) {
        emit(p, BPF_JMP | BPF_JGE | BPF_K, X32_SYSCALL_BIT, 0, 1);
        emit_return(p, SECCOMP_RET_ERRNO | ENOSYS);
    }
    for (size_t i = 0; i < sizeof refused_with_enosys / sizeof refused_with_enosys[0]; i++) {
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, (unsigned int)refused_with_enosys[i], 0, 1);
        emit_return(p, SECCOMP_RET_ERRNO | ENOSYS);
    }
    emit_first_argument_test(p, arch->clone_nr, BPF_JSET, CLONE_PIDFD);
    emit_first_argument_test(p, arch->waitid_nr, BPF_JEQ, P_PIDFD);
    emit_return(p, SECCOMP_RET_ALLOW);
}

static int build_program(struct Program *p)
{
    p->length = 0;
    for (size_t i = 0; i < sizeof architectures / sizeof architectures[0]; i++) {
        emit(p, BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch), 0, 0);
        unsigned short test = p->length;
        emit(p, BPF_JMP | BPF_JEQ | BPF_K, architectures[i].audit_arch, 0, 0);
        emit_architecture(p, &architectures[i]);
        /* Not this architecture: on to the next one's test. */
        if (p->length > PROGRAM_SIZE || p->length - test - 1 > 255)
            return -1;
        p->code[test].jf = (unsigned char)(p->length - test - 1);
    }
    emit_return(p, SECCOMP_RET_KILL_PROCESS);
    return p->length <= PROGRAM_SIZE ? 0 : -1;
}

static int install_filter(void)
{
    struct Program program;
    if (build_program(&program) != 0) {
        fprintf(stderr, "nporx-old-kernel: the filter does not fit\n");
        return -1;
    }
    struct sock_fprog prog = {program.length, program.code};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        perror("nporx-old-kernel: PR_SET_NO_NEW_PRIVS");
        return -1;
    }
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0) {
        perror("nporx-old-kernel: seccomp filter");
        return -1;
    }
    return 0;
}

/* One call the filter must refuse: it failed with the old kernel's error. */
static int refused(const char *name, long result, int expected)
{
    int error = errno;
    if (result == -1 && error == expected)
        return 1;
    fprintf(stderr, "nporx-old-kernel: %s was not refused (result %ld, %s)\n", name, result,
            strerror(error));
    return 0;
}

/* Each refused call, with arguments that would fail anyway (or, for clone,
   make a child that ends at once), must fail as on the old kernel. */
static int filter_refuses(void)
{
    int ok = 1;
    ok &= refused("pidfd_send_signal", syscall(NR_PIDFD_SEND_SIGNAL, -1, 0, NULL, 0), ENOSYS);
    ok &= refused("pidfd_open", syscall(NR_PIDFD_OPEN, 0, 0), ENOSYS);
    ok &= refused("clone3", syscall(NR_CLONE3, NULL, 0), ENOSYS);
    ok &= refused("close_range", syscall(NR_CLOSE_RANGE, 1, 0, 0), ENOSYS);
    ok &= refused("pidfd_getfd", syscall(NR_PIDFD_GETFD, -1, -1, 0), ENOSYS);

    /* Without a stack of its own the raw clone forks; the pidfd goes where
       the parent's tid would (the third argument everywhere). */
    int pidfd = -1;
    long child = syscall(SYS_clone, CLONE_PIDFD | SIGCHLD, 0, &pidfd, 0, 0);
    int error = errno;
    if (child == 0)
        _exit(0);
    if (child > 0) {
        waitpid((pid_t)child, NULL, 0);
        if (pidfd >= 0)
            close(pidfd);
    }
    errno = error;
    ok &= refused("clone with CLONE_PIDFD", child, EINVAL);
    /* Descriptor 0 would be a pidfd: EBADF where P_PIDFD is known. */
    ok &= refused("waitid with P_PIDFD", syscall(SYS_waitid, P_PIDFD, 0, NULL, WEXITED, NULL), EINVAL);
    return ok;
}

int main(int argc, char **argv)
{
    if (argc < 2 || strcmp(argv[1], "--help") == 0) {
        fprintf(argc < 2 ? stderr : stdout, "usage: nporx-old-kernel COMMAND [ARGUMENT]...\n");
        return argc < 2 ? 2 : 0;
    }
    if (install_filter() != 0 || !filter_refuses())
        return 125;
    execvp(argv[1], argv + 1);
    fprintf(stderr, "nporx-old-kernel: %s: %s\n", argv[1], strerror(errno));
    return 127;
}
