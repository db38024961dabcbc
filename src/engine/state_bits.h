// Reads of a player's state bits for any thread: the protocol state and the
// session thread's running bit in run_state, the ready flag in sess_flags.
// Only the engine writes them (engine.h).
#pragma once

#include <cstdint>

#include "qmxrtsp/qmxrtsp.h"
#include "support/util.h"

namespace qmx::engine {

inline uint8_t proto_state(const qmxrtsp_player* p) {
    return static_cast<uint8_t>(qmx::aload(p->run_state) >> QMX_STATE_SHIFT);
}
inline bool th_running(const qmxrtsp_player* p) { return (qmx::aload(p->run_state) & QMX_RUN_TH_RUNNING) != 0; }
inline bool session_ready(const qmxrtsp_player* p) { return (qmx::aload(p->sess_flags) & QMX_SESS_READY) != 0; }

}  // namespace qmx::engine
