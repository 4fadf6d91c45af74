// The user's privacy permissions for the application.
#pragma once

namespace os {

class Permissions {
public:
    virtual ~Permissions() = default;
    // May script other applications' user interface (System Events).
    virtual bool accessibility() = 0;
    // May capture the screen: a display stream of the main display can be made.
    virtual bool screenRecording() = 0;
};

}  // namespace os
