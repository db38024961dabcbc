/*
 * A player process in plain C: it includes only the public header, links the
 * shared library and runs one session against a small RTSP server of its own
 * on 127.0.0.1 (set-up, play, pause, teardown). Exit status 0 means success.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "qmxrtsp/vdp_client.h"

/* The total must stay a whole number of blocks, since the test expects each delivery to be a full
   block and no bytes to be left over: 106 x 7 = 742 packets = 14 x 53, and 53 x 188 = 9964. */
#define FRAMES 106 /* 106 x 7 packets = 14 blocks of 9964 bytes */
#define PACKETS_PER_FRAME 7
#define TS_BYTES (FRAMES * PACKETS_PER_FRAME * 188)
#define IO_TIMEOUT_MS 5000

/* Changed only through CHECK, which is used only in main, so it needs no lock. */
static int failures;
#define CHECK(cond)                                                       \
    do {                                                                  \
        if (!(cond)) {                                                    \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            ++failures;                                                   \
        }                                                                 \
    } while (0)

/* ---- the player side ---------------------------------------------------- */

struct player {
    /* Guards the fields below, which the callbacks fill while main polls them. */
    pthread_mutex_t mu;
    unsigned char data[TS_BYTES];
    int have;
    int bad_sizes;
    int events[8];
    int n_events;
    int codes[8];
    int n_codes;
};

/* Counts any delivery that isn't exactly one block. A block that would not fit is left out as a
   whole, so the copy never runs past data and have never exceeds TS_BYTES. */
static int on_data(vdp_client *c, void *user, const unsigned char *d, int n) {
    struct player *p = user;
    (void)c;
    pthread_mutex_lock(&p->mu);
    if (n != VDP_BLOCK_BYTES) ++p->bad_sizes;
    if (p->have + n <= TS_BYTES) {
        memcpy(p->data + p->have, d, (size_t)n);
        p->have += n;
    }
    pthread_mutex_unlock(&p->mu);
    return 0;
}

static int on_event(vdp_client *c, void *user) {
    struct player *p = user;
    pthread_mutex_lock(&p->mu);
    /* The event type isn't an argument; it is read from the client during the callback. Events
       after the eighth are not stored. */
    if (p->n_events < 8) p->events[p->n_events++] = c->last_event;
    pthread_mutex_unlock(&p->mu);
    return 0;
}

static int on_play_return(vdp_client *c, int code) {
    /* This callback gets no user argument, so the player is found through c->user, which main must
       set before the first call. */
    struct player *p = c->user;
    pthread_mutex_lock(&p->mu);
    if (p->n_codes < 8) p->codes[p->n_codes++] = code;
    pthread_mutex_unlock(&p->mu);
    return 0;
}

/* Takes the lock itself, so the caller must not already hold p->mu. */
static int has_event(struct player *p, int type) {
    int found = 0;
    pthread_mutex_lock(&p->mu);
    for (int i = 0; i < p->n_events; ++i) found |= p->events[i] == type;
    pthread_mutex_unlock(&p->mu);
    return found;
}

static int bytes_had(struct player *p) {
    pthread_mutex_lock(&p->mu);
    int n = p->have;
    pthread_mutex_unlock(&p->mu);
    return n;
}

/* Both the server and main build the stream with this function, so the received bytes can be
   compared with an independent copy. */
static void ts_pattern(unsigned char *out) {
    for (int n = 0; n < FRAMES * PACKETS_PER_FRAME; ++n) {
        unsigned char *pk = out + n * 188;
        pk[0] = 0x47;
        /* 0x41 is the unit start bit plus the high PID bits, giving PID 0x100 = 256, the videopid
           announced in the SDP. */
        pk[1] = 0x41;
        pk[2] = 0x00;
        pk[3] = (unsigned char)(0x10 | (n & 15));
        /* The n * 31 term makes neighbouring packets differ, so a lost or swapped packet shows in
           the comparison: byte 4 is 4 in packet 0 and 35 in packet 1. */
        for (int i = 4; i < 188; ++i) pk[i] = (unsigned char)((n * 31 + i) & 0xFF);
    }
}

/* ---- a small RTSP server ------------------------------------------------ */

struct server {
    int listen_fd;
    int port;
    pthread_t thread;
    /* Set when TEARDOWN has been answered. Main reads it after joining the thread, so it needs no
       lock. */
    int ok;
};

static int send_all(int fd, const void *buf, size_t n) {
    const char *b = buf;
    while (n > 0) {
        /* send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed
           connection into an error instead of a SIGPIPE that would end the process. */
        ssize_t k = send(fd, b, n, MSG_NOSIGNAL);
        if (k <= 0) return -1;
        b += k;
        n -= (size_t)k;
    }
    return 0;
}

