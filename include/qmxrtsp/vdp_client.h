/**
 * @file vdp_client.h
 * @brief libqmxrtsp client API: the `vdp_client` record, its callbacks and the `vdp_*` calls.
 *
 * This header is the supported API of libqmxrtsp. A player process owns one ::vdp_client record
 * per stream session. It fills in `url`, `user` and the callbacks, calls vdp_InitClient(), then
 * vdp_Setup(), the playback commands and vdp_Teardown(). A complete program is
 * `examples/vod_player.c` (installed as `share/doc/qmxrtsp/examples/vod_player.c`).
 *
 * @par Supported names
 * Everything declared in this header is supported: the record, the callback types, the
 * `VDP_*` and `TEST_*` macros, vdp_InitClient(), vdp_Setup(), vdp_Teardown(), the ten playback
 * commands, vdp_strerror(), load_conf(), check_A470Model(), vxlog(), _qmxrtsp_release_client(),
 * _qmxrtsp_parse_describe() and the globals #log_flg and #TestUrl. The `_qmxrtsp_*` and `qmx_*`
 * names declared only in qmxrtsp.h (engine, queue, stream state, INI reader, base64, monitor) are
 * exported for the library's own callers and its tests; they may change between versions.
 *
 * @par Result codes
 * Every `vdp_*` command returns 0 or one of the `VDP_ERR_*` codes. 0 means the request went out
 * (or, where a command says so, that nothing had to be sent): the server's acknowledgement
 * arrives later through vdp_client::OnEvent, a server error later through
 * vdp_client::OnPlayReturn (`VDP_RET_*` codes). The numbers are those of qmxrtsp.h's `QMX_ERR_*`
 * names; vdp_strerror() gives a line of text for each.
 *
 * @par Threads
 * Commands run on the caller's threads. Per session there is one session thread (the only reader
 * of the socket) and one delivery thread (it calls the callbacks). Commands of one session run
 * one at a time (a recursive lock per session); commands of different records are independent.
 * vdp_client::OnRecvData, vdp_client::OnEvent and vdp_client::OnFrEnd run on the delivery thread,
 * and so does vdp_client::OnPlayReturn, but for the pause report (#VDP_RET_SOCKET while a pause
 * lasts longer than `PauseTime`), which comes from the session thread and may run at the same
 * time as a delivery-thread callback. No callback may call vdp_Setup() or vdp_Teardown(): they
 * join the threads the callbacks run on. OnRecvData runs with the queue's lock held and must not
 * call any `vdp_*` command.
 *
 * @par How long a command takes
 * A command that waits does so within fixed bounds: up to 1 s for the reply to a PAUSE or a
 * continue, 0.1 s for vdp_Slow() and vdp_FastTransmission(). A command first waits for the
 * command of the same session before it to end, however long that takes (each is bounded by its
 * own budget; a seek or a vdp_Play() with a position that empties the queue while OnRecvData runs
 * does not wait for it: the queued data is dropped when that callback returns); once the session
 * is its own, it takes at most the socket time-out (5 s) + 2 s. When a
 * request cannot be written for 5 s (the server stopped reading) it fails with #VDP_ERR_SOCKET. If
 * nothing of it went out the connection stays usable; a request that went out in part ends it:
 * every later request is refused at once with #VDP_ERR_SOCKET (log line "not sent: an earlier send
 * on this connection failed"). Either way a command makes its early returns and record updates as
 * on a sound connection; only its request fails. A PLAY that fails makes the session connect and
 * set up again; meanwhile commands return #VDP_ERR_NO_SESSION, and once it is set up a vdp_Play()
 * resumes the stream. A failed PAUSE does not reconnect.
 *
 * @par What goes on the wire
 * Each command sends one PLAY or PAUSE (the timed ones and a positioned vdp_Seek() one PAUSE, then
 * one PLAY). A PLAY carries "Range: npt=P.PPP-" when it has a position of 0 or more, always
 * "Speed: S.S" (one decimal; a speed of 0 or below is sent as 0.1) and "Scale: S.S" only when the
 * scale is not 1.0. A negative scale plays backwards; a positive one, forwards.
 *
 * @par Pre-buffer
 * After vdp_Seek() nothing is handed to OnRecvData until 99640 bytes of the new position have
 * arrived (ten blocks; about 0.8 s at 1 Mbit/s, 0.2 s at 4 Mbit/s, 0.1 s at 8 Mbit/s:
 * 0.8 s divided by the rate in Mbit/s), and after vdp_Continue() until 29892 bytes have (three
 * blocks, about 0.24 s at 1 Mbit/s). An RTCP notice (end of stream, end of a rewind) or an error
 * ends the wait at once. vdp_Play() has no pre-buffer.
 *
 * @par Memory and lifetime
 * The record belongs to the caller and must start zero-filled. Between vdp_Setup() and the return
 * of vdp_Teardown() the library's threads hold its address: the record must neither move nor be
 * freed then. vdp_Teardown() frees everything the library allocated for the session (player,
 * queue, both threads); the caller frees the record afterwards. A failed vdp_Setup() has freed
 * everything already.
 *
 * @par Log
 * The library logs every request and reply head, the configuration it read, the SDP values,
 * RTCP notices, the receive rate once a second and every error with its code; never media
 * payload. On the box it goes to logcat, tag "QMXRTSP", verbose priority (filter it with logcat;
 * the library has no switch of its own there). On a Linux desk it goes to standard error in
 * logcat's threadtime form; `QMXRTSP_LOG=off` (or `0`) drops it, `QMXRTSP_LOG_FILE=path` appends
 * it to a file instead. Both are read once, at the first message.
 *
 * @par Configuration
 * vdp_InitClient() reads `qmxrtsp.conf` (an INI file) from the configuration folder every time it
 * is called: on the box `/data/lyo_home/config`, on an installed desk library
 * `<prefix>/etc/qmxrtsp/`; on the desk `QMXRTSP_CONFIG_DIR=DIR` moves it. A missing file keeps
 * the defaults. Keys (case does not matter):
 * | Section | Key | Default | Meaning |
 * |---|---|---|---|
 * | Gloval | FileLog | 0 | copied to #log_flg; the library does not use it otherwise |
 * | Gloval | PauseTime | 3600 | seconds a pause may last before OnPlayReturn(#VDP_RET_SOCKET); 0 switches the report off. Taken by the next vdp_Setup() |
 * | Gloval | KeepAlive | -1 | seconds between keep-alive requests (GET_PARAMETER or OPTIONS) while no other request goes out; negative: the server's session time-out (less a margin), else its a=keepalive:, else 30 s; 0 switches them off. Taken at each set-up |
 * | Gloval | Monitoring | 0 | 1: log CPU use, resident memory and open descriptors once a second (one monitor per process; a later vdp_InitClient() reading 0 stops it). Whenever the key is present, vdp_InitClient() also prints "Monitoring N" to standard output, and the monitor its raw figures |
 * | TestServer | TestURL | (none) | replaces vdp_client::url at every vdp_Setup() (sets #TEST_URL) |
 * | TestServer | TestServerIP | (none) | connect to this address instead of the URL's host (#TEST_IP) |
 * | TestServer | TestServerPort | (none) | connect to this port instead of the URL's (#TEST_PORT) |
 * A section or key the library does not know is named in one log line and otherwise ignored.
 */
