// The benchmark's idle clients: connections that sent the first half of a PATCH header and
// then wait, driven by commands on standard input:
//   open K   opens K more connections, answers "open TOTAL FAILED"
//   check    answers "held N TOTAL", N being those the server has not closed
// End of input closes them all.
//
// Usage: idleconn PORT PATH
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kMaxConns = 100000 };

static struct pollfd g_fds[kMaxConns];
static int g_total;

static int open_one(int port, const char *half) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (s < 0) return -1;
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0 || send(s, half, strlen(half), MSG_NOSIGNAL) < 0) {
        close(s);
        return -1;
    }
    g_fds[g_total].fd = s;
    g_fds[g_total].events = POLLIN | POLLRDHUP;
    g_total++;
    return 0;
}

static int count_held(void) {
    if (poll(g_fds, (nfds_t)g_total, 0) < 0) return -1;
    int held = 0;
    for (int i = 0; i < g_total; i++) held += g_fds[i].revents == 0;
    return held;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: idleconn PORT PATH\n");
        return 2;
    }
    int port = atoi(argv[1]);
    char half[1024];
    snprintf(half, sizeof half, "PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nContent-Ty", argv[2], port);
    char line[128];
    while (fgets(line, sizeof line, stdin)) {
        int k;
        if (sscanf(line, "open %d", &k) == 1) {
            int failed = 0;
            for (int i = 0; i < k && g_total < kMaxConns; i++) failed += open_one(port, half) != 0;
            printf("open %d %d\n", g_total, failed);
        } else if (strncmp(line, "check", 5) == 0) {
            printf("held %d %d\n", count_held(), g_total);
        }
        fflush(stdout);
    }
    return 0;
}
