/* bench-launch [-n N] [-u UID:GID] STDIN OUT PROGRAM [ARG...]: starts N
 * copies of PROGRAM at once (default 1) and waits for all of them, printing
 * the wall time of the whole batch and each child's exit status and peak RSS.
 * With -u the launcher, once it has opened the files, takes that user and
 * group (and no supplementary groups) before it starts the children: p11-kit
 * reads a user's module configuration only for a user other than root.
 *
 * It exists because a child's ru_maxrss on Linux also counts the memory of
 * the process it was started from (the address space it had before exec),
 * so a child started straight from the Python runner would report the
 * runner's size. This launcher is small, and it times the child without an
 * interpreter in between.
 *
 * STDIN is a file for every child's standard input, or "-" to pass on the
 * launcher's own. OUT is the file for the standard output (OUT.<i> for the
 * i-th of several children). Standard error goes to /dev/null.
 * Output: "elapsed_ns <ns>" then "child <i> status <code> maxrss_kib <kib>". */
#define _GNU_SOURCE
#include <fcntl.h>
#include <grp.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char **environ;

struct child {
    pid_t pid;
    int status;
    long maxrss_kib;
};

static long long now_ns(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (long long)t.tv_sec * 1000000000LL + t.tv_nsec;
}

/* The files are opened (and an old output truncated) before the clock
 * starts: truncating a large earlier output is file-system work that belongs
 * to no command. */
struct streams {
    int in;  /* -1: the launcher's own standard input */
    int out;
};

static int open_streams(const char *stdin_path, const char *out_path, struct streams *streams) {
    /* close-on-exec: each child gets its own two through dup2 and no other's */
    streams->in = strcmp(stdin_path, "-") == 0 ? -1 : open(stdin_path, O_RDONLY | O_CLOEXEC);
    streams->out = open(out_path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    return (streams->in == -1 && strcmp(stdin_path, "-") != 0) || streams->out < 0 ? -1 : 0;
}

static int start_child(const struct streams *streams, char **argv, pid_t *pid) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (streams->in >= 0) posix_spawn_file_actions_adddup2(&actions, streams->in, 0);
    posix_spawn_file_actions_adddup2(&actions, streams->out, 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    int error = posix_spawn(pid, argv[0], &actions, NULL, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    return error;
}

static int become(const char *ids) {
    unsigned long uid = 0, gid = 0;
    if (sscanf(ids, "%lu:%lu", &uid, &gid) != 2) return -1;
    if (setgroups(0, NULL) != 0 || setgid((gid_t)gid) != 0 || setuid((uid_t)uid) != 0) return -1;
    return 0;
}

int main(int argc, char **argv) {
    int copies = 1;
    const char *user = NULL;
    int first = 1;
    while (argc - first > 2 && (strcmp(argv[first], "-n") == 0 || strcmp(argv[first], "-u") == 0)) {
        if (strcmp(argv[first], "-n") == 0)
            copies = atoi(argv[first + 1]);
        else
            user = argv[first + 1];
        first += 2;
    }
    if (copies < 1 || copies > 64 || argc - first < 3) {
        fprintf(stderr, "usage: %s [-n N] [-u UID:GID] STDIN OUT PROGRAM [ARG...]\n", argv[0]);
        return 2;
    }
    const char *stdin_path = argv[first];
    const char *out = argv[first + 1];
    char **program = argv + first + 2;

    struct child children[64];
    struct streams streams[64];
    char out_path[4096];
    for (int i = 0; i < copies; ++i) {
        if (copies == 1)
            snprintf(out_path, sizeof out_path, "%s", out);
        else
            snprintf(out_path, sizeof out_path, "%s.%d", out, i);
        if (open_streams(stdin_path, out_path, &streams[i]) != 0) {
            perror(out_path);
            return 1;
        }
    }
    if (user != NULL && become(user) != 0) {
        perror("-u");
        return 1;
    }
    long long start = now_ns();
    for (int i = 0; i < copies; ++i) {
        if (start_child(&streams[i], program, &children[i].pid) != 0) {
            perror("posix_spawn");
            return 1;
        }
    }
    for (int i = 0; i < copies; ++i) {
        struct rusage usage;
        int status = 0;
        if (wait4(children[i].pid, &status, 0, &usage) < 0) {
            perror("wait4");
            return 1;
        }
        children[i].status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        children[i].maxrss_kib = usage.ru_maxrss;
    }
    long long elapsed = now_ns() - start;
    printf("elapsed_ns %lld\n", elapsed);
    for (int i = 0; i < copies; ++i)
        printf("child %d status %d maxrss_kib %ld\n", i, children[i].status, children[i].maxrss_kib);
    return 0;
}
