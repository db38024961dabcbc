/*
 * Test peer: a seekable RTSP server built on GStreamer's RTSP server library.
 *
 *   qmx_gst_peer [--port N] [--mount /vod] [--sdp-attrs] [--fast]
 *                [--max-seconds S] FILE.ts
 *
 * Serves FILE.ts as RTP MP2T (payload type 33, 7 TS packets per RTP packet)
 * over TCP interleaving on 127.0.0.1. Port 0 (the default) picks a free port.
 * When the server is listening it prints "PORT <n>" on stdout.
 *
 * The file goes through an appsrc that we drive from our own index of the
 * file's PCRs: every buffer is exactly one RTP payload (so the payloader
 * never holds packets back across a seek), buffers carry time stamps derived
 * from the PCRs (so the server paces at the programme's rate), and TIME seeks
 * land on the last random access point at or before the target.
 *
 * --sdp-attrs adds the streaming system's own attributes to the DESCRIBE
 * answer: a=videopid, a=videotype, a=audiopid, a=audiotype (from PAT/PMT),
 * a=firstpts (first PTS, 90 kHz) and a=range:npt=0-<duration>.
 * --fast switches rate control off after every PLAY.
 * --max-seconds bounds the peer's lifetime (0: no bound).
 */
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib-unix.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>
#include <gst/sdp/gstsdpmessage.h>

#define TS_PACKET 188
#define TS_PER_RTP 7
#define PCR_HZ 27000000LL
#define MAX_FILE_BYTES (512u * 1024u * 1024u)
#define PUSH_CHUNKS_PER_CALL 16

/* ---- transport-stream index ------------------------------------------------ */

typedef struct {
  guint8 *data;
  gsize npkts;
  gint64 *pkt_ns;   /* time of each packet from the first PCR, interpolated */
  gsize *rap;       /* packet indexes of random access points (video) */
  gsize nrap;
  int pmt_pid, pcr_pid;
  int video_pid, video_type, audio_pid, audio_type;
  gint64 first_pts; /* 90 kHz, -1 when none */
  gint64 duration_ns;
} TsIndex;

static TsIndex g_ix;
static gboolean g_sdp_attrs = FALSE;
static gboolean g_fast = FALSE;

static int pkt_pid (const guint8 * p)
{
  return ((p[1] & 0x1f) << 8) | p[2];
}

/* Offset of the payload in packet p, or TS_PACKET when it has none. */
static int pkt_payload (const guint8 * p)
{
  int afc = (p[3] >> 4) & 3;
  int off = 4;
  if (afc & 2)
    off = 5 + p[4];
  if (!(afc & 1) || off >= TS_PACKET)
    return TS_PACKET;
  return off;
}

static gboolean pkt_pcr (const guint8 * p, gint64 * pcr)
{
  int afc = (p[3] >> 4) & 3;
  if (!(afc & 2) || p[4] < 7 || !(p[5] & 0x10))
    return FALSE;
  gint64 base = ((gint64) p[6] << 25) | ((gint64) p[7] << 17) | ((gint64) p[8] << 9)
      | ((gint64) p[9] << 1) | (p[10] >> 7);
  *pcr = base * 300 + (((p[10] & 1) << 8) | p[11]);
  return TRUE;
}

static gboolean pkt_rai (const guint8 * p)
{
  int afc = (p[3] >> 4) & 3;
  return (afc & 2) && p[4] >= 1 && (p[5] & 0x40);
}

/* Section start in a PSI packet (after the pointer field), or NULL. */
static const guint8 *psi_section (const guint8 * p, int *len)
{
  if (!(p[1] & 0x40))
    return NULL;
  int off = pkt_payload (p);
  if (off >= TS_PACKET)
    return NULL;
  off += 1 + p[off];
  if (off + 3 > TS_PACKET)
    return NULL;
  const guint8 *s = p + off;
  int slen = ((s[1] & 0x0f) << 8) | s[2];
  if (off + 3 + slen > TS_PACKET)
    slen = TS_PACKET - off - 3;  /* sections spanning packets: read what we have */
  *len = 3 + slen;
  return s;
}

static gboolean is_video_type (int t)
{
  return t == 0x01 || t == 0x02 || t == 0x10 || t == 0x1b || t == 0x24;
}

static gboolean is_audio_type (int t)
{
  return t == 0x03 || t == 0x04 || t == 0x0f || t == 0x11 || t == 0x81;
}

