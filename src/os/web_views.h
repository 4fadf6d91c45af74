// Hidden web views: pages loaded for their side effect on the server (usage
// reports), whose content nobody reads.
#pragma once

#include <memory>
#include <string>

namespace os {

class WebViews {
public:
    class View {
    public:
        virtual ~View() = default;
        // Loads the address into the view's main frame, replacing what it
        // held; the empty address unloads the page. A failed load has no effect.
        virtual void load(const std::string& url) = 0;
    };

    virtual ~WebViews() = default;
    virtual std::unique_ptr<View> makeView(const std::string& name) = 0;
};

}  // namespace os
