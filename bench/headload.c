// The benchmark's HEAD load generator: CONNS keep-alive connections, each with one request in
// flight at a time, spread over THREADS epoll loops. A HEAD answer ends at its blank line,
// whatever its Content-Length says.
//
// Usage: headload PORT CONNS THREADS WARMUP_S DURATION_S [HEADER...] < targets
// Connection i asks for target i modulo the number of targets. Prints one JSON object with
// the answers counted after the warm-up: requests, seconds, rps, p50_ms, p99_ms, max_ms,
// errors (non-200 answers, broken connections, answers with bytes after the header).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// kBuf bounds one answer's header, and kMaxTargets the number of input lines used.
enum { kMaxTargets = 4096, kBuf = 8192 };

// One connection and its single outstanding request. The request text belongs to main, and
// connections with the same target share it.
struct conn {
    int fd;
    const char *request;
    size_t request_len;
    char buf[kBuf];
    // Bytes of the current answer gathered so far; reset once its blank line is found and when the
    // connection is replaced.
    size_t have;
    double sent_at;
};

// One thread's share of the load. No other thread touches it while it runs, and main reads the
// results after joining, so there is no locking.
struct worker {
    pthread_t thread;
    struct conn *conns;
    int count;
    float *lat_ms;
    size_t n_lat, cap_lat;
    long errors;
};

static int g_port;
// The measured window on the monotonic clock. Both are set before the threads start and only read
// afterwards.
static double g_measure_from, g_until;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int open_conn(struct conn *c) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(g_port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set after connect(), which therefore still blocks until the connection is up and usable for
    // the first request.
    fcntl(s, F_SETFL, O_NONBLOCK);
    c->fd = s;
    c->have = 0;
    return 0;
}

static int send_request(struct conn *c) {
    // Taken before the send, so the latency includes the time spent in send() itself.
    c->sent_at = now();
    ssize_t w = send(c->fd, c->request, c->request_len, MSG_NOSIGNAL);
    // A short write counts as a failure: there is no code to send the rest later.
    return w == (ssize_t)c->request_len ? 0 : -1;
}

static void record(struct worker *w, double sent_at, double done) {
    // An answer belongs to the window by when it finished. With a 2 s warm-up, one sent at 1.9 s
    // and done at 2.1 s counts, with its full 200 ms.
    if (done < g_measure_from || done > g_until) return;
    if (w->n_lat == w->cap_lat) {
        // The first growth allocates 65536 entries, and realloc on NULL acts as malloc; after that
        // the size doubles, which keeps reallocations rare during the run.
        w->cap_lat = w->cap_lat ? w->cap_lat * 2 : 65536;
        w->lat_ms = realloc(w->lat_ms, w->cap_lat * sizeof *w->lat_ms);
    }
    w->lat_ms[w->n_lat++] = (float)((done - sent_at) * 1e3);
}

// Reads what arrived; returns 1 when a whole answer is in (and counted), 0 to wait, -1 on error.
static int on_readable(struct worker *w, struct conn *c) {
    // Loops just for EINTR; each other outcome returns.
    for (;;) {
        ssize_t r = recv(c->fd, c->buf + c->have, sizeof c->buf - 1 - c->have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
        if (r <= 0) return -1;
        c->have += (size_t)r;
        c->buf[c->have] = '\0';
        char *end = strstr(c->buf, "\r\n\r\n");
        // Waiting is fine because epoll is level-triggered here and reports any bytes still
        // unread. At 8191 bytes there is no room left for more, so the answer is given up.
        if (!end) return c->have + 1 >= sizeof c->buf ? -1 : 0;
        double done = now();
        int status = 0;
        sscanf(c->buf, "HTTP/1.%*d %d", &status);
        // With one request in flight nothing may follow the blank line. Extra bytes would be taken
        // for the start of the next answer.
        int clean = (size_t)(end + 4 - c->buf) == c->have;
        c->have = 0;
        if (status != 200 || !clean) {
            w->errors += done >= g_measure_from && done <= g_until;
            return -1;
        }
        record(w, c->sent_at, done);
        return 1;
    }
}

static void *run(void *arg) {
    struct worker *w = arg;
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < w->count; i++) {
        struct conn *c = &w->conns[i];
        struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
        // Each connection sends its first request during setup, which the warm-up is there to
        // absorb. A failure exits the whole process, so no figures are printed for a run with
        // fewer connections than asked for.
        if (open_conn(c) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0 || send_request(c) != 0) {
            fprintf(stderr, "headload: cannot connect\n");
            exit(1);
        }
    }
    struct epoll_event evs[256];
    while (now() < g_until) {
        // The 10 ms timeout lets the loop see g_until even when the server has gone silent.
        int n = epoll_wait(ep, evs, 256, 10);
        for (int i = 0; i < n; i++) {
            struct conn *c = evs[i].data.ptr;
            int rc = on_readable(w, c);
            // A counted answer is followed at once by the next request, which keeps one in flight.
            // If that send fails, control falls through to replace the connection.
            if (rc == 1 && send_request(c) == 0) continue;
            if (rc == 0) continue;
            // A broken or closed connection is counted and replaced.
            if (rc != 1) w->errors += now() >= g_measure_from;
            epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
            close(c->fd);
            struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
            if (open_conn(c) != 0 || epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev) != 0 || send_request(c) != 0) {
                fprintf(stderr, "headload: cannot reconnect\n");
                exit(1);
            }
        }
    }
    close(ep);
    return NULL;
}