static void parse_psi (TsIndex * ix)
{
  gboolean pmt_done = FALSE;
  for (gsize i = 0; i < ix->npkts && !pmt_done; ++i) {
    const guint8 *p = ix->data + i * TS_PACKET;
    int pid = pkt_pid (p), len = 0;
    const guint8 *s;
    if (pid == 0 && ix->pmt_pid < 0 && (s = psi_section (p, &len)) && s[0] == 0x00) {
      for (int o = 8; o + 4 <= len - 4; o += 4) {
        int prog = (s[o] << 8) | s[o + 1];
        if (prog != 0) {
          ix->pmt_pid = ((s[o + 2] & 0x1f) << 8) | s[o + 3];
          break;
        }
      }
    } else if (ix->pmt_pid >= 0 && pid == ix->pmt_pid && (s = psi_section (p, &len)) && s[0] == 0x02
        && len >= 12) {
      ix->pcr_pid = ((s[8] & 0x1f) << 8) | s[9];
      int o = 12 + (((s[10] & 0x0f) << 8) | s[11]);
      while (o + 5 <= len - 4) {
        int type = s[o], es = ((s[o + 1] & 0x1f) << 8) | s[o + 2];
        int info = ((s[o + 3] & 0x0f) << 8) | s[o + 4];
        if (ix->video_pid < 0 && is_video_type (type)) {
          ix->video_pid = es;
          ix->video_type = type;
        } else if (ix->audio_pid < 0 && is_audio_type (type)) {
          ix->audio_pid = es;
          ix->audio_type = type;
        }
        o += 5 + info;
      }
      pmt_done = TRUE;
    }
  }
}

static gboolean pes_pts (const guint8 * p, gint64 * pts)
{
  if (!(p[1] & 0x40))
    return FALSE;
  int off = pkt_payload (p);
  if (off + 14 > TS_PACKET)
    return FALSE;
  const guint8 *e = p + off;
  if (e[0] != 0 || e[1] != 0 || e[2] != 1 || !(e[7] & 0x80))
    return FALSE;
  *pts = ((gint64) (e[9] & 0x0e) << 29) | ((gint64) e[10] << 22) | ((gint64) (e[11] & 0xfe) << 14)
      | ((gint64) e[12] << 7) | (e[13] >> 1);
  return TRUE;
}

static gboolean index_file (const char *path, TsIndex * ix)
{
  gchar *contents = NULL;
  gsize size = 0;
  GError *err = NULL;
  if (!g_file_get_contents (path, &contents, &size, &err)) {
    fprintf (stderr, "qmx_gst_peer: %s\n", err->message);
    g_error_free (err);
    return FALSE;
  }
  if (size > MAX_FILE_BYTES || size < TS_PACKET || (guint8) contents[0] != 0x47) {
    fprintf (stderr, "qmx_gst_peer: %s is not a 188-byte transport stream (or too large)\n", path);
    g_free (contents);
    return FALSE;
  }
  memset (ix, 0, sizeof *ix);
  ix->data = (guint8 *) contents;
  ix->npkts = size / TS_PACKET;
  ix->pmt_pid = ix->pcr_pid = ix->video_pid = ix->audio_pid = -1;
  ix->video_type = ix->audio_type = 0;
  ix->first_pts = -1;
  for (gsize i = 0; i < ix->npkts; ++i) {
    if (ix->data[i * TS_PACKET] != 0x47) {
      fprintf (stderr, "qmx_gst_peer: lost sync at packet %zu\n", i);
      return FALSE;
    }
  }
  parse_psi (ix);

  /* PCR samples of the PCR PID, then linear interpolation by packet index. */
  gsize *pcr_pkt = g_new0 (gsize, ix->npkts);
  gint64 *pcr_val = g_new0 (gint64, ix->npkts);
  gsize npcr = 0;
  ix->pkt_ns = g_new0 (gint64, ix->npkts);
  ix->rap = g_new0 (gsize, ix->npkts);
  gint64 pts_video = -1, pts_audio = -1;
  for (gsize i = 0; i < ix->npkts; ++i) {
    const guint8 *p = ix->data + i * TS_PACKET;
    int pid = pkt_pid (p);
    gint64 v;
    if (pid == ix->pcr_pid && pkt_pcr (p, &v)) {
      if (npcr == 0 || v > pcr_val[npcr - 1]) {
        pcr_pkt[npcr] = i;
        pcr_val[npcr] = v;
        ++npcr;
      }
    }
    if (pid == ix->video_pid && pkt_rai (p))
      ix->rap[ix->nrap++] = i;
    if (pid == ix->video_pid && pts_video < 0 && pes_pts (p, &v))
      pts_video = v;
    if (pid == ix->audio_pid && pts_audio < 0 && pes_pts (p, &v))
      pts_audio = v;
  }
  ix->first_pts = pts_video >= 0 ? pts_video : pts_audio;
  if (npcr < 2) {
    fprintf (stderr, "qmx_gst_peer: fewer than two PCRs on PID %d\n", ix->pcr_pid);
    return FALSE;
  }
  gsize k = 0;
  for (gsize i = 0; i < ix->npkts; ++i) {
    while (k + 2 < npcr && pcr_pkt[k + 1] <= i)
      ++k;
    /* Between samples k and k+1, or extrapolated beyond the ends at their rate. */
    double frac = (double) ((gint64) i - (gint64) pcr_pkt[k]) / (double) (pcr_pkt[k + 1] - pcr_pkt[k]);
    double pcr = (double) pcr_val[k] + frac * (double) (pcr_val[k + 1] - pcr_val[k]);
    gint64 ns = (gint64) ((pcr - (double) pcr_val[0]) * 1e9 / (double) PCR_HZ);
    ix->pkt_ns[i] = ns < 0 ? 0 : ns;
    if (i > 0 && ix->pkt_ns[i] < ix->pkt_ns[i - 1])
      ix->pkt_ns[i] = ix->pkt_ns[i - 1];
  }
  ix->duration_ns = ix->pkt_ns[ix->npkts - 1];
  g_free (pcr_pkt);
  g_free (pcr_val);
  fprintf (stderr,
      "qmx_gst_peer: %zu packets, duration %.3f s, video pid %d type %d, audio pid %d type %d, first pts %"
      G_GINT64_FORMAT ", %zu random access points\n", ix->npkts, ix->duration_ns / 1e9, ix->video_pid,
      ix->video_type, ix->audio_pid, ix->audio_type, ix->first_pts, ix->nrap);
  return TRUE;
}

