// The delivery thread's recovery after a server error while streaming
// (451, 457): a PLAY without a position, paced and given up on when the
// server keeps refusing.
#pragma once

#include "qmxrtsp/vdp_client.h"

namespace qmx::client {

// On the delivery thread, after OnPlayReturn(code) for an error event whose
// code is 451 or 457: sends the recovery seek unless three of them in a row
// have failed since the caller's last command. At most one recovery seek a
// second: an earlier one is waited for (the wait ends when the thread is
// asked to stop).
void recover_after_error(vdp_client* c, int code);

// On the delivery thread, for a PLAY acknowledgement (event 2 or 7): the
// last recovery, if any, worked.
void recovery_acknowledged();

}  // namespace qmx::client
