// Internal pieces of the client layer shared by its files.
#pragma once

#include <pthread.h>

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "support/locks.h"

namespace qmx::client {

inline constexpr int kDeliveryBlockBytes = VDP_BLOCK_BYTES;  // 53 transport packets
inline constexpr uint32_t kQueueNodeBytes = 99640;  // ten delivery blocks
inline constexpr int kSeekPrebufferBytes = 99640;
inline constexpr int kContinuePrebufferBytes = 29892;

using qmx::ApiLock;

// vdp_Seek(c, -1) for the delivery thread's recovery after a server error;
// unlike a caller's seek it does not count as a caller command, and it is
// dropped (0, nothing sent) when a caller's command holds the session or
// the caller's command count is no longer `commands`.
int recovery_seek(vdp_client* c, unsigned commands);

}  // namespace qmx::client

// Position and time of the last seek that passed the duplicate test
// (process-wide, read and written with qmx::aload/astore).
extern float last_seek_pos;
extern int64_t last_seek_us;

extern "C" {
// Not exported (hidden visibility).
// Thread function of the delivery thread; the argument is the vdp_client.
void* _qmxrtsp_buffer_thread(void* client);
// The engine's player-event function (QMX_PLAYER_EVENT_*).
void vdp_player_callback(int event, char* data, int length, void* user);
}
