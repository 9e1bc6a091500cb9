// The statics of a call's media, the engine's audio devices, local conferences and calls
// over the fake engine: each makes exactly its own C call with its arguments in the C
// function's order and texts lent with their lengths, returns what the engine wrote, and
// throws a refusal, busy included, without retrying. Those whose C function the engine
// library lacks throw notSupported without reaching it.
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "binding/statics/call_statics.hpp"
#include "binding/statics/media_statics.hpp"
#include "fake_kelvor.hpp"

namespace {

using fake_kelvor::Call;
using fake_kelvor::num;
using fake_kelvor::some;
using fake_kelvor::text;

// The tests run the statics against a scripted fake engine and look at both directions of the
// boundary: what reaches the engine and what comes back. One test walks a table, logging the call
// each entry makes and comparing it with the expected one. The others install handlers with
// `fake_kelvor::on`, which read arguments and write results by position, or refuse. Those
// positions are the ones the table's expected calls spell out, so a changed C signature touches
// both. The fake is shared by the whole process rather than held in the fixture, so `SetUp` resets
// it ahead of a test and `madeBy` resets it again ahead of an entry.
struct MediaCallStatics : ::testing::Test {
    void SetUp() override { fake_kelvor::reset(); }
};

// The calls a static made, without the process's own interface check when it came first.
std::vector<Call> madeBy(const std::function<void()>& invoke) {
    // Empties the log, so that `made` afterwards holds what this one invocation caused. Without it
    // the table's second entry would also see the first one's call, and its check for exactly one
    // call would fail.
    fake_kelvor::reset();
    invoke();
    // Handed back by value, so the caller's list stays good when the next entry resets the fake.
    return fake_kelvor::made();
}

// One table entry. `what` is only the label in a failure message and need not be unique: "ring"
// names both the call static and the audio one, which the function name in `expected` tells apart.
struct Row {
    const char* what;
    // The lambdas in the table capture nothing. They can still use the test's buffers and records
    // because those have static storage, so a new entry that needs another object needs another
    // static one.
    std::function<void()> invoke;
    // The C function's name, then its arguments by position. `num` pins a number, `text` pins a
    // pointer and its length as one entry, `ptr` pins an address, and `some` stands for a pointer
    // whose address is not pinned. A buffer of samples takes two entries, `some()` and then `num`
    // with its length.
    Call expected;
};

// This test installs no handlers and throws the results away with a cast to void, since only the
// outgoing call matters here; what comes back is checked in the next test.
TEST_F(MediaCallStatics, EachMakesItsOwnCallWithItsArgumentsInOrder) {
    // Used both as input and as a buffer to be written. Entries that lend `first(80)` expect 80
    // and those that lend the whole array expect 160. In "mix", which takes two sample buffers,
    // the different lengths show which buffer landed in which place.
    static std::array<std::int16_t, 160> samples{};
    // Readable bytes, so the expected call can say `text("RTP")`. The array has no terminating
    // zero, so the length of three has to come from the span and not from a search for the end.
    static const std::uint8_t rtp[] = {'R', 'T', 'P'};
    // Arrives as `text("v=0")`. The entry "ring without early media" passes `{}` in its place and
    // expects `text("")`: a missing description still takes its position in the call, as an empty
    // text.
    static const std::uint8_t sdp[] = {'v', '=', '0'};
    static kelvor_media_packet_t packet{};
    static kelvor_path_candidate_t candidate{};
    // The length that reaches the engine is that of the span lent, not of this array: the
    // conference URI entry lends all of it and expects 256, the identity text entry lends
    // `first(64)` and expects 64, and the device entry lends 200.
    static std::array<char, 256> buffer{};
    // Header fields given with a description do not appear as arguments of their own: "ring with
    // media" expects the engine, the call, the description and the time. `callSetHeaders` differs,
    // as its list goes across as a pointer and a count, here `num(1)`.
    static const std::vector<KelvorHeader> noHeaders;
    // The entries that lend this expect `some()` and not its address, because the engine is given
    // a different record from the caller's, one that carries the header list. The test of the
    // description's headers below shows this.
    static const auto config = Kelvor::sized<kelvor_call_config_t>();
    static const auto recording = Kelvor::sized<kelvor_recording_options_t>();
    // "record to" expects `ptr(&record)`, so this static has to lend the caller's own record and
    // not a copy of it. The lambda and the expected call must therefore mean the same object.
    static const auto record = Kelvor::sized<kelvor_record_config_t>();
    static const auto conference = Kelvor::sized<kelvor_local_conference_config_t>();
    static kelvor_audio_device_t device{};
    static const auto progress = Kelvor::sized<kelvor_progress_config_t>();
    static const auto consentTone = Kelvor::sized<kelvor_consent_tone_t>();
    // Not const, unlike the records above, because `audioDeviceAt` takes it as the place for the
    // name's length; it is the last `some()` of that entry.
    static std::size_t nameLength = 0;
    // Numbers are picked so that a mix-up shows. In `mediaStatistics(9, 1001)` exchanged arguments
    // would log `num(1001), num(9)` and fail, and the times differ from entry to entry, so a value
    // taken from a neighbour does not match. The same ids recur for the same role: 41 comes first
    // where an engine is meant, followed by 5 for the call and 6 for a second call.
    const Row rows[] = {
        // one call's media
        {"media info", [] { (void)Kelvor::mediaInfo(9); }, {"kelvor_media_info", {num(9), some()}}},
        {"media statistics", [] { (void)Kelvor::mediaStatistics(9, 1001); },
         {"kelvor_media_statistics", {num(9), num(1001), some()}}},
        {"capture", [] { Kelvor::mediaCapture(9, 1002, std::span(samples).first(80), packet); },
         {"kelvor_media_capture", {num(9), num(1002), some(), num(80), some()}}},
        {"playback", [] { (void)Kelvor::mediaPlayback(9, samples); },
         {"kelvor_media_playback", {num(9), some(), num(160), some(), some()}}},
        {"receive", [] { (void)Kelvor::mediaReceive(9, rtp, "192.0.2.8:40000", 1003); },
         {"kelvor_media_receive", {num(9), text("RTP"), text("192.0.2.8:40000"), num(1003), some()}}},
        {"poll transmit", [] { Kelvor::mediaPollTransmit(9, 1004, packet); },
         {"kelvor_media_poll_transmit", {num(9), num(1004), some()}}},
        {"poll rtcp", [] { Kelvor::mediaPollRtcp(9, 1005, packet); },
         {"kelvor_media_poll_rtcp", {num(9), num(1005), some()}}},
        {"poll recording", [] { (void)Kelvor::mediaPollRecording(9, packet); },
         {"kelvor_media_poll_recording", {num(9), some(), some()}}},
        {"app rate", [] { Kelvor::mediaSetAppRate(9, 48000); }, {"kelvor_media_set_app_rate", {num(9), num(48000)}}},
        {"encryption count", [] { (void)Kelvor::mediaEncryptionCount(9); },
         {"kelvor_media_encryption_count", {num(9), some()}}},
        {"encryption at", [] { (void)Kelvor::mediaEncryptionAt(9, 1); },
         {"kelvor_media_encryption_at", {num(9), num(1), some()}}},
        {"path candidate count", [] { (void)Kelvor::mediaPathCandidateCount(9); },
         {"kelvor_media_path_candidate_count", {num(9), some()}}},
        {"path candidate at", [] { Kelvor::mediaPathCandidateAt(9, 2, candidate); },
         {"kelvor_media_path_candidate_at", {num(9), num(2), some()}}},
        {"codec candidate count", [] { (void)Kelvor::mediaCodecCandidateCount(9); },
         {"kelvor_media_codec_candidate_count", {num(9), some()}}},
        {"codec candidate at", [] { (void)Kelvor::mediaCodecCandidateAt(9, 3); },
         {"kelvor_media_codec_candidate_at", {num(9), num(3), some()}}},
        {"attach processor", [] { Kelvor::mediaAttachProcessor(9, nullptr, &buffer); },
         {"kelvor_media_attach_processor", {num(9), fake_kelvor::null(), some()}}},
        {"detach processor", [] { (void)Kelvor::mediaDetachProcessor(9); },
         {"kelvor_media_detach_processor", {num(9), some()}}},
        {"reset processor", [] { (void)Kelvor::mediaResetProcessor(9); },
         {"kelvor_media_reset_processor", {num(9), some()}}},
        {"dialling", [] { (void)Kelvor::mediaDialling(9); }, {"kelvor_media_dialling", {num(9), some(), some()}}},
        {"stop dialling", [] { Kelvor::mediaStopDialling(9); }, {"kelvor_media_stop_dialling", {num(9)}}},
        {"release", [] { Kelvor::mediaRelease(9); }, {"kelvor_media_release", {num(9)}}},
        {"send text", [] { Kelvor::mediaSendText(9, "hi"); }, {"kelvor_media_send_text", {num(9), text("hi")}}},
        {"receive text", [] { (void)Kelvor::mediaReceiveText(9, rtp, "192.0.2.8:40002", 1008); },
         {"kelvor_media_receive_text", {num(9), text("RTP"), text("192.0.2.8:40002"), num(1008), some()}}},
        {"poll text", [] { Kelvor::mediaPollText(9, 1009, packet); },
         {"kelvor_media_poll_text", {num(9), num(1009), some()}}},
        {"mix", [] { Kelvor::mediaMix(9, 10, 1090, std::span(samples).first(80), samples, packet, packet); },
         {"kelvor_media_mix", {num(9), num(10), num(1090), some(), num(80), some(), num(160), some(), some()}}},
        {"record start", [] { Kelvor::mediaRecordStart(9, "/tmp/a.wav"); },
         {"kelvor_media_record_start", {num(9), text("/tmp/a.wav")}}},
        {"record start with", [] { Kelvor::mediaRecordStartWith(9, "/tmp/a.opus", recording); },
         {"kelvor_media_record_start_with", {num(9), text("/tmp/a.opus"), some()}}},
        {"record state", [] { (void)Kelvor::mediaRecordState(9); },
         {"kelvor_media_record_state", {num(9), some(), some()}}},
        {"record stop", [] { Kelvor::mediaRecordStop(9); }, {"kelvor_media_record_stop", {num(9)}}},
        {"readdress", [] { Kelvor::callMediaReaddress(41, 5, "10.0.0.2:40002", "203.0.113.4:61000", 1006); },
         {"kelvor_call_media_readdress",
          {num(41), num(5), text("10.0.0.2:40002"), text("203.0.113.4:61000"), num(1006)}}},
        {"readdress without a public address", [] { Kelvor::callMediaReaddress(41, 5, "10.0.0.2:40002", "", 1007); },
         {"kelvor_call_media_readdress", {num(41), num(5), text("10.0.0.2:40002"), text(""), num(1007)}}},
        // calls
        {"ring", [] { Kelvor::callRing(41, 5, sdp, 1010); }, {"kelvor_call_ring", {num(41), num(5), text("v=0"), num(1010)}}},
        {"ring without early media", [] { Kelvor::callRing(41, 5, {}, 1011); },
         {"kelvor_call_ring", {num(41), num(5), text(""), num(1011)}}},
        {"ring with media", [] { Kelvor::callRingMedia(41, 5, config, noHeaders, 1012); },
         {"kelvor_call_ring_media", {num(41), num(5), some(), num(1012)}}},
        {"answer", [] { Kelvor::callAnswer(41, 5, sdp, 1013); },
         {"kelvor_call_answer", {num(41), num(5), text("v=0"), num(1013)}}},
        {"answer with", [] { Kelvor::callAnswerWith(41, 5, config, noHeaders, 1014); },
         {"kelvor_call_answer_with", {num(41), num(5), some(), num(1014)}}},
        {"answer media", [] { Kelvor::callAnswerMedia(41, 5, "10.0.0.2:40000", 1015); },
         {"kelvor_call_answer_media", {num(41), num(5), text("10.0.0.2:40000"), num(1015)}}},
        {"reject", [] { Kelvor::callReject(41, 5, 486, 1016); },
         {"kelvor_call_reject", {num(41), num(5), num(486), num(1016)}}},
        {"redirect", [] { Kelvor::callRedirect(41, 5, 302, "sip:a@x,sip:b@y", "Moved", 1017); },
         {"kelvor_call_redirect",
          {num(41), num(5), num(302), text("sip:a@x,sip:b@y"), text("Moved"), num(1017)}}},
        {"set headers", [] { Kelvor::callSetHeaders(41, 5, std::vector<KelvorHeader>{{"X-A", "1"}}); },
         {"kelvor_call_set_headers", {num(41), num(5), some(), num(1)}}},
        {"hang up", [] { Kelvor::callHangup(41, 5, 1018); }, {"kelvor_call_hangup", {num(41), num(5), num(1018)}}},
        {"hang up for", [] { Kelvor::callHangupFor(41, 5, 0, 16, "", 1019); },
         {"kelvor_call_hangup_for", {num(41), num(5), num(0), num(16), text(""), num(1019)}}},
        {"hang up for with a text", [] { Kelvor::callHangupFor(41, 5, 200, 0, "Call completed elsewhere", 1020); },
         {"kelvor_call_hangup_for",
          {num(41), num(5), num(200), num(0), text("Call completed elsewhere"), num(1020)}}},
        {"hold", [] { Kelvor::callHold(41, 5, 1021); }, {"kelvor_call_hold", {num(41), num(5), num(1021)}}},
        {"transfer", [] { Kelvor::callTransfer(41, 5, "sip:carol@example.com", 1031); },
         {"kelvor_call_transfer", {num(41), num(5), text("sip:carol@example.com"), num(1031)}}},
        {"transfer to", [] { Kelvor::callTransferTo(41, 5, 6, 1032); },
         {"kelvor_call_transfer_to", {num(41), num(5), num(6), num(1032)}}},
        {"accept transfer placed", [] { Kelvor::callAcceptTransferPlaced(41, 5, 6, 1033); },
         {"kelvor_call_accept_transfer_placed", {num(41), num(5), num(6), num(1033)}}},
        {"reject transfer", [] { Kelvor::callRejectTransfer(41, 5, 603, 1034); },
         {"kelvor_call_reject_transfer", {num(41), num(5), num(603), num(1034)}}},
        {"consult", [] { (void)Kelvor::callConsult(41, 5, config, noHeaders, 1035); },
         {"kelvor_call_consult", {num(41), num(5), some(), some(), num(1035)}}},
        {"accept transfer", [] { (void)Kelvor::callAcceptTransfer(41, 5, config, noHeaders, 1036); },
         {"kelvor_call_accept_transfer", {num(41), num(5), some(), some(), num(1036)}}},
        {"resume", [] { Kelvor::callResume(41, 5, 1022); }, {"kelvor_call_resume", {num(41), num(5), num(1022)}}},
        {"hold state", [] { (void)Kelvor::callHoldState(41, 5); },
         {"kelvor_call_hold_state", {num(41), num(5), some(), some()}}},
        {"state", [] { (void)Kelvor::callState(41, 5); }, {"kelvor_call_state", {num(41), num(5), some()}}},
        {"media", [] { (void)Kelvor::callMedia(41, 5); }, {"kelvor_call_media", {num(41), num(5), some()}}},
        {"change codecs", [] { Kelvor::callChangeCodecs(41, 5, "opus,pcmu", 1023); },
         {"kelvor_call_change_codecs", {num(41), num(5), text("opus,pcmu"), num(1023)}}},
        {"accept session", [] { Kelvor::callAcceptSession(41, 5, sdp, 1024); },
         {"kelvor_call_accept_session", {num(41), num(5), text("v=0"), num(1024)}}},
        {"reject session", [] { Kelvor::callRejectSession(41, 5, 488, 1025); },
         {"kelvor_call_reject_session", {num(41), num(5), num(488), num(1025)}}},
        {"send digits", [] { Kelvor::callSendDtmf(41, 5, "12#", 2, 120, 1026); },
         {"kelvor_call_send_dtmf", {num(41), num(5), text("12#"), num(2), num(120), num(1026)}}},
        {"focus", [] { Kelvor::callSetFocus(41, 5, 1); }, {"kelvor_call_set_focus", {num(41), num(5), num(1)}}},
        {"restart ice", [] { Kelvor::callRestartIce(41, 5, 1091); },
         {"kelvor_call_restart_ice", {num(41), num(5), num(1091)}}},
        {"digit detection", [] { Kelvor::callDtmfDetection(41, 5, 2); },
         {"kelvor_call_dtmf_detection", {num(41), num(5), num(2)}}},
        {"progress", [] { Kelvor::callDetectProgress(41, 5, progress); },
         {"kelvor_call_detect_progress", {num(41), num(5), some()}}},
        {"consent tone", [] { Kelvor::callConsentTone(41, 5, consentTone); },
         {"kelvor_call_consent_tone", {num(41), num(5), some()}}},
        {"join", [] { Kelvor::callJoin(41, 5, 6); }, {"kelvor_call_join", {num(41), num(5), num(6)}}},
        {"leave", [] { Kelvor::callLeave(41, 5); }, {"kelvor_call_leave", {num(41), num(5)}}},
        {"conference uri", [] { (void)Kelvor::callConferenceUri(41, 5, buffer); },
         {"kelvor_call_conference_uri", {num(41), num(5), some(), num(256), some()}}},
        {"subscribe conference", [] { (void)Kelvor::callSubscribeConference(41, 5, 1027); },
         {"kelvor_call_subscribe_conference", {num(41), num(5), some(), num(1027)}}},
        {"certificate", [] { Kelvor::callStirCertificate(41, 5, rtp, 1028); },
         {"kelvor_call_stir_certificate", {num(41), num(5), text("RTP"), num(1028)}}},
        {"identity text", [] { (void)Kelvor::callIdentityText(41, 5, 2, 3, std::span(buffer).first(64)); },
         {"kelvor_call_identity_text", {num(41), num(5), num(2), num(3), some(), num(64), some()}}},
        {"record to", [] { (void)Kelvor::callRecordTo(41, 5, record, 1029); },
         {"kelvor_call_record_to", {num(41), num(5), fake_kelvor::ptr(&record), some(), num(1029)}}},
        {"stop recording to", [] { Kelvor::callStopRecordingTo(41, 5, 1030); },
         {"kelvor_call_stop_recording_to", {num(41), num(5), num(1030)}}},
        {"record json", [] { (void)Kelvor::callRecordJson(41, 5, buffer); },
         {"kelvor_call_record_json", {num(41), num(5), some(), num(256), some()}}},
        // the engine's own audio devices
        {"audio refresh", [] { (void)Kelvor::audioRefresh(41); }, {"kelvor_audio_refresh", {num(41), some()}}},
        {"audio device count", [] { (void)Kelvor::audioDeviceCount(41); },
         {"kelvor_audio_device_count", {num(41), some()}}},
        {"audio device at", [] { Kelvor::audioDeviceAt(41, 2, device, std::span(buffer).first(200), nameLength); },
         {"kelvor_audio_device_at", {num(41), num(2), some(), some(), num(200), some()}}},
        {"audio info", [] { (void)Kelvor::audioInfo(41); }, {"kelvor_audio_info", {num(41), some()}}},
        {"audio select", [] { Kelvor::audioSelect(41, 1, 2); }, {"kelvor_audio_select", {num(41), num(1), num(2)}}},
        {"audio selection", [] { (void)Kelvor::audioSelection(41, 3); },
         {"kelvor_audio_selection", {num(41), num(3), some(), some()}}},
        {"audio set gain", [] { Kelvor::audioSetGain(41, 1, 100); },
         {"kelvor_audio_set_gain", {num(41), num(1), num(100)}}},
        {"audio gain", [] { (void)Kelvor::audioGain(41, 2); }, {"kelvor_audio_gain", {num(41), num(2), some()}}},
        {"audio set muted", [] { Kelvor::audioSetMuted(41, 1, 1); },
         {"kelvor_audio_set_muted", {num(41), num(1), num(1)}}},
        {"audio muted", [] { (void)Kelvor::audioMuted(41, 1); }, {"kelvor_audio_muted", {num(41), num(1), some()}}},
        {"audio level", [] { (void)Kelvor::audioLevel(41, 2); }, {"kelvor_audio_level", {num(41), num(2), some()}}},
        {"echo cancellation", [] { Kelvor::audioSetSystemEchoCancellation(41, 2); },
         {"kelvor_audio_set_system_echo_cancellation", {num(41), num(2)}}},
        {"call gain", [] { Kelvor::audioCallSetGain(41, 5, 1, 100); },
         {"kelvor_audio_call_set_gain", {num(41), num(5), num(1), num(100)}}},
        {"call gain read", [] { (void)Kelvor::audioCallGain(41, 5, 2); },
         {"kelvor_audio_call_gain", {num(41), num(5), num(2), some()}}},
        {"call muted", [] { Kelvor::audioCallSetMuted(41, 5, 2, 1); },
         {"kelvor_audio_call_set_muted", {num(41), num(5), num(2), num(1)}}},
        {"call muted read", [] { (void)Kelvor::audioCallMuted(41, 5, 1); },
         {"kelvor_audio_call_muted", {num(41), num(5), num(1), some()}}},
        {"call level", [] { (void)Kelvor::audioCallLevel(41, 5, 1); },
         {"kelvor_audio_call_level", {num(41), num(5), num(1), some()}}},
        {"activate", [] { Kelvor::audioActivate(41); }, {"kelvor_audio_activate", {num(41)}}},
        {"deactivate", [] { Kelvor::audioDeactivate(41); }, {"kelvor_audio_deactivate", {num(41)}}},
        {"ring", [] { Kelvor::audioRing(41, std::span(samples).first(80), 16000, 1); },
         {"kelvor_audio_ring", {num(41), some(), num(80), num(16000), num(1)}}},
        {"stop ringing", [] { Kelvor::audioStopRinging(41); }, {"kelvor_audio_stop_ringing", {num(41)}}},
        // local conferences
        {"conference create", [] { (void)Kelvor::localConferenceCreate(41, conference); },
         {"kelvor_local_conference_create", {num(41), some(), some()}}},
        {"conference add", [] { Kelvor::localConferenceAdd(12, 5); },
         {"kelvor_local_conference_add", {num(12), num(5)}}},
        {"conference remove", [] { Kelvor::localConferenceRemove(12, 5); },
         {"kelvor_local_conference_remove", {num(12), num(5)}}},
        {"conference muted", [] { Kelvor::localConferenceSetMuted(12, 5, 1, 1); },
         {"kelvor_local_conference_set_muted", {num(12), num(5), num(1), num(1)}}},
        {"conference gain", [] { Kelvor::localConferenceSetGain(12, 5, 2, 300); },
         {"kelvor_local_conference_set_gain", {num(12), num(5), num(2), num(300)}}},
        {"conference info", [] { (void)Kelvor::localConferenceInfo(12); },
         {"kelvor_local_conference_info", {num(12), some()}}},
        {"conference member", [] { (void)Kelvor::localConferenceMemberAt(12, 1); },
         {"kelvor_local_conference_member_at", {num(12), num(1), some()}}},
        {"conference talker", [] { (void)Kelvor::localConferenceTalkerAt(12, 0); },
         {"kelvor_local_conference_talker_at", {num(12), num(0), some()}}},
        {"conference tick", [] { (void)Kelvor::localConferenceTick(12, 1040, std::span(samples).first(120), samples); },
         {"kelvor_local_conference_tick", {num(12), num(1040), some(), num(120), some(), num(160), some()}}},
        {"conference transmit", [] { (void)Kelvor::localConferencePollTransmit(12, packet); },
         {"kelvor_local_conference_poll_transmit", {num(12), some(), some()}}},
        {"conference record", [] { Kelvor::localConferenceRecordStart(12, "/tmp/c.wav", recording); },
         {"kelvor_local_conference_record_start", {num(12), text("/tmp/c.wav"), some()}}},
        {"conference record stop", [] { Kelvor::localConferenceRecordStop(12); },
         {"kelvor_local_conference_record_stop", {num(12)}}},
        {"conference destroy", [] { Kelvor::localConferenceDestroy(12); },
         {"kelvor_local_conference_destroy", {num(12)}}},
    };
    // Entries are independent of each other, as `madeBy` resets the fake for each, so they can be
    // added or moved freely.
    for (const auto& row : rows) {
        const auto made = madeBy(row.invoke);
        // Fatal, and ahead of the next check, because `front` on an empty list is undefined. It
        // also catches a static that makes a second call, for example a retry. A failure here ends
        // the test, so later entries do not run.
        ASSERT_EQ(made.size(), 1u) << row.what;
        // Not fatal: a wrong argument in one entry is reported with its label and the remaining
        // entries are still checked.
        EXPECT_EQ(made.front(), row.expected) << row.what;
    }
}

// Where a static returns two values, its handler writes two different ones, so values returned in
// the wrong order fail the checks below.
TEST_F(MediaCallStatics, OutValuesComeBackAsTheEngineWroteThemAndInTheirOrder) {
    // Positions follow the table's playback entry: 0 is the media, 1 the samples, 2 their length,
    // 3 the count written and 4 the source. The handler reports 80 of the 160 samples lent, as an
    // engine with less to give would.
    fake_kelvor::on("kelvor_media_playback", [](const Call& c) -> std::uint32_t {
        auto* samples = c.out<std::int16_t>(1);
        // Starts at 1, so a written sample is never zero. The buffer is zeroed beforehand, which
        // makes index 79 hold 80 and leaves index 80 at 0, and so marks exactly where writing
        // stopped.
        for (std::size_t i = 0; i < 80; ++i) samples[i] = static_cast<std::int16_t>(i + 1);
        *c.out<std::size_t>(3) = 80;
        *c.out<std::uint32_t>(4) = 2;
        // Zero is success: the static returns normally with what was written. A handler that
        // refuses instead makes the static throw, as the last test shows.
        return 0;
    });
    fake_kelvor::on("kelvor_call_hold_state", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(2) = 1;  // held here
        *c.out<std::uint32_t>(3) = 0;
        return 0;
    });
    // The two results have different widths, 32 bits for the state and `size_t` for the count, so
    // each must be written through a pointer of its own type.
    fake_kelvor::on("kelvor_media_dialling", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(1) = 1;
        *c.out<std::size_t>(2) = 4;
        return 0;
    });
    fake_kelvor::on("kelvor_media_info", [](const Call& c) -> std::uint32_t {
        auto* info = c.out<kelvor_media_info_t>(1);
        // Checked inside the handler, since the static has to fill in the size before the call is
        // made; after the return it would be too late to tell.
        EXPECT_EQ(info->size, sizeof(kelvor_media_info_t));
        info->sample_rate = 16000;
        return 0;
    });
    // Position 4 although the C function takes more parameters: the packet and the address each
    // count as one entry with their lengths, so the order is media, packet, address, time, result.
    fake_kelvor::on("kelvor_media_receive", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(4) = 3;
        return 0;
    });
    // The value is 2 * 2^32 + 7, too large for 32 bits. If the static narrowed it anywhere on the
    // way back, the caller would get 7 and the comparison would fail.
    fake_kelvor::on("kelvor_call_subscribe_conference", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint64_t>(2) = 0x200000007;
        return 0;
    });
    fake_kelvor::on("kelvor_media_record_state", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(1) = 1;
        *c.out<std::uint64_t>(2) = 4321;
        return 0;
    });
    // The same positions as for `kelvor_media_receive`, but a different result, 1 against 3, so
    // the two statics cannot be taken for each other.
    fake_kelvor::on("kelvor_media_receive_text", [](const Call& c) -> std::uint32_t {
        *c.out<std::uint32_t>(4) = 1;
        return 0;
    });

    // Must be zeroed, as the check on `samples[80]` relies on the part the engine did not write
    // still being 0.
    std::array<std::int16_t, 160> samples{};
    const auto played = Kelvor::mediaPlayback(9, samples);
    EXPECT_EQ(played.written, 80);
    EXPECT_EQ(played.source, 2u);
    EXPECT_EQ(samples[0], 1);
    EXPECT_EQ(samples[79], 80);
    // The first sample past the count written: the static must leave the rest of the caller's
    // buffer alone and not pad or clear it.
    EXPECT_EQ(samples[80], 0);
    // The pair keeps the C function's order, position 2 first and position 3 second, so the
    // held-here flag comes first.
    EXPECT_EQ(Kelvor::callHoldState(41, 5), std::pair(1u, 0u));
    const auto dialling = Kelvor::mediaDialling(9);
    EXPECT_EQ(dialling.dialling, 1u);
    EXPECT_EQ(dialling.waiting, 4);
    EXPECT_EQ(Kelvor::mediaInfo(9).sample_rate, 16000u);
    // One byte and a short address are enough, since the handlers for both receive functions look
    // at neither; only the result on the way back counts here.
    const std::uint8_t data[] = {0x80};
    EXPECT_EQ(Kelvor::mediaReceive(9, data, "a:1", 1), 3u);
    EXPECT_EQ(Kelvor::callSubscribeConference(41, 5, 1), 0x200000007u);
    const auto recording = Kelvor::mediaRecordState(9);
    EXPECT_EQ(recording.recording, 1u);
    EXPECT_EQ(recording.recordedMs, 4321u);
    EXPECT_EQ(Kelvor::mediaReceiveText(9, data, "a:1", 1), 1u);
}

