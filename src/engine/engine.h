// Internals shared by the engine's files: sizes and time-outs, the writers of the protocol state and the pieces of the session thread
// that other files call without going through the exported names.
#pragma once

#include <pthread.h>

struct addrinfo;

#include <cstddef>
#include <cstdint>
#include <ctime>

#include "qmxrtsp/qmxrtsp.h"
#include "engine/connection_health.h"
#include "engine/state_bits.h"
#include "engine/session_signal.h"
#include "support/locks.h"
#include "support/util.h"

namespace qmx::engine {

inline constexpr uint32_t kReqBufBytes = QMX_REQ_BUF_BYTES;  // whole request, final empty line included
inline constexpr uint32_t kRxBufBytes = QMX_RX_BUF_BYTES;    // rx_buf (one item) at allocation: any head and its NUL
inline constexpr uint32_t kHeadMaxBytes = 12288;             // a reply head must stay below this
// Largest reply body accepted; an SDP answer is a few kilobytes, so anything
// near this is a broken or hostile server.
inline constexpr uint32_t kMaxBodyBytes = 1u << 20;
inline constexpr int kDefaultSocTimeoutS = QMX_DEFAULT_SOC_TIMEOUT_S;
inline constexpr int kDefaultPort = 554;
inline constexpr uint32_t kLogChunkBytes = 1000;  // requests are logged in pieces of this size
inline constexpr uint32_t kThrottleBytes = 20000000;
inline constexpr int kRtpPayloadTypeMp2t = 33;
inline constexpr int kRtpHeaderBytes = 12;
inline constexpr uint32_t kRrBytes = 36;

// Pauses that keep retry loops from spinning after the peer closed.
inline constexpr int kClosedPeerRetryUs = 20000;
inline constexpr int kReadyWaitMs = 1000;         // state 9 looks for a PLAY's request at least this often
inline constexpr int kConnectSliceMs = 100;       // connect wait looks at a stop this often
inline constexpr int kReconnectDelayMs = 300;     // between two set-up attempts
inline constexpr int kReconnectSliceMs = 10;
inline constexpr int kMaxSetupAttempts = 4;       // consecutive set-ups before giving up
inline constexpr int kTeardownWaitSteps = 10;     // stop waits 10 x 10 ms for the TEARDOWN reply
inline constexpr int kTeardownWaitStepUs = 10000;
inline constexpr int kStopStepUs = 1000;
inline constexpr int kResolveTimeoutS = 5;        // name resolution on the caller's thread

inline constexpr uint8_t kProtoMask = 0xF0;

// The session thread's own writer of its protocol state (a test without a
// session thread stands in for it): only the high four bits change, in one
// atomic step, as other threads change the thread bits of the same byte.
// Waiters for a state (vdp_Setup) are woken.
inline void set_session_state(qmxrtsp_player* p, SessionState s) {
    qmx::aupdate_bits(p->run_state, kProtoMask, static_cast<uint8_t>(static_cast<uint8_t>(s) << QMX_STATE_SHIFT));
    session_changed();
}

// What a PLAY asks of the session thread, from whichever thread sent it,
// with cmd_lock held: so the request left last is the one of the PLAY sent
// last. The session thread takes it up at its next look (woken here if it
// waits for the first PLAY), and drops it when a connect starts over.
inline void request_state(qmxrtsp_player* p, StateRequest r) {
    qmx::astore(state_of(p)->state_request, r);
    session_changed();
}

// Time in whole monotonic seconds, the clock of every session timer.
inline time_t now_s() { return qmx::mono_s(); }

using qmx::CmdLock;
using qmx::TryCmdLock;

// Method table: bit of public_mask and name, indexed by method.
extern const qmxrtsp_method qmxrtsp_methods[QMX_METHOD_COUNT];
inline bool valid_method(int m) { return m >= 0 && m < QMX_METHOD_COUNT; }
inline const char* method_name(int m) { return valid_method(m) ? qmxrtsp_methods[m].name : "UNKNOWN"; }

// Header names of replies (entries 0-11) followed by the RTCP packet names
// for types 200-205 (entries 12-17).
inline constexpr int kHeaderNameCount = 12;
inline constexpr int kRtcpNameFirst = 12;
extern const char* const qmxrtsp_header_names[18];

// "User-Agent" value: the three identity strings joined by underscores,
// copied under the lock that guards their building. Returns the length.
size_t agent_user_agent(char* out, size_t cap);
// Builds the identity unless an earlier allocation did (the product
// property was read).
void agent_build_once();
// Forget the identity so that the next allocation builds it again (tests).
void agent_reset_for_test();

// Frees what a player owns and the record itself (no thread may use it):
// the one end of a player, for a failed allocation and for release.
void free_player_memory(qmxrtsp_player* p);

// Name lookup behind host resolution, getaddrinfo's signature. Tests put a
// stand-in here (a resolver that never answers); nullptr restores
// getaddrinfo. A stand-in that fails must leave *res null.
using LookupFn = int (*)(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res);
void set_lookup_for_test(LookupFn fn);

// Socket descriptor of the player, read once (another thread may be closing).
inline int player_sock(const qmxrtsp_player* p) { return qmx::aload(p->sock); }
// Shuts the connection down without closing the descriptor, so a receive
// blocked on another thread returns while the number cannot be reused.
void shutdown_socket(qmxrtsp_player* p);

// Variants that also give up (105) as soon as th_running is cleared when
// watch_stop is set, so a stop is never held up by a time-out (the session
// thread connects with it).
int connect_watch(qmxrtsp_player* p, bool watch_stop);
// recv_watch's deadline runs from `started` (0: the start of the call).
int recv_watch(qmxrtsp_player* p, bool watch_stop, time_t started = 0);
// The byte-at-a-time reply reader: it serves only the exported
// _qmxrtsp_player_recv_reply (which passes watch_stop false); the session
// thread reads replies through its buffered stream reader.
int recv_reply_watch(qmxrtsp_player* p, qmxrtsp_cmd** cmd, int preread, bool watch_stop);

// Pieces of the reply reader shared by the byte-wise reader and the session
// thread's buffered one. reply_head_limit: bytes a head must stay below.
// reply_head_read: after a complete head in rx_buf[0, rx_len): NUL, log,
// the pending command, parse and status. Returns 0 with *result set when the
// reply goes on (rx_want body bytes follow when not 0; rx_buf has room for
// them and a NUL, rx_len is 0), or the code to return. reply_body_read: after
// the body's rx_want bytes are at rx_buf: NUL, rx_len, log.
uint32_t reply_head_limit(const qmxrtsp_player* p);
int reply_head_read(qmxrtsp_player* p, qmxrtsp_cmd** cmd, int* result);
void reply_body_read(qmxrtsp_player* p);

// The log lines of a read that timed out or failed.
void log_recv_timeout(long elapsed);
void log_recv_error(int e);

// A request is about to go out: its reply must be read as soon as it
// arrives, whatever amount of stream data the session thread waits for.
void expect_reply(qmxrtsp_player* p);

// One interleaved frame (_qmxrtsp_player_parse_rtp's work) read where it
// lies, `len` bytes at `f`; `read_us` is the monotonic clock in microseconds
// (qmx::mono_us) of the read that brought it (the frame time, the rate
// window's clock and a sender report's arrival). Results as
// _qmxrtsp_player_parse_rtp.
int parse_frame(qmxrtsp_player* p, int channel, const uint8_t* f, uint32_t len, int64_t read_us);

// Receiver report of `kRrBytes` bytes at `out` for the given counters; the
// DLSR is computed from `now_us`.
void build_rr(uint8_t* out, const qmxrtsp_player* p, uint64_t now_us, uint32_t* dlsr_out);

// The throttling PLAY of the RTP handling, sent only when no caller's command
// is under way or awaits its reply and the session is not paused (checked
// under cmd_lock, which it never waits for). 0 when it went out.
int play_throttle(qmxrtsp_player* p);

// Replaces rx_buf by one of at least `need` bytes ((need + 16) rounded down
// to 16). On failure rx_buf is freed and rx_cap is 0. True on success.
bool grow_rx(qmxrtsp_player* p, uint32_t need);

int push_event(qmxrtsp_player* p, uint32_t method, uint32_t cseq, int result, int detail, int type);

// The session thread's function (not exported).
void* session_thread(void* arg);

}  // namespace qmx::engine

extern "C" void _qmxrtsp_player_recvSync(qmxrtsp_player* p);
