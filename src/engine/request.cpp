// Request composition: the method table, the extra headers queued for the
// next request, and the pending commands that replies are matched against.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/connection_health.h"
#include "engine/engine.h"
#include "support/log_lines.h"
#include "support/test_point.h"

namespace qmx::engine {

const qmxrtsp_method qmxrtsp_methods[QMX_METHOD_COUNT] = {
    {0x01, "OPTIONS"}, {0x02, "DESCRIBE"}, {0x04, "SETUP"},         {0x08, "TEARDOWN"},
    {0x10, "PLAY"},    {0x20, "PAUSE"},    {0x40, "GET_PARAMETER"},
};

}  // namespace qmx::engine

namespace {

constexpr size_t kUserAgentBytes = 192;  // product 64 + version 64 + MAC 32 + separators

// Appends formatted text to the request buffer; false when it does not fit
// (the buffer is then left unterminated garbage that is never sent). The
// request may fill the buffer to its last byte: the formatter's terminator
// is not part of it.
bool put(qmxrtsp_player* p, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
bool put(qmxrtsp_player* p, const char* fmt, ...) {
    if (p->req_len >= p->req_cap) return false;
    const size_t room = p->req_cap - p->req_len;
    va_list ap, again;
    va_start(ap, fmt);
    va_copy(again, ap);
    const int n = std::vsnprintf(p->req_buf + p->req_len, room, fmt, ap);
    va_end(ap);
    bool fits = n >= 0 && static_cast<size_t>(n) <= room;
    if (fits && static_cast<size_t>(n) == room) {
        // Exactly the room left: vsnprintf gave up the last byte for its
        // NUL, so format once more with space for it and keep n bytes.
        char* tmp = static_cast<char*>(std::malloc(room + 1));
        fits = tmp && std::vsnprintf(tmp, room + 1, fmt, again) == n;
        if (fits) std::memcpy(p->req_buf + p->req_len, tmp, room);
        std::free(tmp);
    }
    va_end(again);
    if (!fits) return false;
    p->req_len += static_cast<uint32_t>(n);
    return true;
}

void free_headers(qmxrtsp_player* p) {
    qmxrtsp_header* h = p->headers;
    while (h) {
        qmxrtsp_header* next = h->next;
        std::free(h->name);
        std::free(h->value);
        std::free(h);
        h = next;
    }
    p->headers = nullptr;
}

}  // namespace

namespace qmx::engine {

// Precondition: the caller holds p->cmd_lock. The pending entry is linked
// after the send; a reply read in between would find no pending command and
// be matched against nothing, so the reply reader must not take the pending
// list until this returns.
int send_request(qmxrtsp_player* p, int method, int64_t deadline_ms) {
    if (qmx::aload(p->last_method) == QMX_METHOD_TEARDOWN) return QMX_ERR_TEARDOWN_SENT;
    if (!valid_method(method)) return QMX_ERR_NOT_OFFERED;
    if (proto_state(p) == SessionState::kStreaming && (qmx::aload(p->public_mask) & qmxrtsp_methods[method].mask) == 0)
        return QMX_ERR_NOT_OFFERED;
    if (connection_broken(p)) {
        // Refused like a failed send, without using up a CSeq.
        vxlog(qmx::log_lines::kRequestRefusedBroken, qmxrtsp_methods[method].name);
        qmx::test_point::reach(qmx::test_point::Point::kRequestRefused);
        free_headers(p);
        return QMX_ERR_SOCKET;
    }

    // The pending entry is made before anything goes out, so that a request
    // never reaches the server without a record to match its reply with.
    auto* cmd = static_cast<qmxrtsp_cmd*>(std::calloc(1, sizeof(qmxrtsp_cmd)));
    if (!cmd) {
        vxlog("QMXRTSP/RTSP: no memory for the pending %s, not sent\n", method_name(method));
        free_headers(p);
        return QMX_ERR_NOMEM;
    }

    qmx::astore(p->last_io, now_s());
    const uint32_t cseq = p->cseq++;

    char agent[kUserAgentBytes];
    agent_user_agent(agent, sizeof agent);

    p->req_len = 0;
    bool fits = put(p, "%s %s RTSP/1.0\r\n", qmxrtsp_methods[method].name, p->url ? p->url : "") &&
                put(p, "%s: %u\r\n", "CSeq", cseq) && put(p, "%s: %s\r\n", "User-Agent", agent);
    if (fits && p->session_id) fits = put(p, "%s: %s\r\n", "Session", p->session_id);
    for (const qmxrtsp_header* h = p->headers; fits && h; h = h->next) fits = put(p, "%s: %s\r\n", h->name, h->value);
    if (fits) fits = put(p, "\r\n");
    if (!fits) {
        vxlog("QMXRTSP/RTSP: %s request (CSeq %u) longer than the %u-byte buffer, not sent\n",
              qmxrtsp_methods[method].name, cseq, p->req_cap);
        p->req_len = 0;
        std::free(cmd);
        free_headers(p);
        return QMX_ERR_NOMEM;
    }

    if (p->req_len <= kLogChunkBytes) {
        vxlog(qmx::log_lines::kRequestText, static_cast<int>(p->req_len), p->req_buf);
    } else {
        vxlog(qmx::log_lines::kRequestTextFirst, static_cast<int>(kLogChunkBytes), p->req_buf);
        vxlog(qmx::log_lines::kRequestTextSecond, static_cast<int>(p->req_len - kLogChunkBytes),
              p->req_buf + kLogChunkBytes);
    }

    expect_reply(p);
    int r = send_buffered(p, deadline_ms);
    if (r == QMX_OK) {
        cmd->cseq = cseq;
        cmd->method = method;
        cmd->sent_us = static_cast<uint64_t>(qmx::mono_us());
        qmxrtsp_cmd** tail = &p->pending;
        while (*tail) tail = &(*tail)->next;
        *tail = cmd;
        qmx::astore(p->last_cseq, cseq);
        qmx::astore(p->last_method, method);
    } else {
        std::free(cmd);
    }
    free_headers(p);
    return r;
}

}  // namespace qmx::engine

extern "C" {

QMXRTSP_API int _qmxrtsp_player_add_header(qmxrtsp_player* p, const char* name, const char* value) {
    if (!p || !name || !value) return QMX_ERR_NOMEM;
    auto* h = static_cast<qmxrtsp_header*>(std::calloc(1, sizeof(qmxrtsp_header)));
    if (!h) return QMX_ERR_NOMEM;
    h->name = strdup(name);
    h->value = strdup(value);
    if (!h->name || !h->value) {
        std::free(h->name);
        std::free(h->value);
        std::free(h);
        return QMX_ERR_NOMEM;
    }
    qmxrtsp_header** tail = &p->headers;
    while (*tail) tail = &(*tail)->next;
    *tail = h;
    return QMX_OK;
}

QMXRTSP_API int _qmxrtsp_player_send_request(qmxrtsp_player* p, int method) {
    return qmx::engine::send_request(p, method, 0);
}

// Precondition: the caller holds p->cmd_lock (or no other thread runs).
QMXRTSP_API void _qmxrtsp_player_reset_cmd(qmxrtsp_player* p) {
    if (!p) return;
    free_headers(p);
    qmxrtsp_cmd* c = p->pending;
    while (c) {
        qmxrtsp_cmd* next = c->next;
        std::free(c);
        c = next;
    }
    p->pending = nullptr;
}

}  // extern "C"
