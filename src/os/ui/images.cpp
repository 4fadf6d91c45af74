/*
 * Loads image files from the resource folder and keeps them in Qt's pixmap cache under their full
 * path, so a repeated request can skip the disk.
 */
#include "images.h"

#include <QPixmapCache>

#include "os/machine.h"

namespace os::ui {

QPixmap imageNamed(const std::string& name) {
    // A slash could lead into another folder.
    if (name.empty() || name.find('/') != std::string::npos) return {};
    const auto file = os::machine().applicationResources() / name;
    const QString key = QString::fromStdString(file.string());
    QPixmap pixmap;
    if (QPixmapCache::find(key, &pixmap)) return pixmap;
    if (!pixmap.load(key)) return {};
    QPixmapCache::insert(key, pixmap);
    return pixmap;
}

bool hasImage(const std::string& name) { return !imageNamed(name).isNull(); }

}  // namespace os::ui
