// How much stream the library holds for qmxplay that OnRecvData has not had
// yet, for the status line.
#pragma once

#include <cstdint>

#include "qmxrtsp/vdp_client.h"

namespace qmxplay {

// Stream bytes waiting for OnRecvData: the queue's stream nodes and the
// partly filled block. -1 when the queue is busy (the status line keeps its
// last figure). Main thread only, between vdp_Setup and vdp_Teardown.
int64_t queued_stream_bytes(const vdp_client* c);

}  // namespace qmxplay
