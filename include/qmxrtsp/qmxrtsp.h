/**
 * @file qmxrtsp.h
 * @brief libqmxrtsp internals: RTSP engine, packet queue, transport-stream state, INI reader,
 * resource monitor and base64 codec.
 *
 * These declarations are exported for the library's own layers and for its tests, tools and
 * fuzzers. They are not the supported API: a player uses vdp_client.h (which this header
 * includes), and the `_qmxrtsp_*`, `qmx_*`, `start_monitoring`/`stop_monitoring` and
 * `_base64_*` names may change between versions. The result codes and event types below that
 * a caller also sees are defined as vdp_client.h's `VDP_ERR_*`, `VDP_RET_*` and `VDP_EVENT_*`
 * names, so each number is written once; the others (201, 1003, 1010) are the engine's own.
 *
 * Result codes (0 is success):
 *   1     refused: TEARDOWN already sent        101  session could not be set up
 *   103   bad reply / no PID in the SDP         105  socket error or time-out
 *   201   malformed data                        451, 457  server status passed through
 *   1001  out of memory / too large             1003 queue over its limit
 *   1004  bad URL scheme / bad event size       1005 host not resolved
 *   1008  no session or not ready               1009 method not offered by the server
 *   1010  interleaved data inside a reply head (internal)
 */
#ifndef QMXRTSP_QMXRTSP_H
#define QMXRTSP_QMXRTSP_H

#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <time.h>

#include "vdp_client.h"

#ifndef QMXRTSP_API
#define QMXRTSP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name Result codes of the library's functions */
/** @{ */
#define QMX_OK VDP_OK                  /**< success */
#define QMX_ERR_TEARDOWN_SENT VDP_ERR_TEARDOWN_SENT /**< refused: the TEARDOWN was already sent */
#define QMX_ERR_SETUP VDP_ERR_SETUP    /**< the session could not be set up */
#define QMX_ERR_BAD_REPLY VDP_ERR_BAD_REPLY /**< bad reply, or no PID in the description */
#define QMX_ERR_SOCKET VDP_ERR_SOCKET  /**< socket error or time-out */
#define QMX_ERR_MALFORMED 201          /**< malformed data */
#define QMX_ERR_PARAM_NOT_UNDERSTOOD VDP_RET_PARAM_NOT_UNDERSTOOD /**< server status 451, passed through */
#define QMX_ERR_INVALID_RANGE VDP_RET_INVALID_RANGE /**< server status 457, passed through */
#define QMX_ERR_NOMEM VDP_ERR_NOMEM    /**< out of memory, or too large */
#define QMX_ERR_QUEUE_FULL 1003        /**< queue over its limit */
#define QMX_ERR_SCHEME VDP_ERR_SCHEME  /**< bad URL scheme, or bad event size */
#define QMX_ERR_HOST VDP_ERR_HOST      /**< host not resolved */
#define QMX_ERR_NO_SESSION VDP_ERR_NO_SESSION /**< no session, or not ready */
#define QMX_ERR_NOT_OFFERED VDP_ERR_NOT_OFFERED /**< method not offered by the server */
#define QMX_ERR_INTERLEAVED 1010       /**< interleaved data inside a reply head (internal) */
/** @} */

/** @name Event types of the queue's event records */
/** @{ */
#define QMX_EVENT_PAUSED VDP_EVENT_PAUSED /**< PAUSE answered */
#define QMX_EVENT_RESUMED VDP_EVENT_RESUMED /**< PLAY after an answered PAUSE answered */
#define QMX_EVENT_STREAM_STATE VDP_EVENT_STREAM_STATE /**< stream-state change */
#define QMX_EVENT_PLAYING VDP_EVENT_PLAYING /**< PLAY without a position answered */
#define QMX_EVENT_ERROR VDP_EVENT_ERROR /**< an error (result and detail in the record) */
/** @} */

/** @cond QMXRTSP_INTERNAL */

