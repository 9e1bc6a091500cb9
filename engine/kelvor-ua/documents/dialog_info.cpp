#include "kelvor-ua/documents/dialog_info.hpp"

#include <algorithm>
#include <array>
#include <limits>

#include "kelvor-base/text.hpp"

namespace kelvor::ua {

namespace dialog_info_read {

using dialoginfo::Attributes;
using dialoginfo::local_name;
using dialoginfo::trim_ascii;

std::unexpected<PresenceError> fail(PresenceError e) { return std::unexpected(e); }

// An optional "+" and decimal digits only, no larger than `max`.
std::optional<std::uint64_t> plus_decimal(std::string_view s, std::uint64_t max) noexcept {
    if (s.starts_with('+')) s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<unsigned>(c - '0');
        if (v > (max - d) / 10) return std::nullopt;
        v = v * 10 + d;
    }
    return v;
}

std::optional<DialogPhase> phase_named(std::string_view s) noexcept {
    constexpr std::array<std::string_view, 5> names{"trying", "proceeding", "early", "confirmed", "terminated"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (ascii_iequals(s, names[i])) return static_cast<DialogPhase>(i);
    return std::nullopt;
}

std::optional<DialogEnded> ended_named(std::string_view s) noexcept {
    constexpr std::array<std::string_view, 7> names{"cancelled", "rejected", "replaced", "local-bye",
                                                    "remote-bye", "error", "timeout"};
    for (std::size_t i = 0; i < names.size(); ++i)
        if (ascii_iequals(s, names[i])) return static_cast<DialogEnded>(i);
    return std::nullopt;
}

enum class Side : std::uint8_t { None, Local, Remote };
enum class TextFor : std::uint8_t { Nothing, Phase, Duration, Identity };

// The state of one parse.
struct Builder {
    std::optional<DialogInfo> document;
    std::optional<WatchedDialog> dialog;
    Side side = Side::None;
    TextFor text_for = TextFor::Nothing;

    Participant* participant() {
        if (!dialog || side == Side::None) return nullptr;
        return side == Side::Local ? &dialog->local : &dialog->remote;
    }

    std::expected<void, PresenceError> root(const Attributes& a) {
        DialogInfo d;
        auto version = a.value("version");
        if (!version) return fail(version.error());
        if (*version) d.version = static_cast<std::uint32_t>(plus_decimal(**version, 0xFFFF'FFFFu).value_or(0));
        auto state = a.value("state");
        if (!state) return fail(state.error());
        d.full = !(*state && ascii_iequals(**state, "partial"));
        auto entity = a.text("entity");
        if (!entity) return fail(entity.error());
        d.entity = std::move(*entity);
        document = std::move(d);
        return {};
    }

    std::expected<void, PresenceError> start(std::string_view name, std::string_view parent, const Attributes& a) {
        if (name == "dialog") {
            WatchedDialog d;
            auto id = a.text("id");
            if (!id) return fail(id.error());
            if (!*id) return fail(PresenceError::malformed("a dialog with no id"));
            d.id = std::move(**id);
            for (auto [attribute, field] : {std::pair{"call-id", &d.call_id}, std::pair{"local-tag", &d.local_tag},
                                            std::pair{"remote-tag", &d.remote_tag}}) {
                auto v = a.text(attribute);
                if (!v) return fail(v.error());
                *field = std::move(*v);
            }
            auto direction = a.value("direction");
            if (!direction) return fail(direction.error());
            if (*direction && ascii_iequals(**direction, "initiator")) d.direction = Initiated::Locally;
            if (*direction && ascii_iequals(**direction, "recipient")) d.direction = Initiated::Remotely;
            dialog = std::move(d);
        } else if (name == "state" && parent == "dialog") {
            auto event = a.value("event");
            if (!event) return fail(event.error());
            auto code = a.value("code");
            if (!code) return fail(code.error());
            if (dialog) {
                dialog->ended = *event ? ended_named(**event) : std::nullopt;
                dialog->code.reset();
                if (*code) {
                    const auto c = plus_decimal(**code, 0xFFFF);
                    if (c && *c >= 100 && *c <= 699) dialog->code = static_cast<std::uint16_t>(*c);
                }
            }
            text_for = TextFor::Phase;
        } else if (name == "duration") {
            text_for = TextFor::Duration;
        } else if (name == "local") {
            side = Side::Local;
        } else if (name == "remote") {
            side = Side::Remote;
        } else if (name == "identity" && side != Side::None) {
            auto display = a.text("display");
            if (!display) return fail(display.error());
            if (auto* p = participant(); p && *display) p->display = std::move(*display);
            text_for = TextFor::Identity;
        } else if (name == "target" && side != Side::None) {
            auto uri = a.text("uri");
            if (!uri) return fail(uri.error());
            if (auto* p = participant(); p && *uri) p->target = std::move(*uri);
        }
        return {};
    }

    std::expected<void, PresenceError> close(std::string_view name) {
        text_for = TextFor::Nothing;
        if (name == "local" || name == "remote") {
            side = Side::None;
        } else if (name == "dialog" && dialog) {
            if (document->dialogs.size() == DialogInfo::Limits::dialogs)
                return fail(PresenceError::too_large("dialog count"));
            document->dialogs.push_back(std::move(*dialog));
            dialog.reset();
        }
        return {};
    }

    std::expected<void, PresenceError> text(std::string_view raw) {
        if (text_for == TextFor::Nothing) return {};
        auto unescaped = dialoginfo::unescape(raw);
        if (!unescaped) return fail(unescaped.error());
        const auto t = trim_ascii(*unescaped);
        if (text_for == TextFor::Phase) {
            if (dialog) dialog->phase = phase_named(t).value_or(DialogPhase::Unknown);
            return {};
        }
        if (!is_utf8(t)) return fail(PresenceError::not_utf8());
        if (text_for == TextFor::Duration) {
            if (const auto d = plus_decimal(t, std::numeric_limits<std::uint64_t>::max()); d && dialog)
                dialog->duration = *d;
        } else if (auto* p = participant()) {
            p->identity = std::string(t);
        }
        return {};
    }
};

}  // namespace dialog_info_read

std::expected<DialogInfo, PresenceError> DialogInfo::parse(std::string_view body) {
    namespace r = dialog_info_read;
    if (body.size() > Limits::document) return r::fail(PresenceError::too_large("document"));
    dialoginfo::Reader reader(body);
    r::Builder b;
    std::array<std::string_view, Limits::depth> open{};
    std::size_t depth = 0;
    std::size_t tokens = 0;
    for (;;) {
        auto t = reader.next();
        if (!t) return r::fail(t.error());
        if (!*t) break;
        const XmlToken& tok = **t;
        const auto name = dialoginfo::local_name(tok.name);
        std::expected<void, PresenceError> done{};
        switch (tok.kind) {
            case XmlToken::Kind::Open:
            case XmlToken::Kind::Empty: {
                if (depth == Limits::depth) return r::fail(PresenceError::too_large("nesting"));
                const dialoginfo::Attributes attributes(tok.attributes);
                b.text_for = r::TextFor::Nothing;
                if (!b.document) {
                    if (name != "dialog-info") return r::fail(PresenceError::not_presence());
                    done = b.root(attributes);
                } else {
                    done = b.start(name, depth == 0 ? std::string_view{} : open[depth - 1], attributes);
                }
                if (done && tok.kind == XmlToken::Kind::Empty) {
                    done = b.close(name);
                } else if (done) {
                    open[depth++] = name;
                }
                break;
            }
            case XmlToken::Kind::Close:
                if (depth == 0 || open[depth - 1] != name)
                    return r::fail(PresenceError::malformed("closing tag does not match"));
                --depth;
                if (b.document) done = b.close(name);
                break;
            case XmlToken::Kind::Text:
                done = b.text(tok.text);
                break;
        }
        if (!done) return r::fail(done.error());
        if (++tokens == Limits::tokens) return r::fail(PresenceError::too_large("element count"));
    }
    if (!b.document) return r::fail(PresenceError::not_presence());
    if (depth != 0) return r::fail(PresenceError::malformed("an element never closed"));
    return std::move(*b.document);
}

DialogInfoUpdate DialogInfoTable::apply(const DialogInfo& document) {
    if (version_ && document.version < *version_) return DialogInfoUpdate::Dropped;
    const bool gap = version_ && *version_ != 0xFFFF'FFFFu && document.version > *version_ + 1;
    version_ = document.version;
    if (document.full) dialogs_.clear();
    for (const auto& d : document.dialogs) {
        auto kept = std::find_if(dialogs_.begin(), dialogs_.end(), [&](const WatchedDialog& w) { return w.id == d.id; });
        if (kept != dialogs_.end()) {
            *kept = d;
        } else if (dialogs_.size() < DialogInfo::Limits::dialogs) {
            dialogs_.push_back(d);
        }
    }
    std::erase_if(dialogs_, [](const WatchedDialog& w) { return w.phase == DialogPhase::Terminated; });
    return gap && !document.full ? DialogInfoUpdate::AskFullState : DialogInfoUpdate::Applied;
}

std::optional<DialogPhase> DialogInfoTable::phase() const noexcept {
    auto rank = [](DialogPhase p) {
        switch (p) {
            case DialogPhase::Trying: return 1;
            case DialogPhase::Proceeding: return 2;
            case DialogPhase::Early: return 3;
            case DialogPhase::Confirmed: return 4;
            default: return 0;
        }
    };
    int best = 0;
    DialogPhase winner = DialogPhase::Unknown;
    for (const auto& d : dialogs_) {
        if (rank(d.phase) >= best) {
            best = rank(d.phase);
            winner = d.phase;
        }
    }
    if (best == 0) return std::nullopt;
    return winner;
}

}  // namespace kelvor::ua