#ifndef QMXRTSP_VDP_CLIENT_H
#define QMXRTSP_VDP_CLIENT_H

#include <pthread.h>
#include <stdint.h>

#ifndef QMXRTSP_API
/** Marks the library's exported functions and globals. */
#define QMXRTSP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/** @name test_flags bits (set by load_conf() from the [TestServer] section) */
/** @{ */
#define TEST_URL 0x1   /**< TestURL replaces vdp_client::url at vdp_Setup() */
#define TEST_IP 0x80   /**< TestServerIP replaces the URL's host */
#define TEST_PORT 0x800 /**< TestServerPort replaces the URL's port */
/** @} */

/** @name thr_flags bits of the delivery thread (the library's; read-only for the caller) */
/** @{ */
#define VDP_THR_JOINABLE 0x1 /**< the thread was created and is not yet joined */
#define VDP_THR_RUNNING 0x2  /**< the thread is asked to run */
#define VDP_THR_EXITED 0x4   /**< the thread has ended */
/** @} */

/** Size of the blocks handed to vdp_client::OnRecvData: 53 transport packets of 188 bytes. */
#define VDP_BLOCK_BYTES 9964

/** @name Command results
 * What the `vdp_*` calls return. The numbers equal qmxrtsp.h's `QMX_ERR_*` codes. */
