// vdp_strerror: one line of text per result code and OnPlayReturn code.
#include "qmxrtsp/vdp_client.h"

namespace {

struct CodeText {
    int code;
    const char* text;
};

// Command results and OnPlayReturn codes share one number space: where a
// number is both (103, 105), the text covers both uses.
constexpr CodeText kTexts[] = {
    {VDP_OK, "success"},
    {VDP_ERR_TEARDOWN_SENT, "refused: the session already sent its TEARDOWN"},
    {VDP_RET_END_OF_STREAM, "end of stream"},
    {VDP_RET_HEADER_NOT_VALID, "server answered 456 Header Field Not Valid for Resource"},
    {VDP_ERR_SETUP, "session could not be set up"},
    {VDP_RET_NOT_FOUND, "server answered 404 Not Found"},
    {VDP_ERR_BAD_REPLY, "bad reply from the server, or no video or audio PID in its description"},
    {VDP_ERR_SOCKET,
     "connection lost, a send failed or timed out (or, reported on the session thread while paused: "
     "pause held longer than PauseTime)"},
    {VDP_RET_SERVER_ERROR,
     "server error (another RTSP status), a connect that failed when connecting again, or a failure inside the "
     "library"},
    {VDP_RET_PARAM_NOT_UNDERSTOOD, "server answered 451 Parameter Not Understood"},
    {VDP_RET_INVALID_RANGE, "server answered 457 Invalid Range"},
    {VDP_ERR_NOMEM, "out of memory or no thread"},
    {VDP_ERR_SCHEME, "bad URL (rtsp:// or tvsrtsp://, host, explicit port and path needed)"},
    {VDP_ERR_HOST, "host name not resolved"},
    {VDP_ERR_NO_SESSION, "no session (not set up, torn down, reconnecting, or the stream has ended)"},
    {VDP_ERR_NOT_OFFERED, "method not offered by the server"},
};

}  // namespace

extern "C" QMXRTSP_API const char* vdp_strerror(int code) {
    for (const CodeText& t : kTexts)
        if (t.code == code) return t.text;
    return "unknown code";
}
