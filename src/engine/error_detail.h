// The `detail` of an error event (QMX_EVENT_ERROR). The record has one int
// for three kinds of value: a server's RTSP status, a system error number and
// one of the library's own codes. The event's result says which one it
// carries, and whoever reads the detail asks detail_kind first, so none is
// ever taken for another: on Linux errno 103 (ECONNABORTED) and 105 (ENOBUFS)
// are also the library's 103 and 105.
#pragma once

#include "qmxrtsp/qmxrtsp.h"

namespace qmx::engine {

// The RTSP statuses the library tells apart.
enum RtspStatus : int {
    kRtspOk = 200,
    kRtspNotFound = 404,
    kRtspParameterNotUnderstood = 451,
    kRtspHeaderFieldNotValid = 456,
    kRtspInvalidRange = 457,
};

// The detail of an event that has none to give.
inline constexpr int kNoDetail = 0;

enum class DetailKind {
    // Result 101, the connect failed: the system error number of the connect.
    // Once the set-up attempts ran out it is 101 itself, no system error;
    // either way the caller learns only that the set-up failed.
    kSystemError,
    // Results 103, 451, 457 and 1001: the status of the reply that failed
    // (the record's reply.code); kNoDetail when no status was read, or for a
    // 1001 that no reply caused.
    kStatus,
    // Results 105, 201 and 1003: one of the library's codes (103: a set-up
    // reply never came, 105: the connection was lost), or kNoDetail.
    kLibraryCode,
    // Any other result, from a caller of _qmxrtsp_player_push_event: the
    // value alone tells a status from a library code.
    kUnknown,
};

constexpr DetailKind detail_kind(int result) {
    switch (result) {
        case QMX_ERR_SETUP:
            return DetailKind::kSystemError;
        case QMX_ERR_BAD_REPLY:
        case QMX_ERR_PARAM_NOT_UNDERSTOOD:
        case QMX_ERR_INVALID_RANGE:
        case QMX_ERR_NOMEM:
            return DetailKind::kStatus;
        case QMX_ERR_SOCKET:
        case QMX_ERR_MALFORMED:
        case QMX_ERR_QUEUE_FULL:
            return DetailKind::kLibraryCode;
        default:
            return DetailKind::kUnknown;
    }
}

}  // namespace qmx::engine