/* The 20-byte record carried by event nodes of the queue. */
typedef struct qmxrtsp_event {
    uint32_t method; /* method index of the request concerned */
    uint32_t cseq;
    int32_t result;  /* result code, 0 for acknowledgements */
    int32_t detail;  /* server status, errno or reason code */
    int32_t type;    /* QMX_EVENT_* */
} qmxrtsp_event;

/* ---- packet queue ------------------------------------------------------ */
#define RTSP_DATA_TS 0
#define RTSP_DATA_RTCP 1
#define RTSP_DATA_EVENT 2

#define QMX_QUEUE_COUNT_NODES 0
#define QMX_QUEUE_COUNT_BYTES 1
#define QMX_QUEUE_STAGE_BYTES 10724

typedef struct qmxrtsp_node {
    uint32_t type; /* RTSP_DATA_* */
    uint32_t size; /* payload bytes */
    union {
        unsigned char *data;                  /* stream bytes or event record */
        unsigned char rtcp[sizeof(void *)];   /* RTCP node: rtcp[0] is the packet type */
    };
    struct qmxrtsp_node *prev; /* older */
    struct qmxrtsp_node *next; /* newer */
} qmxrtsp_node;

/* Owners: "S" the session thread (producer), "D" the delivery thread
 * (consumer), "C" the caller's threads; "lock" means under the queue's lock,
 * "atomic" a whole-word atomic access (qmx::aload/astore in the library). */
typedef struct qmxrtsp_queue {
    pthread_mutex_t lock; /* third in the nesting: api_lock, cmd_lock, lock */
    pthread_cond_t cond;  /* commands waiting for data sleep on it under lock; pushes broadcast it after giving the lock back (D sleeps on a word of the queue code's own) */
    qmxrtsp_node *head; /* oldest; S (push), D (pop), S or a PLAY sender (reset) under lock */
    qmxrtsp_node *tail; /* newest; as head */
    unsigned char stage[QMX_QUEUE_STAGE_BYTES]; /* delivery thread's partial block; D under lock */
    int ts_pos;        /* valid bytes in stage; D only, under lock */
    int hold;          /* 1: the delivery thread drops stream nodes; C writes, D reads, atomic */
    int prebuffer;     /* stream bytes still to arrive before pop hands out; C sets, S counts
                        * down (compare-exchange), D clears, atomic */
    uint32_t amount;   /* bytes (mode 1) or nodes (mode 0) queued; written under lock with
                        * atomic stores, read atomically without lock by S (back-pressure) */
    uint32_t limit;    /* 0: no limit; set at allocation, read-only after */
    int mode;          /* QMX_QUEUE_COUNT_*; set at allocation, read-only after */
    uint32_t node_cap; /* buffer size of a stream node; set at allocation, read-only after */
} qmxrtsp_queue;

QMXRTSP_API int _qmxrtsp_queue_alloc(qmxrtsp_queue **out, uint32_t limit, int mode, uint32_t node_cap);
QMXRTSP_API void _qmxrtsp_queue_release(qmxrtsp_queue **pq);
QMXRTSP_API int _qmxrtsp_queue_lock(qmxrtsp_queue *q);
QMXRTSP_API int _qmxrtsp_queue_unlock(qmxrtsp_queue *q);
QMXRTSP_API int _qmxrtsp_queue_wait(qmxrtsp_queue *q);
QMXRTSP_API void _qmxrtsp_queue_freeNode(qmxrtsp_node **pn);
QMXRTSP_API int _qmxrtsp_queue_push(qmxrtsp_queue *q, int type, const void *src, uint32_t len);
QMXRTSP_API qmxrtsp_node *_qmxrtsp_queue_pop(qmxrtsp_queue *q);
QMXRTSP_API void _qmxrtsp_queue_reset(qmxrtsp_queue *q);

