/*
 * Keeps the image, tool tip and menu items as plain data and mirrors them into a Qt tray icon
 * where the desktop has a tray. Setters update the data first, then the tray if it exists, so the
 * getters and chooseItem work the same without one. A menu change rebuilds the whole Qt menu from
 * the items, and each Qt action finds its item by index when triggered.
 */
#include "status_item.h"

#include <QAction>
#include <QMenu>
#include <QSystemTrayIcon>

#include "images.h"
#include "text.h"

namespace os::ui {

struct StatusItem::Impl {
    std::string imageName;
    QPixmap image;
    std::string toolTip;
    std::vector<MenuItem> items;
    std::unique_ptr<QMenu> menu;
    // Declared after the menu so that it is destroyed first; the tray icon does not own the menu
    // it points to.
    std::unique_ptr<QSystemTrayIcon> tray;

    void rebuildMenu() {
        // The menu is created together with the tray, so this test covers both.
        if (!tray) return;
        menu->clear();
        for (size_t i = 0; i < items.size(); ++i) {
            const MenuItem& item = items[i];
            if (item.separator) {
                menu->addSeparator();
                continue;
            }
            QAction* action = menu->addAction(qt(item.title));
            action->setFont(fontFor(item.style));
            QObject::connect(action, &QAction::triggered, [this, i] {
                // A copy: the action may replace the menu it belongs to.
                auto act = i < items.size() ? items[i].action : nullptr;
                if (act) act();
            });
        }
    }
};

StatusItem::StatusItem() : impl_(std::make_unique<Impl>()) {
    // Checked once: an item created without a tray stays without one.
    if (QSystemTrayIcon::isSystemTrayAvailable()) {
        impl_->menu = std::make_unique<QMenu>();
        impl_->tray = std::make_unique<QSystemTrayIcon>();
        impl_->tray->setContextMenu(impl_->menu.get());
        // Shown with its first image: a tray item without one is nothing the
        // user could find, and Qt complains about it.
    }
}

StatusItem::~StatusItem() = default;

bool StatusItem::setImage(const std::string& name, double width, double height) {
    QPixmap image = imageNamed(name);
    if (image.isNull()) return false;
    impl_->imageName = name;
    // Width and height are limits, since the proportions are kept: a 40 by 20 image asked for at
    // 18 by 18 becomes 18 by 9.
    impl_->image = image.scaled(static_cast<int>(width), static_cast<int>(height), Qt::KeepAspectRatio,
                                Qt::SmoothTransformation);
    if (impl_->tray) {
        impl_->tray->setIcon(QIcon(impl_->image));
        // The tray icon first appears here, once it has an image.
        impl_->tray->show();
    }
    return true;
}

std::string StatusItem::imageName() const { return impl_->imageName; }

void StatusItem::setToolTip(const std::string& text) {
    impl_->toolTip = text;
    if (impl_->tray) impl_->tray->setToolTip(qt(text));
}

std::string StatusItem::toolTip() const { return impl_->toolTip; }

void StatusItem::setHighlightMode(bool) {
    // The desktop's tray draws its own highlight.
}

void StatusItem::setMenu(std::vector<MenuItem> items) {
    impl_->items = std::move(items);
    impl_->rebuildMenu();
}

void StatusItem::setItemTitle(size_t index, const std::string& title, const TextStyle& style) {
    if (index >= impl_->items.size()) return;
    impl_->items[index].title = title;
    impl_->items[index].style = style;
    impl_->rebuildMenu();
}

std::vector<StatusItem::MenuItem> StatusItem::menu() const { return impl_->items; }

void StatusItem::chooseItem(size_t index) {
    // Copied first, because the action may call setMenu and destroy the stored function while it
    // runs. An index past the end, or an item without an action, does nothing.
    auto action = index < impl_->items.size() ? impl_->items[index].action : nullptr;
    if (action) action();
}

bool StatusItem::shownInTray() const {
    return impl_->tray && impl_->tray->isVisible();
}

}  // namespace os::ui
