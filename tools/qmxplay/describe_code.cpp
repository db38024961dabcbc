/*
 * Maps a numeric result code of the library to a short phrase for error lines, through one switch
 * with no state. Numbers in parentheses are the RTSP status codes behind a result.
 */
#include "describe_code.h"

#include "qmxrtsp/qmxrtsp.h"

namespace qmxplay {

// Bare numbers and QMX_ERR_ constants share the switch, so all their values must differ: a
// constant equal to 100, 102 or 300 would not compile as a second case.
std::string describe_code(int code) {
    switch (code) {
        case 0: return "success";
        case QMX_ERR_TEARDOWN_SENT: return "session already torn down";
        case 100: return "the server refused a header for this stream (456)";
        case QMX_ERR_SETUP: return "could not connect or set up the session";
        case 102: return "stream not found on the server (404)";
        case QMX_ERR_BAD_REPLY: return "bad reply from the server, or no audio/video PID in its description";
        case QMX_ERR_SOCKET: return "connection lost, timed out or refused";
        case QMX_ERR_MALFORMED: return "malformed data from the server";
        case 300: return "the server reported an error";
        case QMX_ERR_PARAM_NOT_UNDERSTOOD: return "parameter not understood (451)";
        case QMX_ERR_INVALID_RANGE: return "invalid range (457)";
        case QMX_ERR_NOMEM: return "out of memory or reply too large";
        case QMX_ERR_QUEUE_FULL: return "receive queue over its limit";
        case QMX_ERR_SCHEME: return "URL scheme not accepted (rtsp:// or tvsrtsp://)";
        case QMX_ERR_HOST: return "server host not resolved";
        case QMX_ERR_NO_SESSION: return "no session, session not ready, or stream already ended";
        case QMX_ERR_NOT_OFFERED: return "method not offered by the server";
        // Also takes negative values. The phrase leaves out the number, so a caller that wants it
        // shown must print it.
        default: return "unknown result code";
    }
}

}  // namespace qmxplay