/* ---- transport-stream state -------------------------------------------- */
#define BREAK_PROGRAM 0
#define BREAK_COUNTER 1
#define BREAK_TIMESTAMP 2
#define BREAK_NEW_PLAY 3

/* Flag word of _qmxrtsp_ts_header(). */
#define QMX_TS_UNIT_START 0x0001
#define QMX_TS_DISCONTINUITY 0x0002
#define QMX_TS_RANDOM_ACCESS 0x0004
#define QMX_TS_PCR 0x0008
#define QMX_TS_PAYLOAD 0x0010
#define QMX_TS_CC_SHIFT 5
#define QMX_TS_CC_MASK 0x01E0

typedef void (*qmxrtsp_tsdmxr_cb)(int a, int b, void *user);

typedef struct qmxrtsp_tsdmxr {
    uint8_t state_bits;
    uint8_t cc_bits;      /* high nibble: continuity counter expected next */
    uint8_t stream_type;  /* 27 H.264, 36 HEVC */
    uint16_t pid;
    qmxrtsp_queue *queue; /* not owned */
    int64_t last_ts;      /* 90 kHz */
    int64_t stream_base;  /* 90 kHz; -1 unset */
    int64_t first_ts;     /* 90 kHz; -1 unset */
    qmxrtsp_tsdmxr_cb event_cb;
    void *event_user;
} qmxrtsp_tsdmxr;

QMXRTSP_API int _qmxrtsp_tsdmxr_alloc(qmxrtsp_tsdmxr **out, qmxrtsp_queue *queue, qmxrtsp_tsdmxr_cb event_cb,
                                      void *event_user);
QMXRTSP_API void _qmxrtsp_tsdmxr_release(qmxrtsp_tsdmxr **pt);
QMXRTSP_API int _qmxrtsp_tsdmxr_demux(qmxrtsp_tsdmxr *t, const unsigned char *src, uint32_t len);
QMXRTSP_API void _qmxrtsp_tsdmxr_break(qmxrtsp_tsdmxr *t, unsigned type, int64_t value);
QMXRTSP_API int64_t _qmxrtsp_tsdmxr_last_position(const qmxrtsp_tsdmxr *t);
QMXRTSP_API void _qmxrtsp_tsdmxr_log_base(const qmxrtsp_tsdmxr *t);
/* `packet` must hold 188 bytes; out[0] flag word, out[1] PID. */
QMXRTSP_API int _qmxrtsp_ts_header(const unsigned char *packet, uint16_t out[2]);
QMXRTSP_API int _qmxrtsp_tsdmxr_checkIDR(const qmxrtsp_tsdmxr *t, const unsigned char *data, int len);
QMXRTSP_API int _qmxrtsp_tsdmxr_demux2(const unsigned char *buf, unsigned len);
QMXRTSP_API int _qmxrtsp_check_cont(const unsigned char *buf, unsigned len);

/* ---- RTSP engine -------------------------------------------------------- */
#define QMX_METHOD_OPTIONS 0
#define QMX_METHOD_DESCRIBE 1
#define QMX_METHOD_SETUP 2
#define QMX_METHOD_TEARDOWN 3
#define QMX_METHOD_PLAY 4
#define QMX_METHOD_PAUSE 5
#define QMX_METHOD_GET_PARAMETER 6
#define QMX_METHOD_COUNT 7

/* run_state: low nibble thread bits, high nibble protocol state. */
/* Set by _qmxrtsp_player_start before it creates the thread; cleared by
 * _qmxrtsp_player_stop when it joins, or by start when no thread came. */
#define QMX_RUN_JOINABLE 0x1
/* Set by start; cleared by the session thread when it ends, and by stop,
 * which asks the thread to end by clearing it. */
#define QMX_RUN_TH_RUNNING 0x2
/* Set by the session thread when it leaves its loop (or by start for a
 * thread that could not be created); cleared by start. */
