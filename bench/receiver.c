// The benchmark's limit: the fastest this machine takes an HTTP PATCH body from a loopback
// socket into a file. One thread per connection, which may carry one request after another.
//
// Usage: receiver DIR        (prints "receiver listening on 127.0.0.1:PORT")
// Request target: /<splice|rw>/<sync|nosync>/<name>; the body goes to DIR/<name>.
// splice moves socket -> pipe -> file without a copy into user space; rw is a plain
// read()/write() loop with a 256 KiB buffer. sync adds an fdatasync before the answer.
// A HEAD on any target gets a canned answer of the size of an upload's state.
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
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

enum { kHeaderMax = 16 * 1024, kBufSize = 256 * 1024, kPipeSize = 1024 * 1024 };

static const char *g_dir;

struct request {
    char mode[16], sync[16], name[256];
    long long length;
    size_t head_len;  // bytes of the header, including the blank line
};

static int write_all(int fd, const char *p, size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return -1;
        p += w;
        n -= (size_t)w;
    }
    return 0;
}

// Reads until the blank line; returns the bytes read (header plus any body after it), or -1.
// 0 when the connection ended before the first byte.
static ssize_t read_header(int sock, char *buf, size_t cap, size_t *head_len) {
    size_t have = 0;
    while (have < cap) {
        ssize_t r = read(sock, buf + have, cap - have);
        if (r < 0 && errno == EINTR) continue;
        if (r == 0 && have == 0) return 0;
        if (r <= 0) return -1;
        have += (size_t)r;
        char *end = memmem(buf, have, "\r\n\r\n", 4);
        if (end) {
            *head_len = (size_t)(end - buf) + 4;
            return (ssize_t)have;
        }
    }
    return -1;
}

static int parse_request(char *buf, size_t head_len, struct request *req) {
    buf[head_len - 1] = '\0';
    if (sscanf(buf, "PATCH /%15[^/]/%15[^/]/%255[^ ] HTTP/1.1", req->mode, req->sync, req->name) != 3)
        return -1;
    if (strchr(req->name, '/') || strcmp(req->name, "..") == 0) return -1;
    req->length = -1;
    for (char *line = strstr(buf, "\r\n"); line; line = strstr(line + 2, "\r\n")) {
        if (strncasecmp(line + 2, "Content-Length:", 15) == 0) req->length = atoll(line + 17);
    }
    req->head_len = head_len;
    return req->length < 0 ? -1 : 0;
}

static int copy_splice(int sock, int fd, long long left) {
    int p[2];
    if (pipe(p) != 0) return -1;
    fcntl(p[1], F_SETPIPE_SZ, kPipeSize);
    int rc = 0;
    while (left > 0 && rc == 0) {
        size_t want = left < kPipeSize ? (size_t)left : kPipeSize;
        ssize_t in = splice(sock, NULL, p[1], NULL, want, SPLICE_F_MOVE);
        if (in <= 0) {
            rc = -1;
            break;
        }
        left -= in;
        while (in > 0) {
            ssize_t out = splice(p[0], NULL, fd, NULL, (size_t)in, SPLICE_F_MOVE);
            if (out <= 0) {
                rc = -1;
                break;
            }
            in -= out;
        }
    }
    close(p[0]);
    close(p[1]);
    return rc;
}

static int copy_rw(int sock, int fd, long long left) {
    char *buf = malloc(kBufSize);
    int rc = 0;
    while (left > 0) {
        ssize_t r = read(sock, buf, left < kBufSize ? (size_t)left : kBufSize);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0 || write_all(fd, buf, (size_t)r) != 0) {
            rc = -1;
            break;
        }
        left -= r;
    }
    free(buf);
    return rc;
}

static const char ok[] = "HTTP/1.1 204 No Content\r\n\r\n";
static const char head_answer[] =
    "HTTP/1.1 200 OK\r\nCache-Control: no-store\r\nUpload-Offset: 0\r\nUpload-Length: 1048576\r\n"
    "Content-Length: 1048576\r\nDate: Sun, 20 Dec 2026 02:31:07 GMT\r\n\r\n";
static const char bad[] = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
static const char fail[] = "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

// Serves one request; NULL when the client closed the connection before a new one began.
static const char *handle(int sock) {
    char head[kHeaderMax];
    struct request req;
    size_t head_len = 0;
    ssize_t have = read_header(sock, head, sizeof head, &head_len);
    if (have == 0) return NULL;
    // The canned answer of a HEAD: what answering costs when nothing is looked up.
    if (have >= 5 && memcmp(head, "HEAD ", 5) == 0) return head_answer;
    if (have < 0 || parse_request(head, head_len, &req) != 0) return bad;
    char path[4096];
    snprintf(path, sizeof path, "%s/%s", g_dir, req.name);
    int fd = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail;
    // The header read may have taken the start of the body with it.
    long long early = (long long)have - (long long)head_len;
    if (early > req.length) early = req.length;
    int rc = write_all(fd, head + head_len, (size_t)early);
    long long left = req.length - early;
    if (rc == 0) rc = strcmp(req.mode, "splice") == 0 ? copy_splice(sock, fd, left) : copy_rw(sock, fd, left);
    if (rc == 0 && strcmp(req.sync, "sync") == 0) rc = fdatasync(fd);
    if (close(fd) != 0) rc = -1;
    return rc == 0 ? ok : fail;
}

static void *serve(void *arg) {
    int sock = (int)(long)arg;
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (;;) {
        const char *answer = handle(sock);
        if (!answer) break;
        if (write_all(sock, answer, strlen(answer)) != 0 || (answer != ok && answer != head_answer)) break;
    }
    shutdown(sock, SHUT_WR);
    close(sock);
    return NULL;
}

int main(int argc, char **argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: receiver DIR\n");
        return 2;
    }
    g_dir = argv[1];
    int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    socklen_t alen = sizeof a;
    if (bind(ls, (struct sockaddr *)&a, sizeof a) != 0 || listen(ls, 1024) != 0 ||
        getsockname(ls, (struct sockaddr *)&a, &alen) != 0) {
        perror("receiver: listen");
        return 1;
    }
    printf("receiver listening on 127.0.0.1:%d\n", ntohs(a.sin_port));
    fflush(stdout);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    for (;;) {
        int s = accept4(ls, NULL, NULL, SOCK_CLOEXEC);
        if (s < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            perror("receiver: accept");
            return 1;
        }
        pthread_t t;
        if (pthread_create(&t, &attr, serve, (void *)(long)s) != 0) close(s);
    }
}
