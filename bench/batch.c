// The benchmark's photo-batch sender: many small uploads over a few keep-alive connections.
// Each connection takes the next file, creates it (a tus POST) unless its line names a PATCH
// target already, sends its body in one PATCH with sendfile() and goes on to the next.
//
// Usage: batch PORT DATAFILE SIZE CONNS [HEADER...] < files
// A line of the input is either "POST <path>\t<Upload-Metadata value>" (create, then PATCH
// the Location) or "PATCH <target>" (no create). Prints one JSON object:
// {"start": T, "end": T, "errors": N, "first_error": "...",
//  "files": [{"target": ..., "status": N, "begin": T, "created": T, "end": T}, ...]},
// times in seconds on CLOCK_MONOTONIC (the clock of Python's time.monotonic()).
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

// kHead bounds both a request's head and an answer's header; an answer whose blank line does not
// come within 16383 bytes counts as broken.
enum { kMaxFiles = 100000, kHead = 16384 };

struct file {
    char *create;    // POST path, or NULL
    char *metadata;  // Upload-Metadata value, or NULL
    char target[512];
    double begin;    // the first byte sent
    double created;  // the create answered (begin without one)
    double end;
    int status;
};

static int g_port;
static const char *g_datafile;
static long long g_size;
// Extra header lines, each ended by CRLF, pasted as they are into both kinds of request.
static char g_extra[8192];
static struct file *g_files;
static int g_count;
// Index of the next unclaimed file. It runs past g_count, since each thread takes one index too
// many before it stops.
static atomic_int g_next;
static atomic_long g_errors;
static char g_first_error[256];
static pthread_mutex_t g_error_mu = PTHREAD_MUTEX_INITIALIZER;
// Holds the senders back until main has taken the start time.
static pthread_barrier_t g_barrier;

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static void fail(const char *what, const char *target, int status) {
    // atomic_fetch_add returns the old count, so just the first failure writes the text. The
    // %.200s keeps a long target from pushing the status out of the buffer.
    if (atomic_fetch_add(&g_errors, 1) == 0) {
        pthread_mutex_lock(&g_error_mu);
        snprintf(g_first_error, sizeof g_first_error, "%s %.200s: %d", what, target, status);
        pthread_mutex_unlock(&g_error_mu);
    }
}

static int connect_loopback(void) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(g_port), .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(s, (struct sockaddr *)&a, sizeof a) != 0) {
        close(s);
        return -1;
    }
    int one = 1;
    // Without TCP_NODELAY the last small segment of a request could wait for the acknowledgement
    // of earlier data, and that wait would be part of the measured time.
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return s;
}