/** @{ */
#define VDP_OK 0                   /**< sent (or nothing needed sending); see each command */
#define VDP_ERR_TEARDOWN_SENT 1    /**< the session already sent its TEARDOWN */
#define VDP_ERR_SETUP 101          /**< vdp_Setup(): no connection, or OPTIONS/DESCRIBE/SETUP failed */
#define VDP_ERR_BAD_REPLY 103      /**< vdp_Setup(): the description named no video or audio PID */
#define VDP_ERR_SOCKET 105         /**< the request could not be sent (connection broken or stalled) */
#define VDP_ERR_NOMEM 1001         /**< out of memory, or a thread could not be created */
#define VDP_ERR_SCHEME 1004        /**< vdp_Setup(): the URL is not `rtsp://` or `tvsrtsp://` with a port */
#define VDP_ERR_HOST 1005          /**< vdp_Setup(): the URL's host could not be resolved */
#define VDP_ERR_NO_SESSION 1008    /**< no session: never set up, torn down, or reconnecting; also the
                                        answer of vdp_Continue(), vdp_Slow() and vdp_FastTransmission()
                                        after the end of the stream or of a rewind */
#define VDP_ERR_NOT_OFFERED 1009   /**< the server's OPTIONS answer does not offer PLAY or PAUSE */
/** @} */

/** @name OnPlayReturn codes
 * What vdp_client::OnPlayReturn receives. A server status maps as 404 to #VDP_RET_NOT_FOUND,
 * 456 to #VDP_RET_HEADER_NOT_VALID, 451 and 457 to themselves, any other to
 * #VDP_RET_SERVER_ERROR. A connect that fails when the session connects again comes as
 * #VDP_RET_SERVER_ERROR whatever its system error: neither a status nor an errno is ever
 * passed on as one of the library's own codes (ECONNABORTED and ENOBUFS are 103 and 105 on
 * Linux). */
/** @{ */
#define VDP_RET_END_OF_STREAM 3   /**< the server ended the stream (RTCP BYE); the last block may be short */
#define VDP_RET_HEADER_NOT_VALID 100 /**< the server answered 456 (header field not valid) */
#define VDP_RET_NOT_FOUND 102     /**< the server answered 404 */
#define VDP_RET_BAD_REPLY 103     /**< the connection failed while a set-up reply was awaited (a session
                                       setting itself up again after a reconnect); the session has ended */
#define VDP_RET_SOCKET 105        /**< on the delivery thread: the connection was lost (error, or 5 s of
                                       silence while playing); the session has ended. On the session
                                       thread: a pause has lasted longer than `PauseTime` (repeated about
                                       once a second until the pause ends); the session is still there */
#define VDP_RET_SERVER_ERROR 300  /**< any other server status, a failed connect when connecting again, or
                                       a failure inside the library (memory) */
#define VDP_RET_PARAM_NOT_UNDERSTOOD 451 /**< the server answered 451; a recovery PLAY follows */
#define VDP_RET_INVALID_RANGE 457 /**< the server answered 457; a recovery PLAY follows */
/** @} */

/** @name OnEvent types
 * What vdp_client::last_event holds while vdp_client::OnEvent runs. */
