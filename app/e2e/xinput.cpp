/*
 * Drives the X display over a connection of its own: it fakes pointer, button and key events
 * through XTEST and reads back facts such as a window's title or the top-level under the pointer.
 * The functions that need the server get the connection from display() and return false, an empty
 * string or nothing done when there is none. moveTo() and button() only queue requests, so a
 * caller that needs them taken follows with sync() or a call that waits for a reply.
 * typeCharacter() builds on key(), which takes the keysyms that keysymOf() and modifierKeysyms()
 * give.
 */
#include "e2e/xinput.hpp"

#include <QtCore/qnamespace.h>

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <cstdlib>
#include <mutex>

namespace talvane::e2e::x {

namespace {

// The driver's own connection to the display, apart from the toolkit's: what goes through it
// reaches the application only through the X server.
Display* display() {
    // Runs once, on the first call. A failed open or a missing XTEST is kept as nullptr and not
    // tried again.
    static Display* open = [] {
        Display* d = XOpenDisplay(nullptr);
        int event = 0, error = 0, major = 0, minor = 0;
        if (d && !XTestQueryExtension(d, &event, &error, &major, &minor)) {
            XCloseDisplay(d);
            d = nullptr;
        }
        return d;
    }();
    return open;
}

// The child of the root that holds `window` (its frame, where a window manager reparents).
Window topLevelOf(Display* d, Window window) {
    Window root = 0, parent = 0, *children = nullptr;
    unsigned count = 0;
    Window at = window;
    // Climbs from parent to parent: for a client inside a frame inside the root it returns the
    // frame. A failed query or a tree deeper than 32 steps gives 0.
    for (int depth = 0; depth < 32; ++depth) {
        if (!XQueryTree(d, at, &root, &parent, &children, &count)) return 0;
        if (children) XFree(children);
        if (parent == root || parent == 0) return at;
        at = parent;
    }
    return 0;
}

// True when the symbol is on the shifted level but not the plain one, as 'A' is on a key that
// gives 'a' alone. Only the first layout group is looked at.
bool needsShift(Display* d, KeyCode code, KeySym sym) {
    return XkbKeycodeToKeysym(d, code, 0, 0) != sym && XkbKeycodeToKeysym(d, code, 0, 1) == sym;
}

// A key code the keyboard map leaves empty, for keysyms it does not carry.
KeyCode spareKey(Display* d) {
    int low = 0, high = 0, per = 0;
    XDisplayKeycodes(d, &low, &high);
    KeySym* map = XGetKeyboardMapping(d, static_cast<KeyCode>(low), high - low + 1, &per);
    KeyCode spare = 0;
    // The map is one flat array with `per` symbols for each code: with low 8 and per 7, code 10
    // starts at index 14. X key codes start at 8, so 0 can mean that none is free.
    for (int code = high; code >= low && !spare; --code) {
        bool empty = true;
        for (int i = 0; i < per; ++i) empty = empty && map[(code - low) * per + i] == NoSymbol;
        if (empty) spare = static_cast<KeyCode>(code);
    }
    XFree(map);
    return spare;
}

// The last argument is a delay, not a time stamp; CurrentTime is 0, so the event is not held back.
void pressCode(Display* d, KeyCode code, bool down) { XTestFakeKeyEvent(d, code, down ? True : False, CurrentTime); }

}  // namespace

bool available() { return display() != nullptr; }

bool windowManagerRunning() {
    Display* d = display();
    if (!d) return false;
    // True looks the atom up without making it, so 0 means no client has named this hint on the
    // server.
    const Atom check = XInternAtom(d, "_NET_SUPPORTING_WM_CHECK", True);
    if (check == 0) return false;
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    // A missing property, or one of another type, still returns Success but with no items, hence
    // the test for exactly one.
    const bool found = XGetWindowProperty(d, DefaultRootWindow(d), check, 0, 1, False, XA_WINDOW, &type, &format, &items,
                                          &after, &data) == Success &&
                       items == 1;
    if (data) XFree(data);
    return found;
}

bool toRoot(std::uint64_t window, int x, int y, int& rootX, int& rootY) {
    Display* d = display();
    if (!d) return false;
    Window child = 0;
    return XTranslateCoordinates(d, static_cast<Window>(window), DefaultRootWindow(d), x, y, &rootX, &rootY, &child);
}

bool showsAt(std::uint64_t window, int rootX, int rootY) {
    Display* d = display();
    if (!d) return false;
    Window root = 0, child = 0;
    int rx = 0, ry = 0, wx = 0, wy = 0;
    unsigned mask = 0;
    // The pointer is already there: the root's child under it is the top-level shown there.
    if (!XQueryPointer(d, DefaultRootWindow(d), &root, &child, &rx, &ry, &wx, &wy, &mask)) return false;
    // The pointer has to be moved here first, with moveTo(); anywhere else gives false, even if
    // the window is visible at the point.
    if (rx != rootX || ry != rootY) return false;
    // Over the bare root `child` is 0, and topLevelOf() gives 0 on failure; without the first test
    // the two would match.
    return child != 0 && child == topLevelOf(d, static_cast<Window>(window));
}

void moveTo(int rootX, int rootY) {
    // Screen -1 stands for the screen the pointer is on now.
    if (Display* d = display()) XTestFakeMotionEvent(d, -1, rootX, rootY, CurrentTime);
}

void button(int number, bool down) {
    if (Display* d = display()) XTestFakeButtonEvent(d, static_cast<unsigned>(number), down ? True : False, CurrentTime);
}

void key(std::uint32_t keysym, bool down) {
    Display* d = display();
    if (!d || keysym == 0) return;
    KeyCode code = XKeysymToKeycode(d, keysym);
    if (code) {
        pressCode(d, code, down);
        return;
    }
    // Not on the keyboard: lend it a spare key for the press, and give the key back after.
    static std::mutex lending;
    std::lock_guard hold(lending);
    // Found once and reused for each keysym lent. The lock covers one call, not a press with its
    // release, so let one such key go before pressing another.
    static KeyCode spare = 0;
    if (!spare) spare = spareKey(d);
    if (!spare) return;
    KeySym sym = keysym;
    // The same symbol on both levels gives the same result with or without Shift.
    KeySym syms[2] = {sym, sym};
    XChangeKeyboardMapping(d, spare, 2, syms, 1);
    // The server has the new map before the key event is sent, or the press would arrive as an
    // empty key.
    XSync(d, False);
    pressCode(d, spare, down);
    XSync(d, False);
    if (!down) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(d, spare, 2, none, 1);
        XSync(d, False);
    }
}

