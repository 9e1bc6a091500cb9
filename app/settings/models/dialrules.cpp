#include "settings/models/dialrules.hpp"

#include "settings/log.hpp"
#include "settings/models/json.hpp"
#include "settings/models/text.hpp"

#include <QRegularExpression>
#include <QTextBoundaryFinder>

namespace {

// Characters as the user sees them (grapheme clusters).
qsizetype characterCount(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype count = 0;
    while (finder.toNextBoundary() != -1) ++count;
    return count;
}

// "$0".."$9" stand for capture groups; a backslash takes the next character literally.
QString expandTemplate(const QString& tmpl, const QRegularExpressionMatch& match) {
    QString out;
    for (qsizetype i = 0; i < tmpl.size(); ++i) {
        const QChar c = tmpl[i];
        if (c == u'\\' && i + 1 < tmpl.size()) {
            out.append(tmpl[++i]);
        } else if (c == u'$' && i + 1 < tmpl.size() && tmpl[i + 1].isDigit()) {
            const int group = tmpl[++i].digitValue();
            if (group <= match.lastCapturedIndex()) out.append(match.captured(group));
        } else {
            out.append(c);
        }
    }
    return out;
}

QString replaceMatches(const QString& number, const QRegularExpression& re, const QString& tmpl, bool useTemplate) {
    QString out;
    qsizetype last = 0;
    auto it = re.globalMatch(number);
    while (it.hasNext()) {
        const auto m = it.next();
        out.append(QStringView(number).mid(last, m.capturedStart() - last));
        if (useTemplate) out.append(expandTemplate(tmpl, m));
        last = m.capturedEnd();
    }
    out.append(QStringView(number).mid(last));
    return out;
}

}  // namespace

std::optional<QString> DialRule::apply(const QString& number) const {
    if (!enabled || pattern.isEmpty()) return std::nullopt;

    switch (condition) {
    case DialRuleCondition::lengthEquals:
    case DialRuleCondition::lengthGreaterThan:
    case DialRuleCondition::lengthLessThan: {
        const auto n = text::decimal(pattern);
        if (!n) return std::nullopt;
        const qint64 length = characterCount(number);
        const bool holds = condition == DialRuleCondition::lengthEquals ? length == *n
                           : condition == DialRuleCondition::lengthGreaterThan ? length > *n
                                                                              : length < *n;
        if (!holds) return std::nullopt;
        switch (action) {
        case DialRuleAction::prefix: return replacement + number;
        case DialRuleAction::suffix: return number + replacement;
        default: return number;
        }
    }
    case DialRuleCondition::regex: {
        const QRegularExpression re(pattern);
        if (!re.isValid()) {
            tvplog::line(QStringLiteral(" Invalid regex in dial rule '") + name + QStringLiteral("': ") +
                         re.errorString());
            return std::nullopt;
        }
        if (!re.match(number).hasMatch()) return std::nullopt;
        switch (action) {
        case DialRuleAction::remove: return replaceMatches(number, re, {}, false);
        case DialRuleAction::replace: return replaceMatches(number, re, replacement, true);
        default: return number;
        }
    }
    case DialRuleCondition::startsWith:
        if (!number.startsWith(pattern)) return std::nullopt;
        if (action == DialRuleAction::remove) return number.mid(pattern.size());
        if (action == DialRuleAction::replace) return replacement + number.mid(pattern.size());
        return number;
    case DialRuleCondition::endsWith:
        if (!number.endsWith(pattern)) return std::nullopt;
        if (action == DialRuleAction::remove) return number.left(number.size() - pattern.size());
        if (action == DialRuleAction::replace) return number.left(number.size() - pattern.size()) + replacement;
        return number;
    case DialRuleCondition::contains:
        if (!number.contains(pattern)) return std::nullopt;
        if (action == DialRuleAction::remove) return QString(number).replace(pattern, QString());
        if (action == DialRuleAction::replace) return QString(number).replace(pattern, replacement);
        return number;
    case DialRuleCondition::equals:
        if (number != pattern) return std::nullopt;
        if (action == DialRuleAction::remove) return QString();
        if (action == DialRuleAction::replace) return replacement;
        return number;
    }
    return std::nullopt;
}

std::optional<DialRule> DialRule::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    json::Strict r(v.toObject());
    DialRule d;
    d.id = r.uuid("id");
    d.name = r.string("name");
    d.enabled = r.boolean("enabled");
    d.priority = r.integer("priority");
    d.condition = r.enumValue<DialRuleCondition>("condition");
    d.pattern = r.string("pattern");
    d.action = r.enumValue<DialRuleAction>("action");
    d.replacement = r.string("replacement");
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return d;
}

QJsonObject DialRule::toJson() const {
    return QJsonObject{
        {"id", json::uuidText(id)},
        {"name", name},
        {"enabled", enabled},
        {"priority", priority},
        {"condition", rawValue(condition)},
        {"pattern", pattern},
        {"action", rawValue(action)},
        {"replacement", replacement},
    };
}

size_t qHash(const DialRule& d, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, d.id);
    seed = combine(seed, d.name);
    seed = combine(seed, d.enabled);
    seed = combine(seed, d.priority);
    seed = combine(seed, rawValue(d.condition));
    seed = combine(seed, d.pattern);
    seed = combine(seed, rawValue(d.action));
    seed = combine(seed, d.replacement);
    return seed;
}

bool BlockedNumber::matches(const QString& callerNumber) const {
    if (!enabled || pattern.isEmpty()) return false;
    switch (matchType) {
    case BlockedNumberMatchType::exact: return callerNumber == pattern;
    case BlockedNumberMatchType::prefix: return callerNumber.startsWith(pattern);
    case BlockedNumberMatchType::contains: return callerNumber.contains(pattern);
    case BlockedNumberMatchType::regex: {
        const QRegularExpression re(pattern);
        return re.isValid() && re.match(callerNumber).hasMatch();
    }
    }
    return false;
}

std::optional<BlockedNumber> BlockedNumber::fromJson(const QJsonValue& v, QString* error) {
    if (!v.isObject()) {
        json::setError(error, QStringLiteral("expected an object"));
        return std::nullopt;
    }
    json::Strict r(v.toObject());
    BlockedNumber b;
    b.id = r.uuid("id");
    b.pattern = r.string("pattern");
    b.matchType = r.enumValue<BlockedNumberMatchType>("matchType");
    b.enabled = r.boolean("enabled");
    b.note = r.string("note");
    if (!r.ok()) {
        json::setError(error, r.error());
        return std::nullopt;
    }
    return b;
}

QJsonObject BlockedNumber::toJson() const {
    return QJsonObject{
        {"id", json::uuidText(id)},
        {"pattern", pattern},
        {"matchType", rawValue(matchType)},
        {"enabled", enabled},
        {"note", note},
    };
}

size_t qHash(const BlockedNumber& b, size_t seed) {
    QtPrivate::QHashCombine combine;
    seed = combine(seed, b.id);
    seed = combine(seed, b.pattern);
    seed = combine(seed, rawValue(b.matchType));
    seed = combine(seed, b.enabled);
    seed = combine(seed, b.note);
    return seed;
}