/** @{ */
#define VDP_EVENT_PAUSED 1        /**< a PAUSE was answered with success */
#define VDP_EVENT_RESUMED 2       /**< a PLAY that followed an answered PAUSE was answered with success */
#define VDP_EVENT_STREAM_STATE 4  /**< a stream-state change; not raised by this version */
#define VDP_EVENT_PLAYING 7       /**< a PLAY without a position was answered with success (no pause before it) */
#define VDP_EVENT_ERROR 8         /**< an error: never passed to OnEvent; last_event holds it while the
                                       matching OnPlayReturn runs on the delivery thread */
/** @} */

/** The only vdp_client::OnFrEnd argument: RTCP packet type 205, the server's end of a rewind. */
#define VDP_RTCP_FR_END 205

struct qmxrtsp_player;
struct qmxrtsp_queue;
struct vdp_client;

/**
 * Stream data. Called on the delivery thread with `len` = #VDP_BLOCK_BYTES, but for the last block
 * before #VDP_RET_END_OF_STREAM, which may be shorter (whole packets). `data` is valid only during
 * the call: copy what you keep. Runs with the queue's lock held: call no `vdp_*` command here.
 * @return 0 to go on. Any other value ends the delivery thread for good, with no further
 * callback of any kind, while the session goes on receiving into the queue until vdp_Teardown()
 * (the queue grows to about 40 MB; from then on the library leaves the stream in the socket and TCP
 * holds the server back).
 * To stop consuming for a while, call vdp_Pause() from another thread (or keep returning 0 and
 * drop the data); to stop for good, call vdp_Teardown().
 */
typedef int (*vdp_recv_data_fn)(struct vdp_client *client, void *user, const unsigned char *data, int len);
/**
 * An acknowledgement from the server, on the delivery thread. There is no event argument:
 * `client->last_event` holds the type (`VDP_EVENT_*`); it is written by the delivery thread just
 * before the call, so read it in the callback. @return 0 to go on; non-zero ends delivery as for
 * ::vdp_recv_data_fn.
 */
typedef int (*vdp_event_fn)(struct vdp_client *client, void *user);
/**
 * End of stream or an error (`VDP_RET_*`). Called on the delivery thread, but for the pause report
 * (#VDP_RET_SOCKET while paused longer than `PauseTime`), which comes from the session thread
 * and whose result is ignored. Tell the two 105s apart by the thread:
 * `pthread_equal(pthread_self(), client->thread)` is true on the delivery thread (connection lost,
 * the session has ended: call vdp_Teardown() from your own thread, then vdp_Setup() again to
 * go on) and false for the pause report (the session is fine; vdp_Continue() or vdp_Seek() ends the
 * pause). A command called in the pause report holds the session thread up while it waits for its
 * reply: hand the report to another thread instead. After #VDP_RET_END_OF_STREAM the session
 * stays until vdp_Teardown(); vdp_Play() or vdp_Seek() asks the server for more (whether it answers
 * depends on the server).
 * @return 0 to go on; non-zero ends delivery as for ::vdp_recv_data_fn (on the delivery thread
 * only) and, after 451 or 457, skips the recovery PLAY.
 */
typedef int (*vdp_play_return_fn)(struct vdp_client *client, int code);
/**
 * The server's end of a rewind (it reached the start), on the delivery thread; `rtcp_type` is always
 * #VDP_RTCP_FR_END. From then until a command that starts playback, vdp_Pause() does nothing and
 * vdp_Continue(), vdp_Slow() and vdp_FastTransmission() return #VDP_ERR_NO_SESSION: go on with
 * vdp_Play() (set vdp_client::scale to 1.0 first for normal play) or vdp_Seek().
 * @return 0 to go on; non-zero ends delivery as for ::vdp_recv_data_fn.
 */
typedef int (*vdp_fr_end_fn)(struct vdp_client *client, int rtcp_type);

