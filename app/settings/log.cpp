#include "settings/log.hpp"

#include <cstdio>
#include <mutex>

namespace tvplog {
namespace {
std::mutex& lock() {
    static std::mutex m;
    return m;
}
Sink& sink() {
    static Sink s;
    return s;
}
}  // namespace

void line(const QString& text) {
    const QByteArray bytes = text.toUtf8();
    std::lock_guard guard(lock());
    std::fwrite(bytes.constData(), 1, static_cast<size_t>(bytes.size()), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    if (sink()) sink()(text);
}

Sink setSink(Sink s) {
    std::lock_guard guard(lock());
    Sink previous = std::move(sink());
    sink() = std::move(s);
    return previous;
}

}  // namespace tvplog
