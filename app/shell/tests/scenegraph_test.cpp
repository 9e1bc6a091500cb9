// How the windows reach the display when the processor draws them: repaints go out at once
// and without shared-memory images, unless the environment already says otherwise; a machine
// with a graphics device is left as Qt sets it up.
#include "shell/scenegraph.hpp"

#include <gtest/gtest.h>

#include <QByteArray>
#include <QColor>
#include <QCoreApplication>
#include <QEventLoop>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QTimer>
#include <QtGlobal>

#include <memory>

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

// Runs the event loop for `ms` milliseconds.
void runFor(int ms) {
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

// Where repaints go out at once, a window that asks for its next frame as soon as one is drawn
// (a busy indicator's spinning ring does) drew thousands of frames a second: it is held to one
// a display refresh, and a lone repaint after a quiet moment is still drawn.
TEST(WindowSystem, AWindowThatAsksForFrameAfterFrameDrawsAtMostOneEverySixteenMilliseconds) {
    // Read once per process, at the first repaint asked for: before any window exists.
    qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    scenegraph::paceFrames(*QCoreApplication::instance());
    QQmlEngine engine;
    QQmlComponent component(&engine);
    component.setData("import QtQuick\n"
                      "Window {\n"
                      "    property bool spinning: true\n"
                      "    property alias shade: dot.color\n"
                      "    width: 60; height: 60; visible: true\n"
                      "    Rectangle { id: dot; width: 10; height: 10; color: 'red' }\n"
                      "    onFrameSwapped: if (spinning) dot.x = (dot.x + 1) % 50\n"
                      "}\n",
                      QUrl());
    std::unique_ptr<QObject> made(component.create());
    auto* window = qobject_cast<QQuickWindow*>(made.get());
    ASSERT_TRUE(window) << component.errorString().toStdString();
    int frames = 0;
    QObject::connect(window, &QQuickWindow::frameSwapped, [&] { ++frames; });
    runFor(200);  // shown and settled
    frames = 0;
    runFor(500);
    EXPECT_LE(frames, 40) << "frames in 500 ms of a window that asks for frame after frame";
    EXPECT_GE(frames, 2) << "the window stopped drawing";

    window->setProperty("spinning", false);
    runFor(200);
    frames = 0;
    window->setProperty("shade", QColor(Qt::blue));
    runFor(100);
    EXPECT_EQ(frames, 1) << "a lone repaint after a quiet moment";
}

}  // namespace
