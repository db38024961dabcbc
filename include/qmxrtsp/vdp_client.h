/*
 * libqmxrtsp: client API.
 *
 * A player process owns one vdp_client record per stream session. It fills
 * in `url`, `user` and the callbacks, calls vdp_InitClient() once, then
 * vdp_Setup(), the playback commands and vdp_Teardown().
 *
 * The record's field order and widths are part of the interface: on the
 * 32-bit ARM box the record is 5416 bytes (see the layout checks at the end
 * of this file). Allocate it zero-filled.
 */
#ifndef QMXRTSP_VDP_CLIENT_H
#define QMXRTSP_VDP_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#ifndef QMXRTSP_API
#define QMXRTSP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* test_flags bits, set by load_conf() from the [TestServer] section. */
#define TEST_URL 0x1
#define TEST_IP 0x80
#define TEST_PORT 0x800

/* thr_flags bits of the delivery thread. */
#define VDP_THR_JOINABLE 0x1
#define VDP_THR_RUNNING 0x2
#define VDP_THR_EXITED 0x4

/* Size of the blocks handed to OnRecvData: 53 transport packets. */
#define VDP_BLOCK_BYTES 9964

struct qmxrtsp_player;
struct qmxrtsp_queue;
struct vdp_client;

/* All callbacks return 0 to go on; non-zero stops the delivery thread. They run on the delivery
 * thread, but for OnPlayReturn(105) of a pause held too long, which the session thread calls (its
 * result is ignored) and which may run while a delivery-thread callback runs. */
typedef int (*vdp_recv_data_fn)(struct vdp_client *client, void *user, const unsigned char *data, int len);
typedef int (*vdp_event_fn)(struct vdp_client *client, void *user);
typedef int (*vdp_play_return_fn)(struct vdp_client *client, int code);
typedef int (*vdp_fr_end_fn)(struct vdp_client *client, int rtcp_type);

typedef struct vdp_client {
    int sock;                         /* copy of the session socket */
    void *user;                       /* caller's value, handed back to callbacks */
    char server_ip[32];               /* dotted quad of the connected server */
    int server_port;                  /* host byte order */
    char test_ip[32];                 /* [TestServer] TestServerIP */
    int test_port;                    /* [TestServer] TestServerPort */
    int test_flags;                   /* TEST_URL | TEST_IP | TEST_PORT */
    char url[4096];                   /* rtsp:// or tvsrtsp:// URL */
    float duration;                   /* programme length in seconds (SDP) */
    float scale;                      /* Scale header value */
    float speed;                      /* Speed header value */
    int last_event;                   /* type of the last queue event */
    int play_state;                   /* 0 idle, 1 playing */
    int video_pid;
    int video_type;
    unsigned char reserved1[56];
    int audio_pid;
    int audio_type;
    unsigned char reserved2[56];
    int ifr;                          /* SDP a=ifr: */
    int64_t first_pts __attribute__((aligned(8))); /* SDP a=firstpts: */
    int drm_len;                      /* bytes of drm_data in use */
    int drm_flag;                     /* 1 when the SDP carried k=drm: */
    unsigned char drm_data[1024];     /* decoded DRM blob */
    vdp_recv_data_fn OnRecvData;
    void *reserved3;
    vdp_event_fn OnEvent;
    vdp_play_return_fn OnPlayReturn;
    vdp_fr_end_fn OnFrEnd;
    void *reserved4;
    struct qmxrtsp_player *player;    /* non-null while a session exists */
    struct qmxrtsp_queue *queue;      /* the session's packet queue */
    unsigned char thr_flags;          /* VDP_THR_* */
    pthread_t thread;                 /* delivery thread */
} vdp_client;

/* Library globals. */
QMXRTSP_API extern int log_flg;        /* [Gloval] FileLog, kept for the caller */
QMXRTSP_API extern char TestUrl[4096]; /* [TestServer] TestURL */

/* Start-up and configuration. */
QMXRTSP_API int vdp_InitClient(vdp_client *client);
QMXRTSP_API void load_conf(vdp_client *client, const char *path);
QMXRTSP_API int check_A470Model(void);
QMXRTSP_API void vxlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/* Session setup and teardown. */
QMXRTSP_API int vdp_Setup(vdp_client *client);
QMXRTSP_API int vdp_Teardown(vdp_client *client);
QMXRTSP_API void _qmxrtsp_release_client(vdp_client *client);
QMXRTSP_API void _qmxrtsp_parse_describe(vdp_client *client, char *text, int len);

/* Playback commands. Positions are seconds; a negative position means none. */
QMXRTSP_API int vdp_Play(vdp_client *client, float start);
QMXRTSP_API int vdp_Pause(vdp_client *client);
QMXRTSP_API int vdp_Continue(vdp_client *client);
QMXRTSP_API int vdp_Seek(vdp_client *client, float pos);
QMXRTSP_API int vdp_Slow(vdp_client *client, float rate);
QMXRTSP_API int vdp_FastTransmission(vdp_client *client, float rate);
QMXRTSP_API int vdp_FastForward(vdp_client *client, float speed);
QMXRTSP_API int vdp_Rewind(vdp_client *client, float speed);
QMXRTSP_API int vdp_time_FastForward(vdp_client *client, float scale, float pos);
QMXRTSP_API int vdp_time_Rewind(vdp_client *client, float scale, float pos);

#ifdef __cplusplus
}
#endif

/* The record's layout on the box (4-byte pointers) is fixed. */
#if defined(__SIZEOF_POINTER__) && __SIZEOF_POINTER__ == 4
#ifdef __cplusplus
#define QMXRTSP_STATIC_ASSERT static_assert
#else
#define QMXRTSP_STATIC_ASSERT _Static_assert
#endif
#include <stddef.h>
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, url) == 84, "vdp_client.url");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, duration) == 4180, "vdp_client.duration");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, reserved1) == 4208, "vdp_client.reserved1");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, audio_pid) == 4264, "vdp_client.audio_pid");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, reserved2) == 4272, "vdp_client.reserved2");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, ifr) == 4328, "vdp_client.ifr");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, first_pts) == 4336, "vdp_client.first_pts");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, drm_len) == 4344, "vdp_client.drm_len");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, drm_data) == 4352, "vdp_client.drm_data");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, OnRecvData) == 5376, "vdp_client.OnRecvData");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, player) == 5400, "vdp_client.player");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, queue) == 5404, "vdp_client.queue");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, thr_flags) == 5408, "vdp_client.thr_flags");
QMXRTSP_STATIC_ASSERT(offsetof(vdp_client, thread) == 5412, "vdp_client.thread");
QMXRTSP_STATIC_ASSERT(sizeof(vdp_client) == 5416, "sizeof(vdp_client)");
#endif

#endif /* QMXRTSP_VDP_CLIENT_H */
