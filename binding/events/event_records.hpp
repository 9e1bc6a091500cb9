#pragma once
// The names the decoder and its tests give the later payload arms of `kelvor_event_t`: the
// records kelvor.h declares, under short names in a namespace of their own.
#include "binding/c/c_interface.hpp"

namespace KelvorRecords {

using nat_event = kelvor_nat_event_t;
using nat_relay_event = kelvor_nat_relay_event_t;
using referral_event = kelvor_referral_event_t;
using turn_stream_event = kelvor_turn_stream_event_t;
using audio_event = kelvor_audio_event_t;
using stun_server_event = kelvor_stun_server_event_t;
using verification_event = kelvor_verification_event_t;
using progress_event = kelvor_progress_event_t;
using conference_event = kelvor_conference_event_t;
using text_event = kelvor_text_event_t;
using presence_event = kelvor_presence_event_t;
using local_conference_event = kelvor_local_conference_event_t;
using locate_event = kelvor_locate_event_t;
using challenge_event = kelvor_challenge_event_t;
using token_event = kelvor_token_event_t;
using network_test_event = kelvor_network_test_event_t;

}  // namespace KelvorRecords
