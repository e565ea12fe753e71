/* The floor of the fork-per-connection design, for the benchmark: the least a
 * forking server can do per connection. The parent accepts, forks and closes,
 * and reaps its children in a SIGCHLD handler; the child receives once, opens
 * and reads the page, sends a 200 header with Content-Length and the page in
 * one send, closes and exits. No parsing, no routing, no logging.
 *
 * With --linger the child closes the way the server does: it stops writing
 * (shutdown SHUT_WR) and discards what the client still sends until its end of
 * stream, waiting at most 2 s for each read and 30 s in all from the first
 * discarded bytes. With --connection-close the header says so, as the server's
 * does once it announces its close: a client then ends the connection itself
 * instead of writing its next request on it.
 *
 * Lean on purpose: every buffer is on the stack, where the child's first
 * writes land in pages it faults in anyway, and the header is written by hand,
 * because printf's machinery would pull its code, locale data and stdio state
 * into every child's page faults.
 *
 * Build: cc -O2 -static -o floor bench/floor.c
 * Run:   floor [--linger] [--connection-close] [PORT [PAGE]]
 *        (defaults 3001 and public/index.html)
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum {
    receive_size = 2048,
    response_size = 4096, /* the header and a page of up to about 4,000 bytes */
    header_room = 96,
    linger_read_ms = 2000,
    linger_total_ms = 30000,
};

static void reap(int signal_number) {
    (void)signal_number;
    int saved = errno;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    errno = saved;
}

static int announce_close;

/* Writes "HTTP/1.1 200 OK ... Content-Length: SIZE\r\n\r\n" so that it ends
 * at `end`, and returns where it starts. */
static char* put_header(char* end, size_t size) {
    static const char before[] = "HTTP/1.1 200 OK\r\nContent-Length: ";
    static const char after[] = "\r\n\r\n";
    static const char close_after[] = "\r\nConnection: close\r\n\r\n";
    const char* tail = announce_close ? close_after : after;
    size_t tail_size = announce_close ? sizeof close_after - 1 : sizeof after - 1;
    char* at = end - tail_size;
    memcpy(at, tail, tail_size);
    do {
        *--at = (char)('0' + size % 10);
        size /= 10;
    } while (size > 0);
    at -= sizeof before - 1;
    memcpy(at, before, sizeof before - 1);
    return at;
}

static long milliseconds_now(void) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

/* The server's lingering close. The clock is read only once there is input
 * to discard, as the server does, so a client that just closes costs none. */
static void drain_before_close(int client) {
    shutdown(client, SHUT_WR);
    long deadline = 0;
    char discard[4096];
    for (;;) {
        long left = linger_total_ms;
        if (deadline != 0) left = deadline - milliseconds_now();
        if (left <= 0) return;
        struct pollfd readable = {client, POLLIN, 0};
        int ready = poll(&readable, 1, (int)(left < linger_read_ms ? left : linger_read_ms));
        if (ready == -1 && errno == EINTR) continue;
        if (ready <= 0) return;
        ssize_t got = recv(client, discard, sizeof discard, 0);
        if (got == -1 && errno == EINTR) continue;
        if (got <= 0) return;
        if (deadline == 0) deadline = milliseconds_now() + linger_total_ms;
    }
}

static void serve(int client, const char* path, int linger) {
    char request[receive_size];
    if (recv(client, request, sizeof request, 0) <= 0) return;
    int file = open(path, O_RDONLY);
    if (file == -1) return;
    /* The page is read right behind the header's room; a page that fills the
     * buffer may be cut, and is not answered. */
    char response[response_size];
    char* page = response + header_room;
    ssize_t size = read(file, page, sizeof response - header_room);
    close(file);
    if (size < 0 || (size_t)size == sizeof response - header_room) return;
    char* head = put_header(page, (size_t)size);
    if (send(client, head, (size_t)(page + size - head), MSG_NOSIGNAL) == -1) return;
    if (linger) drain_before_close(client);
}

int main(int argc, char** argv) {
    int linger = 0;
    int next = 1;
    for (; next < argc && strncmp(argv[next], "--", 2) == 0; ++next) {
        if (strcmp(argv[next], "--linger") == 0) {
            linger = 1;
        } else if (strcmp(argv[next], "--connection-close") == 0) {
            announce_close = 1;
        } else {
            fprintf(stderr, "floor: unknown option %s\n", argv[next]);
            return 2;
        }
    }
    int port = next < argc ? atoi(argv[next]) : 3001;
    const char* path = next + 1 < argc ? argv[next + 1] : "public/index.html";

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) == -1 ||
        listen(listener, 128) == -1) {
        perror("floor: bind/listen");
        return 1;
    }

    struct sigaction action = {0};
    action.sa_handler = reap;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGCHLD, &action, NULL);

    for (;;) {
        int client = accept(listener, NULL, NULL);
        if (client == -1) continue;
        pid_t pid = fork();
        if (pid == 0) {
            close(listener);
            serve(client, path, linger);
            close(client);
            _exit(0);
        }
        close(client);
    }
}
