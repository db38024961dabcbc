// Reader of the session description that answers DESCRIBE: the streaming
// system's own attributes go into the client record.
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "qmxrtsp/qmxrtsp.h"
#include "qmxrtsp/vdp_client.h"
#include "support/log_lines.h"
#include "support/media_clock.h"
#include "support/parse_int.h"
#include "support/redact.h"

namespace {

using qmx::kTicksPerSecond;

constexpr float kDefaultDurationS = 0.1f;
constexpr int kDrmDataBytes = static_cast<int>(sizeof(vdp_client::drm_data));
// The decoder writes three bytes per group of four characters, so a blob of
// kDrmDataBytes needs this many groups; the text beyond them is never decoded.
constexpr int kDrmGroups = (kDrmDataBytes + 2) / 3;
constexpr int kDrmMaxChars = kDrmGroups * 4;
constexpr int kDrmScratchBytes = kDrmGroups * 3;

enum class Attr { Range, Ifr, VideoType, AudioType, FirstPts, VideoPid, AudioPid, Drm, KeepAlive };

struct Prefix {
    const char* text;
    size_t len;
    Attr attr;
};

// Tried in this order; the first match decides.
constexpr Prefix kPrefixes[] = {
    {"a=range:", 8, Attr::Range},         {"a=ifr:", 6, Attr::Ifr},
    {"a=videotype:", 12, Attr::VideoType}, {"a=audiotype:", 12, Attr::AudioType},
    {"a=firstpts:", 11, Attr::FirstPts},  {"a=videopid:", 11, Attr::VideoPid},
    {"a=audiopid:", 11, Attr::AudioPid},  {qmx::kDrmAttrPrefix, sizeof qmx::kDrmAttrPrefix - 1, Attr::Drm},
    {"a=keepalive:", 12, Attr::KeepAlive},
};

// atoi and atoll rules (leading blanks, sign, decimal digits), but a value
// out of range saturates instead of being undefined: the text is the server's.
// The 64-bit first PTS keeps strtoll's full range.
long long to_ll(const char* s) { return std::strtoll(s, nullptr, 10); }
int to_int(const char* s) { return qmx::clamp_int(qmx::parse_leading_int(s)); }

// Upper-cases from the first '{' up to (not including) the first '}'; a '}'
// ends the scan even when no '{' came before it.
void upper_braced(unsigned char* blob, int len) {
    bool upper = false;
    for (int i = 0; i < len; ++i) {
        if (blob[i] == '}') return;
        if (blob[i] == '{') upper = true;
        if (upper) blob[i] = static_cast<unsigned char>(std::toupper(blob[i]));
    }
}

void read_drm(vdp_client* c, const char* value) {
    size_t chars = std::strlen(value);
    if (chars > 0) {
        // Decode no more than fits in drm_data; a longer blob is cut (the cut
        // part could not be handed to the caller anyway).
        int want = chars > static_cast<size_t>(kDrmMaxChars) ? kDrmMaxChars : static_cast<int>(chars);
        unsigned char scratch[kDrmScratchBytes] = {};
        int n = want >= 4 ? _base64_dec(value, want, scratch) : 0;
        if (n < 0) n = 0;
        if (n > kDrmScratchBytes) n = kDrmScratchBytes;  // a decoder keeping its contract never gets here
        long long full = static_cast<long long>(chars / 4) * 3;
        if (n > kDrmDataBytes) n = kDrmDataBytes;
        if (full > n) vxlog("-----------------------DRM blob of %lld bytes cut to %d\n", full, n);
        upper_braced(scratch, n);
        // A later blob replaces an earlier one of the same answer whole:
        // nothing of a longer earlier blob stays behind drm_len.
        std::memset(c->drm_data, 0, sizeof c->drm_data);
        std::memcpy(c->drm_data, scratch, static_cast<size_t>(n));
        c->drm_len = n;
        c->drm_flag = 1;
    }
    vxlog(qmx::log_lines::kSdpDrm, c->drm_flag);
}

void read_range(vdp_client* c, char* value) {
    qmxrtsp_range r{0, 0};
    // A value the range parser does not read (not npt) gives no positions:
    // the zero range then leads to the default duration.
    if (_qmxrtsp_player_parse_range(value, &r) != 0) {
        r.start = 0;
        r.end = 0;
    }
    // Wrap instead of overflowing on absurd tick counts.
    auto diff = static_cast<int64_t>(static_cast<uint64_t>(r.end) - static_cast<uint64_t>(r.start));
    c->duration = static_cast<float>(static_cast<double>(diff) / kTicksPerSecond);
    vxlog(qmx::log_lines::kSdpDuration, c->duration);
}

void examine_line(vdp_client* c, char* line) {
    for (const Prefix& p : kPrefixes) {
        if (std::strncmp(line, p.text, p.len) != 0) continue;
        char* value = line + p.len;
        while (*value == ' ') ++value;
        switch (p.attr) {
        case Attr::Range:
            read_range(c, value);
            break;
        case Attr::Ifr:
            c->ifr = to_int(value);
            vxlog(qmx::log_lines::kSdpIfr, c->ifr);
            break;
        case Attr::VideoType:
            c->video_type = to_int(value);
            vxlog(qmx::log_lines::kSdpVideoPidType, c->video_pid, c->video_type);
            break;
        case Attr::AudioType:
            c->audio_type = to_int(value);
            vxlog(qmx::log_lines::kSdpAudioPidType, c->audio_pid, c->audio_type);
            break;
        case Attr::FirstPts:
            c->first_pts = to_ll(value);
            vxlog(qmx::log_lines::kSdpFirstPts, static_cast<long long>(c->first_pts));
            break;
        case Attr::VideoPid:
            c->video_pid = to_int(value);
            vxlog(qmx::log_lines::kSdpVideoPid, c->video_pid);
            break;
        case Attr::AudioPid:
            c->audio_pid = to_int(value);
            vxlog(qmx::log_lines::kSdpAudioPid, c->audio_pid);
            break;
        case Attr::Drm:
            read_drm(c, value);
            break;
        case Attr::KeepAlive:
            vxlog(qmx::log_lines::kSdpKeepAlive, to_int(value));
            break;
        }
        return;
    }
}

}  // namespace

extern "C" QMXRTSP_API void _qmxrtsp_parse_describe(vdp_client* client, char* text, int len) {
    if (client == nullptr) return;
    client->ifr = 0;
    client->first_pts = 0;
    client->drm_flag = 0;
    std::memset(client->drm_data, 0, sizeof client->drm_data);

    if (text != nullptr && len > 0) {
        char* line = text;
        for (int i = 0; i < len; ++i) {
            char ch = text[i];
            if (ch != '\0' && ch != '\n' && ch != '\r') continue;
            text[i] = '\0';
            if (line[0] != '\0') examine_line(client, line);
            line = text + i + 1;
        }
    }

    if (client->duration <= 0.0f) {
        client->duration = kDefaultDurationS;
        vxlog(qmx::log_lines::kSdpDefaultDuration, 0.1);
    }
}