#define QMX_RUN_EXITED 0x4
/* The protocol state: the session thread's alone; other threads ask for a
 * change instead of writing it. */
#define QMX_STATE_SHIFT 4
#define QMX_STATE_READY 9
#define QMX_STATE_STREAMING 10

/* sess_flags */
#define QMX_SESS_READY 0x2

/* PLAY types */
#define QMX_PLAY_POSITION 0
#define QMX_PLAY_RESUME 1
#define QMX_PLAY_FF 2
#define QMX_PLAY_REWIND 3
#define QMX_PLAY_CONTINUE 4
#define QMX_PLAY_RATE 5
#define QMX_PLAY_THROTTLE 6

#define QMX_REQ_BUF_BYTES 4112
#define QMX_RX_BUF_BYTES 12304

/* One row of the method table: a bit of public_mask and the name. */
typedef struct qmxrtsp_method {
    uint8_t mask;
    char name[16];
} qmxrtsp_method;

typedef struct qmxrtsp_header {
    char *name;
    char *value;
    struct qmxrtsp_header *next;
} qmxrtsp_header;

typedef struct qmxrtsp_cmd {
    uint32_t cseq;
    int method;
    uint64_t sent_us; /* when it was sent: CLOCK_MONOTONIC microseconds */
    struct qmxrtsp_cmd *next;
} qmxrtsp_cmd;

typedef struct qmxrtsp_range {
    int64_t start; /* 90 kHz */
    int64_t end;   /* 90 kHz; 0 when open */
} qmxrtsp_range;

/* Player events raised on the session thread. */
#define QMX_PLAYER_EVENT_CONNECTED 0  /**< the connection is up */
#define QMX_PLAYER_EVENT_DESCRIBED 1  /**< DESCRIBE answered; data/length: the body and its length with the NUL */
#define QMX_PLAYER_EVENT_PLAY_REPLY 2 /**< a PLAY was answered */
typedef void (*qmxrtsp_callback)(int event, char *data, int length, void *user);

#define QMX_DEFAULT_SOC_TIMEOUT_S 5 /**< socket time-out of vdp_Setup's sessions, and of soc_timeout 0 */

typedef struct qmxrtsp_param {
    char *url;
    int soc_timeout;   /* seconds; 0 means QMX_DEFAULT_SOC_TIMEOUT_S */
    int rr_interval;   /* seconds; 0 switches receiver reports off */
    int pause_timeout; /* seconds; 0 switches the pause report off */
    qmxrtsp_callback callback;
    void *user_data;
    char *test_ip;
    int test_port;
    int test_flags;
} qmxrtsp_param;

typedef struct qmxrtsp_url {
    struct sockaddr_in addr;
    char *url; /* owned copy of the whole URL */
} qmxrtsp_url;

/* Owners: "S" the session thread, "C" the caller's threads (the vdp_*
 * commands, under api_lock), "D" the delivery thread, "A" allocation and
 * release (no other thread runs then). "cmd_lock" means written (and read
 * by other threads) under cmd_lock; "atomic" a whole-word atomic access
 * (qmx::aload/astore, or one read-modify-write for the flag bytes). */
