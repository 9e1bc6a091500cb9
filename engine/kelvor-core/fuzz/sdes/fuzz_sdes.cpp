// a=crypto values from outside: read, understand, print, read again. What reads must
// print to a value that reads the same; what is understood must write a line that is
// understood as the same policy; and pairing the line against one of ours never
// fails in any way but the plan's own errors.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "kelvor-core/sdp/base64.hpp"
#include "kelvor-core/sdp/crypto.hpp"
#include "kelvor-core/sdp/plan.hpp"

using namespace kelvor;
using namespace kelvor::sdp;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

void base64_round_trip(std::string_view text) {
    crypto::SecureBuffer decoded;
    if (!base64::decode_into(text, decoded)) {
        check(decoded.empty());
        return;
    }
    plan::SecretText encoded;
    base64::encode_into(decoded.bytes(), encoded);
    crypto::SecureBuffer again;
    check(base64::decode_into(encoded.view(), again));
    check(again == decoded);
}

void pair_with_ours(const std::string& value) {
    MediaDescription ours("audio", 4000, "RTP/SAVP", {"0"});
    ours.attributes.push_back(
        Attribute::with_value("crypto", "1 AES_CM_128_HMAC_SHA1_80 inline:PS1uQCVeeCFCanVmcjkpPywjNWhcYD0mXXtxaVBR"));
    MediaDescription theirs("audio", 5000, "RTP/SAVP", {"0"});
    theirs.attributes.push_back(Attribute::with_value("crypto", value));
    auto keys = plan::keying(ours, {}, theirs, 0);
    if (!keys) {
        check(keys.error().is<SdpError::CryptoNotOffered>() || keys.error().is<SdpError::CryptoKeyReused>() ||
              keys.error().is<SdpError::CryptoMissing>());
        return;
    }
    check(keys->has_value());
    const auto* sdes = (*keys)->get<plan::Keying::Sdes>();
    check(sdes != nullptr && sdes->remote.tag == 1 && sdes->remote.suite == plan::CryptoSuite::AesCm128HmacSha1_80);
    check(!sdes->remote.session_params.wsh || *sdes->remote.session_params.wsh <= plan::max_replay_window);
    check(!sdes->remote.session_params.unencrypted_srtp && !sdes->remote.session_params.unauthenticated_srtp);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string value(reinterpret_cast<const char*>(data), size);

    auto line = plan::Crypto::parse(value);
    if (line) {
        const plan::SecretText printed = line->to_value();
        auto again = plan::Crypto::parse(printed.view());
        check(again.has_value() && *again == *line);
        check(again->to_value() == printed);

        if (auto policy = line->policy()) {
            check(!policy->inlines.empty());
            for (const auto& key : policy->inlines) {
                check(key.key_salt.bytes().size() == policy->suite.key_length() + policy->suite.salt_length());
                check(key.key_salt.key_length() == policy->suite.key_length());
                check(!key.lifetime || (*key.lifetime >= 1 && *key.lifetime <= (std::uint64_t{1} << 31)));
                check(!key.mki || (key.mki->length >= 1 && key.mki->length <= 128));
            }
            const plan::Crypto written = policy->to_crypto();
            auto understood = written.policy();
            check(understood.has_value() && *understood == *policy);
            auto reread = plan::Crypto::parse(written.to_value().view());
            check(reread.has_value() && reread->policy() == policy);
        }
        // Each key parameter's key text, alone.
        std::string_view rest = line->key_params.view();
        const auto colon = rest.find(':');
        if (colon != std::string_view::npos) {
            rest.remove_prefix(colon + 1);
            base64_round_trip(rest.substr(0, rest.find_first_of("|;")));
        }
    } else {
        base64_round_trip(value);
    }
    pair_with_ours(value);
    return 0;
}
