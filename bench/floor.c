/* The floor of the fork-per-connection design, for the benchmark: the least a
 * forking server can do per connection. The parent accepts, forks and closes;
 * the child receives once, opens and reads the page, sends its 200 header
 * with Content-Length and the page in one send, closes and exits. No parsing,
 * no routing, no logging, no lingering close.
 *
 * Build: cc -O2 -static -o floor bench/floor.c
 * Run:   floor [PORT] [PAGE]   (defaults 3001 and public/index.html)
 */
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

static char page[65536];
static char response[65536 + 128];

static void reap(int signal_number) {
    (void)signal_number;
    int saved = errno;
    while (waitpid(-1, NULL, WNOHANG) > 0) {
    }
    errno = saved;
}

static void serve(int client, const char* path) {
    char request[2048];
    if (recv(client, request, sizeof request, 0) <= 0) return;
    int file = open(path, O_RDONLY);
    if (file == -1) return;
    ssize_t size = read(file, page, sizeof page);
    close(file);
    if (size < 0) return;
    int head = snprintf(response, 128, "HTTP/1.1 200 OK\r\nContent-Length: %zd\r\n\r\n", size);
    memcpy(response + head, page, (size_t)size);
    send(client, response, (size_t)head + (size_t)size, MSG_NOSIGNAL);
}

int main(int argc, char** argv) {
    int port = argc > 1 ? atoi(argv[1]) : 3001;
    const char* path = argc > 2 ? argv[2] : "public/index.html";

    int listener = socket(AF_INET, SOCK_STREAM, 0);
    int yes = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    struct sockaddr_in address = {0};
    address.sin_family = AF_INET;
    address.sin_port = htons((unsigned short)port);
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listener, (struct sockaddr*)&address, sizeof address) == -1 || listen(listener, 128) == -1) {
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
            serve(client, path);
            close(client);
            _exit(0);
        }
        close(client);
    }
}
