/*
 * Drives one Binding request through retransmissions, challenges and the final answer, without
 * reading a clock or touching a socket. start clears the previous exchange and calls send, which
 * builds the request and arms the deadline; on_timeout re-arms it or gives up, and on_datagram
 * ends the exchange or hands a 401 or 438 to on_challenge. After Challenged the caller supplies a
 * key and calls send again, while challenge_ and challenges_ carry over so that repeated refusals
 * come to an end.
 */
#include "kelvor-nat/stun/binding.hpp"

#include <algorithm>

namespace kelvor::nat::stun {

namespace {
constexpr Duration kMaxWait{600, 0};

BindingProgress progress(BindingProgress::Kind kind) {
    BindingProgress p;
    p.kind = kind;
    return p;
}

int base64_value(std::uint8_t c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}
}  // namespace

Key Key::derive(Algorithm algorithm, Bytes username, Bytes realm, const Password& password) {
    crypto::SecureBuffer text;
    // The two extra bytes are the colons.
    text.reserve(username.size() + realm.size() + password.bytes().size() + 2);
    text.append(username);
    text.push_back(':');
    text.append(realm);
    text.push_back(':');
    text.append(password.bytes());
    Key k;
    k.algorithm_ = algorithm;
    if (algorithm == Algorithm::Md5) {
        auto d = crypto::md5(text.bytes());
        k.bytes_ = crypto::SecureBuffer(Bytes(d));
        // The digest is a plain local, so it is wiped once the SecureBuffer holds its own copy.
        crypto::secure_wipe(d);
    } else {
        auto d = crypto::sha256(text.bytes());
        k.bytes_ = crypto::SecureBuffer(Bytes(d));
        crypto::secure_wipe(d);
    }
    return k;
}

namespace binding {

Wait retransmit_wait(Duration rto, std::uint32_t n, std::uint32_t max_sends, std::uint32_t last_wait) {
    Wait w;
    if (n < max_sends) {
        // With an rto of 500 ms, 7 sends and a last wait of 16, the waits are 0.5, 1, 2, 4, 8 and
        // 16 s, then 8 s after the seventh send. An n of 0 counts as 1.
        w.wait = backoff(rto, std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 16));
    } else {
        w.last = true;
        w.wait = times(rto, last_wait);
    }
    w.wait = min_duration(w.wait, kMaxWait);
    return w;
}

std::uint32_t security_features(Bytes nonce) {
    static constexpr char kCookie[] = "obMatJos2";
    // 13 is the 9 cookie characters plus 4 base64 characters of 6 bits. After the cookie, "gAAA"
    // gives 32, 0, 0, 0, which is 32 << 18 = 0x800000, the password algorithms bit.
    if (nonce.size() < 13 || !std::equal(kCookie, kCookie + 9, nonce.begin())) return 0;
    std::uint32_t v = 0;
    for (std::size_t i = 9; i < 13; ++i) {
        const int d = base64_value(nonce[i]);
        if (d < 0) return 0;
        v = (v << 6) | static_cast<std::uint32_t>(d);
    }
    return v;
}

bool response_is_authentic(const Message& message, const Key& key) {
    const Verification sha = message.verify_integrity_sha256(key.bytes());
    // A SHA-256 MAC that is present but wrong settles the matter; there is no fallback to the
    // SHA-1 one.
    if (sha != Verification::Absent) return sha == Verification::Valid;
    return message.verify_integrity(key.bytes()) == Verification::Valid;
}

bool is_unsigned_bad_request(const Message& message) {
    if (message.message_class() != Class::Error) return false;
    auto e = message.error_code();
    return e && e->code == 400 && !message.locate(attr::MessageIntegrity) &&
           !message.locate(attr::MessageIntegritySha256);
}

}  // namespace binding

BindingClient::BindingClient(BindingConfig config) : config_(std::move(config)) {}

BindingProgress BindingClient::start(const TransactionId& id, Instant now) {
    key_.reset();
    challenge_.reset();
    challenges_ = 0;
    mapped_.reset();
    integrity_failed_ = false;
    return send(id, now, std::nullopt);
}