void typeCharacter(char32_t character) {
    Display* d = display();
    if (!d) return;
    KeySym sym = 0;
    // Latin-1 keysyms equal their character codes, so 'A' is 0x41; characters beyond get the
    // offset, so U+20AC becomes 0x010020AC.
    if (character == U'\n') sym = XK_Return;
    else if (character == U'\t') sym = XK_Tab;
    else if ((character >= 0x20 && character <= 0x7e) || (character >= 0xa0 && character <= 0xff)) sym = character;
    else sym = 0x01000000 + character;  // X's keysym of a Unicode character
    const KeyCode code = XKeysymToKeycode(d, sym);
    // A character with no key has code 0 and gets no Shift, since the key lent by key() needs
    // none.
    const bool shift = code && needsShift(d, code, sym);
    const KeyCode shiftCode = XKeysymToKeycode(d, XK_Shift_L);
    if (shift) pressCode(d, shiftCode, true);
    key(static_cast<std::uint32_t>(sym), true);
    key(static_cast<std::uint32_t>(sym), false);
    if (shift) pressCode(d, shiftCode, false);
}

std::uint32_t keysymOf(int qtKey) {
    // Letters give the lower-case keysym because Shift is a key of its own: Key_C is 2 past Key_A
    // and becomes XK_c. The ranges rely on both numberings having no gaps.
    if (qtKey >= Qt::Key_A && qtKey <= Qt::Key_Z) return XK_a + (qtKey - Qt::Key_A);
    if (qtKey >= Qt::Key_0 && qtKey <= Qt::Key_9) return XK_0 + (qtKey - Qt::Key_0);
    if (qtKey >= Qt::Key_F1 && qtKey <= Qt::Key_F12) return XK_F1 + (qtKey - Qt::Key_F1);
    switch (qtKey) {
    case Qt::Key_Return: return XK_Return;
    case Qt::Key_Enter: return XK_KP_Enter;
    case Qt::Key_Escape: return XK_Escape;
    case Qt::Key_Backspace: return XK_BackSpace;
    case Qt::Key_Delete: return XK_Delete;
    case Qt::Key_Tab: return XK_Tab;
    case Qt::Key_Space: return XK_space;
    case Qt::Key_Left: return XK_Left;
    case Qt::Key_Right: return XK_Right;
    case Qt::Key_Up: return XK_Up;
    case Qt::Key_Down: return XK_Down;
    case Qt::Key_Home: return XK_Home;
    case Qt::Key_End: return XK_End;
    case Qt::Key_PageUp: return XK_Page_Up;
    case Qt::Key_PageDown: return XK_Page_Down;
    case Qt::Key_NumberSign: return XK_numbersign;
    case Qt::Key_Asterisk: return XK_asterisk;
    case Qt::Key_Plus: return XK_plus;
    case Qt::Key_Minus: return XK_minus;
    case Qt::Key_Comma: return XK_comma;
    case Qt::Key_Period: return XK_period;
    default: return 0;
    }
}

// Fills `out` from the front in a fixed order and returns the count; later entries stay untouched.
// Shift with Alt gives 2: XK_Shift_L, then XK_Alt_L.
int modifierKeysyms(int qtModifiers, std::uint32_t out[4]) {
    int count = 0;
    if (qtModifiers & Qt::ShiftModifier) out[count++] = XK_Shift_L;
    if (qtModifiers & Qt::ControlModifier) out[count++] = XK_Control_L;
    if (qtModifiers & Qt::AltModifier) out[count++] = XK_Alt_L;
    if (qtModifiers & Qt::MetaModifier) out[count++] = XK_Super_L;
    return count;
}

std::string windowName(std::uint64_t window) {
    Display* d = display();
    if (!d) return {};
    const Atom name = XInternAtom(d, "_NET_WM_NAME", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    Atom type = 0;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string out;
    // The length counts 32-bit units, so at most 4096 bytes of the title are read. A property of
    // another type yields no items and so an empty string.
    if (XGetWindowProperty(d, static_cast<Window>(window), name, 0, 1024, False, utf8, &type, &format, &items, &after,
                           &data) == Success &&
        data)
        out.assign(reinterpret_cast<const char*>(data), items);
    if (data) XFree(data);
    return out;
}

void setFrameExtents(std::uint64_t window, int left, int right, int top, int bottom) {
    Display* d = display();
    if (!d) return;
    const Atom extents = XInternAtom(d, "_NET_FRAME_EXTENTS", False);
    // Xlib takes format 32 data as an array of long, even where long has 64 bits, so an int array
    // would be misread there.
    const long values[4] = {left, right, top, bottom};
    XChangeProperty(d, static_cast<Window>(window), extents, XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(values), 4);
    XSync(d, False);
}

void sync() {
    if (Display* d = display()) XSync(d, False);
}

}  // namespace talvane::e2e::x
