/* A canned HTTP/1.1 server for the benchmarks: every request (its head, and its body by
 * Content-Length) is answered with the same response, over plain TCP or TLS. It checks nothing, so
 * the clients' own cost is what a benchmark sees. Each thread has its own listening socket on the
 * same port (SO_REUSEPORT) and its own epoll set.
 *
 *   canned_server PORT_FILE RESPONSE_FILE THREADS [CERT KEY]
 *
 * It binds 127.0.0.1 on a port the system chooses and writes that port to PORT_FILE. A request
 * for "/__stats" is answered with the number of connections accepted so far, so that a benchmark
 * can count the connections a client opened. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#define BUF 65536

static char *response;
static size_t response_len;
static SSL_CTX *tls;
static int port;
static atomic_long accepted;

struct conn {
  int fd;
  SSL *ssl;
  size_t used;
  char buf[BUF];
};

static int listen_socket(int want_port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons(want_port)};
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, (struct sockaddr *)&a, sizeof a) != 0 || listen(fd, 4096) != 0) {
    perror("canned_server: bind/listen");
    exit(1);
  }
  return fd;
}

/* Writes all of `data`, waiting for the socket when it is full (answers are small: rare). */
static int send_all(struct conn *c, const char *data, size_t n) {
  while (n > 0) {
    ssize_t w;
    if (c->ssl) {
      ERR_clear_error();
      w = SSL_write(c->ssl, data, (int)n);
      if (w <= 0) {
        int e = SSL_get_error(c->ssl, (int)w);
        if (e != SSL_ERROR_WANT_WRITE && e != SSL_ERROR_WANT_READ) return -1;
        struct pollfd p = {c->fd, e == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN, 0};
        poll(&p, 1, 1000);
        continue;
      }
    } else {
      w = send(c->fd, data, n, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno != EAGAIN) return -1;
        struct pollfd p = {c->fd, POLLOUT, 0};
        poll(&p, 1, 1000);
        continue;
      }
    }
    data += w;
    n -= (size_t)w;
  }
  return 0;
}

static long content_length(const char *head, size_t n) {
  for (size_t i = 0; i + 15 <= n; i++) {
    if (strncasecmp(head + i, "content-length:", 15) == 0) return strtol(head + i + 15, NULL, 10);
  }
  return 0;
}

/* Answers every complete request in the buffer; -1 when the connection must go. */
static int answer(struct conn *c) {
  char *out = NULL;
  size_t out_len = 0;
  size_t start = 0;
  for (;;) {
    char *end = memmem(c->buf + start, c->used - start, "\r\n\r\n", 4);
    if (!end) break;
    size_t head_len = (size_t)(end - (c->buf + start)) + 4;
    long body = content_length(c->buf + start, head_len);
    if (start + head_len + (size_t)body > c->used) break;
    const char *reply = response;
    size_t reply_len = response_len;
    char stats[256];
    if (strncmp(c->buf + start, "GET /__stats ", 13) == 0) {
      char count[32];
      int k = snprintf(count, sizeof count, "%ld", atomic_load(&accepted));
      reply_len = (size_t)snprintf(stats, sizeof stats, "HTTP/1.1 200 OK\r\ncontent-length: %d\r\n\r\n%s", k, count);
      reply = stats;
    }
    out = realloc(out, out_len + reply_len);
    memcpy(out + out_len, reply, reply_len);
    out_len += reply_len;
    start += head_len + (size_t)body;
  }
  memmove(c->buf, c->buf + start, c->used - start);
  c->used -= start;
  int rc = out_len ? send_all(c, out, out_len) : 0;
  free(out);
  return c->used == BUF ? -1 : rc;
}

static void drop(int ep, struct conn *c) {
  epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
  if (c->ssl) SSL_free(c->ssl);
  close(c->fd);
  free(c);
}

/* Reads what is there; -1 when the connection ended or failed. */
static int readable(struct conn *c) {
  for (;;) {
    ssize_t r;
    /* SSL_get_error reads this thread's error queue: an old entry (another connection's end)
     * would make a healthy connection look failed. */
    ERR_clear_error();
    if (c->ssl) {
      if (!SSL_is_init_finished(c->ssl)) {
        int h = SSL_accept(c->ssl);
        if (h <= 0) {
          int e = SSL_get_error(c->ssl, h);
          return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
        }
      }
      r = SSL_read(c->ssl, c->buf + c->used, (int)(BUF - c->used));
      if (r <= 0) {
        int e = SSL_get_error(c->ssl, (int)r);
        return e == SSL_ERROR_WANT_READ ? 0 : -1;
      }
    } else {
      r = recv(c->fd, c->buf + c->used, BUF - c->used, 0);
      if (r == 0) return -1;
      if (r < 0) return errno == EAGAIN ? 0 : -1;
    }
    c->used += (size_t)r;
    if (answer(c) != 0) return -1;
  }
}

static void *serve(void *arg) {
  int lfd = (int)(long)arg;
  int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.ptr = NULL};
  epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &ev);
  struct epoll_event events[256];
  for (;;) {
    int n = epoll_wait(ep, events, 256, -1);
    for (int i = 0; i < n; i++) {
      struct conn *c = events[i].data.ptr;
      if (!c) {
        int fd;
        while ((fd = accept4(lfd, NULL, NULL, SOCK_NONBLOCK)) >= 0) {
          atomic_fetch_add(&accepted, 1);
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          struct conn *nc = calloc(1, sizeof *nc);
          nc->fd = fd;
          if (tls) {
            nc->ssl = SSL_new(tls);
            SSL_set_fd(nc->ssl, fd);
          }
          struct epoll_event cev = {.events = EPOLLIN, .data.ptr = nc};
          epoll_ctl(ep, EPOLL_CTL_ADD, fd, &cev);
        }
        continue;
      }
      if (readable(c) != 0) drop(ep, c);
    }
  }
  return NULL;
}

int main(int argc, char **argv) {
  if (argc != 4 && argc != 6) {
    fprintf(stderr, "usage: canned_server PORT_FILE RESPONSE_FILE THREADS [CERT KEY]\n");
    return 2;
  }
  // SSL_write reaches the socket through write(): a client that closes while an answer is on its
  // way would otherwise end the server with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  FILE *f = fopen(argv[2], "rb");
  if (!f) return 1;
  response = malloc(BUF);
  response_len = fread(response, 1, BUF, f);
  fclose(f);
  int threads = atoi(argv[3]);
  if (argc == 6) {
    tls = SSL_CTX_new(TLS_server_method());
    if (SSL_CTX_use_certificate_chain_file(tls, argv[4]) != 1 || SSL_CTX_use_PrivateKey_file(tls, argv[5], SSL_FILETYPE_PEM) != 1) {
      ERR_print_errors_fp(stderr);
      return 1;
    }
  }
  int first = listen_socket(0);
  struct sockaddr_in a;
  socklen_t len = sizeof a;
  getsockname(first, (struct sockaddr *)&a, &len);
  port = ntohs(a.sin_port);
  for (int i = 1; i < threads; i++) {
    pthread_t t;
    pthread_create(&t, NULL, serve, (void *)(long)listen_socket(port));
  }
  FILE *out = fopen(argv[1], "w");
  fprintf(out, "%d\n", port);
  fclose(out);
  serve((void *)(long)first);
  return 0;
}
