/*
 * vod_player: plays an RTSP programme into a file with libqmxrtsp.
 *
 *   cc vod_player.c $(pkg-config --cflags --libs qmxrtsp) -o vod_player
 *   ./vod_player rtsp://127.0.0.1:8554/movie.ts movie.ts
 *
 * Sets up, plays from the start until 200 kB have arrived, pauses, seeks to
 * the middle (which resumes), plays to the end of the stream and tears down.
 * Every result is checked; exit status 0 on success, 1 on failure.
 */
#define _POSIX_C_SOURCE 200809L
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <qmxrtsp/vdp_client.h>

/* What the callbacks share with main; guarded by `lock`. */
struct player {
    pthread_mutex_t lock;
    pthread_cond_t changed;
    FILE *out;
    long long bytes;
    int paused;     /* VDP_EVENT_PAUSED seen */
    int ended;      /* OnPlayReturn(VDP_RET_END_OF_STREAM) seen */
    int failure;    /* an error code from the delivery thread, or -1 for a failed write */
};

static void notify(struct player *pl) {
    pthread_cond_broadcast(&pl->changed);
    pthread_mutex_unlock(&pl->lock);
}

/* Delivery thread. `data` lives only during the call: it is written out now. */
static int on_data(vdp_client *c, void *user, const unsigned char *data, int len) {
    struct player *pl = user;
    (void)c;
    pthread_mutex_lock(&pl->lock);
    if (fwrite(data, 1, (size_t)len, pl->out) == (size_t)len)
        pl->bytes += len;
    else if (pl->failure == 0)
        pl->failure = -1;
    notify(pl);
    return 0; /* non-zero would end delivery for good */
}

/* Delivery thread; the event type is in c->last_event. */
static int on_event(vdp_client *c, void *user) {
    struct player *pl = user;
    pthread_mutex_lock(&pl->lock);
    if (c->last_event == VDP_EVENT_PAUSED) pl->paused = 1;
    notify(pl);
    return 0;
}

static int on_play_return(vdp_client *c, int code) {
    struct player *pl = c->user;
    /* A 105 from the session thread reports a pause held past PauseTime: the
     * session is fine, so it is only noted. */
    if (!pthread_equal(pthread_self(), c->thread)) {
        fprintf(stderr, "vod_player: pause held long (%d)\n", code);
        return 0;
    }
    pthread_mutex_lock(&pl->lock);
    if (code == VDP_RET_END_OF_STREAM)
        pl->ended = 1;
    else if (pl->failure == 0)
        pl->failure = code;
    notify(pl);
    return 0;
}

static int on_fr_end(vdp_client *c, int rtcp_type) {
    (void)c;
    fprintf(stderr, "vod_player: rewind reached the start (RTCP %d)\n", rtcp_type);
    return 0;
}

/* Waits until *flag is set, an error came or `seconds` passed; 0 when set. */
static int wait_for(struct player *pl, const int *flag, long long min_bytes, int seconds) {
    struct timespec end;
    clock_gettime(CLOCK_MONOTONIC, &end);
    end.tv_sec += seconds;
    int r = 0;
    pthread_mutex_lock(&pl->lock);
    while (!(flag ? *flag : pl->bytes >= min_bytes) && pl->failure == 0 && !pl->ended && r != ETIMEDOUT)
        r = pthread_cond_timedwait(&pl->changed, &pl->lock, &end);
    const int ok = (flag ? *flag : pl->bytes >= min_bytes) && pl->failure == 0;
    if (!ok && pl->failure != 0)
        fprintf(stderr, "vod_player: %d, %s\n", pl->failure,
                pl->failure == -1 ? "cannot write the output" : vdp_strerror(pl->failure));
    pthread_mutex_unlock(&pl->lock);
    return ok ? 0 : -1;
}

static long long bytes_so_far(struct player *pl) {
    pthread_mutex_lock(&pl->lock);
    const long long n = pl->bytes;
    pthread_mutex_unlock(&pl->lock);
    return n;
}

static int check(const char *what, int r) {
    if (r != VDP_OK) fprintf(stderr, "vod_player: %s: %d, %s\n", what, r, vdp_strerror(r));
    return r;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: vod_player URL OUTPUT.ts\n");
        return 1;
    }
    struct player pl = {.bytes = 0};
    pthread_condattr_t ca;
    if (pthread_mutex_init(&pl.lock, NULL) != 0 || pthread_condattr_init(&ca) != 0 ||
        pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) != 0 || pthread_cond_init(&pl.changed, &ca) != 0) {
        fprintf(stderr, "vod_player: no mutex or condition variable\n");
        return 1;
    }
    vdp_client *c = calloc(1, sizeof *c); /* must start zero-filled */
    if (c == NULL || strlen(argv[1]) >= sizeof c->url) {
        fprintf(stderr, "vod_player: %s\n", c == NULL ? "out of memory" : "URL too long");
        free(c);
        return 1;
    }
    strcpy(c->url, argv[1]);
    c->user = &pl;
    c->OnRecvData = on_data;
    c->OnEvent = on_event;
    c->OnPlayReturn = on_play_return;
    c->OnFrEnd = on_fr_end;
    check("vdp_InitClient", vdp_InitClient(c)); /* reads qmxrtsp.conf; always 0 */

    /* The file is opened before set-up: the delivery thread may write to it
     * as soon as vdp_Play() is answered. */
    pl.out = fopen(argv[2], "wb");
    if (pl.out == NULL) {
        perror(argv[2]);
        free(c);
        return 1;
    }
    int failed = check("vdp_Setup", vdp_Setup(c)) != VDP_OK;
    if (!failed) {
        const float duration = c->duration;
        printf("vod_player: set up, %.1f s, video PID %d, audio PID %d\n", duration, c->video_pid, c->audio_pid);
        failed = check("vdp_Play", vdp_Play(c, 0.0f)) != VDP_OK || wait_for(&pl, NULL, 200000, 10) != 0;
        if (!failed)
            failed = check("vdp_Pause", vdp_Pause(c)) != VDP_OK || wait_for(&pl, &pl.paused, 0, 5) != 0;
        if (!failed) {
            printf("vod_player: paused after %lld bytes; seeking to %.1f s\n", bytes_so_far(&pl), duration / 2);
            /* Data resumes after the pre-buffer (99640 bytes of the new place). */
            failed = check("vdp_Seek", vdp_Seek(c, duration / 2)) != VDP_OK ||
                     wait_for(&pl, &pl.ended, 0, (int)duration + 30) != 0;
        }
        if (failed) fprintf(stderr, "vod_player: stopped early\n");
        /* Frees the session whatever happened; the record stays ours. */
        failed |= check("vdp_Teardown", vdp_Teardown(c)) != VDP_OK;
    }
    if (fclose(pl.out) != 0) {
        perror(argv[2]);
        failed = 1;
    }
    /* After vdp_Teardown() no callback runs any more. */
    printf("vod_player: %s, %lld bytes in %s\n", failed ? "failed" : "end of stream", pl.bytes, argv[2]);
    free(c);
    pthread_cond_destroy(&pl.changed);
    pthread_condattr_destroy(&ca);
    pthread_mutex_destroy(&pl.lock);
    return failed ? 1 : 0;
}
