#pragma once
// The scene graph backend the windows draw with, chosen once at launch before any window
// exists: OpenGL where a graphics processor renders it, else Qt Quick's software renderer,
// which on a machine without one costs a fraction of OpenGL emulated on the processor
// (Mesa's llvmpipe and its kin redraw whole windows and compile shaders on the CPU).
#include <QString>

class QCoreApplication;

namespace scenegraph {

// Whether the machine has a graphics device a driver could render with (/dev/dri).
bool hasGraphicsDevice();

// How windows reach an X display when the processor draws them (no graphics device, or the
// software backend asked for): a repaint goes out in the same turn of the event loop that
// asked for it (no timer wake 5 ms later) and as a plain image request, with no shared-memory
// segment whose completion the window system reports back to the process (each of those
// wakes two threads per repaint, a meter's 15 a second included). What the environment
// already sets for either is left as it is. Call before the application object exists.
void prepareWindowSystem(bool graphicsDevice);

// Where repaints go out at once (QT_QPA_UPDATE_IDLE_TIME is 0, as prepareWindowSystem sets it),
// nothing else paces a window that asks for its next frame as soon as one is drawn (a busy
// indicator does): it would draw thousands of frames a second. Keeps each window's frames at
// least a display refresh (16 ms) apart; a repaint after a quieter moment (a meter's, the
// clock's) still goes at once. Elsewhere it does nothing. Call once the application exists.
void paceFrames(QCoreApplication& app);

// Whether an OpenGL renderer string names a renderer that runs on the processor.
bool isSoftwareRenderer(const QString& renderer);

// Picks the backend (unless QT_QUICK_BACKEND or QSG_RHI_BACKEND already names one) and
// says what it picked and why, for the log: "software (OpenGL renderer: llvmpipe ...)".
// Call after the application object exists and before the first window is made.
QString choose();

}  // namespace scenegraph
