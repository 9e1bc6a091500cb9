/*
 * Turns a stream of XML tokens into one nested element tree, refusing the body at the first broken
 * rule or crossed limit. A stack holds the elements still open: a start tag pushes, text goes to
 * the top, and an end tag pops the top and hands it to its parent. The finished tree is searched
 * one level at a time by local name. Names and attributes point into the body, so the caller's
 * buffer has to outlive the tree.
 */
#include "kelvor-ua/documents/tree.hpp"

#include "kelvor-base/text.hpp"

namespace kelvor::ua {

std::expected<XmlNode, PresenceError> read_tree(std::string_view body, const TreeLimits& limits) {
    auto fail = [](PresenceError e) { return std::unexpected(e); };
    if (body.size() > limits.bytes) return fail(PresenceError::too_large("document"));
    if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
    dialoginfo::Reader reader(body);
    std::vector<XmlNode> open;
    std::optional<XmlNode> root;
    std::size_t tokens = 0;
    // A finished element joins its parent, or is the root when nothing is open.
    auto finish = [&](XmlNode&& node) {
        if (open.empty()) {
            root = std::move(node);
        } else {
            open.back().children.push_back(std::move(node));
        }
    };
    for (;;) {
        auto t = reader.next();
        if (!t) return fail(t.error());
        if (!*t) break;
        const XmlToken& tok = **t;
        switch (tok.kind) {
            case XmlToken::Kind::Open:
            case XmlToken::Kind::Empty: {
                if (root) return fail(PresenceError::malformed("markup after the root element"));
                // The new element is not on the stack yet, so with a depth of 8 a ninth level
                // fails, even as an empty tag.
                if (open.size() == limits.depth) return fail(PresenceError::too_large("nesting"));
                XmlNode node{dialoginfo::local_name(tok.name), tok.attributes, {}, {}};
                if (tok.kind == XmlToken::Kind::Open) {
                    open.push_back(std::move(node));
                } else {
                    finish(std::move(node));
                }
                break;
            }
            case XmlToken::Kind::Close: {
                if (open.empty() || open.back().name != dialoginfo::local_name(tok.name))
                    return fail(PresenceError::malformed("closing tag does not match"));
                XmlNode node = std::move(open.back());
                // Popping comes before finish, which appends to whatever is on top; the other way
                // round the node would land inside its own moved-from entry.
                open.pop_back();
                finish(std::move(node));
                break;
            }
            case XmlToken::Kind::Text: {
                if (open.empty()) return fail(PresenceError::malformed("text outside the root element"));
                auto text = dialoginfo::unescape(tok.text);
                if (!text) return fail(text.error());
                auto& into = open.back().text;
                // Counts unescaped bytes over all the pieces that child elements split: with a
                // limit of 1,024, pieces of 1,000 and 24 fit and one more byte fails.
                if (into.size() + text->size() > limits.text) return fail(PresenceError::too_large("element content"));
                into += *text;
                break;
            }
        }
        // With a limit of 4,096 the 4,095th token passes and the next fails, even if it closes the
        // root.
        if (++tokens == limits.tokens) return fail(PresenceError::too_large("element count"));
    }
    if (!open.empty()) return fail(PresenceError::malformed("an element never closed"));
    if (!root) return fail(PresenceError::malformed("no root element"));
    return std::move(*root);
}

const XmlNode* XmlNode::child(const std::vector<XmlNode>& children, std::string_view name) noexcept {
    for (const auto& c : children)
        if (c.name == name) return &c;
    return nullptr;
}

std::expected<std::optional<std::string>, PresenceError> XmlNode::child_text(const std::vector<XmlNode>& children,
                                                                           std::string_view name) {
    const auto* c = child(children, name);
    // An absent child is a success without a value, unlike an empty element, which yields an empty
    // string.
    if (!c) return std::nullopt;
    const auto t = dialoginfo::trim_ascii(c->text);
    if (!is_utf8(t)) return std::unexpected(PresenceError::not_utf8());
    return std::optional<std::string>(std::string(t));
}

std::optional<std::uint32_t> plus_decimal_u32(std::string_view text) noexcept {
    if (text.starts_with('+')) text.remove_prefix(1);
    return read_u32(text);
}

}  // namespace kelvor::ua
