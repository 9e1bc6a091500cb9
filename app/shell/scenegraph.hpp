#pragma once
// The scene graph backend the windows draw with, chosen once at launch before any window
// exists: OpenGL where a graphics processor renders it, else Qt Quick's software renderer,
// which on a machine without one costs a fraction of OpenGL emulated on the processor
// (Mesa's llvmpipe and its kin redraw whole windows and compile shaders on the CPU).
#include <QString>

namespace scenegraph {

// Whether an OpenGL renderer string names a renderer that runs on the processor.
bool isSoftwareRenderer(const QString& renderer);

// Picks the backend (unless QT_QUICK_BACKEND or QSG_RHI_BACKEND already names one) and
// says what it picked and why, for the log: "software (OpenGL renderer: llvmpipe ...)".
// Call after the application object exists and before the first window is made.
QString choose();

}  // namespace scenegraph
