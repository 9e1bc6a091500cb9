#include "kelvor-core/isup/body.hpp"

#include "kelvor-base/text.hpp"

#include <string>

#include "kelvor-core/msg/access.hpp"

namespace kelvor::isup {

namespace {

std::optional<Variant> classify(const MediaTypeRef& media_type, std::string_view parameter) {
    auto value = media_type.params().get(parameter);
    if (!value) return std::nullopt;
    const std::string text = ascii_lowered(value->view());
    const std::string_view t(text);
    if (t.starts_with("itu-t")) return Variant::Itu;
    if (t.size() >= 4 && t.starts_with("etsi")) return Variant::Itu;
    if (t.size() >= 4 && t.starts_with("ansi")) return Variant::Ansi;
    if (t == "gr317") return Variant::Ansi;
    if (t.size() >= 3 && t.starts_with("ttc")) return Variant::Ttc;
    return std::nullopt;
}

}  // namespace

Variant Variant::of_media(const MediaTypeRef& media_type) {
    if (auto v = classify(media_type, "version")) return *v;
    if (auto v = classify(media_type, "base")) return *v;
    return Unknown;
}

std::optional<IsupBody> IsupBody::find(const RawMessage& message) {
    auto content_type = kelvor::content_type(message);
    if (!content_type) return std::nullopt;
    const std::string_view body = message.body();
    if (body.empty()) return std::nullopt;

    if (ascii_iequals(content_type->type, "multipart")) {
        // Multipart::parse refuses bodies of 65,536 bytes or more.
        auto level = Multipart::parse(*content_type, body);
        if (!level) return std::nullopt;
        const BodyPart* part = level->find("application", "isup");
        if (part == nullptr || !part->content_type) return std::nullopt;
        return IsupBody{part->body, *part->content_type, part->handling()};
    }

    if (content_type->is("application", "isup")) {
        Handling handling = Handling::Required;
        if (auto field = header(message, HeaderName::extension("Content-Disposition"))) {
            if (auto disposition = DispositionRef::parse(*field)) handling = disposition->handling();
        }
        return IsupBody{body, *content_type, handling};
    }
    return std::nullopt;
}

}  // namespace kelvor::isup
