/*
 * Decides how Qt Quick draws and keeps software repaints from running unchecked. choose goes from
 * the environment to the platform, the device nodes and at last a trial OpenGL context, stopping
 * at the first answer. prepareWindowSystem and paceFrames are linked by QT_QPA_UPDATE_IDLE_TIME:
 * the 0 that the first puts there is what makes the second install its event filter.
 */
#include "shell/scenegraph.hpp"

#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QGuiApplication>
#include <QHash>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <QTimer>

namespace scenegraph {

bool isSoftwareRenderer(const QString& renderer) {
    static const char* const kOnProcessor[] = {"llvmpipe", "softpipe", "swrast", "software rasterizer",
                                               "swiftshader", "lavapipe", "microsoft basic render"};
    // The table is in lower case, so "SwiftShader" matches only after this.
    const QString lower = renderer.toLower();
    for (const char* name : kOnProcessor)
        if (lower.contains(QLatin1String(name))) return true;
    return false;
}

namespace {

// The renderer of a throw-away OpenGL context; empty when none can be made.
QString openGLRenderer() {
    QOpenGLContext context;
    if (!context.create()) return {};
    QOffscreenSurface surface;
    surface.setFormat(context.format());
    surface.create();
    if (!surface.isValid() || !context.makeCurrent(&surface)) return {};
    const auto* text = reinterpret_cast<const char*>(context.functions()->glGetString(GL_RENDERER));
    // Copies the text while the context is still current; a null answer becomes an empty name,
    // which choose treats as no OpenGL.
    QString renderer = text ? QString::fromLatin1(text) : QString();
    context.doneCurrent();
    return renderer;
}

// Holds back a window's update request that comes sooner than `gap` after its last frame and
// asks again when the gap has passed, once however many came meanwhile.
class FramePacer final : public QObject {
public:
    static constexpr qint64 gapMs = 16;
    explicit FramePacer(QObject* parent) : QObject(parent) { clock_.start(); }

    bool eventFilter(QObject* target, QEvent* event) override {
        if (event->type() != QEvent::UpdateRequest) return false;
        auto* window = qobject_cast<QQuickWindow*>(target);
        if (!window) return false;
        const qint64 now = clock_.elapsed();
        auto it = windows_.find(window);
        if (it == windows_.end()) {
            // Drops the entry with its window, so a later window at the same address does not
            // inherit its times. The pointer serves as a key here and is not followed.
            connect(window, &QObject::destroyed, this, [this, window] { windows_.remove(window); });
            windows_.insert(window, Paced{now, false});
            return false;
        }
        // With a last frame at 100, a request at 105 is held and asked again 11 ms later, at 116;
        // one at 110 is swallowed without a second timer.
        const qint64 since = now - it->lastFrame;
        if (since >= gapMs) {
            it->lastFrame = now;
            return false;
        }
        if (!it->waiting) {
            it->waiting = true;
            // The window is the timer's context, so the call is dropped if the window goes first.
            QTimer::singleShot(int(gapMs - since), Qt::PreciseTimer, window, [this, window] {
                // Cleared before asking again, because the new request passes through this filter
                // and may have to be held once more.
                if (const auto at = windows_.find(window); at != windows_.end()) at->waiting = false;
                window->requestUpdate();
            });
        }
        return true;
    }

private:
    struct Paced {
        qint64 lastFrame;
        bool waiting;
    };
    QElapsedTimer clock_;
    QHash<QQuickWindow*, Paced> windows_;
};

}  // namespace

void paceFrames(QCoreApplication& app) {
    bool ok = false;
    // An unset or non-numeric variable also reads as 0; ok tells those from a real 0.
    if (qEnvironmentVariableIntValue("QT_QPA_UPDATE_IDLE_TIME", &ok) != 0 || !ok) return;
    app.installEventFilter(new FramePacer(&app));
}

bool hasGraphicsDevice() {
    // Device nodes are listed under QDir::System; a missing directory gives an empty list, hence
    // false.
    return !QDir(QStringLiteral("/dev/dri")).entryList({QStringLiteral("card*"), QStringLiteral("renderD*")}, QDir::System).isEmpty();
}

void prepareWindowSystem(bool graphicsDevice) {
    const bool software = !graphicsDevice || qEnvironmentVariable("QT_QUICK_BACKEND") == QLatin1String("software");
    if (!software) return;
    // Tests for being set, so even an empty value is left alone, whereas choose treats an empty
    // variable as absent.
    if (!qEnvironmentVariableIsSet("QT_QPA_UPDATE_IDLE_TIME")) qputenv("QT_QPA_UPDATE_IDLE_TIME", "0");
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM")) qputenv("QT_XCB_NO_MITSHM", "1");
}

QString choose() {
    if (!qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND"))
        return QStringLiteral("as QT_QUICK_BACKEND says (") + qEnvironmentVariable("QT_QUICK_BACKEND") + u')';
    if (!qEnvironmentVariableIsEmpty("QSG_RHI_BACKEND"))
        return QStringLiteral("as QSG_RHI_BACKEND says (") + qEnvironmentVariable("QSG_RHI_BACKEND") + u')';
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("software (off screen)");
    }
    // Without a graphics device OpenGL can only be emulated: no need to load a driver (and
    // its compiler) just to hear that.
    if (!hasGraphicsDevice()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("software (no graphics device)");
    }
    const QString renderer = openGLRenderer();
    if (renderer.isEmpty()) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("software (no OpenGL context)");
    }
    if (isSoftwareRenderer(renderer)) {
        QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
        return QStringLiteral("software (OpenGL renderer: ") + renderer + u')';
    }
    // No graphics API is set on this path: Qt Quick keeps its own default.
    return QStringLiteral("OpenGL (renderer: ") + renderer + u')';
}

}  // namespace scenegraph