BindingProgress BindingClient::fail(BindingFailure::Kind kind, std::uint16_t code) {
    state_ = State::Done;
    deadline_.reset();
    BindingProgress p;
    p.kind = BindingProgress::Kind::Failed;
    p.failure.kind = kind;
    p.failure.code = code;
    return p;
}

// Also the second step after a challenge: the caller passes the challenge with its key filled in
// and the id for the new request. It leaves challenge_, challenges_ and integrity_failed_ alone,
// which start resets.
BindingProgress BindingClient::send(const TransactionId& id, Instant now, std::optional<Challenge> challenge) {
    MessageBuilder b(Class::Request, method::Binding, id);
    // The lambda stops at the first attribute the builder refuses, and that error is reported as
    // TooLarge.
    auto built = [&]() -> std::expected<void, BuildError> {
        if (config_.software) {
            if (auto r = b.add(attr::Software, crypto::as_bytes(*config_.software)); !r) return r;
        }
        if (challenge) {
            // These come before the integrity attribute because the builder refuses them after it.
            const Bytes user = config_.credentials ? Bytes(config_.credentials->username) : Bytes();
            if (auto r = b.add(attr::Username, user); !r) return r;
            if (auto r = b.add(attr::Realm, challenge->realm); !r) return r;
            if (auto r = b.add(attr::Nonce, challenge->nonce); !r) return r;
            const Bytes key = challenge->key ? challenge->key->bytes() : Bytes();
            if (!challenge->algorithms) {
                if (auto r = b.add_message_integrity(key); !r) return r;
            } else {
                if (auto r = b.add(attr::PasswordAlgorithms, *challenge->algorithms); !r) return r;
                // The algorithm number in two bytes, then a parameter length of zero.
                const std::uint8_t chosen[4] = {0, challenge->chosen == Algorithm::Md5 ? std::uint8_t{1} : std::uint8_t{2},
                                                0, 0};
                if (auto r = b.add(attr::PasswordAlgorithm, chosen); !r) return r;
                if (auto r = b.add_message_integrity_sha256(key); !r) return r;
            }
        }
        if (config_.fingerprint) return b.add_fingerprint();
        return {};
    }();
    if (!built) return fail(BindingFailure::Kind::TooLarge);
    request_ = b.take();
    id_ = id;
    // key_ matches the outstanding request: empty means it went out without a key, so on_datagram
    // skips the authenticity test.
    key_.reset();
    if (challenge && challenge->key) key_ = std::move(*challenge->key);
    state_ = State::Waiting;
    sends_ = 0;
    last_wait_ = false;
    arm(now);
    return progress(BindingProgress::Kind::Transmit);
}

void BindingClient::arm(Instant now) {
    // Counting first makes sends_ the number of the transmission whose wait is being set, starting
    // at 1.
    ++sends_;
    const auto w = binding::retransmit_wait(config_.rto, sends_, config_.max_sends, config_.last_wait);
    last_wait_ = w.last;
    deadline_ = now.plus(w.wait);
}

BindingProgress BindingClient::on_timeout(Instant now) {
    if (state_ != State::Waiting || !deadline_ || *deadline_ > now) return {};
    // The final wait has run out. An earlier answer that failed the integrity test turns the
    // result from NoResponse into Unauthentic.
    if (last_wait_)
        return fail(integrity_failed_ ? BindingFailure::Kind::Unauthentic : BindingFailure::Kind::NoResponse);
    arm(now);
    return progress(BindingProgress::Kind::Transmit);
}

void BindingClient::restart_waits(Instant now) {
    if (state_ != State::Waiting || sends_ != 1) return;
    // Back to zero so that arm counts the same transmission as the first again.
    sends_ = 0;
    arm(now);
}

