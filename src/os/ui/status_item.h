// The application's item in the menu bar: an image, a tool tip and a menu. The
// item is a model the tests can read; it is shown in the desktop's tray when
// there is one.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "text_style.h"

namespace os::ui {

class StatusItem {
public:
    struct MenuItem {
        std::string title;
        TextStyle style;
        bool separator = false;
        std::function<void()> action;
    };

    StatusItem();
    ~StatusItem();

    // Sets the image of the application's resources with that name, drawn at
    // the given size in points; false, and the previous image kept, when no
    // such image exists.
    bool setImage(const std::string& name, double width, double height);
    std::string imageName() const;
    void setToolTip(const std::string& text);
    std::string toolTip() const;
    void setHighlightMode(bool highlight);

    void setMenu(std::vector<MenuItem> items);
    // Re-titles one item; an index past the menu changes nothing.
    void setItemTitle(size_t index, const std::string& title, const TextStyle& style);
    std::vector<MenuItem> menu() const;
    // Runs an item's action as if the user chose it.
    void chooseItem(size_t index);

    // Whether the desktop's tray shows the item: it has a tray and the item an image.
    bool shownInTray() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace os::ui
