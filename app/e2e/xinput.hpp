#pragma once
// Real input on the X display the application shows on: the pointer and the keyboard moved
// through the XTEST extension, as if a person used them, so the X server, the window manager
// and the toolkit see what they would see from a person. Kept apart from Qt's headers: Xlib's
// macros (None, Bool, KeyPress...) would bend them.
#include <cstdint>
#include <string>

namespace talvane::e2e::x {

// Whether the display in DISPLAY is open and has XTEST.
bool available();
// Whether a window manager that follows the freedesktop hints runs on the display.
bool windowManagerRunning();

// The root (screen) position of the point (x, y) in window `window`; false if X does not know it.
bool toRoot(std::uint64_t window, int x, int y, int& rootX, int& rootY);
// Whether the top-level window under the root position (x, y) holds `window`.
bool showsAt(std::uint64_t window, int rootX, int rootY);

void moveTo(int rootX, int rootY);
void button(int number, bool down);
// One key by its X keysym; a keysym the keyboard does not have is put on a spare key while
// it is pressed.
void key(std::uint32_t keysym, bool down);
// Types one character (Shift where the keyboard needs it).
void typeCharacter(char32_t character);
// The X keysym of Qt's key code (Qt::Key_Return, Qt::Key_A...), or 0.
std::uint32_t keysymOf(int qtKey);
// The keysyms of the modifiers in Qt's modifier mask (Shift, Control, Alt, Meta).
int modifierKeysyms(int qtModifiers, std::uint32_t out[4]);

// The title the window system shows for `window` (_NET_WM_NAME, UTF-8), or "".
std::string windowName(std::uint64_t window);

// Sets the frame a window manager says it gave `window` (_NET_FRAME_EXTENTS), as it does
// when it frames the window, in steps, after it is mapped.
void setFrameExtents(std::uint64_t window, int left, int right, int top, int bottom);

// Sends what was queued and waits for the X server to have taken it.
void sync();

}  // namespace talvane::e2e::x
