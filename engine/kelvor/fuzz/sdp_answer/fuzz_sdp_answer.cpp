// A far end's description, taken both as an offer this end answers and as the answer
// to this end's own offer: the answer writer, the key choice and plan settling must
// hold their shape whatever arrives.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kelvor-core/auth/key_source.hpp"
#include "kelvor-core/sdp/parse.hpp"
#include "kelvor-core/sdp/plan.hpp"
#include "kelvor/codec/catalog.hpp"
#include "kelvor/describe/describe.hpp"

namespace {

using namespace kelvor;
using codec::CodecCatalog;
using codec::SrtpPolicy;

// Aborts rather than using assert, so the test still holds when NDEBUG is defined, and the fuzzer
// sees a broken rule as a crash.
void check(bool ok) {
    if (!ok) std::abort();
}

// Five setups that each input is run through in turn: the defaults, offered SRTP with feedback,
// best-effort SRTP over a short codec list with one suite, DTLS or SDES with half-trickle ICE, and
// WebRTC. One description thereby reaches different branches of the key, ICE and answer code.
std::vector<CodecCatalog> catalogues() {
    std::vector<CodecCatalog> out;
    out.emplace_back();
    CodecCatalog offered;
    offered.srtp = SrtpPolicy::Offered;
    offered.feedback = true;
    out.push_back(offered);
    CodecCatalog best = *CodecCatalog::with_codecs(CodecCatalog{}, std::vector<std::string_view>{"PCMU", "G729", "L16/16000"});
    best.srtp = SrtpPolicy::BestEffort;
    best.srtp_suites = std::vector<codec::CryptoSuite>{codec::CryptoSuite::AesCm128HmacSha1_80};
    out.push_back(best);
    CodecCatalog both;
    both.srtp = SrtpPolicy::DtlsOrSdes;
    both.ice = codec::IceMode::Offered;
    both.ice_trickle = codec::TrickleMode::Half;
    out.push_back(both);
    CodecCatalog webrtc;
    webrtc.webrtc = true;
    out.push_back(webrtc);
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Static, so the catalogues are built on the first input and reused; the loop below takes them
    // by const reference and leaves them unchanged.
    static const std::vector<CodecCatalog> cats = catalogues();
    auto far = sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!far) return 0;

    // The seed is the same for every input, so a failing input does not depend on a fresh random
    // seed to fail again.
    std::array<std::uint8_t, 32> seed{};
    seed.fill(5);
    KeySource keys(seed);
    const SocketAddr media{IpAddr::v4(192, 0, 2, 10), 40000};
    const SocketAddr text{IpAddr::v4(192, 0, 2, 10), 40002};
    const engine::LocalIce ice{"ABCDEFGH", "abcdefghijklmnopqrstuvwx", {"1 1 UDP 1 192.0.2.10 40000 typ host"},
                               false, true, codec::TrickleMode::Half};
    constexpr std::string_view fingerprint = "sha-256 00:11";

    for (const CodecCatalog& c : cats) {
        // As an offer this end answers.
        (void)engine::best_effort_refuses(c, *far);
        auto key = keying::reoffer_keys(c, far->media, std::nullopt, keys);
        auto dtls = engine::dtls_lines(c, &*far, fingerprint);
        if (dtls) {
            auto answer = engine::write_answer(c, *far, media, 1, 1, key, *dtls, text);
            if (answer) {
                // An answer has one media line for each offered line, in the same order. The loop
                // relies on this when it compares line i of the answer with far->media[i].
                check(answer->media.size() == far->media.size());
                for (std::size_t i = 0; i < answer->media.size(); ++i) {
                    const auto& m = answer->media[i];
                    // Port 0 refuses a line. An accepted line must name one of the two local ports
                    // given to the writer, here 40000 for media or 40002 for text.
                    check(m.port == 0 || m.port == media.port || m.port == text.port);
                    if (m.port == 0) continue;
                    for (const auto& f : m.formats) {
                        // An accepted line may list just formats that read as numbers and that the
                        // offer listed on the same line: for an offer of 0 and 101, an answer with
                        // 8 fails here.
                        check(codec::format_number(f).has_value());
                        check(std::find(far->media[i].formats.begin(), far->media[i].formats.end(), f) !=
                              far->media[i].formats.end());
                    }
                }
                engine::describe_ice(*answer, &ice, &*far);
                engine::describe_line(*answer, c.webrtc, &*far, engine::draw_cname(keys), 7);
                const std::string written = answer->to_string();
                (void)answer->media_plan(*far, 0);
                // The written text is parsed again and settled like the original. Text that does
                // not parse is passed over, not counted as a failure.
                if (auto reread = sdp::parse(written)) (void)reread->media_plan(*far, 0);
            }
        }
        // As the answer to this end's own offer.
        auto own_dtls = engine::dtls_lines(c, nullptr, fingerprint);
        // Keys are drawn when the policy offers SRTP or the catalogue is WebRTC; otherwise the
        // offer is written without any.
        std::optional<std::vector<keying::SuiteKey>> offer_keys;
        if (c.srtp != SrtpPolicy::NotOffered || c.webrtc) offer_keys = keying::draw_offer_keys(c, keys);
        auto offer = engine::write_offer(c, media, 1, 1, std::move(offer_keys), own_dtls ? *own_dtls : std::nullopt, text);
        engine::describe_ice(offer, c.ice != codec::IceMode::Off ? &ice : nullptr, nullptr);
        engine::describe_line(offer, c.webrtc, nullptr, engine::draw_cname(keys), 7);
        if (auto plan = offer.media_plan(*far, 0); plan && *plan) {
            // An RTP payload type has seven bits, so a settled plan with 128 or more could not be
            // put in a packet header.
            check((*plan)->local_payload_type <= 127 && (*plan)->codec.rtpmap.payload_type <= 127);
            auto chosen = codec::codec_of((*plan)->codec.rtpmap);
            if (chosen && !far->media.empty()) (void)codec::candidates(c.codecs, far->media[0], *chosen);
        }
        codec::Payloads payloads;
        payloads.note(far->media);
        // However many formats the far end lists, the table of noted payloads must stop at 32
        // entries.
        check(payloads.size() <= 32);
        for (const auto& m : far->media) {
            (void)codec::named_in(m);
            if (auto t140 = codec::text::payload_named(m, "t140")) (void)codec::text::red_over(m, *t140);
            (void)keying::acceptable(m.attributes, std::nullopt);
        }
    }
    return 0;
}
