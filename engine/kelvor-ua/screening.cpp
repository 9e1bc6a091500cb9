#include "kelvor-ua/screening.hpp"

#include <algorithm>
#include <limits>

namespace kelvor::ua::screening {

namespace {
void bump(std::uint64_t& c) {
    if (c != std::numeric_limits<std::uint64_t>::max()) ++c;
}
}  // namespace

std::string RateError::message() const {
    return kind == Kind::ZeroBurst ? "a burst of zero would refuse every call"
                                   : "an interval of zero is no limit; say Rate::unlimited";
}

std::expected<Rate, RateError> Rate::create(Duration interval, std::uint32_t burst) {
    if (burst == 0) return std::unexpected(RateError{RateError::Kind::ZeroBurst});
    if (interval == Duration{}) return std::unexpected(RateError{RateError::Kind::ZeroInterval});
    return Rate{interval, burst};
}

void Guard::refill(Watched& w, Instant now) const {
    // A rate set by hand with a zero interval is no limit, as Rate::unlimited is.
    if (!rate_.interval || *rate_.interval == Duration{}) {
        w.tokens = rate_.burst;
        w.last = now;
        return;
    }
    const Duration elapsed = now.since(w.last);
    const std::uint64_t step = whole_nanos(*rate_.interval);
    const std::uint64_t have = whole_nanos(elapsed);
    if (have < step) return;
    const std::uint64_t n = std::min<std::uint64_t>(have / step, 4'294'967'295u);
    const std::uint64_t sum = std::uint64_t{w.tokens} + n;
    w.tokens = static_cast<std::uint32_t>(std::min<std::uint64_t>(rate_.burst, sum));
    const Duration advance = times(*rate_.interval, n);
    const Instant moved = w.last.plus(advance);
    w.last = moved == Instant::max() ? now : moved;
}

Verdict Guard::ask_policy(const RawMessage& request) {
    if (!policy_) return Verdict::allow();
    Verdict v = policy_->on_invite(source_.address, request);
    if (!v.refuse) return Verdict::allow();
    bump(by_policy_);
    return v;
}

Verdict Guard::ask_replaces(const std::optional<SocketAddr>& source, bool from_the_call_address) {
    Verdict v = policy_ ? policy_->on_replaces(source, from_the_call_address)
                        : (from_the_call_address ? Verdict::allow() : Verdict::refused(403));
    if (v.refuse && v.status == 403) bump(replaces_refused_);
    return v;
}

void Guard::forget_flow(std::uint32_t flow) {
    std::erase_if(watched_, [&](const Watched& w) {
        return w.is_flow && w.key[0] == (flow >> 24) && w.key[1] == ((flow >> 16) & 0xff) &&
               w.key[2] == ((flow >> 8) & 0xff) && w.key[3] == (flow & 0xff);
    });
}

std::optional<Watched> Guard::key_of(const Source& s) {
    Watched probe;
    if (s.address) {
        probe.is_v6 = !s.address->ip.is_v4();
        probe.key = s.address->ip.bytes;
    } else if (s.flow) {
        probe.is_flow = true;
        const std::uint32_t f = *s.flow;
        probe.key[0] = static_cast<std::uint8_t>(f >> 24);
        probe.key[1] = static_cast<std::uint8_t>(f >> 16);
        probe.key[2] = static_cast<std::uint8_t>(f >> 8);
        probe.key[3] = static_cast<std::uint8_t>(f);
    } else {
        return std::nullopt;
    }
    return probe;
}

namespace {
bool same_key(const Watched& a, const Watched& b) {
    return a.is_flow == b.is_flow && a.is_v6 == b.is_v6 && a.key == b.key;
}
}  // namespace

void Guard::completed_call_from(const Source& s) {
    const auto probe = key_of(s);
    if (!probe) return;
    auto it = std::find_if(watched_.begin(), watched_.end(), [&](const Watched& w) { return same_key(w, *probe); });
    if (it == watched_.end()) return;
    const bool kept = it->kept_since != 0;
    it->kept_since = ++completions_;
    if (kept) return;
    // Past the kept places, the caller seen completing a call the longest ago gives
    // its place up (it stays in the table, as any other source).
    std::size_t count = 0;
    Watched* oldest = nullptr;
    for (auto& w : watched_) {
        if (w.kept_since == 0) continue;
        ++count;
        if (oldest == nullptr || w.kept_since < oldest->kept_since) oldest = &w;
    }
    if (count > kKeptLimit && oldest != nullptr) oldest->kept_since = 0;
}

Verdict Guard::decide(const RawMessage& request, Instant now) {
    if (source_.vouched) return ask_policy(request);
    auto key = key_of(source_);
    if (!key) return ask_policy(request);
    Watched& probe = *key;
    auto same = [&](const Watched& w) { return same_key(w, probe); };
    if (auto it = std::find_if(watched_.begin(), watched_.end(), same); it != watched_.end()) {
        refill(*it, now);
        if (it->tokens == 0) {
            bump(by_rate_);
            return Verdict::refused(480);
        }
        --it->tokens;
        return ask_policy(request);
    }
    probe.last = now;
    probe.tokens = rate_.burst > 0 ? rate_.burst - 1 : 0;
    if (watched_.size() < kWatchedLimit) {
        watched_.push_back(probe);
        return ask_policy(request);
    }
    for (auto& w : watched_) refill(w, now);
    // A caller whose call completed keeps its place, however long its bucket has been full.
    auto full = std::find_if(watched_.begin(), watched_.end(),
                             [&](const Watched& w) { return w.tokens == rate_.burst && w.kept_since == 0; });
    if (full == watched_.end()) {
        bump(by_crowding_);
        return Verdict::refused(480);
    }
    *full = probe;
    return ask_policy(request);
}

}  // namespace kelvor::ua::screening