typedef struct qmxrtsp_player {
    int sock;             /* S (connect) and any (close) under the socket lock, atomic; read atomically */
    uint32_t cseq;        /* next CSeq; whichever thread sends, under cmd_lock */
    struct {
        int soc_timeout;
        int rr_interval;
        int pause_timeout;
        qmxrtsp_callback callback;
        void *user_data;
    } param;              /* A; read-only after */
    struct sockaddr_in addr; /* A; read-only after */
    char *url;            /* A; read-only after */
    uint8_t sess_flags;   /* S sets and clears READY under cmd_lock (atomic RMW); C reads atomically */
    char *session_id;     /* S (reply reader, reconnect) under cmd_lock; senders read under cmd_lock */
    uint32_t server_ssrc; /* S only */
    uint32_t client_ssrc; /* S only */
    uint16_t rtp_seq;     /* S only */
    uint16_t rtp_cycles;  /* S only */
    uint32_t sr_lsr;      /* S only */
    uint64_t sr_time;     /* S only; CLOCK_MONOTONIC microseconds (the DLSR is a duration) */
    time_t rr_time;       /* S only; monotonic seconds, as every time_t field here (never the wall clock) */
    time_t pause_time;    /* C (pause, setup) writes, S reads; atomic; monotonic seconds */
    struct {
        int code;         /* S (reply parser, connect) writes, C (setup) reads; atomic */
    } reply;
    uint8_t run_state;    /* protocol state: S only; thread bits: C (start, stop) and S (its end), see QMX_RUN_*; atomic RMW only */
    uint8_t public_mask;  /* S writes, senders read; atomic */
    pthread_t thread;     /* A (start); joined by stop, which clears JOINABLE in one atomic step */
    pthread_mutex_t cmd_lock; /* second in the nesting: api_lock, cmd_lock, queue lock */
    qmxrtsp_queue *queue; /* A; read-only after (the queue locks itself) */
    qmxrtsp_tsdmxr *tsdmxr; /* A; S forwards payloads through it; stream_base written by S under cmd_lock */
    qmxrtsp_header *headers; /* extra headers of the next request; senders under cmd_lock */
    char *req_buf;        /* request being composed and sent; senders under cmd_lock */
    uint32_t req_cap;     /* A */
    uint32_t req_len;     /* senders under cmd_lock */
    /* One item, not the receive buffer: a reply head or body (a frame only
       for the exported _qmxrtsp_player_recv/_parse_rtp; S reads frames in
       place in its own input buffer). S only; grown by S for a long body. */
    char *rx_buf;
    uint32_t rx_cap;      /* S only */
    /* S only. Bytes of the item in rx_buf: written by the exported
       _qmxrtsp_player_recv* and by the reply reader's shared steps (head
       length before parsing, body length after); read by
       _qmxrtsp_player_parse_reply/_parse_rtp and for the SDP. */
    uint32_t rx_len;
    /* S only. Body length from Content-Length (the reply parser writes it);
       _qmxrtsp_player_recv reads this many bytes, S's reader takes it once
       as the body's length. */
    uint32_t rx_want;
    qmxrtsp_cmd *pending; /* sent commands awaiting replies: senders link, S unlinks; cmd_lock */
    uint32_t last_cseq;   /* senders write under cmd_lock (atomic store); others read atomically */
    int last_method;      /* as last_cseq */
    float scale;          /* A; read atomically */
    float speed;          /* S (reply "Speed") writes, senders read; atomic */
    uint8_t pause_acked;  /* S only */
    uint8_t range_sent;   /* senders write under cmd_lock, S reads; atomic */
    struct vdp_client *client; /* set by vdp_Setup before the session thread can use it; read-only after */
    pthread_mutex_t api_lock; /* recursive; first in the nesting; held by each vdp_* command */
    int pause_state;      /* C writes, S reads; atomic */
    int recv_cseq;        /* S (reply reader) writes, C polls and resets; atomic */
    int is_bof;           /* S (RTCP BYE), D and C write, all read; atomic */
    int throttled;        /* senders write, S reads; atomic */
    time_t last_io;       /* S and senders write, S reads; atomic; monotonic seconds */
} qmxrtsp_player;

QMXRTSP_API int _qmxrtsp_player_alloc(qmxrtsp_player **out, const qmxrtsp_param *param, qmxrtsp_queue *queue);
QMXRTSP_API int _qmxrtsp_player_setUrl(const char *url, qmxrtsp_url *out, const char *test_ip, int test_port,
                                       int test_flags);