/**
 * One stream session. The field order and widths are fixed (on the 32-bit ARM box the record is
 * 5416 bytes; the layout checks are at the end of this header). Allocate it zero-filled; fill in
 * `url`, `user` and the callbacks. Fields marked "library" are written by the library; read them
 * after vdp_Setup() returned (or in a callback), do not write them.
 */
typedef struct vdp_client {
    int sock;                         /**< library: copy of the session socket */
    void *user;                       /**< caller's value, handed back to OnRecvData and OnEvent */
    char server_ip[32];               /**< library: dotted quad of the connected server */
    int server_port;                  /**< library: its port, host byte order */
    char test_ip[32];                 /**< library (load_conf()): [TestServer] TestServerIP */
    int test_port;                    /**< library (load_conf()): [TestServer] TestServerPort */
    int test_flags;                   /**< library (load_conf()): `TEST_URL | TEST_IP | TEST_PORT` */
    char url[4096];                   /**< caller: `rtsp://host:port/path` or `tvsrtsp://…`; an explicit
                                           port and a '/' after it are required */
    float duration;                   /**< library (vdp_Setup()): programme length in seconds (SDP a=range) */
    float scale;                      /**< the Scale the next PLAY carries; vdp_Setup(), vdp_Seek() and
                                           vdp_Teardown() set 1.0, the timed trick-play calls their argument;
                                           the caller sets it (negative to rewind) before vdp_FastForward() or
                                           vdp_Rewind() */
    float speed;                      /**< the Speed the next PLAY carries; vdp_Setup() and vdp_Teardown() set
                                           1.0, vdp_Slow() and vdp_FastTransmission() their rate */
    int last_event;                   /**< library (delivery thread): type of the last event, `VDP_EVENT_*` */
    int play_state;                   /**< library: 1 from vdp_Play() or a PLAY reply, 0 after vdp_Teardown() */
    int video_pid;                    /**< library (vdp_Setup()): SDP a=videopid: */
    int video_type;                   /**< library (vdp_Setup()): SDP a=videotype: */
    unsigned char reserved1[56];      /**< reserved */
    int audio_pid;                    /**< library (vdp_Setup()): SDP a=audiopid: */
    int audio_type;                   /**< library (vdp_Setup()): SDP a=audiotype: */
    unsigned char reserved2[56];      /**< reserved */
    int ifr;                          /**< library (vdp_Setup()): SDP a=ifr: */
    int64_t first_pts __attribute__((aligned(8))); /**< library (vdp_Setup()): SDP a=firstpts: (90 kHz) */
    int drm_len;                      /**< library (vdp_Setup()): bytes of drm_data in use */
    int drm_flag;                     /**< library (vdp_Setup()): 1 when the SDP carried k=drm: */
    unsigned char drm_data[1024];     /**< library (vdp_Setup()): decoded DRM blob (cut to 1024 bytes) */
    vdp_recv_data_fn OnRecvData;      /**< caller: stream data (may be NULL: the data is dropped) */
    void *reserved3;                  /**< reserved */
    vdp_event_fn OnEvent;             /**< caller: server acknowledgements (may be NULL) */
    vdp_play_return_fn OnPlayReturn;  /**< caller: end of stream and errors (may be NULL: then neither is
                                           reported, and the short last block is not handed over) */
    vdp_fr_end_fn OnFrEnd;            /**< caller: end of a rewind (may be NULL) */
    void *reserved4;                  /**< reserved */
    struct qmxrtsp_player *player;    /**< library: non-null while a session exists */
    struct qmxrtsp_queue *queue;      /**< library: the session's packet queue */
    unsigned char thr_flags;          /**< library: `VDP_THR_*` */
    pthread_t thread;                 /**< library: the delivery thread (valid after vdp_Setup() returned 0) */
} vdp_client;

/** [Gloval] FileLog from the last load_conf(), kept for the caller (the library does not use it). */
QMXRTSP_API extern int log_flg;
/** [TestServer] TestURL from load_conf(); vdp_Setup() copies it into vdp_client::url when #TEST_URL is set. */
QMXRTSP_API extern char TestUrl[4096];

