// Windows that draw their own chrome: no frame from the window manager, a
// transparent background that the window's images shape. The operations
// follow what the application does with its windows: order out (hide, never
// close), make key and bring to the front, bring to the front without
// focus.
#pragma once

#include <QWidget>

namespace os::ui {

class Window : public QWidget {
public:
    enum class Level { Normal, Floating, Status };

    explicit Window(Level level = Level::Normal, QWidget* parent = nullptr);

    void orderOut();
    void makeKeyAndOrderFront();
    void orderFrontRegardless();
    void setIgnoresMouseEvents(bool ignores);
    bool isKeyWindow() const;

    // The visible area of the main screen, or an empty rectangle without one.
    static QRect mainScreenVisibleFrame();
    // The whole screen that holds the window (the main screen when it is on none).
    QRect screenFrame() const;
};

}  // namespace os::ui
