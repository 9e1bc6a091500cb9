// The stacks part of KelvorManager: installing a started stack with its event pump, the
// pumps' threads, taking out a stream stack nobody uses, and the engine's log.
#include "calls/kelvorstacks.hpp"

#include <pthread.h>

#include <chrono>

#include "binding/stack/stack.hpp"
#include "settings/log.hpp"

namespace {

using namespace std::chrono_literals;

QString stackText(const std::string& text) { return QString::fromStdString(text); }

const char* signallingName(KelvorTransport transport) {
    switch (transport) {
        case KelvorTransport::udp: return "udp";
        case KelvorTransport::tcp: return "tcp";
        case KelvorTransport::tls: return "tls";
        case KelvorTransport::ws: return "ws";
        case KelvorTransport::wss: return "wss";
    }
    return "?";
}

}  // namespace

void KelvorStacks::engineLog(KelvorLogLevel level, const std::string& target, const std::string& message,
                             std::uint64_t suppressed) {
    static const char* const names[] = {"off", "error", "warn", "info", "debug", "trace"};
    const auto index = static_cast<std::size_t>(level);
    QString text = QStringLiteral("[KELVOR] ") + QLatin1String(index < std::size(names) ? names[index] : "trace") +
                   u' ' + stackText(target) + QStringLiteral(": ") + stackText(message);
    if (suppressed > 0) text += QStringLiteral(" (+%1 suppressed)").arg(suppressed);
    tvplog::line(text);
}

void KelvorStacks::applyLogLevel(KelvorStack& stack) {
    // A stack that cannot take the switch now keeps logging as it did.
    try {
        stack.setLog(traceOn ? KelvorLogLevel::trace : KelvorLogLevel::info, &KelvorStacks::engineLog);
    } catch (const std::exception&) {
    }
}

void KelvorStacks::setTrace(bool enabled) {
    traceOn = enabled;
    // Stacks made from now on take the setting through their record and their installation.
    for (const auto& [key, stack] : stacks) {
        if (!stack) continue;
        applyLogLevel(*stack);
        try {
            stack->setDiagnosticTrace(enabled);
        } catch (const std::exception&) {
        }
    }
}

std::shared_ptr<KelvorStack> KelvorStacks::find(const QString& key) const {
    const auto it = stacks.find(key);
    return it == stacks.end() ? nullptr : it->second;
}

std::optional<std::pair<QString, std::shared_ptr<KelvorStack>>> KelvorStacks::udpAt(const std::string& host) const {
    for (const auto& [key, stack] : stacks) {
        if (stack->signalling() != KelvorTransport::udp) continue;
        const std::string bound = stack->bindAddress();
        if (bound.substr(0, bound.find(':')) == host) return std::pair(key, stack);
    }
    return std::nullopt;
}

std::optional<KelvorNetwork> KelvorStacks::network(const QString& key) const {
    const auto known = networks.find(key);
    if (known == networks.end()) return std::nullopt;
    return known->second;
}

void KelvorStacks::install(std::shared_ptr<KelvorStack> stack, const QString& key, const KelvorNetwork& network) {
    if (auto old = pumps.find(key); old != pumps.end()) {
        old->second->halt();
        if (old->second->thread.joinable()) old->second->thread.join();
        pumps.erase(old);
    }
    stacks[key] = stack;
    networks[key] = network;
    applyLogLevel(*stack);
    face.screen(*stack);
    startPump(key, *stack);
    tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' up — ") +
                 QString::fromLatin1(signallingName(stack->signalling())) + QStringLiteral(" bound ") +
                 stackText(stack->bindAddress()));
}

void KelvorStacks::startPump(const QString& key, KelvorStack& stack) {
    auto pump = std::make_shared<EventPump>();
    std::weak_ptr<std::atomic<bool>> alive = face.alive;
    auto events = stack.events();
    pump->wake = events.waker();
    pump->thread = std::thread([this, pump = std::weak_ptr(pump), alive, post = face.postWhileAlive, key,
                                reader = std::move(events)]() mutable {
        // The adapter joins this thread before it lets go of the pump.
        auto* self = pump.lock().get();
        // Named, so a profile or /proc tells the engine's events from the other threads.
        (void)::pthread_setname_np(::pthread_self(), "tvp-events");
        while (!self->stop.load()) {
            // Asleep until an event, the stream's end or a stop (halt wakes it): an idle
            // application has no reason to wake this thread.
            auto event = reader.next(std::chrono::hours(1));
            if (!event) {
                if (reader.ended()) break;
                continue;
            }
            // A main thread that falls behind holds the pump here; the stack's reader then
            // keeps only its newest events, so nothing grows without bound.
            while (self->inFlight.load() >= pumpInFlightLimit && !self->stop.load()) std::this_thread::sleep_for(1ms);
            self->inFlight.fetch_add(1);
            post(alive, [this, pump, key, event = std::move(*event)] {
                if (auto p = pump.lock()) p->inFlight.fetch_sub(1);
                face.handle(event, key);
            });
        }
    });
    pumps[key] = std::move(pump);
}

std::shared_ptr<KelvorStack> KelvorStacks::takeUnusedStream(const QString& key) {
    auto it = stacks.find(key);
    if (it == stacks.end() || key == primary || !it->second || it->second->signalling() == KelvorTransport::udp)
        return nullptr;
    const auto stack = it->second;
    if (face.inUse(key, stack)) return nullptr;
    if (auto pump = pumps.find(key); pump != pumps.end()) {
        pump->second->halt();
        if (pump->second->thread.joinable()) pump->second->thread.join();
        pumps.erase(pump);
    }
    stacks.erase(it);
    networks.erase(key);
    tvplog::line(QStringLiteral("[KELVOR] Stack '") + key + QStringLiteral("' closes: no account uses it"));
    return stack;
}

void KelvorStacks::stopPumps() {
    for (auto& [key, pump] : pumps) pump->halt();
    for (auto& [key, pump] : pumps)
        if (pump->thread.joinable()) pump->thread.join();
    pumps.clear();
}

void KelvorStacks::forget() {
    stacks.clear();
    pumps.clear();
    networks.clear();
    primary.clear();
}