// The description's header fields come from the lent list, whatever the caller's record held.
TEST_F(MediaCallStatics, ADescriptionCarriesExactlyTheListsHeaders) {
    // What the handler saw, copied out as values. The texts are copied and no pointers are kept,
    // because what a static lends the engine need not outlive the call, while the checks run after
    // it.
    struct Seen {
        bool nullBase = false;
        std::size_t count = 0;
        std::vector<std::string> texts;
        std::string target;
    };
    Seen seen;
    // Captures `seen` by reference, so it may be called only while this test's frame is alive.
    // Position 2 is the description and position 3 receives the new call's id.
    fake_kelvor::on("kelvor_call_place", [&](const Call& c) -> std::uint32_t {
        const auto* config = c.out<const kelvor_call_config_t>(2);
        // Kept apart from the count, because an empty list must give a null base as well as a
        // length of zero; a leftover pointer with a zero length would otherwise go unnoticed.
        seen.nullBase = config->headers == nullptr;
        seen.count = config->headers_len;
        seen.target.assign(config->target, config->target_len);
        // With a length of zero the body does not run, so the null base of the empty case is never
        // read.
        for (std::size_t i = 0; i < config->headers_len; ++i) {
            const auto& h = config->headers[i];
            // Built from pointer and length, so a wrong length would show as a cut or overlong
            // text. The first entry of the second call becomes "X-First: one".
            seen.texts.emplace_back(std::string(h.name, h.name_len) + ": " + std::string(h.value, h.value_len));
        }
        *c.out<std::uint64_t>(3) = 77;
        return 0;
    });
    // A header planted in the caller's record; 7 is the length of "X-Stale". If the static passed
    // the record on unchanged, the engine would see a count of 1 and a base that is not null.
    static const kelvor_header_t stale{"X-Stale", 7, "1", 1};
    // The record keeps only a pointer into this string, so it must live and stay unchanged until
    // the last `callPlace`.
    const std::string target = "sip:bob@example.com";
    auto config = Kelvor::sized<kelvor_call_config_t>();
    config.target = target.data();
    config.target_len = target.size();
    config.headers = &stale;
    config.headers_len = 1;

    // The empty list has to win over the planted header: the engine sees no headers at all, while
    // the target set beside it still arrives.
    EXPECT_EQ(Kelvor::callPlace(41, 3, config, {}, 5), 77u);
    EXPECT_TRUE(seen.nullBase);
    EXPECT_EQ(seen.count, 0u);
    EXPECT_EQ(seen.target, target);

    // Needed before the second call because `texts` is only ever appended to, and the flags and
    // counts of the first call would otherwise stand if the handler were not reached.
    seen = {};
    // The record still holds the planted header at this point, so comparing the whole list proves
    // that these two replace it and are not added to it, and that their order is kept.
    const std::vector<KelvorHeader> two{{"X-First", "one"}, {"X-Second", "two"}};
    EXPECT_EQ(Kelvor::callPlace(41, 3, config, two, 6), 77u);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"X-First: one", "X-Second: two"}));
    // The caller's record is left as it was.
    EXPECT_EQ(config.headers, &stale);
}

