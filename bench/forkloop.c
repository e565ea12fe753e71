/* The fork loop, for the benchmark's scaling table: what the kernel's fork,
 * exit and wait alone give on the CPUs a run may use. One worker per CPU of
 * the affinity mask forks a child that calls _exit at once and waits for it,
 * over and over, for SECONDS; the program prints the processes made per
 * second by all the workers together.
 *
 * Build: cc -O2 -static -o forkloop bench/forkloop.c
 * Run:   taskset -c CPUS forkloop SECONDS
 */
#define _GNU_SOURCE
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double seconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)now.tv_sec + (double)now.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    double seconds = argc > 1 ? atof(argv[1]) : 3.0;
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == -1) return 1;
    int workers = CPU_COUNT(&set);
    long* counts = mmap(NULL, sizeof(long) * (size_t)workers, PROT_READ | PROT_WRITE,
                        MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (counts == MAP_FAILED) return 1;
    double start = seconds_now();
    for (int w = 0; w < workers; ++w) {
        if (fork() == 0) {
            long made = 0;
            while (seconds_now() - start < seconds) {
                pid_t pid = fork();
                if (pid == 0) _exit(0);
                if (pid > 0 && waitpid(pid, NULL, 0) == pid) ++made;
            }
            counts[w] = made;
            _exit(0);
        }
    }
    while (wait(NULL) > 0) {
    }
    double took = seconds_now() - start;
    long total = 0;
    for (int w = 0; w < workers; ++w) total += counts[w];
    printf("%d %ld %.3f %.0f\n", workers, total, took, (double)total / took);
    return 0;
}