QMXRTSP_API uint32_t _qmxrtsp_host_ip(const char *host);
QMXRTSP_API void _qmxrtsp_player_getAgentInfo(void);
QMXRTSP_API int _qmxrtsp_getMacAddr(char *buf);
QMXRTSP_API void _qmxrtsp_player_tsdmxr_event(int a, int b, void *player);

QMXRTSP_API int _qmxrtsp_player_connect(qmxrtsp_player *p);
QMXRTSP_API void _qmxrtsp_player_close_socket(qmxrtsp_player *p);
QMXRTSP_API int _qmxrtsp_player_send(qmxrtsp_player *p);
QMXRTSP_API int _qmxrtsp_player_recv(qmxrtsp_player *p);

/* The caller holds p->cmd_lock across add_header, send_request and
 * reset_cmd (and _qmxrtsp_player_send): they use the shared request buffer
 * and header list, and send_request links the pending entry only after the
 * request went out, so the session thread's reply reader, which takes the
 * oldest pending entry under cmd_lock, must not run in between. */
QMXRTSP_API int _qmxrtsp_player_add_header(qmxrtsp_player *p, const char *name, const char *value);
QMXRTSP_API int _qmxrtsp_player_send_request(qmxrtsp_player *p, int method);
QMXRTSP_API void _qmxrtsp_player_reset_cmd(qmxrtsp_player *p);

QMXRTSP_API int _qmxrtsp_player_recv_reply(qmxrtsp_player *p, qmxrtsp_cmd **cmd, int preread);
QMXRTSP_API int _qmxrtsp_player_parse_reply(qmxrtsp_player *p, qmxrtsp_cmd *cmd);
QMXRTSP_API int _qmxrtsp_player_parse_range(char *text, qmxrtsp_range *range);

QMXRTSP_API int _qmxrtsp_player_play(qmxrtsp_player *p, float npt, float speed, float scale, int type);
QMXRTSP_API int _qmxrtsp_player_pause(qmxrtsp_player *p);
QMXRTSP_API int _qmxrtsp_player_push_event(qmxrtsp_player *p, const qmxrtsp_cmd *cmd, int result, int detail,
                                           int type);

QMXRTSP_API int _qmxrtsp_player_parse_rtp(qmxrtsp_player *p, int channel);
QMXRTSP_API void _qmxrtsp_player_send_rr(qmxrtsp_player *p);

QMXRTSP_API int _qmxrtsp_player_start(qmxrtsp_player *p);
QMXRTSP_API void _qmxrtsp_player_stop(qmxrtsp_player *p);
QMXRTSP_API void _qmxrtsp_player_release(qmxrtsp_player **pp);

/* ---- INI reader --------------------------------------------------------- */
typedef struct qmx_ini {
    char *text; /* whole file, tokenised in place */
    char *end;  /* the terminating NUL */
} qmx_ini;

QMXRTSP_API qmx_ini *qmx_ini_load(const char *path);
QMXRTSP_API char *qmx_ini_get(qmx_ini *ini, const char *section, const char *key);
QMXRTSP_API int qmx_ini_sget(qmx_ini *ini, const char *section, const char *key, const char *fmt, void *out);
QMXRTSP_API void qmx_ini_free(qmx_ini *ini);

/* ---- resource monitor --------------------------------------------------- */
QMXRTSP_API int start_monitoring(void *arg);
QMXRTSP_API int stop_monitoring(void);

/* ---- base64 ------------------------------------------------------------- */
/* Lenient decoder: 3 bytes per whole group of 4 (pads and invalid bytes as
 * zero bits); `out` must hold 3 * (len / 4) bytes. len 0: strlen(text). */
QMXRTSP_API int _base64_dec(const char *text, int len, unsigned char *out);
/* RFC 4648 encoder; `out` must hold 4 * ceil(len / 3) + 1 bytes. */
QMXRTSP_API int _base64_enc(const unsigned char *data, int len, char *out);

/** @endcond */

#ifdef __cplusplus
}
#endif

#endif /* QMXRTSP_QMXRTSP_H */