/* Reads one request head into buf; returns its length or -1. */
static int read_head(int fd, char *buf, int cap) {
    int len = 0;
    while (len < cap - 1) {
        struct pollfd pfd = {fd, POLLIN, 0};
        if (poll(&pfd, 1, IO_TIMEOUT_MS) <= 0) return -1;
        /* Reading one byte at a time stops exactly at the blank line, so nothing of a following
           request or frame is consumed. */
        ssize_t k = recv(fd, buf + len, 1, 0);
        if (k <= 0) return -1;
        if (buf[len] == '$') { /* a receiver report: skip the frame */
            unsigned char h[3];
            if (recv(fd, h, 3, MSG_WAITALL) != 3) return -1;
            /* h[0] is the channel and the next two bytes are the length, high byte first. It is at
               most 65535, so it fits in skip. */
            int flen = (h[1] << 8) | h[2];
            char skip[65536];
            if (flen > 0 && recv(fd, skip, (size_t)flen, MSG_WAITALL) != flen) return -1;
            /* len isn't advanced, so the next byte overwrites the '$' and the frame leaves no
               trace in the head. */
            continue;
        }
        ++len;
        buf[len] = '\0';
        if (len >= 4 && memcmp(buf + len - 4, "\r\n\r\n", 4) == 0) return len;
    }
    return -1;
}

/* headers must end each line with CRLF, because the blank line that closes the head is added here.
   Content-Length is sent only with a body. */
static int reply(int fd, int cseq, const char *headers, const char *body) {
    char out[2048];
    int n = snprintf(out, sizeof out, "RTSP/1.0 200 OK\r\nCSeq: %d\r\n%s", cseq, headers);
    if (body) n += snprintf(out + n, sizeof out - (size_t)n, "Content-Length: %zu\r\n", strlen(body));
    n += snprintf(out + n, sizeof out - (size_t)n, "\r\n%s", body ? body : "");
    return send_all(fd, out, (size_t)n);
}

static int stream(int fd) {
    /* Static, to keep about 139 KB off the thread's stack. */
    static unsigned char ts[TS_BYTES];
    ts_pattern(ts);
    unsigned char frame[4 + 12 + PACKETS_PER_FRAME * 188];
    const int len = 12 + PACKETS_PER_FRAME * 188;
    for (int f = 0; f < FRAMES; ++f) {
        frame[0] = '$';
        frame[1] = 0;
        /* An interleaved frame: '$', channel 0, then the length without these four bytes. 12 +
           1316 = 1328 = 0x0530 is sent as 05 30. */
        frame[2] = (unsigned char)(len >> 8);
        frame[3] = (unsigned char)len;
        unsigned char *rtp = frame + 4;
        memset(rtp, 0, 12);
        rtp[0] = 0x80;
        /* Payload type 33 is MPEG-2 TS and matches the m= line of the SDP. */
        rtp[1] = 33;
        /* Sequence numbers start at 1 and rise by one per frame, so the client sees no loss. */
        rtp[2] = (unsigned char)((f + 1) >> 8);
        rtp[3] = (unsigned char)(f + 1);
        rtp[8] = 0x11;
        memcpy(rtp + 12, ts + f * PACKETS_PER_FRAME * 188, PACKETS_PER_FRAME * 188);
        if (send_all(fd, frame, sizeof frame) != 0) return -1;
    }
    return 0;
}

static void *server_main(void *arg) {
    struct server *s = arg;
    struct pollfd pfd = {s->listen_fd, POLLIN, 0};
    /* The timeout lets the thread end, and main's join return, even if the client never connects. */
    if (poll(&pfd, 1, IO_TIMEOUT_MS) <= 0) return NULL;
    int fd = accept(s->listen_fd, NULL, NULL);
    if (fd < 0) return NULL;
    static const char sdp[] =
        "v=0\r\no=- 1 1 IN IP4 127.0.0.1\r\ns=C\r\nt=0 0\r\na=range:npt=0-60\r\n"
        "a=videopid:256\r\na=videotype:27\r\na=audiopid:257\r\na=audiotype:15\r\n"
        "k=drm:e2FifWNk\r\nm=video 0 RTP/AVP 33\r\n";
    char head[8192];
    for (int i = 0; i < 16; ++i) {
        if (read_head(fd, head, sizeof head) < 0) break;
        const char *cs = strstr(head, "CSeq: ");
        /* The request's number is echoed so that the client can match the reply; 6 is the length
           of "CSeq: ". */
        int cseq = cs ? atoi(cs + 6) : 0;
        int r = 0;
        if (strncmp(head, "OPTIONS ", 8) == 0) {
            r = reply(fd, cseq, "Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE\r\n", NULL);
        } else if (strncmp(head, "DESCRIBE ", 9) == 0) {
            r = reply(fd, cseq, "Content-Type: application/sdp\r\n", sdp);
        } else if (strncmp(head, "SETUP ", 6) == 0) {
            r = reply(fd, cseq, "Session: C0FFEE\r\nTransport: RTP/AVP/TCP;interleaved=0-1\r\n", NULL);
        } else if (strncmp(head, "PLAY ", 5) == 0) {
            r = reply(fd, cseq, "Session: C0FFEE\r\n", NULL);
            /* The reply goes out before the media. The whole stream is then sent before another
               request is read, so a PAUSE waits until the last frame is out. */
            if (r == 0) r = stream(fd);
        } else if (strncmp(head, "PAUSE ", 6) == 0) {
            r = reply(fd, cseq, "Session: C0FFEE\r\n", NULL);
        } else if (strncmp(head, "TEARDOWN ", 9) == 0) {
            r = reply(fd, cseq, "Session: C0FFEE\r\n", NULL);
            s->ok = r == 0;
            break;
        }
        if (r != 0) break;
    }
    close(fd);
    return NULL;
}