BindingProgress BindingClient::on_datagram(Bytes bytes) {
    using F = BindingFailure::Kind;
    if (state_ != State::Waiting || !id_) return {};
    auto parsed = Message::parse(bytes);
    if (!parsed) return {};
    const Message& m = *parsed;
    // Anything but an answer to the outstanding request is dropped with the state and deadline
    // unchanged.
    if (m.method() != method::Binding ||
        (m.message_class() != Class::Success && m.message_class() != Class::Error) || m.transaction_id() != *id_)
        return {};
    // An absent fingerprint passes; a wrong one drops the datagram.
    if (m.verify_fingerprint() == Verification::Invalid) return {};
    if (m.check_comprehension()) return fail(F::UnknownAttribute);
    const auto error = m.message_class() == Class::Error ? m.error_code() : std::nullopt;
    // Challenges go ahead of the integrity test, so one without a MAC still reaches on_challenge.
    if (error && (error->code == 401 || error->code == 438)) return on_challenge(m, error->code);
    // Ignored rather than failed: retransmission goes on and a later answer can still complete the
    // exchange.
    if (config_.credentials && binding::is_unsigned_bad_request(m)) return {};
    if (key_ && !binding::response_is_authentic(m, *key_)) {
        integrity_failed_ = true;
        return {};
    }
    if (m.message_class() == Class::Success) {
        auto a = m.xor_mapped_address();
        if (!a) a = m.mapped_address();
        if (!a) return fail(F::NoAddress);
        state_ = State::Done;
        deadline_.reset();
        mapped_ = *a;
        BindingProgress p;
        p.kind = BindingProgress::Kind::Mapped;
        p.address = *a;
        return p;
    }
    if (!error) return fail(F::ErrorResponse, 0);
    if (error->code == 300) {
        auto alt = m.alternate_server();
        if (!alt) return fail(F::ErrorResponse, 300);
        auto p = fail(F::Redirected);
        p.failure.address = *alt;
        return p;
    }
    if (error->code == 420) return fail(F::UnknownAttribute);
    return fail(F::ErrorResponse, error->code);
}

BindingProgress BindingClient::on_challenge(const Message& m, std::uint16_t code) {
    using F = BindingFailure::Kind;
    // At most three challenges are accepted between two calls of start.
    if (!config_.credentials || challenges_ >= 3) return fail(F::CredentialsRefused);
    auto realm = m.locate(attr::Realm);
    auto nonce = m.locate(attr::Nonce);
    if (!realm || !nonce) return fail(F::CredentialsRefused);
    auto offered = m.locate(attr::PasswordAlgorithms);
    std::optional<std::vector<std::uint8_t>> algorithms;
    Algorithm chosen = Algorithm::Md5;
    // Either the nonce's feature bit or the list itself selects the algorithm path; the bit
    // without the list is a failure.
    if ((binding::security_features(nonce->value) & binding::kPasswordAlgorithmsFeature) || offered) {
        if (!offered) return fail(F::MissingAlgorithms);
        OfferedAlgorithms list(offered->value);
        std::optional<Algorithm> pick;
        // The server's order decides: the first entry that is MD5 or SHA-256 wins and unknown ones
        // are passed over.
        while (auto a = list.next()) {
            if (*a == kAlgorithmMd5 || *a == kAlgorithmSha256) {
                pick = *a == kAlgorithmMd5 ? Algorithm::Md5 : Algorithm::Sha256;
                break;
            }
        }
        if (!pick) return fail(F::NoCommonAlgorithm);
        chosen = *pick;
        algorithms.emplace(offered->value.begin(), offered->value.end());
    }
    const bool same_realm = challenge_ && std::ranges::equal(challenge_->realm, realm->value);
    const bool same_nonce = challenge_ && std::ranges::equal(challenge_->nonce, nonce->value);
    // A new realm is accepted. Under the same realm the nonce must be new, and if the request was
    // signed the code must be 438: a 401 then means the credentials were refused, while a 438
    // means a stale nonce.
    const bool accept = !challenge_ || !same_realm || (!same_nonce && (!key_ || code == 438));
    if (!accept) return fail(F::CredentialsRefused);
    // The key stays empty here; the caller derives it from the realm, the chosen algorithm and the
    // credentials.
    Challenge c;
    c.realm.assign(realm->value.begin(), realm->value.end());
    c.nonce.assign(nonce->value.begin(), nonce->value.end());
    c.algorithms = std::move(algorithms);
    c.chosen = chosen;
    challenge_ = std::move(c);
    ++challenges_;
    deadline_.reset();
    // Leaving Waiting makes late datagrams and timeouts do nothing until send is called.
    state_ = State::Challenged;
    return progress(BindingProgress::Kind::Challenged);
}

}  // namespace kelvor::nat::stun
