// A label bound to a text id of the string table, re-read after a language
// change.
#pragma once

#include <QLabel>
#include <mutex>
#include <optional>
#include <string>

#include "os/ui/text_style.h"

class NPPChangeableLabel : public QLabel {
public:
    explicit NPPChangeableLabel(QWidget* parent = nullptr);

    void defaultSetting();
    void setStringwithKey(const std::string& id);
    // Shows nothing and forgets the text id.
    void clearString();
    // The first "[VERSION]" becomes "Ver " and the offered update's version.
    std::string replaceSubstring(const std::string& text) const;
    // The same with the version given (none: an empty version).
    static std::string replaceVersion(const std::string& text, const std::optional<std::string>& version);

    std::optional<std::string> textID() const;
    os::ui::Color foregroundColor() const;
    void setForegroundColor(const os::ui::Color& color);
    os::ui::TextStyle::Alignment paragraphStyle() const;
    void setParagraphStyle(os::ui::TextStyle::Alignment alignment);
    os::ui::TextStyle style() const;
    void setLabelFont(const std::string& family, double pointSize);

private:
    mutable std::mutex mutex_;
    std::optional<std::string> textID_;
    os::ui::TextStyle style_;
};