static int server_start(struct server *s) {
    memset(s, 0, sizeof *s);
    s->listen_fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    /* The port stays 0, so the system picks a free one and getsockname reads it back. Parallel
       runs therefore don't collide. */
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t alen = sizeof a;
    if (s->listen_fd < 0 || bind(s->listen_fd, (struct sockaddr *)&a, sizeof a) != 0 ||
        listen(s->listen_fd, 4) != 0 || getsockname(s->listen_fd, (struct sockaddr *)&a, &alen) != 0)
        return -1;
    s->port = ntohs(a.sin_port);
    /* The socket is already listening at this point, so the client can connect before the thread
       reaches accept. */
    return pthread_create(&s->thread, NULL, server_main, s);
}

static void sleep_ms(int ms) { usleep((useconds_t)ms * 1000); }

int main(void) {
    struct server srv;
    if (server_start(&srv) != 0) {
        fprintf(stderr, "cannot start the test server\n");
        return 1;
    }
    /* Zeroed memory means there is no session yet, which the first two 1008 checks rely on. */
    vdp_client *c = calloc(1, sizeof *c);
    struct player *p = calloc(1, sizeof *p);
    static unsigned char want[TS_BYTES];
    if (!c || !p) return 1;
    pthread_mutex_init(&p->mu, NULL);
    ts_pattern(want);

    snprintf(c->url, sizeof c->url, "rtsp://127.0.0.1:%d/vod", srv.port);
    c->user = p;
    c->OnRecvData = on_data;
    c->OnEvent = on_event;
    c->OnPlayReturn = on_play_return;

    CHECK(vdp_Teardown(c) == 1008); /* nothing to tear down yet */
    CHECK(vdp_Play(c, -1.0f) == 1008);
    CHECK(vdp_InitClient(c) == 0);
    CHECK(vdp_Setup(c) == 0);
    /* These values come from the a= lines of the server's SDP, and the duration below from
       npt=0-60, compared with a margin because it is a float. */
    CHECK(c->video_pid == 256 && c->audio_pid == 257 && c->video_type == 27 && c->audio_type == 15);
    CHECK(c->duration > 59.9f && c->duration < 60.1f);
    CHECK(c->drm_flag == 1 && c->drm_len == 6 && memcmp(c->drm_data, "{AB}cd", 6) == 0);
    CHECK(strcmp(c->server_ip, "127.0.0.1") == 0 && c->server_port == srv.port);

    CHECK(vdp_Play(c, -1.0f) == 0);
    /* Data arrives through callbacks after vdp_Play has returned, so main polls, for about 5
       seconds at least before giving up. */
    for (int i = 0; i < 5000 && bytes_had(p) < TS_BYTES; ++i) sleep_ms(1);
    CHECK(bytes_had(p) == TS_BYTES);
    /* Main reads the player's fields directly here and so takes the lock itself. It lets go before
       has_event, which locks the same mutex. */
    pthread_mutex_lock(&p->mu);
    CHECK(p->bad_sizes == 0);
    CHECK(memcmp(p->data, want, TS_BYTES) == 0);
    pthread_mutex_unlock(&p->mu);
    CHECK(has_event(p, 7)); /* PLAY acknowledged, no Range */

    CHECK(vdp_Pause(c) == 0);
    /* The pause event may arrive after vdp_Pause returns, so it gets a bounded wait too. */
    for (int i = 0; i < 3000 && !has_event(p, 1); ++i) sleep_ms(1);
    CHECK(has_event(p, 1));

    CHECK(vdp_Teardown(c) == 0);
    /* Teardown clears both pointers, and later calls answer 1008 again, as they did before set-up. */
    CHECK(c->player == NULL && c->queue == NULL);
    CHECK(vdp_Teardown(c) == 1008);
    CHECK(vdp_Continue(c) == 1008);
    /* Joining first makes srv.ok final and ensures that the thread no longer uses the listening
       socket. */
    pthread_join(srv.thread, NULL);
    close(srv.listen_fd);
    CHECK(srv.ok);
    pthread_mutex_lock(&p->mu);
    CHECK(p->n_codes == 0); /* no error reached the player */
    pthread_mutex_unlock(&p->mu);

    pthread_mutex_destroy(&p->mu);
    free(p);
    free(c);
    if (failures == 0) printf("c_api_test: all checks passed\n");
    return failures == 0 ? 0 : 1;
}
