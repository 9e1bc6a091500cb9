// The codec order of new stacks and calls: the engine's codec names, and the user's preferred
// order matched against them.
#include "calls/kelvormanager.hpp"

#include "binding/c/ccall.hpp"
#include "binding/stack/stack.hpp"
#include "binding/statics/stack_statics.hpp"
#include "settings/log.hpp"

// Codec names are read from the engine one index at a time, and the user's preferred list is
// matched against them to give one comma-joined order string. applyCodecPriorities stores that
// string in codecOrder, or nullopt when nothing matched. Both public entry points check
// isInitialized before the engine is asked; without an engine the list is empty and the stored
// order stays as it was.
QStringList KelvorManager::availableCodecNames() {
    QStringList names;
    std::size_t count = 0;
    try {
        count = Kelvor::codecCount();
    } catch (...) {
        return names;
    }
    for (std::size_t i = 0; i < count; ++i) {
        try {
            const kelvor_codec_info_t info = Kelvor::codecAt(static_cast<std::ptrdiff_t>(i));
            const std::optional<std::string> name = Kelvor::codecName(info.codec);
            if (!name || name->empty()) continue;
            const QString text = QString::fromStdString(*name);
            if (!names.contains(text)) names << text;
        } catch (...) {
            // A codec the engine cannot describe is left out of the list.
        }
    }
    return names;
}

// Matching ignores case and accepts a prefix either way: "opus" finds "opus/48000", and
// "PCMA/8000" finds "PCMA". Each wanted entry takes its first match and a name is listed once, so
// the result follows the user's order.
std::optional<std::string> KelvorManager::codecOrderString(const QStringList& preferred, const QStringList& available) {
    QStringList order;
    for (const QString& wanted : preferred) {
        const QString w = wanted.toLower();
        for (const QString& name : available) {
            const QString n = name.toLower();
            if (!n.startsWith(w) && !w.startsWith(n)) continue;
            if (!order.contains(name)) order << name;
            break;
        }
    }
    if (order.isEmpty()) return std::nullopt;
    return order.join(QLatin1Char(',')).toStdString();
}

QStringList KelvorManager::availableCodecs() const { return isInitialized() ? availableCodecNames() : QStringList(); }

void KelvorManager::applyCodecPriorities(const QStringList& codecs) {
    if (!isInitialized()) return;
    codecOrder = codecOrderString(codecs, availableCodecNames());
    tvplog::line(QStringLiteral("[Codecs] Applied order for new calls: ") +
                 (codecOrder ? QString::fromStdString(*codecOrder) : QStringLiteral("KELVOR default")));
}
