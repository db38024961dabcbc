// The log lines the library promises: the text operators, tools and the
// tests read. Each is a printf format for vxlog, written once here, so a
// reworded line is one change. The compiler checks every use against its
// arguments (vxlog's format attribute sees through these constants).
//
// Lines that only explain a failure in words (and that nothing reads) stay
// at their call site.
#pragma once

namespace qmx::log_lines {

// Client: the playback commands (client/commands.cpp). The %s is the function's name.
inline constexpr char kCommandCalled[] = "-----------------------%s\n";  // a command or vdp_Teardown is called
// vdp_Slow / vdp_FastTransmission and the rate they send.
inline constexpr char kRateCommand[] = "-----------------------%s %.2f\n";
inline constexpr char kTrickPlay[] = "-----------------------%s speed=%f\n";  // vdp_FastForward / vdp_Rewind
inline constexpr char kTimedTrickPlay[] = "-----------------------%s %f\n";  // vdp_time_FastForward / vdp_time_Rewind
inline constexpr char kPlayCalled[] = "-----------------------%s start=%f\n";  // vdp_Play
// vdp_Seek, its position and the time since the last seek.
inline constexpr char kSeekCalled[] = "-----------------------%s %f %lld\n";
// A repeated seek refused (the two models).
inline constexpr char kSeekRepeated[] = "-----------------------%s %f same cmd!! return!! \n";
inline constexpr char kRequestSent[] = "-----------------------%s OK\n";  // vdp_Continue's PLAY went out
inline constexpr char kReplyWait[] = "-----------------------%s wait\n";  // waiting for the reply
inline constexpr char kReplyWaitError[] = "-----------------------%s wait error\n";  // no reply within the wait

// Client: set-up and teardown (client/setup.cpp).
inline constexpr char kSetupTestUrl[] = "-----------------------Test url, %s\n";
inline constexpr char kSetupCheck[] = ">> Setup check!!  th_running(%d) reply.code(%d)\n";
inline constexpr char kSetupFailedCode[] = ">> Setup Failed!! err(%d)\n";
inline constexpr char kSetupFailedNoPid[] = ">> Setup Failed!! a-pid=%d, v-pid=%d\n";
inline constexpr char kSetupDone[] = "-----------------------%s, Pause holding time %d sec %s\n";
inline constexpr char kSetupRecord[] = "sess %p, %p, %d\n";
inline constexpr char kTeardownNotSent[] = "------------------RET_TEARDOWN %d \n";
inline constexpr char kTeardownDone[] = "------------------RET_TEARDOWN %d OK\n";

// Client: the session description (client/sdp.cpp).
inline constexpr char kSdpDrm[] = "-----------------------DRM %d\n";
inline constexpr char kSdpDuration[] = "-----------------------duration %5.2f\n";
inline constexpr char kSdpDefaultDuration[] = "--------------------zv default set duration %f\n";
inline constexpr char kSdpIfr[] = "-----------------------ifr %d\n";
inline constexpr char kSdpVideoPidType[] = "-----------------------video pid %d, type %d\n";
inline constexpr char kSdpAudioPidType[] = "-----------------------audio pid %d, type %d\n";
inline constexpr char kSdpVideoPid[] = "-----------------------video pid %d\n";
inline constexpr char kSdpAudioPid[] = "-----------------------audio pid %d\n";
inline constexpr char kSdpFirstPts[] = "-----------------------firstpts %lld\n";
inline constexpr char kSdpKeepAlive[] = "-----------------------keep alive %d\n";

// Client: the delivery thread and its recovery (client/delivery.cpp, client/recovery.cpp).
inline constexpr char kDeliveryBye[] = "------------------%s RTCP_BYE\n";
inline constexpr char kDeliveryLastPush[] = "------------------%s Last Packet OnRecvData push tsPos=%d\n";
inline constexpr char kDeliveryLastPacket[] = "Last Packet tsPos = %d, tsPos-188[%02x]\n";
inline constexpr char kDeliveryFrEnd[] = "------------------RTCP_FR_END\n";
inline constexpr char kPlayReturnEvent[] = "------------------OnPlayReturn ERROR cd:%d, er:%d\n";
inline constexpr char kPlayReturnCode[] = "------------------OnPlayReturn ERROR code=%d\n";
inline constexpr char kRecoveryStart[] = "------------------ code[%d] Seek(-1) start\n";
inline constexpr char kRecoveryEnd[] = "------------------ code[%d] Seek(-1) end\n";
// The line that says why no more recoveries come.
inline constexpr char kRecoveryGivenUp[] = "------------------ code[%d] %d recoveries in a row failed, none until the next command\n";

// Client: start-up and configuration (client/init.cpp).
inline constexpr char kInitVersion[] = "## qmxrtsp.so ver[%s.%d]  compile date[%s %s] \n";
inline constexpr char kInitTestServer[] = "--- Load conf..Test Flag[%d] IP[%s] Port[%d]\n";
inline constexpr char kConfRead[] = "load_conf: read %s\n";  // which file was read (the README points users at it)
inline constexpr char kConfMissing[] = "load_conf: no configuration file %s, defaults kept\n";  // as kConfRead
inline constexpr char kConfFileLog[] = "FileLog %d\n";
inline constexpr char kConfPauseTime[] = "nPauseTime %d\n";
inline constexpr char kConfTestUrl[] = "TestURL %s\n";
inline constexpr char kConfTestServerIp[] = "testServerIP %s\n";
inline constexpr char kConfTestServerPort[] = "testServerPort %s\n";
// A name load_conf does not know, named once (the README shows them; the
// install test looks for them).
inline constexpr char kConfUnknownSection[] = "load_conf: unknown section [%s] in %s, ignored\n";
inline constexpr char kConfUnknownKey[] = "load_conf: unknown key %s in [%s] of %s, ignored\n";
inline constexpr char kConfKeyOutsideSection[] = "load_conf: key %s outside any section in %s, ignored\n";

// Engine: address and identity (engine/url.cpp, engine/agent.cpp).
inline constexpr char kUrl[] = "-------------------url %s\n";
inline constexpr char kUrlHost[] = "-------------------host %s\n";
inline constexpr char kUrlTestHost[] = "-------------------ch host %s\n";
inline constexpr char kUrlPort[] = "-------------------port %d\n";
inline constexpr char kUrlTestPort[] = "-------------------ch port %d\n";
inline constexpr char kAgentNoMac[] = "--- Not get MacAddress!!\n";
inline constexpr char kAgentInfo[] = "--- getAgentInfo : %s_%s_%s \n";

// Engine: connection, requests and replies (engine/transport.cpp, request.cpp, reply.cpp, play.cpp).
inline constexpr char kConnect[] = "----------------connect\n";
inline constexpr char kConnectError[] = "----------------connect error\n";
// _qmxrtsp_player_recv.
inline constexpr char kRecvTimeout[] = "-----------------------%s time(NULL) - lt >= p->param.soc_timeout %d \n";
// Both receivers.
inline constexpr char kRecvError[] = "-----------------------%s errno(%d) != EAGAIN && errno != EINTR ::%s\n";
inline constexpr char kRequestText[] = "\nQMXRTSP/RTSP: == c->s == \n%.*s";
inline constexpr char kRequestTextFirst[] = "\nQMXRTSP/RTSP: == c->s == 1\n%.*s";  // a request logged in two parts
inline constexpr char kRequestTextSecond[] = "\nQMXRTSP/RTSP: == c->s == 2\n%.*s";
inline constexpr char kReplyHead[] = "\nQMXRTSP/RTSP: == s->c ==\n%s";
// What stands in a logged reply body for the value of a DRM line (support/redact.cpp).
inline constexpr char kRedactedValue[] = "<%zu bytes>";
inline constexpr char kReplyBody[] = "\nQMXRTSP/RTSP: == s->c (body) ==\n%s";
// Every request on a connection that a half-sent one ended (the README quotes it).
inline constexpr char kRequestRefusedBroken[] = "QMXRTSP/RTSP: %s not sent: an earlier send on this connection failed\n";
inline constexpr char kReplyCseqMismatch[] = "QMXRTSP/RTSP: Sequence mismatch %u != %u\n";
inline constexpr char kReplyIgnoredAtStart[] = "bof == 1 reply.code=%d error >>>> Ignore! Ignore!\n";
inline constexpr char kPlayWithoutRange[] = "Rang.. not attach!! \n";

// Engine: the session thread and RTP/RTCP (engine/session.cpp, engine/rtp.cpp).
inline constexpr char kSessionConnected[] = "-------------------------------- connect ok\n";
inline constexpr char kSessionConnectError[] = "-------------------------------- connect error\n";
// Operators grep for it.
inline constexpr char kSessionGivesUp[] = "QMXRTSP/RTSP: session set-up failed %d times in a row (last status %d), giving up\n";
inline constexpr char kSessionPausedReport[] = "-----------------------%s _qmxrtsp_player_send_rr pause %d\n";
inline constexpr char kSessionPauseTimeout[] = "-----------------------%s pause_timeout\n";
inline constexpr char kSessionSilent[] = "-----------------------%s time(NULL) - lt >= p->param.soc_timeout %d\n";
inline constexpr char kSessionTeardownReconnect[] = "last cmd == TEARDOWN reconnect not setting END_OF_PLAYER_THREAD!\n";
inline constexpr char kSessionSocketErrorEvent[] = "RET_SOCKET_ERR..evnet 1\n";
inline constexpr char kSessionSocketErrorEnd[] = "RET_SOCKET_ERR..evnet! 2\n";
// Operators read it.
inline constexpr char kSessionReplyReceived[] = "QMXRTSP/RTSP: received RTSP REPLY for %s(CSeq=%u) %u ms\n";
inline constexpr char kSessionReplyWarning[] = "warning 2 ret=%d pause_state=%d  p->is_bof=%d\n";
inline constexpr char kRtcpReceived[] = "QMXRTSP/RTSP: received RTCP(%s/%u)\n";
inline constexpr char kRtpTotal[] = "-----------------------: total size %u bytes received(%uKbps), %u\n";
inline constexpr char kRtpWarning[] = "warning 1\n";
inline constexpr char kReceiverReport[] = "\nQMXRTSP/RTSP: Send RR(SSRC=[c:%08x, s:%08x], seq=[%u/%u], SR_NTP=%08x, DLSR=%.3fsec) return %d\n";

// Buffering: the queue (buffer/queue.cpp). The %s is the function's name.
inline constexpr char kQueueNodeFailed[] = "QMXRTSP/QUEUE: node(type=%d, size=%u) allocation failed (ret=%d)\n";
inline constexpr char kQueueBufferingEnd[] = "--- %s buffering %d end\n";
inline constexpr char kQueueBuffering[] = "--- %s buffering %d \n";
inline constexpr char kQueueRtcpBufferingEnd[] = "--- %s RTSP_DATA_RTCP buffering %d end\n";
inline constexpr char kQueueResetStart[] = "----------------------start queue reset\n";
inline constexpr char kQueueResetDone[] = "-------------------------start queue reset %d, %d\n";

// Buffering: transport-stream state and diagnostics (buffer/tsdemux.cpp, buffer/tsdiag.cpp).
inline constexpr char kTsBrokenProgramRemoved[] = "QMXRTSP/MP2T: stream broken by program removed (prog: pid=%u, st=%u)\n";
inline constexpr char kTsBrokenCounter[] = "QMXRTSP/MP2T: stream broken by counter (prog: pid=%u, st=%u, %u != %u)\n";
inline constexpr char kTsBrokenTimestamp[] = "QMXRTSP/MP2T: stream broken by timestamp diff (prog: pid=%u, st=%u, %lld -> %lld)\n";
inline constexpr char kTsBrokenNewPlay[] = "QMXRTSP/MP2T: stream broken by new play\n";
inline constexpr char kTsBase[] = "QMXRTSP/MP2T: stream base=%02d:%02d:%02d.%03d(%lld)\n";
inline constexpr char kTsSyncError[] = "QMXRTSP/MP2T: MPEG2TS SYNC(0x47 != %02x) ERROR tsp(%p), p(%p), %u\n";
inline constexpr char kTsFirstTimestamp[] = "------------------%4d %9.2f %6d, %6d\n";
inline constexpr char kTsCounterJump[] = "------------------%4d last %2d cur %2d, %d, (%6d/%6d)\n";

// Support: the resource monitor (support/monitor.cpp).
inline constexpr char kMonitorUsage[] = "usage %3.1f, vmRSS %7u, fdCnt %3u\n";

}  // namespace qmx::log_lines
