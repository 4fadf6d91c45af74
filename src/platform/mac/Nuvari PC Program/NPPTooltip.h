// The small transparent window that shows a message for a few seconds at the
// top right of the screen: a device connected or disconnected, or any text.
// Clicks pass through it.
#pragma once

#include <QLabel>
#include <optional>
#include <string>

#include "NPPAttributedString.h"
#include "os/ui/window.h"

class NPPTooltip : public os::ui::Window {
public:
    static constexpr int kWidth = 300, kHeight = 70;
    static constexpr int kLabelX = 20, kLabelWidth = 260;

    explicit NPPTooltip(QWidget* parent = nullptr);

    void setDeviceConnectedMsgWithDeviceName(const std::string& name, bool connected);
    void setMessageWithID(const std::string& id);
    void setTooltipMsg(const std::string& text);
    // Shows the last message again in the current language.
    void setStringWithLanguage(const std::string& language);
    static NPPAttributedString getAttributedStringWithMsg(const std::string& text);

    QLabel* msgLabel() const { return msgLabel_; }
    QWidget* base() const { return base_; }
    std::optional<std::string> deviceName() const { return deviceName_; }
    std::optional<std::string> currentMsgID() const { return currentMsgID_; }

private:
    void showText(const std::string& text, const os::ui::TextStyle& style);

    QWidget* base_;
    QLabel* msgLabel_;
    std::optional<std::string> deviceName_;
    bool deviceConnected_ = true;
    std::optional<std::string> currentMsgID_;
};
