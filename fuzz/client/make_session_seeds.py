#!/usr/bin/env python3
"""Writes the seed inputs of fuzz_session (see fuzz_session.cpp for the
input format) into corpus/fuzz_session/. Run from any folder."""
import os
import struct

SEP = b"~~~~"
HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "fuzz_session")


def reply(code, cseq=None, headers=(), body=b""):
    lines = [b"RTSP/1.0 %d %s" % (code, b"OK" if code == 200 else b"Error")]
    if cseq is not None:
        lines.append(b"CSeq: %d" % cseq)
    lines += [h.encode() if isinstance(h, str) else h for h in headers]
    if body:
        lines.append(b"Content-Length: %d" % len(body))
    return b"\r\n".join(lines) + b"\r\n\r\n" + body


def sdp(extra=b""):
    return (b"v=0\r\no=- 0 0 IN IP4 127.0.0.1\r\ns=vod\r\na=range:npt=0-3600.5\r\n"
            b"a=videopid:256\r\na=videotype:27\r\na=audiopid:257\r\na=audiotype:15\r\n"
            b"a=firstpts:900000\r\na=ifr:3\r\na=keepalive:30\r\nk=drm:e2FiY31kZWZn\r\n" + extra)


def ts(n, first=0, pid=0x100):
    out = b""
    for k in range(first, first + n):
        hdr = bytes([0x47, 0x40 | (pid >> 8), pid & 0xFF, 0x10 | (k & 15)])
        out += hdr + bytes(((k * 31 + i) & 0xFF) for i in range(184))
    return out


def rtp(seq, payload, pt=33, csrc=0, ext=None):
    b0 = 0x80 | csrc | (0x10 if ext is not None else 0)
    h = struct.pack(">BBHII", b0, pt, seq & 0xFFFF, seq * 3000, 0x11223344)
    h += b"\0\0\0\1" * csrc
    if ext is not None:
        h += struct.pack(">HH", 0xBEDE, len(ext) // 4) + ext
    return h + payload


def frame(ch, data):
    return b"$" + bytes([ch]) + struct.pack(">H", len(data)) + data


def sr():
    return struct.pack(">BBHIIIIII", 0x80, 200, 6, 0x11223344, 0xE0000000, 0x12345678, 0, 0, 0)


def sdes():
    return struct.pack(">BBHIBB", 0x81, 202, 2, 0x11223344, 1, 2) + b"ab"


def bye():
    return struct.pack(">BBHI", 0x81, 203, 1, 0x11223344)


SETUP = (reply(200, 1, ["Public: OPTIONS, DESCRIBE, SETUP, TEARDOWN, PLAY, PAUSE"]) +
         reply(200, 2, ["Content-Type: application/sdp"], sdp()) +
         reply(200, 3, ["Session: 12345678;timeout=60", "Transport: RTP/AVP/TCP;interleaved=0-1"]))
SESS = "Session: 12345678;timeout=60"


def stream(first_seq, count):
    return b"".join(frame(0, rtp(first_seq + i, ts(7, 7 * (first_seq + i)))) for i in range(count))


def seg(cmd, data=b""):
    return SEP + cmd + data


seeds = {
    "whole_session": SETUP
    + seg(b"p", reply(200, 4, [SESS, "Range: npt=0-3600"]) + stream(1, 3) + frame(1, sr() + sdes()))
    + seg(b"z", reply(200, 5, [SESS]))
    + seg(b"k", reply(200, 6, [SESS, "Range: npt=10-3600"]) + stream(4, 2))
    + seg(b"c", reply(200, 7, [SESS]) + stream(6, 2) + frame(1, bye()))
    + seg(b"t", reply(200, 8, [SESS])),
    "setup_only": SETUP,
    "no_public_no_cseq": reply(200, None) + reply(200, None, [], sdp()) + reply(200, None, [SESS])
    + seg(b"p", reply(200, None, [SESS])) + seg(b"r") + seg(b"t", reply(200, None)),
    "status_457_then_fast_forward": SETUP
    + seg(b"p", reply(457, 4, [SESS]) + stream(1, 1))
    + seg(b"f", reply(200, 5, [SESS, "Scale: 2.0", "Speed: 1.5"]) + stream(2, 1))
    + seg(b"w", reply(200, 6, [SESS, "Scale: -2.0"]) + frame(1, struct.pack(">BBHI", 0x80, 205, 1, 7))),
    "reconnect_after_451": reply(200, 1) + reply(451, 2) + seg(b"n", SETUP) + seg(b"p", reply(200, 4, [SESS])),
    "frame_inside_head": SETUP
    + seg(b"p", b"RTSP/1.0 200 OK\r\nCSeq: 4\r\n" + stream(1, 1) + reply(200, 4, [SESS]))
    + seg(b"z", reply(200, 5, [SESS])) + seg(b"c", reply(200, 6, [SESS])),
    "big_frame_and_header_ext": SETUP
    + seg(b"p", reply(200, 4, [SESS]) + frame(0, rtp(1, ts(106))) + frame(0, rtp(2, ts(7, 106), csrc=2, ext=b"\0\0\0\0"))
          + frame(0, rtp(3, ts(1), pt=96))),
    "session_changes": SETUP + seg(b"p", reply(200, 4, ["Session: 999"])),
    "body_and_bad_length": SETUP + seg(b"p", reply(404, 4, [SESS], b"not found") + reply(200, 5, ["Content-length: -1"])),
    "garbage_after_reply": SETUP + seg(b"p", reply(200, 4, [SESS]) + bytes(range(256)) + b"\r\n\r\n"),
    "pause_and_silence": SETUP + seg(b"p", reply(200, 4, [SESS]) + stream(1, 1)) + seg(b"z", reply(200, 5, [SESS]))
    + seg(b"x") + seg(b"c", reply(200, 6, [SESS])) + seg(b"g", reply(200, 7, [SESS])),
}

os.makedirs(OUT, exist_ok=True)
for name, data in seeds.items():
    assert len(data) < 65536, name
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(data)
print("wrote %d seeds to %s" % (len(seeds), OUT))
