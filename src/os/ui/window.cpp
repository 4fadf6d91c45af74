/*
 * Sets up frameless, translucent top-level widgets and maps ordering operations to Qt's show,
 * raise and activate calls. The level only selects window flags in the constructor.
 */
#include "window.h"

#include <QGuiApplication>
#include <QScreen>

#include "application.h"

namespace os::ui {

Window::Window(Level level, QWidget* parent) : QWidget(parent) {
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    if (level == Level::Floating) flags |= Qt::WindowStaysOnTopHint;
    // A status window floats above others and refuses the keyboard focus.
    if (level == Level::Status) flags |= Qt::WindowStaysOnTopHint | Qt::Tool | Qt::WindowDoesNotAcceptFocus;
    setWindowFlags(flags);
    setAttribute(Qt::WA_TranslucentBackground);
    setAttribute(Qt::WA_DeleteOnClose, false);
}

void Window::orderOut() { hide(); }

// Without a display nothing is in front of anything; Qt's offscreen platform
// only complains when asked to raise.
void Window::makeKeyAndOrderFront() {
    show();
    if (!offscreen()) raise();
    activateWindow();
}

void Window::orderFrontRegardless() {
    // The attribute stays set, so later shows do not activate the window either;
    // makeKeyAndOrderFront requests activation separately.
    setAttribute(Qt::WA_ShowWithoutActivating);
    show();
    if (!offscreen()) raise();
}

void Window::setIgnoresMouseEvents(bool ignores) {
    setAttribute(Qt::WA_TransparentForMouseEvents, ignores);
    // The attribute acts inside Qt, while this flag makes the window system pass input to what
    // lies beneath.
    setWindowFlag(Qt::WindowTransparentForInput, ignores);
}

bool Window::isKeyWindow() const { return isActiveWindow(); }

QRect Window::mainScreenVisibleFrame() {
    QScreen* screen = QGuiApplication::primaryScreen();
    // Leaves out space reserved by panels or docks, unlike screenFrame.
    return screen ? screen->availableGeometry() : QRect();
}

QRect Window::screenFrame() const {
    QScreen* s = screen() ? screen() : QGuiApplication::primaryScreen();
    return s ? s->geometry() : QRect();
}

}  // namespace os::ui
