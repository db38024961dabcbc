/*
 * Checks the stream diagnostics on packets built in memory: the packet header reader, the search
 * for random access points, the search for the first PES timestamp and the continuity counter
 * check. Small builders put together packets of 188 bytes, which are joined into buffers and
 * handed to the function under test. The header reader and the random access search are judged by
 * what they return or write. The two buffer scans return 0 throughout, so their findings show only
 * in the captured log lines.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "qmxrtsp/qmxrtsp.h"
#include "support/log_lines.h"

using qmxtest::LogCapture;
using qmxtest::log_text;
namespace ll = qmx::log_lines;
using Bytes = std::vector<unsigned char>;

namespace {

constexpr size_t kPkt = 188;

struct TsPacketFields {
    uint16_t pid = 0x100;
    uint8_t cc = 0;
    bool pusi = false;
    bool payload = true;
    // Length 0 is different from -1: the field is then present, but consists of its length byte
    // alone.
    int af_len = -1;  // -1: no adaptation field
    uint8_t af_flags = 0;
};

Bytes packet(const TsPacketFields& s) {
    // What is not set below stays 0xFF, which cannot be taken for a PES start code.
    Bytes p(kPkt, 0xFF);
    p[0] = 0x47;
    p[1] = static_cast<unsigned char>((s.pusi ? 0x40 : 0) | ((s.pid >> 8) & 0x1F));
    p[2] = static_cast<unsigned char>(s.pid & 0xFF);
    // Bits 0x20 and 0x10 announce the adaptation field and the payload, and the low four bits
    // carry the counter. With af_len 1, payload and cc 9 the byte is 0x39.
    p[3] = static_cast<unsigned char>((s.af_len >= 0 ? 0x20 : 0) | (s.payload ? 0x10 : 0) | (s.cc & 0x0F));
    if (s.af_len >= 0) {
        p[4] = static_cast<unsigned char>(s.af_len);
        // The flag byte is part of the counted length, so it exists only from length 1 on.
        if (s.af_len > 0) p[5] = s.af_flags;
    }
    return p;
}

void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The expected line contains real addresses, so pkt and buf must point into the very buffer that
// was scanned. The byte is read when this is called, after the test has damaged it.
std::string sync_line(const unsigned char* pkt, const unsigned char* buf, unsigned off) {
    return log_text(ll::kTsSyncError, pkt[0], static_cast<const void*>(pkt), static_cast<const void*>(buf), off);
}

// ---- header reader ----------------------------------------------------------

struct HeaderCase {
    const char* name;
    Bytes head;  // first bytes; the rest of the packet is 0xFF
    int len;
    // The flags word packs: bit 0 unit start, bit 1 discontinuity, bit 2 random access, bit 3 PCR,
    // bit 4 payload, and the counter from bit 5 up. For RandomAccess that is 1 + 4 + 0x10 + (5 <<
    // 5) = 0xB5.
    uint16_t flags, pid;
};
void PrintTo(const HeaderCase& c, std::ostream* os) { *os << c.name; }

class TsHeader : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(TsHeader, FlagsPidAndLength) {
    const HeaderCase& c = GetParam();
    Bytes p(kPkt, 0xFF);
    std::copy(c.head.begin(), c.head.end(), p.begin());
    // Marker values, so that a call which returns 0 can be shown to have written nothing.
    uint16_t out[2] = {0xAAAA, 0xBBBB};
    EXPECT_EQ(_qmxrtsp_ts_header(p.data(), out), c.len);
    if (c.len == 0) {  // left untouched
        EXPECT_EQ(out[0], 0xAAAA);
        EXPECT_EQ(out[1], 0xBBBB);
    } else {
        EXPECT_EQ(out[0], c.flags);
        EXPECT_EQ(out[1], c.pid);
    }
}

// The length is 4, plus 1 and the length byte if there is an adaptation field: 4 + 1 + 7 = 12 for
// RandomAccess. It is not capped at the packet size, as the 260 of MaxAdaptationLength shows, so a
// caller has to compare it with 188 before reading the payload.
INSTANTIATE_TEST_SUITE_P(
    Cases, TsHeader,
    ::testing::Values(HeaderCase{"UnitStartPayload", {0x47, 0x41, 0x00, 0x10}, 4, 0x0011, 0x0100},
                      HeaderCase{"RandomAccess", {0x47, 0x41, 0x00, 0x35, 0x07, 0x40}, 12, 0x00B5, 0x0100},
                      HeaderCase{"RandomAccessPcr", {0x47, 0x41, 0x00, 0x35, 0x07, 0x50}, 12, 0x00BD, 0x0100},
                      HeaderCase{"NoSync", {0x46, 0x41, 0x00, 0x10}, 0, 0, 0},
                      HeaderCase{"Discontinuity", {0x47, 0x01, 0x00, 0x3F, 0x01, 0x80}, 6, 0x01F2, 0x0100},
                      // Length byte 0: no flag byte, so byte 5 (payload) is not read as flags.
                      HeaderCase{"EmptyAdaptationField", {0x47, 0x00, 0x21, 0x32, 0x00, 0xD0}, 5, 0x0050, 0x0021},
                      HeaderCase{"AdaptationOnly", {0x47, 0x1F, 0xFF, 0x20, 0xB7, 0x00}, 188, 0x0000, 0x1FFF},
                      // Error, priority and scrambling bits are ignored.
                      HeaderCase{"IgnoredBits", {0x47, 0xBF, 0xFF, 0xDA}, 4, 0x0150, 0x1FFF},
                      HeaderCase{"MaxAdaptationLength", {0x47, 0x00, 0x00, 0x30, 0xFF, 0x00}, 260, 0x0010, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- random-access scan ------------------------------------------------------

struct IdrCase {
    const char* name;
    uint8_t stream_type;
    Bytes data;
    int expect;
};
void PrintTo(const IdrCase& c, std::ostream* os) { *os << c.name; }

Bytes with_prefix(size_t filler, Bytes tail) {
    // The filler 0xAB cannot form part of a start code, so the hit can come only from the tail.
    Bytes b(filler, 0xAB);
    append(b, tail);
    return b;
}

class CheckIdr : public ::testing::TestWithParam<IdrCase> {};

TEST_P(CheckIdr, FindsRandomAccessNal) {
    const IdrCase& c = GetParam();
    // A zeroed record on the stack is enough here; apart from it only stream_type is set.
    qmxrtsp_tsdmxr t{};
    t.stream_type = c.stream_type;
    // Exactly sized heap copy, so that ASan sees any read past the end.
    Bytes d(c.data);
    EXPECT_EQ(_qmxrtsp_tsdmxr_checkIDR(&t, d.data(), static_cast<int>(d.size())), c.expect);
}

// For stream type 27 the NAL type is the low five bits of the byte after the start code: 0x65 and
// 0x25 give 5, 0x67 gives 7, and both types count as hits. For 36 it is bits 1 to 6: 0x26 gives
// 19, 0x28 gives 20, 0x2A gives 21 and 0x42 gives 33, all hits, while 0x40 gives 32 and is none. A
// start code is tried only at offsets below size - 4, so in six bytes only offsets 0 and 1 count.
INSTANTIATE_TEST_SUITE_P(
    Cases, CheckIdr,
    ::testing::Values(
        IdrCase{"H264Idr4ByteCode", 27, {0, 0, 0, 1, 0x65, 0x88}, 1},
        IdrCase{"H264NonIdr", 27, {0, 0, 1, 0x41, 0x9A, 0x00}, 0},
        IdrCase{"H264Sps", 27, {0, 0, 1, 0x67, 0x42, 0x00}, 1},
        IdrCase{"H264IdrAfterSlice", 27, {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 1, 0x25, 0xB8}, 1},
        IdrCase{"H264ZeroNalHeaderSkipped", 27, {0, 0, 1, 0, 0, 1, 0x65, 0x11}, 1},
        IdrCase{"H264ShortestHit", 27, {0, 0, 0, 1, 0x65}, 1},
        // A start code within the last four bytes is not looked at.
        IdrCase{"H264CodeInLastFour", 27, {0xAB, 0xAB, 0, 0, 1, 0x65}, 0},
        IdrCase{"TooShort", 27, {0, 0, 1, 0x65}, 0},
        IdrCase{"HevcIdrWRadl", 36, {0, 0, 1, 0x26, 0x01, 0x00}, 1},
        IdrCase{"HevcTrail", 36, {0, 0, 1, 0x02, 0x01, 0x00}, 0},
        IdrCase{"HevcIdrNLp", 36, {0, 0, 1, 0x28, 0x01, 0x00}, 1},
        IdrCase{"HevcCra", 36, {0, 0, 1, 0x2A, 0x01, 0x00}, 1},
        IdrCase{"HevcSps", 36, {0, 0, 0, 1, 0x42, 0x01, 0x00}, 1},
        IdrCase{"HevcVpsNot", 36, {0, 0, 0, 1, 0x40, 0x01, 0x00}, 0},
        // H.264 IDR byte under HEVC rules is type 50: not random access.
        IdrCase{"HevcRulesApply", 36, {0, 0, 1, 0x65, 0x01, 0x00}, 0},
        IdrCase{"OtherStreamType", 2, {0, 0, 0, 1, 0x65, 0x88}, 0},
        // Long buffers are scanned to the end (no 8-bit count cut-off).
        IdrCase{"H264Far300", 27, with_prefix(300, {0, 0, 1, 0x65, 0x88, 0, 0}), 1},
        IdrCase{"HevcFar5000", 36, with_prefix(5000, {0, 0, 0, 1, 0x26, 0x01, 0}), 1},
        IdrCase{"LongWithoutHit", 27, with_prefix(4000, {0, 0, 1, 0x41, 0x9A, 0, 0}), 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CheckIdrArgs, NullAndNegative) {
    qmxrtsp_tsdmxr t{};
    t.stream_type = 27;
    // This data would be a hit with good arguments, so each 0 below is due to the bad argument
    // alone.
    const unsigned char d[] = {0, 0, 0, 1, 0x65, 0};
    EXPECT_EQ(_qmxrtsp_tsdmxr_checkIDR(nullptr, d, 6), 0);
    EXPECT_EQ(_qmxrtsp_tsdmxr_checkIDR(&t, nullptr, 6), 0);
    EXPECT_EQ(_qmxrtsp_tsdmxr_checkIDR(&t, d, -1), 0);
}

// ---- first PES timestamp -------------------------------------------------------

Bytes pts_bytes(uint8_t prefix, int64_t ts) {
    // Spreads the 33 bits as 3, 15 and 15, with a marker bit of 1 after each group. With prefix
    // 0x20, 900000 becomes 21 00 37 77 41 in hex.
    return {static_cast<unsigned char>(prefix | ((ts >> 29) & 0x0E) | 1), static_cast<unsigned char>(ts >> 22),
            static_cast<unsigned char>(((ts >> 14) & 0xFE) | 1), static_cast<unsigned char>(ts >> 7),
            static_cast<unsigned char>(((ts << 1) & 0xFE) | 1)};
}

// A packet whose PES header starts right after the TS header (at `h`).
Bytes pes_packet(uint16_t pid, int64_t pts, int64_t dts, int af_len = -1) {
    TsPacketFields s;
    s.pid = pid;
    s.pusi = true;
    s.af_len = af_len;
    Bytes p = packet(s);
    // The PES header follows the 4 header bytes or, with an adaptation field, its length byte and
    // content too: af_len 169 gives 5 + 169 = 174.
    size_t h = af_len < 0 ? 4 : 5 + static_cast<size_t>(af_len);
    // A negative timestamp means "absent": its flag stays clear here and its bytes are left out
    // below.
    unsigned char flags = static_cast<unsigned char>((pts >= 0 ? 0x80 : 0) | (dts >= 0 ? 0x40 : 0));
    Bytes pes = {0, 0, 1, 0xE0, 0, 0, 0x80, flags, 10};
    if (pts >= 0) append(pes, pts_bytes(dts >= 0 ? 0x30 : 0x20, pts));
    if (dts >= 0) append(pes, pts_bytes(0x10, dts));
    // What would fall behind the packet is cut off. The cases with a large adaptation field rely
    // on this, and for af_len 255 (h = 260) nothing is written at all.
    for (size_t i = 0; i < pes.size() && h + i < kPkt; ++i) p[h + i] = pes[i];
    return p;
}

TEST(Demux2, LogsFirstTimestamp) {
    struct Case {
        const char* name;
        std::vector<Bytes> packets;
        std::vector<std::string> logs;
    };
    TsPacketFields plain;
    TsPacketFields pat;
    pat.pid = 0;
    pat.pusi = true;
    Bytes no_flags = pes_packet(0x101, -1, -1);
    // The logged values are the PID, the time in seconds at 90 kHz, the bytes left from the
    // matching packet on, and the buffer size. In SkipsToFirstHit the fourth of five packets
    // matches: 180000 / 90000 = 2.00, 940 - 3 * 188 = 376. A timestamp ends 14 bytes into the PES
    // header, so af_len 169 just fits (174 + 14 = 188), while with 172 the flags are at offset 184
    // but the timestamp would run from 186 to 190.
    const Case cases[] = {
        {"PtsOnly", {pes_packet(0x100, 900000, -1), packet(plain)}, {log_text(ll::kTsFirstTimestamp, 256, 10.00, 376, 376)}},
        {"DtsShownWhenBoth",
         {pes_packet(0x1E1, 900000, 450000)},
         {log_text(ll::kTsFirstTimestamp, 481, 5.00, 188, 188)}},
        {"FullRange33Bit", {pes_packet(0x100, (int64_t{1} << 33) - 1, -1)}, {log_text(ll::kTsFirstTimestamp, 256, 95443.72, 188, 188)}},
        // PID 0, packets without unit start and PES headers without
        // timestamps are passed over; the first one found wins.
        {"SkipsToFirstHit",
         {packet(pat), packet(plain), no_flags, pes_packet(0x102, 180000, -1), pes_packet(0x103, 90000, -1)},
         {log_text(ll::kTsFirstTimestamp, 258, 2.00, 376, 940)}},
        {"NothingFound", {packet(plain), no_flags}, {}},
        // The adaptation field leaves no room for the PES header or its
        // timestamp: nothing is read beyond the packet.
        {"AdaptationFillsPacket", {pes_packet(0x100, 900000, -1, 183)}, {}},
        {"FlagsInsideTimestampOutside", {pes_packet(0x100, 900000, -1, 172)}, {}},
        {"HeaderLongerThanPacket", {pes_packet(0x100, 900000, -1, 255)}, {}},
        {"TimestampJustFits", {pes_packet(0x100, 900000, -1, 169)}, {log_text(ll::kTsFirstTimestamp, 256, 10.00, 188, 188)}},
    };
    for (const Case& c : cases) {
        Bytes buf;
        for (const Bytes& p : c.packets) append(buf, p);
        // Drops spare capacity, so that a read past the last packet leaves the allocation and can
        // be noticed.
        buf.shrink_to_fit();
        LogCapture cap;
        EXPECT_EQ(_qmxrtsp_tsdmxr_demux2(buf.data(), static_cast<unsigned>(buf.size())), 0) << c.name;
        EXPECT_EQ(cap.lines(), c.logs) << c.name;
    }
}

TEST(Demux2, ShortBufferAndSyncLoss) {
    Bytes buf = pes_packet(0x100, 900000, -1);
    LogCapture cap;
    // One byte short of a packet: nothing is scanned, although the start holds a valid timestamp.
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux2(buf.data(), 187), 0);
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux2(nullptr, 400), 0);
    EXPECT_TRUE(cap.lines().empty());

    buf[0] = 0x48;
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux2(buf.data(), 188), 0);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{sync_line(buf.data(), buf.data(), 0)});

    cap.clear();
    TsPacketFields plain;
    Bytes two = packet(plain);
    Bytes bad = packet(plain);
    bad[0] = 0x00;
    append(two, bad);
    append(two, pes_packet(0x100, 900000, -1));
    EXPECT_EQ(_qmxrtsp_tsdmxr_demux2(two.data(), static_cast<unsigned>(two.size())), 0);
    // Only the sync line is expected. The third packet has a timestamp, so its missing line shows
    // that the scan ends at the first bad sync byte.
    EXPECT_EQ(cap.lines(), std::vector<std::string>{sync_line(two.data() + 188, two.data(), 188)});
}

// ---- continuity check -------------------------------------------------------

struct CcPkt {
    uint16_t pid;
    uint8_t cc;
    bool discontinuity = false;
    bool payload = true;
    bool pusi = false;
};

Bytes cc_buffer(const std::vector<CcPkt>& pkts) {
    Bytes b;
    for (const CcPkt& c : pkts) {
        TsPacketFields s;
        s.pid = c.pid;
        s.cc = c.cc;
        s.payload = c.payload;
        s.pusi = c.pusi;
        if (c.discontinuity) {
            // The shortest adaptation field that has a flag byte; 0x80 in it is the discontinuity
            // flag.
            s.af_len = 1;
            s.af_flags = 0x80;
        }
        append(b, packet(s));
    }
    return b;
}

TEST(CheckCont, ReportsGaps) {
    struct Case {
        const char* name;
        std::vector<CcPkt> pkts;
        std::vector<std::string> logs;
    };
    // The logged values are the PID, the previous and the new counter, the unit start flag, the
    // bytes left from the reported packet on, and the buffer size. Counters run modulo 16, so 15
    // to 0 is no gap, but a repeated value is reported. A flagged discontinuity is accepted and
    // its counter becomes the new reference, so 10 may follow 9. A packet without payload is
    // neither checked nor remembered: in SkippedPackets the 2 is compared with the 1, not with the
    // 7.
    const Case cases[] = {
        {"Gap3To5", {{256, 3}, {256, 5}}, {log_text(ll::kTsCounterJump, 256, 3, 5, 0, 188, 376)}},
        {"WrapIsFine", {{256, 14}, {256, 15}, {256, 0}, {256, 1}}, {}},
        {"DiscontinuityFlag", {{256, 3}, {256, 9, true}, {256, 10}}, {}},
        {"Duplicate", {{256, 4}, {256, 4, false, true, true}},
         {log_text(ll::kTsCounterJump, 256, 4, 4, 1, 188, 376)}},
        {"SkippedPackets",
         {{256, 1}, {0, 9}, {0x1FFF, 3}, {0x1FFF, 12}, {256, 7, false, false}, {256, 2}},
         {}},
        {"PidsTrackedApart",
         {{256, 1}, {257, 8}, {256, 2}, {257, 10}},
         {log_text(ll::kTsCounterJump, 257, 8, 10, 0, 188, 752)}},
        // Only five PIDs are tracked; a sixth goes unchecked, the first five still are.
        {"SixthPidUnchecked",
         {{101, 0}, {102, 0}, {103, 0}, {104, 0}, {105, 0}, {106, 0}, {106, 9}, {101, 7}},
         {log_text(ll::kTsCounterJump, 101, 0, 7, 0, 188, 1504)}},
    };
    for (const Case& c : cases) {
        Bytes buf = cc_buffer(c.pkts);
        LogCapture cap;
        EXPECT_EQ(_qmxrtsp_check_cont(buf.data(), static_cast<unsigned>(buf.size())), 0) << c.name;
        EXPECT_EQ(cap.lines(), c.logs) << c.name;
    }
}

TEST(CheckCont, TableLivesForOneCall) {
    // Within one buffer the step from 3 to 9 would be reported; over two calls it must not be.
    Bytes a = cc_buffer({{256, 3}});
    Bytes b = cc_buffer({{256, 9}});
    LogCapture cap;
    _qmxrtsp_check_cont(a.data(), 188);
    _qmxrtsp_check_cont(b.data(), 188);
    EXPECT_TRUE(cap.lines().empty());
}

TEST(CheckCont, ShortBufferTrailingBytesAndSyncLoss) {
    Bytes buf = cc_buffer({{256, 3}, {256, 5}, {256, 6}});
    LogCapture cap;
    EXPECT_EQ(_qmxrtsp_check_cont(buf.data(), 187), 0);
    // 375 bytes: the second packet is incomplete and not read.
    EXPECT_EQ(_qmxrtsp_check_cont(buf.data(), 375), 0);
    EXPECT_TRUE(cap.lines().empty());
    // Breaks the sync byte of the third packet, which starts at 2 * 188 = 376.
    buf[376] = 0x11;
    EXPECT_EQ(_qmxrtsp_check_cont(buf.data(), static_cast<unsigned>(buf.size())), 0);
    // The gap found before the bad packet is still logged, and ahead of the sync line. It lies in
    // the second of three packets, so 564 - 188 = 376 bytes are left.
    EXPECT_EQ(cap.lines(), (std::vector<std::string>{log_text(ll::kTsCounterJump, 256, 3, 5, 0, 376, 564),
                                                     sync_line(buf.data() + 376, buf.data(), 376)}));
}

}  // namespace
