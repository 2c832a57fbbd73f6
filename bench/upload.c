// The benchmark's upload sender: one PATCH per target, all at once, each on its own connection
// and thread, the body sent with sendfile() from a prepared file so that the sender costs
// next to nothing.
//
// Usage: upload PORT DATAFILE SIZE [HEADER...] < targets   (one request target per line)
// Prints one JSON object: {"start": T, "uploads": [{"target": ..., "status": N, "end": T}, ...]},
// times in seconds on CLOCK_MONOTONIC (the clock of Python's time.monotonic()).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxTargets = 1024 };

struct upload {
    pthread_t thread;
    char target[512];
    double start, end;
    int status;
};

static int g_port;
static const char *g_datafile;
static long long g_size;
static char g_extra[8192];
static pthread_barrier_t g_barrier;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int connect_loopback(int port) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    return s;
}

static int send_all(int s, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = send(s, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// The status of the answer, once its header has arrived; -1 if the connection broke first.
static int read_status(int s) {
    char buf[16384];
    size_t have = 0;
    while (have < sizeof buf - 1) {
        ssize_t r = recv(s, buf + have, sizeof buf - 1 - have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        have += (size_t)r;
        buf[have] = '\0';
        if (strstr(buf, "\r\n\r\n")) {
            int status = -1;
            sscanf(buf, "HTTP/1.%*d %d", &status);
            return status;
        }
    }
    return -1;
}

static int send_body(int s, int fd) {
    off_t off = 0;
    while (off < g_size) {
        ssize_t w = sendfile(s, fd, &off, (size_t)(g_size - off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
    }
    return 0;
}

static void *run(void *arg) {
    struct upload *u = arg;
    char head[16384];
    int n = snprintf(head, sizeof head,
                     "PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n"
                     "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                     "Content-Length: %lld\r\n%s\r\n",
                     u->target, g_port, g_size, g_extra);
    int fd = open(g_datafile, O_RDONLY | O_CLOEXEC);
    u->status = -1;
    pthread_barrier_wait(&g_barrier);
    u->start = now();
    int s = connect_loopback(g_port);
    if (s >= 0 && fd >= 0 && send_all(s, head, (size_t)n) == 0 && send_body(s, fd) == 0) u->status = read_status(s);
    u->end = now();
    if (s >= 0) close(s);
    if (fd >= 0) close(fd);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: upload PORT DATAFILE SIZE [HEADER...] < targets\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    g_datafile = argv[2];
    g_size = atoll(argv[3]);
    for (int i = 4; i < argc; i++) {
        strncat(g_extra, argv[i], sizeof g_extra - strlen(g_extra) - 3);
        strcat(g_extra, "\r\n");
    }
    static struct upload ups[kMaxTargets];
    int count = 0;
    char line[512];
    while (count < kMaxTargets && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (line[0]) snprintf(ups[count++].target, sizeof ups[0].target, "%s", line);
    }
    pthread_barrier_init(&g_barrier, NULL, (unsigned)count);
    for (int i = 0; i < count; i++) pthread_create(&ups[i].thread, NULL, run, &ups[i]);
    for (int i = 0; i < count; i++) pthread_join(ups[i].thread, NULL);
    double start = count ? ups[0].start : now();
    for (int i = 1; i < count; i++)
        if (ups[i].start < start) start = ups[i].start;
    printf("{\"start\": %.6f, \"uploads\": [", start);
    for (int i = 0; i < count; i++)
        printf("%s{\"target\": \"%s\", \"status\": %d, \"end\": %.6f}", i ? ", " : "", ups[i].target, ups[i].status,
               ups[i].end);
    printf("]}\n");
    return 0;
}
