/*
 * Keeps one list of the client record's fields, which the C and the C++ side each expand into a
 * table of offsets to be compared entry by entry.
 */
#ifndef QMX_TEST_C_LAYOUT_H
#define QMX_TEST_C_LAYOUT_H

#include <stddef.h>

/* X brings its own trailing comma, as the sizes follow the last field directly. */
#define QMX_CLIENT_FIELDS(X)                                                                                 \
    X(sock) X(user) X(server_ip) X(server_port) X(test_ip) X(test_port) X(test_flags) X(url) X(duration)      \
    X(scale) X(speed) X(last_event) X(play_state) X(video_pid) X(video_type) X(reserved1) X(audio_pid)       \
    X(audio_type) X(reserved2) X(ifr) X(first_pts) X(drm_len) X(drm_flag) X(drm_data) X(OnRecvData)         \
    X(reserved3) X(OnEvent) X(OnPlayReturn) X(OnFrEnd) X(reserved4) X(player) X(queue) X(thr_flags) X(thread)

#ifdef __cplusplus
extern "C" {
#endif
/* Field offsets in declaration order, then the sizes of vdp_client,
 * qmxrtsp_event, qmxrtsp_node and qmx_ini. */
const size_t *qmx_c_layout(size_t *count);
#ifdef __cplusplus
}
#endif

#endif
