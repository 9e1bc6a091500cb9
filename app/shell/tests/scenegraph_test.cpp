// How the windows reach the display when the processor draws them: repaints go out at once
// and without shared-memory images, unless the environment already says otherwise; a machine
// with a graphics device is left as Qt sets it up.
#include "shell/scenegraph.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QtGlobal>

#include <optional>

namespace {

struct Env {
    std::optional<QByteArray> backend, idle, noShm;
};

void apply(const char* name, const std::optional<QByteArray>& value) {
    if (value) qputenv(name, *value);
    else qunsetenv(name);
}

std::optional<QByteArray> read(const char* name) {
    if (!qEnvironmentVariableIsSet(name)) return std::nullopt;
    return qgetenv(name);
}

struct Case {
    const char* what;
    bool graphicsDevice;
    Env before;
    Env after;
};

TEST(WindowSystem, RepaintsGoOutAtOnceAndWithoutSharedMemoryOnlyWhereTheProcessorDraws) {
    const Case cases[] = {
        {"no graphics device", false, {}, {std::nullopt, "0", "1"}},
        {"a graphics device", true, {}, {}},
        {"a graphics device, software asked for", true, {"software", {}, {}}, {"software", "0", "1"}},
        {"a graphics device, OpenGL asked for", true, {"rhi", {}, {}}, {"rhi", {}, {}}},
        {"the user's own idle time", false, {{}, "16", {}}, {std::nullopt, "16", "1"}},
        {"the user keeps shared memory", false, {{}, {}, "0"}, {std::nullopt, "0", "0"}},
    };
    const Env saved{read("QT_QUICK_BACKEND"), read("QT_QPA_UPDATE_IDLE_TIME"), read("QT_XCB_NO_MITSHM")};
    for (const Case& c : cases) {
        apply("QT_QUICK_BACKEND", c.before.backend);
        apply("QT_QPA_UPDATE_IDLE_TIME", c.before.idle);
        apply("QT_XCB_NO_MITSHM", c.before.noShm);
        scenegraph::prepareWindowSystem(c.graphicsDevice);
        EXPECT_EQ(read("QT_QUICK_BACKEND"), c.after.backend) << c.what;
        EXPECT_EQ(read("QT_QPA_UPDATE_IDLE_TIME"), c.after.idle) << c.what;
        EXPECT_EQ(read("QT_XCB_NO_MITSHM"), c.after.noShm) << c.what;
    }
    apply("QT_QUICK_BACKEND", saved.backend);
    apply("QT_QPA_UPDATE_IDLE_TIME", saved.idle);
    apply("QT_XCB_NO_MITSHM", saved.noShm);
}

}  // namespace
