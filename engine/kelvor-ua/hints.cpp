#include "kelvor-ua/hints.hpp"

#include "kelvor-base/text.hpp"
#include "kelvor-core/msg/access.hpp"
#include "kelvor-core/msg/grammar.hpp"
#include "kelvor-ua/answering.hpp"

namespace kelvor::ua::answering {

namespace {

bool starts_with_nocase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && ascii_iequals(text.substr(0, prefix.size()), prefix);
}

void compete(Answering& a, std::optional<std::uint64_t> secs) {
    if (!secs) return;
    const Duration d{*secs, 0};
    if (!a.answer_after || d < *a.answer_after) a.answer_after = d;
}

void set_source(Answering& a, RingSource s) {
    if (!a.source) a.source = s;
}

}  // namespace

std::optional<AnswerModeField> AnswerModeField::of(std::string_view value) {
    auto [main, params] = Params::split(value);
    if (main.empty() || !is_token(main)) return std::nullopt;
    AnswerModeField f;
    if (ascii_iequals(main, "Manual")) f.mode = Mode::Manual;
    else if (ascii_iequals(main, "Auto")) f.mode = Mode::Auto;
    else {
        f.mode = Mode::Other;
        f.token = std::string(main);
    }
    f.required = params.has("require");
    return f;
}

Answering Answering::of(const RawMessage& invite, bool trusted) {
    Answering a;
    a.trusted = trusted;
    if (auto v = header_values(invite, HeaderName::extension("Answer-Mode")).next()) a.answer_mode = AnswerModeField::of(*v);
    if (auto v = header_values(invite, HeaderName::extension("Priv-Answer-Mode")).next())
        a.priv_answer_mode = AnswerModeField::of(*v);
    const auto is_auto = [](const std::optional<AnswerModeField>& f) { return f && f->mode == AnswerModeField::Mode::Auto; };
    if (is_auto(a.answer_mode) || is_auto(a.priv_answer_mode)) a.answer_after = Duration{0, 0};

    for (std::string_view value : field_values(invite, HeaderName::extension("Alert-Info"))) {
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t' || value.front() == '\r' ||
                                  value.front() == '\n'))
            value.remove_prefix(1);
        Params params;
        if (!value.empty() && value.front() == '<') {
            const std::size_t close = value.find('>');
            const std::string_view uri = value.substr(1, close == std::string_view::npos ? value.npos : close - 1);
            a.alert_info.emplace_back(uri);
            if (starts_with_nocase(uri, "urn:alert:source:internal")) set_source(a, RingSource::Internal);
            else if (starts_with_nocase(uri, "urn:alert:source:external")) set_source(a, RingSource::External);
            params = Params::split(value).second;
        } else {
            params = Params(value);
        }
        for (const Param& p : params) {
            if (ascii_iequals(p.name, "answer-after")) {
                if (p.value) compete(a, seconds(unquote(*p.value).view()));
            } else if (ascii_iequals(p.name, "info") && p.value) {
                const CowText info = unquote(*p.value);
                const std::string_view v = info.view();
                if (!is_utf8(v)) continue;
                a.alert_names.emplace_back(v);
                if (ascii_iequals(v, "internal") || ascii_iequals(v, "alert-internal")) set_source(a, RingSource::Internal);
                else if (ascii_iequals(v, "external") || ascii_iequals(v, "alert-external"))
                    set_source(a, RingSource::External);
                else if (ascii_iequals(v, "alert-autoanswer")) {
                    std::optional<std::uint64_t> delay;
                    if (auto d = params.get("delay")) delay = seconds(d->view());
                    compete(a, delay ? delay : std::optional<std::uint64_t>(0));
                }
            }
        }
    }
    for (std::string_view value : field_values(invite, HeaderName::extension("Call-Info")))
        if (auto after = Params::split(value).second.get("answer-after")) compete(a, seconds(after->view()));
    return a;
}

}  // namespace kelvor::ua::answering