static int by_value(const void *a, const void *b) {
    float x = *(const float *)a, y = *(const float *)b;
    // Gives the sign without subtracting: a difference of 0.4 ms converted to int would be 0, and
    // qsort would take the two as equal.
    return (x > y) - (x < y);
}

int main(int argc, char **argv) {
    if (argc < 6) {
        fprintf(stderr, "usage: headload PORT CONNS THREADS WARMUP_S DURATION_S [HEADER...] < targets\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    int conns = atoi(argv[2]), threads = atoi(argv[3]);
    double warmup = atof(argv[4]), duration = atof(argv[5]);
    if (threads < 1) threads = 1;
    // With no more threads than connections, no thread is left without work.
    if (threads > conns) threads = conns;
    char extra[8192] = "";
    for (int i = 6; i < argc; i++) {
        strncat(extra, argv[i], sizeof extra - strlen(extra) - 3);
        strcat(extra, "\r\n");
    }
    static char *requests[kMaxTargets];
    int targets = 0;
    char line[512];
    while (targets < kMaxTargets && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        if (!line[0]) continue;
        // The whole request is built once here, so the measured loop does no formatting.
        if (asprintf(&requests[targets++], "HEAD %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n%s\r\n",
                     line, g_port, extra) < 0)
            return 1;
    }
    // Also guards the modulo below, which would divide by zero.
    if (targets == 0) {
        fprintf(stderr, "headload: no targets\n");
        return 2;
    }
    struct conn *all = calloc((size_t)conns, sizeof *all);
    for (int i = 0; i < conns; i++) {
        // With 3 targets, connections 0 to 4 ask for 0, 1, 2, 0 and 1.
        all[i].request = requests[i % targets];
        all[i].request_len = strlen(all[i].request);
    }
    struct worker *ws = calloc((size_t)threads, sizeof *ws);
    double start = now();
    g_measure_from = start + warmup;
    g_until = g_measure_from + duration;
    for (int t = 0, first = 0; t < threads; t++) {
        // The remainder goes to the first threads, one each: 10 connections on 4 threads make 3,
        // 3, 2 and 2, starting at 0, 3, 6 and 8.
        int count = conns / threads + (t < conns % threads);
        ws[t].conns = all + first;
        ws[t].count = count;
        first += count;
        pthread_create(&ws[t].thread, NULL, run, &ws[t]);
    }
    size_t total = 0;
    long errors = 0;
    for (int t = 0; t < threads; t++) {
        pthread_join(ws[t].thread, NULL);
        total += ws[t].n_lat;
        errors += ws[t].errors;
    }
    // The extra element keeps the size above zero when nothing was counted.
    float *lat = malloc((total + 1) * sizeof *lat);
    size_t k = 0;
    for (int t = 0; t < threads; t++) {
        memcpy(lat + k, ws[t].lat_ms, ws[t].n_lat * sizeof *lat);
        k += ws[t].n_lat;
    }
    qsort(lat, total, sizeof *lat, by_value);
// Needs lat sorted, and rounds the rank down: with 200 answers, p99 is 199 * 0.99 = 197.01, so
// index 197. Without answers it gives 0.
#define PCT(p) (total ? lat[(size_t)((double)(total - 1) * (p))] : 0.0)
    // The rate divides by the asked-for duration, which is the length of the window that record()
    // accepts, not by the time the threads ran.
    printf("{\"requests\": %zu, \"seconds\": %.3f, \"rps\": %.1f, \"p50_ms\": %.4f, \"p99_ms\": %.4f, "
           "\"max_ms\": %.4f, \"errors\": %ld}\n",
           total, duration, (double)total / duration, PCT(0.50), PCT(0.99), total ? lat[total - 1] : 0.0, errors);
    return 0;
}
