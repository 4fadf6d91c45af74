// Modal alerts: a message, an informative text, buttons and, when asked, a
// help button. The answer is the system's: 1000 for the first button, 1001
// for the second, and so on.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace os::ui {

inline constexpr int kAlertFirstButtonReturn = 1000;
// The answer of an alert that the application's end took down, or that was
// not shown at all because the application is ending: no button.
inline constexpr int kAlertAbortReturn = -1001;

struct AlertRequest {
    enum class Style { Warning, Informational, Critical };
    std::string message;
    std::string informativeText;
    std::vector<std::string> buttons;  // none: one button titled "OK"
    Style style = Style::Warning;
    bool showsHelp = false;
    // The help button's action; the alert stays open.
    std::function<bool()> help;
};

// Shows the alert and waits for the answer (main thread only).
int runModalAlert(const AlertRequest& request);
// Takes down every alert shown now, each answered kAlertAbortReturn (the
// application ends: a granted quit calls it).
void endModalAlerts();

// Who answers alerts in place of a person: tests, and headless runs. A
// responder may call the request's help action. Without one, an alert on the
// offscreen platform, where no person can see it, is written to standard error
// and answered with its first button.
using AlertResponder = std::function<int(const AlertRequest&)>;
void setAlertResponder(AlertResponder responder);

}  // namespace os::ui