/**
 * Prepares a record: logs the library version, reads `qmxrtsp.conf` with load_conf() (again at
 * every call) and starts the resource monitor when `Monitoring=1`. Call it before vdp_Setup(); it
 * does not touch the network. @param client the record (NULL: the file is read for `Monitoring`
 * only). @return 0.
 */
QMXRTSP_API int vdp_InitClient(vdp_client *client);
/**
 * Reads the configuration file at `path` into the globals (#log_flg, `PauseTime`, #TestUrl) and
 * the record's `test_*` fields; logs the file read (or that it is missing, defaults kept), each
 * value and each unknown section or key. vdp_InitClient() calls it with the configured folder.
 * @param client the record (NULL: nothing is read). @param path the file (NULL: nothing is read).
 */
QMXRTSP_API void load_conf(vdp_client *client, const char *path);
/**
 * @return 1 when the product property (`ro.build.product`) starts with "QRM-A470" or "QVL-A580"
 * (then vdp_Seek() drops a repeat of the same position within 2 s), 0 for another product, -1 when
 * the property cannot be read. A known answer is cached for the process.
 */
QMXRTSP_API int check_A470Model(void);
/** Writes one message to the library's log (see "Log" above); printf formats. */
QMXRTSP_API void vxlog(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

/**
 * Connects and sets up a session: OPTIONS, DESCRIBE, SETUP (RTP/RTCP interleaved on the one TCP
 * connection), then starts the delivery thread. Nothing plays until vdp_Play().
 *
 * Reads vdp_client::url (or #TestUrl), `test_*`; writes `scale` = `speed` = 1.0, `duration`, the
 * PIDs and types, `ifr`, `first_pts`, the DRM fields, `sock`, `server_ip`, `server_port`,
 * `player`, `queue`, `thread`, `thr_flags`. A record already set up is torn down first (its
 * TEARDOWN is sent), so calling it twice is a restart. Waits until the session is set up: each
 * step up to the socket time-out (5 s), the whole at most about 30 s.
 * @return 0; #VDP_ERR_SETUP (no connection, a step failed or timed out), #VDP_ERR_BAD_REPLY (no
 * PID in the description), #VDP_ERR_SCHEME, #VDP_ERR_HOST, #VDP_ERR_NOMEM, #VDP_ERR_NO_SESSION
 * (`client` NULL). On failure everything is freed and the record can be set up again.
 */
QMXRTSP_API int vdp_Setup(vdp_client *client);
/**
 * Ends the session: waits for a command in progress, sends TEARDOWN (at most the socket time-out;
 * not at all on a connection known to be broken), stops both threads and frees the player and the
 * queue. Writes `speed` = `scale` = 1.0, `play_state` = 0, `player` = `queue` = NULL. Callable from
 * any thread but the library's own. A command in progress on another thread ends first (within its
 * bound); one that begins meanwhile returns #VDP_ERR_NO_SESSION. The library keys the session by
 * the record's address, one more reason it must not move.
 * @return 0; #VDP_ERR_NO_SESSION when there is no session, or when it is reconnecting: then the
 * session stays (vdp_client::player non-null) and a later vdp_Teardown(), vdp_Setup() or
 * _qmxrtsp_release_client() frees it. A session whose threads have ended is freed and still
 * answers #VDP_ERR_NO_SESSION.
 */
QMXRTSP_API int vdp_Teardown(vdp_client *client);
/**
 * Stops the session's threads and frees what the library holds for the record, without
 * vdp_Teardown()'s bookkeeping (and without a TEARDOWN once the session thread has ended). Needed
 * only after vdp_Teardown() answered #VDP_ERR_NO_SESSION with vdp_client::player still non-null
 * (a session caught reconnecting), when the record is to be freed rather than set up again.
 * Safe on a record without a session. Not from a callback.
 */
QMXRTSP_API void _qmxrtsp_release_client(vdp_client *client);
/**
 * Reads an SDP description (`len` bytes of `text`, modified in place) into the record's duration,
 * PID, type, `ifr`, `first_pts` and DRM fields. vdp_Setup() calls it with the DESCRIBE answer;
 * exported for tools that read a description themselves.
 */
QMXRTSP_API void _qmxrtsp_parse_describe(vdp_client *client, char *text, int len);

/**
 * Plays from `start`: one PLAY with "Range: npt=start-" (none when `start` is negative: the server
 * goes on from where it is), "Speed:" vdp_client::speed and "Scale:" vdp_client::scale (when not
 * 1.0). Writes `play_state` = 1 (also when the command then fails). Does not wait: the reply
 * arrives as #VDP_EVENT_PLAYING (without a position), #VDP_EVENT_RESUMED (after an answered
 * pause) or with no event (a position without a pause before it); errors through OnPlayReturn.
 * Also resumes a session set up again after a reconnect.
 * @param client the record. @param start seconds from the programme's start; negative: no Range.
 * @return 0 sent; #VDP_ERR_NO_SESSION, #VDP_ERR_SOCKET, #VDP_ERR_NOT_OFFERED, #VDP_ERR_TEARDOWN_SENT,
 * #VDP_ERR_NOMEM.
 */
QMXRTSP_API int vdp_Play(vdp_client *client, float start);
/**
 * Pauses: one PAUSE, then waits up to 1 s for its reply (a reply not seen in time is only logged,
 * the result is still 0). Returns 0 without sending when the session is already paused or after
 * the end of the stream or of a rewind. Reads and writes no record field. While the pause lasts
 * longer than `PauseTime`, OnPlayReturn(#VDP_RET_SOCKET) comes from the session thread.
 * @return 0; #VDP_ERR_NO_SESSION, #VDP_ERR_SOCKET, #VDP_ERR_NOT_OFFERED, #VDP_ERR_TEARDOWN_SENT,
 * #VDP_ERR_NOMEM. The session counts as paused also when the PAUSE could not be sent.
 */
QMXRTSP_API int vdp_Pause(vdp_client *client);
/**
 * Resumes a pause where it stopped: one PLAY without Range, with vdp_client::speed and
 * vdp_client::scale; then waits up to 1 s for the reply and up to 0.1 s after the request for the
 * first data. Data is held back until 29892 bytes have arrived (see "Pre-buffer"). Returns 0
 * without sending after the end of a rewind (when it is noticed under the lock).
 * @return 0; #VDP_ERR_NO_SESSION (also after the end of the stream or of a rewind),
 * #VDP_ERR_SOCKET, #VDP_ERR_NOT_OFFERED, #VDP_ERR_TEARDOWN_SENT, #VDP_ERR_NOMEM.
 */
QMXRTSP_API int vdp_Continue(vdp_client *client);
/**
 * Jumps to `pos` and plays from there, also from a pause. With `pos` of 0 or more: PAUSE (unless
 * already paused; waits up to 1 s for its reply), then PLAY "Range: npt=pos-"; with a negative
 * `pos`: PLAY without Range and without a pause (go on from where the server is). The PLAY
 * carries "Speed:" vdp_client::speed raised to 1.0 when below (a faster transmission rate stays)
 * and no Scale: writes `scale` = 1.0 and `speed` = max(speed, 1.0). Data from before the jump
 * is dropped; new data is held back until 99640 bytes have arrived (see "Pre-buffer"). On the two
 * models of check_A470Model() a seek to the same position within 2 s of the last one is dropped
 * (returns 0, nothing sent). The library's recovery after 451/457 calls it with -1.
 * @param client the record. @param pos seconds; negative: no position.
 * @return 0, also when the PLAY could not be sent; the failing PAUSE's code
 * (#VDP_ERR_SOCKET, …; then data stays dropped until the next command's PLAY);
 * #VDP_ERR_NO_SESSION.
 */
QMXRTSP_API int vdp_Seek(vdp_client *client, float pos);
/**
 * Slow motion (or any transmission rate): writes vdp_client::speed = `rate`, then sends one PLAY
 * without Range with "Speed: rate" and vdp_client::scale, and waits up to 0.1 s for the reply. A
 * rate below 0.1 (or NaN) is stored but not sent: returns 0 and the next PLAY of another command
 * carries it (as 0.1 when it is 0 or below).
 * @return 0; #VDP_ERR_NO_SESSION (also after the end of the stream or of a rewind),
 * #VDP_ERR_SOCKET, #VDP_ERR_NOT_OFFERED, #VDP_ERR_TEARDOWN_SENT, #VDP_ERR_NOMEM.
 */
QMXRTSP_API int vdp_Slow(vdp_client *client, float rate);
/**
 * As vdp_Slow() without the lower bound: writes vdp_client::speed = `rate` and sends one PLAY with
 * "Speed: rate" (0.1 when 0 or below) and vdp_client::scale; waits up to 0.1 s for the reply. A
 * later vdp_Seek() keeps a rate above 1.0.
 * @return as vdp_Slow().
 */
QMXRTSP_API int vdp_FastTransmission(vdp_client *client, float rate);
/**
 * Trick play with the record's current values: one PLAY without Range carrying vdp_client::speed
 * and vdp_client::scale. The argument is only logged: `vdp_FastForward(c, 4.0)` on a fresh
 * session sends "Speed: 1.0" and no Scale. Set `c->scale = 4.0f` first for four times forward.
 * Does not wait.
 * @param client the record. @param speed logged only.
 * @return 0 sent; #VDP_ERR_NO_SESSION, #VDP_ERR_SOCKET, #VDP_ERR_NOT_OFFERED, #VDP_ERR_TEARDOWN_SENT,
 * #VDP_ERR_NOMEM.
 */
QMXRTSP_API int vdp_FastForward(vdp_client *client, float speed);
/**
 * Sends the same request as vdp_FastForward(): one PLAY without Range carrying vdp_client::speed
 * and vdp_client::scale; the argument is only logged. Rewinding takes a negative scale: set
 * `c->scale = -4.0f` first (a positive scale plays forward). When the rewind reaches the start,
 * the server's RTCP 205 arrives through OnFrEnd. Does not wait.
 * @param client the record. @param speed logged only. @return as vdp_FastForward().
 */
QMXRTSP_API int vdp_Rewind(vdp_client *client, float speed);
/**
 * Trick play from a position: PAUSE (waits up to 1 s for its reply; data is dropped meanwhile),
 * then writes vdp_client::speed = 1.0 and vdp_client::scale = `scale` and sends one PLAY with
 * "Range: npt=pos-" (none for a negative `pos`), "Speed: 1.0" and "Scale: scale". A positive scale
 * plays forward. No pre-buffer.
 * @param client the record. @param scale the Scale sent. @param pos seconds; negative: no Range.
 * @return the PLAY's result, or the failing PAUSE's (then the fields stay and data stays dropped
 * until the next command's PLAY); #VDP_ERR_NO_SESSION.
 */
QMXRTSP_API int vdp_time_FastForward(vdp_client *client, float scale, float pos);
/**
 * Sends the same requests as vdp_time_FastForward(). Rewinding takes a negative scale:
 * `vdp_time_Rewind(c, -4.0f, 20.0f)` rewinds four times from 20 s, while
 * `vdp_time_Rewind(c, 4.0f, 20.0f)` sends "Scale: 4.0" and plays forward.
 * @param client the record. @param scale the Scale sent. @param pos seconds; negative: no Range.
 * @return as vdp_time_FastForward().
 */
QMXRTSP_API int vdp_time_Rewind(vdp_client *client, float scale, float pos);

/**
 * A line of text for a command result (`VDP_ERR_*`) or an OnPlayReturn code (`VDP_RET_*`), for
 * logs and messages. 105 names both of its meanings. @param code the number.
 * @return a static, NUL-terminated English text; "unknown code" for other numbers. Never NULL.
 */
QMXRTSP_API const char *vdp_strerror(int code);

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