static int send_all(int s, const char *p, size_t n) {
    while (n > 0) {
        // send() may take part of the data, so the loop moves on by what was accepted.
        // MSG_NOSIGNAL turns a closed peer into an error return here instead of a SIGPIPE.
        ssize_t w = send(s, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Reads one answer (header and a Content-Length body); gives its status and, when asked,
// the path of its Location header. -1 if the connection broke; *close set when the server
// said it closes.
static int read_answer(int s, char *location, size_t cap, int *closing) {
    char buf[kHead];
    size_t have = 0;
    char *end = NULL;
    while (!end) {
        // One byte stays free for the NUL that strstr needs.
        if (have >= sizeof buf - 1) return -1;
        ssize_t r = recv(s, buf + have, sizeof buf - 1 - have, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        have += (size_t)r;
        buf[have] = '\0';
        // The search starts from the front each time, so a blank line split over two recv calls is
        // still found.
        end = strstr(buf, "\r\n\r\n");
    }
    int status = -1;
    sscanf(buf, "HTTP/1.%*d %d", &status);
    long long length = 0;
    *closing = 0;
    // Starts at the CRLF that ends the status line and steps from one CRLF to the next. The last
    // header line begins before end, so it is still looked at; the blank line is not.
    for (char *line = strstr(buf, "\r\n"); line && line < end; line = strstr(line + 2, "\r\n")) {
        char *h = line + 2;
        if (strncasecmp(h, "Content-Length:", 15) == 0) length = atoll(h + 15);
        // The buffer runs on past this header line, so close counts only if it stands before the
        // line's own CRLF.
        if (strncasecmp(h, "Connection:", 11) == 0 && strstr(h, "close") && strstr(h, "close") < strstr(h, "\r\n"))
            *closing = 1;
        if (location && strncasecmp(h, "Location:", 9) == 0) {
            char *v = h + 9;
            while (*v == ' ') v++;
            size_t n = strcspn(v, "\r\n");
            // An absolute URL gives its path.
            char *scheme = memmem(v, n, "://", 3);
            if (scheme) {
                char *slash = memchr(scheme + 3, '/', (size_t)(v + n - (scheme + 3)));
                if (slash) {
                    n -= (size_t)(slash - v);
                    v = slash;
                }
            }
            if (n >= cap) n = cap - 1;
            memcpy(location, v, n);
            location[n] = '\0';
        }
    }
    // Part of the body may have arrived with the header. With a 180-byte header, 200 bytes read
    // and a Content-Length of 50, 30 bytes are left.
    long long left = length - (long long)(have - (size_t)(end + 4 - buf));
    while (left > 0) {
        // Draining the body puts the next answer at the front of the stream. Reusing buf is fine
        // by now, because the Location has been copied out.
        ssize_t r = recv(s, buf, left < (long long)sizeof buf ? (size_t)left : sizeof buf, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return -1;
        left -= r;
    }
    return status;
}

static int send_body(int s, int fd) {
    off_t off = 0;
    while (off < g_size) {
        // Given an offset pointer, sendfile leaves the descriptor's own position alone, so the
        // same fd serves file after file from byte 0.
        ssize_t w = sendfile(s, fd, &off, (size_t)(g_size - off));
        if (w < 0 && errno == EINTR) continue;
        // A result of 0 means the data file is shorter than g_size; without this test the loop
        // would not end.
        if (w <= 0) return -1;
    }
    return 0;
}

// One file on the connection *s (reopened when the server closed it); 0 when it was stored.
static int one_file(int *s, int fd, struct file *f) {
    char head[kHead];
    int closing = 0;
    if (*s < 0 && (*s = connect_loopback()) < 0) return -1;
    f->begin = f->created = now();
    if (f->create) {
        int n = snprintf(head, sizeof head,
                         "POST %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\nUpload-Length: %lld\r\n"
                         "Content-Length: 0\r\n%s%s%s%s\r\n",
                         f->create, g_port, g_size, f->metadata ? "Upload-Metadata: " : "",
                         f->metadata ? f->metadata : "", f->metadata ? "\r\n" : "", g_extra);
        f->target[0] = '\0';
        if (send_all(*s, head, (size_t)n) != 0) return -1;
        int status = read_answer(*s, f->target, sizeof f->target, &closing);
        f->created = now();
        if (status != 201 || !f->target[0]) {
            fail("POST", f->create, status);
            return -1;
        }
        if (closing) {
            close(*s);
            if ((*s = connect_loopback()) < 0) return -1;
        }
    }
    int n = snprintf(head, sizeof head,
                     "PATCH %s HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nTus-Resumable: 1.0.0\r\n"
                     "Content-Type: application/offset+octet-stream\r\nUpload-Offset: 0\r\n"
                     "Content-Length: %lld\r\n%s\r\n",
                     f->target, g_port, g_size, g_extra);
    if (send_all(*s, head, (size_t)n) != 0 || send_body(*s, fd) != 0) return -1;
    f->status = read_answer(*s, NULL, 0, &closing);
    f->end = now();
    if (closing || f->status < 0) {
        close(*s);
        *s = -1;
    }
    if (f->status != 204 && f->status != 200) {
        fail("PATCH", f->target, f->status);
        return -1;
    }
    return 0;
}

static void *run(void *arg) {
    (void)arg;
    // Opened before the barrier, so the open is not timed; connections are made later, inside the
    // timed part.
    int fd = open(g_datafile, O_RDONLY | O_CLOEXEC);
    int s = -1;
    pthread_barrier_wait(&g_barrier);
    for (;;) {
        int i = atomic_fetch_add(&g_next, 1);
        if (i >= g_count) break;
        // With no data file the thread goes on claiming files and failing them, so they show up as
        // errors instead of being left out.
        if (fd < 0 || one_file(&s, fd, &g_files[i]) != 0) {
            if (g_files[i].status == 0) fail("connection", g_files[i].target, -1);
            // After a failure the stream may hold half a request or an unread answer, so the next
            // file starts on a new connection.
            if (s >= 0) close(s);
            s = -1;
        }
    }
    if (s >= 0) close(s);
    if (fd >= 0) close(fd);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: batch PORT DATAFILE SIZE CONNS [HEADER...] < files\n");
        return 2;
    }
    g_port = atoi(argv[1]);
    g_datafile = argv[2];
    g_size = atoll(argv[3]);
    int conns = atoi(argv[4]);
    for (int i = 5; i < argc; i++) {
        strncat(g_extra, argv[i], sizeof g_extra - strlen(g_extra) - 3);
        strcat(g_extra, "\r\n");
    }
    g_files = calloc(kMaxFiles, sizeof *g_files);
    char line[8192];
    while (g_count < kMaxFiles && fgets(line, sizeof line, stdin)) {
        line[strcspn(line, "\r\n")] = '\0';
        struct file *f = &g_files[g_count];
        if (strncmp(line, "POST ", 5) == 0) {
            char *tab = strchr(line + 5, '\t');
            if (tab) {
                *tab = '\0';
                f->metadata = strdup(tab + 1);
            }
            f->create = strdup(line + 5);
        } else if (strncmp(line, "PATCH ", 6) == 0) {
            snprintf(f->target, sizeof f->target, "%.500s", line + 6);
        } else {
            continue;
        }
        g_count++;
    }
    if (conns < 1) conns = 1;
    pthread_t *threads = calloc((size_t)conns, sizeof *threads);
    pthread_barrier_init(&g_barrier, NULL, (unsigned)conns + 1);
    for (int i = 0; i < conns; i++) pthread_create(&threads[i], NULL, run, NULL);
    double start = now();
    pthread_barrier_wait(&g_barrier);
    for (int i = 0; i < conns; i++) pthread_join(threads[i], NULL);
    double end = start;
    for (int i = 0; i < g_count; i++)
        if (g_files[i].end > end) end = g_files[i].end;
    printf("{\"start\": %.6f, \"end\": %.6f, \"errors\": %ld, \"first_error\": \"%s\", \"files\": [", start, end,
           atomic_load(&g_errors), g_first_error);
    for (int i = 0; i < g_count; i++)
        printf("%s{\"target\": \"%s\", \"status\": %d, \"begin\": %.6f, \"created\": %.6f, \"end\": %.6f}",
               i ? ", " : "", g_files[i].target, g_files[i].status, g_files[i].begin, g_files[i].created,
               g_files[i].end);
    printf("]}\n");
    return 0;
}