/* Last random access point at or before packet i (0 when none). */
static gsize rap_before (const TsIndex * ix, gsize i)
{
  gsize lo = 0, hi = ix->nrap, best = 0;
  while (lo < hi) {
    gsize mid = (lo + hi) / 2;
    if (ix->rap[mid] <= i) {
      best = ix->rap[mid];
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return best;
}

/* First packet whose time is at or after t. */
static gsize packet_at (const TsIndex * ix, gint64 t)
{
  gsize lo = 0, hi = ix->npkts;
  while (lo < hi) {
    gsize mid = (lo + hi) / 2;
    if (ix->pkt_ns[mid] < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

/* ---- feeding one media's appsrc -------------------------------------------------- */

typedef struct {
  GMutex lock;
  gsize next;       /* next packet to push */
  gint64 shift_ns;  /* added to packet times so the first buffer after a seek sits at the target */
  gboolean eos;
} Feed;

static void feed_free (gpointer data)
{
  Feed *f = data;
  g_mutex_clear (&f->lock);
  g_free (f);
}

static void need_data (GstAppSrc * src, guint length, gpointer user)
{
  Feed *f = user;
  (void) length;
  for (int n = 0; n < PUSH_CHUNKS_PER_CALL; ++n) {
    g_mutex_lock (&f->lock);
    if (f->eos) {
      g_mutex_unlock (&f->lock);
      return;
    }
    if (f->next >= g_ix.npkts) {
      f->eos = TRUE;
      g_mutex_unlock (&f->lock);
      gst_app_src_end_of_stream (src);
      return;
    }
    gsize first = f->next;
    gsize count = MIN ((gsize) TS_PER_RTP, g_ix.npkts - first);
    f->next = first + count;
    gint64 pts = g_ix.pkt_ns[first] + f->shift_ns;
    gint64 next_pts = (f->next < g_ix.npkts ? g_ix.pkt_ns[f->next] : g_ix.pkt_ns[first]) + f->shift_ns;
    g_mutex_unlock (&f->lock);

    GstBuffer *buf = gst_buffer_new_allocate (NULL, count * TS_PACKET, NULL);
    gst_buffer_fill (buf, 0, g_ix.data + first * TS_PACKET, count * TS_PACKET);
    GST_BUFFER_PTS (buf) = pts;
    GST_BUFFER_DTS (buf) = pts;
    GST_BUFFER_DURATION (buf) = next_pts > pts ? next_pts - pts : 0;
    GST_BUFFER_OFFSET (buf) = first * TS_PACKET;
    if (gst_app_src_push_buffer (src, buf) != GST_FLOW_OK)
      return;  /* flushing or shutting down; a seek or the next need-data resumes */
  }
}

static gboolean seek_data (GstAppSrc * src, guint64 offset, gpointer user)
{
  Feed *f = user;
  (void) src;
  gint64 t = (gint64) offset;
  if (t < 0)
    t = 0;
  g_mutex_lock (&f->lock);
  gsize at = packet_at (&g_ix, t);
  if (at >= g_ix.npkts) {
    f->next = g_ix.npkts;
    f->shift_ns = 0;
  } else {
    gsize start = rap_before (&g_ix, at);
    f->next = start;
    f->shift_ns = t - g_ix.pkt_ns[start];
  }
  f->eos = FALSE;
  fprintf (stderr, "qmx_gst_peer: seek to %.3f s -> packet %zu\n", t / 1e9, f->next);
  g_mutex_unlock (&f->lock);
  return TRUE;
}

static void media_configure (GstRTSPMediaFactory * factory, GstRTSPMedia * media, gpointer user)
{
  (void) factory;
  (void) user;
  GstElement *bin = gst_rtsp_media_get_element (media);
  GstElement *src = gst_bin_get_by_name_recurse_up (GST_BIN (bin), "src");
  if (src) {
    Feed *f = g_new0 (Feed, 1);
    g_mutex_init (&f->lock);
    GstCaps *caps = gst_caps_new_simple ("video/mpegts", "systemstream", G_TYPE_BOOLEAN, TRUE,
        "packetsize", G_TYPE_INT, TS_PACKET, NULL);
    g_object_set (src, "caps", caps, "format", GST_FORMAT_TIME, "is-live", FALSE,
        "stream-type", GST_APP_STREAM_TYPE_SEEKABLE, "max-bytes", (guint64) (64 * 1024), NULL);
    gst_caps_unref (caps);
    gst_app_src_set_duration (GST_APP_SRC (src), g_ix.duration_ns);
    GstAppSrcCallbacks cb = { 0 };
    cb.need_data = need_data;
    cb.seek_data = seek_data;
    gst_app_src_set_callbacks (GST_APP_SRC (src), &cb, f, feed_free);
    gst_object_unref (src);
  }
  gst_object_unref (bin);
}

/* ---- media subclass: our SDP attributes --------------------------------------------- */

typedef struct {
  GstRTSPMedia parent;
} PeerMedia;
typedef struct {
  GstRTSPMediaClass parent_class;
} PeerMediaClass;

G_DEFINE_TYPE (PeerMedia, peer_media, GST_TYPE_RTSP_MEDIA)

static void add_int_attr (GstSDPMessage * sdp, const char *key, gint64 v)
{
  gchar *s = g_strdup_printf ("%" G_GINT64_FORMAT, v);
  gst_sdp_message_add_attribute (sdp, key, s);
  g_free (s);
}

static gboolean peer_media_setup_sdp (GstRTSPMedia * media, GstSDPMessage * sdp, GstSDPInfo * info)
{
  if (!GST_RTSP_MEDIA_CLASS (peer_media_parent_class)->setup_sdp (media, sdp, info))
    return FALSE;
  if (!g_sdp_attrs)
    return TRUE;
  /* Our range replaces the library's, so the answer has exactly one. */
  for (guint i = gst_sdp_message_attributes_len (sdp); i-- > 0;) {
    const GstSDPAttribute *a = gst_sdp_message_get_attribute (sdp, i);
    if (a && a->key && strcmp (a->key, "range") == 0)
      gst_sdp_message_remove_attribute (sdp, i);
  }
  gchar range[64];
  g_snprintf (range, sizeof range, "npt=0-%.3f", g_ix.duration_ns / 1e9);
  gst_sdp_message_add_attribute (sdp, "range", range);
  if (g_ix.video_pid >= 0) {
    add_int_attr (sdp, "videopid", g_ix.video_pid);
    add_int_attr (sdp, "videotype", g_ix.video_type);
  }
  if (g_ix.audio_pid >= 0) {
    add_int_attr (sdp, "audiopid", g_ix.audio_pid);
    add_int_attr (sdp, "audiotype", g_ix.audio_type);
  }
  if (g_ix.first_pts >= 0)
    add_int_attr (sdp, "firstpts", g_ix.first_pts);
  return TRUE;
}

static void peer_media_class_init (PeerMediaClass * klass)
{
  GST_RTSP_MEDIA_CLASS (klass)->setup_sdp = peer_media_setup_sdp;
}

static void peer_media_init (PeerMedia * self)
{
  (void) self;
}

/* ---- rate control off after PLAY ----------------------------------------------------- */

static void play_request (GstRTSPClient * client, GstRTSPContext * ctx, gpointer user)
{
  (void) client;
  (void) user;
  if (!g_fast || !ctx->sessmedia)
    return;
  GstRTSPMedia *media = gst_rtsp_session_media_get_media (ctx->sessmedia);
  if (media)
    gst_rtsp_media_set_rate_control (media, FALSE);
}

static void client_connected (GstRTSPServer * server, GstRTSPClient * client, gpointer user)
{
  (void) server;
  (void) user;
  g_signal_connect (client, "play-request", G_CALLBACK (play_request), NULL);
}

/* ---- main ----------------------------------------------------------------------------- */

static gboolean quit_loop (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

static gboolean on_signal (gpointer loop)
{
  g_main_loop_quit (loop);
  return G_SOURCE_REMOVE;
}

static gboolean session_cleanup (gpointer server)
{
  GstRTSPSessionPool *pool = gst_rtsp_server_get_session_pool (server);
  gst_rtsp_session_pool_cleanup (pool);
  g_object_unref (pool);
  return G_SOURCE_CONTINUE;
}

static void usage (void)
{
  fprintf (stderr, "usage: qmx_gst_peer [--port N] [--mount /vod] [--sdp-attrs] [--fast] "
      "[--max-seconds S] FILE.ts\n");
}

int main (int argc, char **argv)
{
  int port = 0;
  int max_seconds = 0;
  const char *mount = "/vod";
  const char *file = NULL;

  signal (SIGPIPE, SIG_IGN);
  for (int i = 1; i < argc; ++i) {
    if (strcmp (argv[i], "--port") == 0 && i + 1 < argc) {
      port = atoi (argv[++i]);
    } else if (strcmp (argv[i], "--mount") == 0 && i + 1 < argc) {
      mount = argv[++i];
    } else if (strcmp (argv[i], "--max-seconds") == 0 && i + 1 < argc) {
      max_seconds = atoi (argv[++i]);
    } else if (strcmp (argv[i], "--sdp-attrs") == 0) {
      g_sdp_attrs = TRUE;
    } else if (strcmp (argv[i], "--fast") == 0) {
      g_fast = TRUE;
    } else if (argv[i][0] == '-') {
      usage ();
      return 2;
    } else {
      file = argv[i];
    }
  }
  if (!file || port < 0 || port > 65535 || mount[0] != '/') {
    usage ();
    return 2;
  }

  gst_init (NULL, NULL);
  if (!index_file (file, &g_ix))
    return 1;

  GMainLoop *loop = g_main_loop_new (NULL, FALSE);
  GstRTSPServer *server = gst_rtsp_server_new ();
  gchar *service = g_strdup_printf ("%d", port);
  gst_rtsp_server_set_address (server, "127.0.0.1");
  gst_rtsp_server_set_service (server, service);
  g_free (service);

  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new ();
  gst_rtsp_media_factory_set_launch (factory, "( appsrc name=src ! rtpmp2tpay name=pay0 pt=33 )");
  gst_rtsp_media_factory_set_shared (factory, FALSE);
  gst_rtsp_media_factory_set_protocols (factory, GST_RTSP_LOWER_TRANS_TCP);
  gst_rtsp_media_factory_set_media_gtype (factory, peer_media_get_type ());
  g_signal_connect (factory, "media-configure", G_CALLBACK (media_configure), NULL);

  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  gst_rtsp_mount_points_add_factory (mounts, mount, factory);
  g_object_unref (mounts);
  g_signal_connect (server, "client-connected", G_CALLBACK (client_connected), NULL);

  if (gst_rtsp_server_attach (server, NULL) == 0) {
    fprintf (stderr, "qmx_gst_peer: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  g_unix_signal_add (SIGTERM, on_signal, loop);
  g_unix_signal_add (SIGINT, on_signal, loop);
  g_timeout_add_seconds (2, session_cleanup, server);
  if (max_seconds > 0)
    g_timeout_add_seconds ((guint) max_seconds, quit_loop, loop);

  printf ("PORT %d\n", gst_rtsp_server_get_bound_port (server));
  fflush (stdout);
  g_main_loop_run (loop);

  g_object_unref (server);
  g_main_loop_unref (loop);
  g_free (g_ix.data);
  g_free (g_ix.pkt_ns);
  g_free (g_ix.rap);
  return 0;
}