// The functions chosen include some with results to return, such as playback and hold state, and
// some with none, such as hang up, so both kinds of static are shown to throw.
TEST_F(MediaCallStatics, ARefusalBusyIncludedIsThrownAtOnceWithNoOutValue) {
    // These names must match the ones in `rows` below. A function listed there but not here would
    // not be refused, and its entry would fail with "no error".
    for (const char* f : {"kelvor_media_playback", "kelvor_media_poll_transmit", "kelvor_call_media_readdress",
                          "kelvor_call_hangup", "kelvor_call_hold_state"}) {
        // Status 6 is what must come out as `KelvorStatus::busy`, together with the same text.
        fake_kelvor::on(f, [](const Call&) { return fake_kelvor::refuse(6, "the stack is busy"); });
    }
    std::array<std::int16_t, 160> samples{};
    kelvor_media_packet_t packet = Kelvor::sized<kelvor_media_packet_t>();
    // The first two lambdas capture by reference because they use this test's own buffer and
    // packet, which outlive the table's use in the loop.
    const std::pair<const char*, std::function<void()>> rows[] = {
        {"kelvor_media_playback", [&] { (void)Kelvor::mediaPlayback(9, samples); }},
        {"kelvor_media_poll_transmit", [&] { Kelvor::mediaPollTransmit(9, 1, packet); }},
        {"kelvor_call_media_readdress", [] { Kelvor::callMediaReaddress(41, 5, "10.0.0.2:40000", "", 1); }},
        {"kelvor_call_hangup", [] { Kelvor::callHangup(41, 5, 1); }},
        {"kelvor_call_hold_state", [] { (void)Kelvor::callHoldState(41, 5); }},
    };
    for (const auto& [function, invoke] : rows) {
        // Written out instead of using a throw macro because the error's contents are compared
        // too. An exception of another type is not caught here and fails the test.
        try {
            invoke();
            // Reached only if the static returned normally, meaning that the refusal was
            // swallowed. It does not end the loop, so the other functions are still tried.
            ADD_FAILURE() << function << ": no error";
        } catch (const KelvorError& e) {
            EXPECT_EQ(e, KelvorError(KelvorStatus::busy, "the stack is busy")) << function;
        }
        // One means the static gave up at the first refusal; a single retry would make it 2. The
        // fake is not reset between entries, which works because the count is per function and
        // each entry uses a different one.
        EXPECT_EQ(fake_kelvor::count(function), 1u) << function;
    }
}

}  // namespace
