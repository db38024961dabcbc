// The stream reader over arbitrary chunkings: frames, heads, bodies, a '$'
// inside a head, the head bound, and what is left after an item.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "common/rtsp_script_server.h"
#include "common/stream_items.h"
#include "engine/stream_reader.h"

using namespace qmxtest;
using qmx::engine::StreamReader;

namespace {

StreamItem frame(uint8_t ch, Bytes payload) { return {StreamItem::kFrame, ch, std::move(payload)}; }
StreamItem head(const std::string& s) { return {StreamItem::kHead, 0, to_bytes(s)}; }
StreamItem body(const std::string& s) { return {StreamItem::kBody, 0, to_bytes(s)}; }
// Carries no bytes: in the cases below, the part of a head read before the '$' is not expected
// back in any item.
StreamItem dollar() { return {StreamItem::kDollar, 0, {}}; }
StreamItem too_long() { return {StreamItem::kTooLong, 0, {}}; }

// Prints kind/channel/size for each item, so a frame of 100 bytes on channel 2 ends in "/2/100 ".
// Payload bytes are left out: two lists that differ only in content print alike.
std::string dump(const std::vector<StreamItem>& items) {
    std::string s;
    for (const auto& i : items)
        s += std::to_string(i.kind) + "/" + std::to_string(i.channel) + "/" + std::to_string(i.bytes.size()) + " ";
    return s;
}

}  // namespace

TEST(StreamReader, SameItemsOverEveryChunking) {
    const std::string ok = "RTSP/1.0 200 OK\r\nCSeq: 4\r\n\r\n";
    const std::string with_body = "RTSP/1.0 200 OK\r\nContent-Length: 5\r\n\r\n";
    const Bytes rtp = build_rtp(RtpFields{});
    const Bytes big(65535, 0xA5);
    std::string long_head = "RTSP/1.0 200 OK\r\nX: ";
    long_head += std::string(12287 - long_head.size() - 4, 'h') + "\r\n\r\n";  // 12287 bytes: accepted
    std::string over = long_head;
    over.insert(20, "h");  // 12288 bytes: the bound

    struct Case {
        const char* name;
        Bytes wire;
        std::vector<StreamItem> want;
    };
    const std::vector<Case> cases = {
        {"frames back to back",
         concat({build_interleaved(0, rtp), build_interleaved(1, build_rtcp_bye(7)), build_interleaved(0, rtp)}),
         {frame(0, rtp), frame(1, build_rtcp_bye(7)), frame(0, rtp)}},
        {"empty and largest frames", concat({build_interleaved(5, {}), build_interleaved(0, big)}),
         {frame(5, {}), frame(0, big)}},
        {"reply, body, frame, reply",
         concat({to_bytes(with_body + "v=0\r\n"), build_interleaved(0, rtp), to_bytes(ok)}),
         {head(with_body), body("v=0\r\n"), frame(0, rtp), head(ok)}},
        {"body starting with a dollar", to_bytes(with_body + "$$$$$" + ok), {head(with_body), body("$$$$$"), head(ok)}},
        {"dollar inside a head", concat({to_bytes("RTSP/1.0 200 OK\r\nCSe"), build_interleaved(0, rtp), to_bytes(ok)}),
         {dollar(), frame(0, rtp), head(ok)}},
        {"line ends that only look like the end", to_bytes("R\r\n\r\rX\n\r\n\r\n\r\n\r\n"),
         {head("R\r\n\r\rX\n\r\n\r\n"), head("\r\n\r\n")}},
        // A stray CR just before the end's own CR starts the end afresh.
        {"stray CR before the end", to_bytes("X\r\r\n\r\n"), {head("X\r\r\n\r\n")}},
        {"stray CR inside the end", to_bytes("R\r\n\r\r\n\r\n"), {head("R\r\n\r\r\n\r\n")}},
        {"head of 12287 bytes", to_bytes(long_head), {head(long_head)}},
        {"head of 12288 bytes", to_bytes(over + ok), {too_long()}},
    };
    std::mt19937 rng(12345);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (size_t piece : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}, size_t{99}}) {
            SCOPED_TRACE(piece);
            std::function<size_t()> next;
            if (piece == 0) {
                next = [&] { return c.wire.size(); };  // whole
            } else if (piece == 99) {
                next = [&] { return std::uniform_int_distribution<size_t>(1, 3000)(rng); };
            } else {
                next = [piece] { return piece; };
            }
            const auto got = read_items(c.wire.data(), c.wire.size(), next);
            EXPECT_TRUE(got == c.want) << "got " << dump(got) << " want " << dump(c.want);
        }
    }
}

TEST(StreamReader, FramesAreTakenWholeInPlaceAndNothingPastAnItem) {
    StreamReader rd;
    std::vector<uint8_t> out(64);
    StreamReader::Status st;
    const Bytes wire = concat({build_interleaved(2, Bytes(100, 1)), to_bytes("R")});

    // Part of a frame: only its '$' is taken; the rest waits where it is.
    rd.expect_item(12287);
    EXPECT_EQ(rd.feed(wire.data(), 2, out.data(), 64, &st), 1u);
    EXPECT_EQ(st, StreamReader::Status::kMore);
    EXPECT_EQ(rd.frame_bytes_needed(), 3u);
    EXPECT_EQ(rd.feed(wire.data() + 1, 50, out.data(), 64, &st), 0u);
    EXPECT_EQ(st, StreamReader::Status::kMore);
    EXPECT_EQ(rd.frame_bytes_needed(), 103u);
    // Whole: taken in one step, payload handed out where it lies, larger
    // than the item buffer.
    EXPECT_EQ(rd.feed(wire.data() + 1, wire.size() - 1, out.data(), 64, &st), 103u);
    EXPECT_EQ(st, StreamReader::Status::kFrame);
    EXPECT_EQ(rd.channel(), 2);
    EXPECT_EQ(rd.length(), 100u);
    EXPECT_EQ(rd.payload(), wire.data() + 4);
    EXPECT_EQ(Bytes(rd.payload(), rd.payload() + rd.length()), Bytes(100, 1));
    // Complete: nothing more is taken until the next item is asked for.
    EXPECT_EQ(rd.feed(wire.data() + 104, 1, out.data(), 64, &st), 0u);
    EXPECT_EQ(st, StreamReader::Status::kIdle);

    // A body must fit the item buffer: nothing is taken into 64 bytes.
    rd.expect_body(100);
    EXPECT_EQ(rd.feed(wire.data(), wire.size(), out.data(), 64, &st), 0u);
    EXPECT_EQ(st, StreamReader::Status::kNoRoom);

    // The head bound follows a small item buffer (room for the NUL).
    rd.expect_head(12287);
    const std::string h = "RTSP/1.0 200 OK\r\nX: abcdefgh\r\n\r\n";
    EXPECT_EQ(rd.feed(reinterpret_cast<const uint8_t*>(h.data()), h.size(), out.data(), 11, &st), 10u);
    EXPECT_EQ(st, StreamReader::Status::kHeadTooLong);
    // A head may begin with a '$' in the set-up states.
    rd.expect_head(12287);
    EXPECT_EQ(rd.feed(wire.data(), wire.size(), out.data(), 100, &st), 1u);
    EXPECT_EQ(st, StreamReader::Status::kDollar);
}
