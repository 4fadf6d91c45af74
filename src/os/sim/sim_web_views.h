// The simulated Mac's web views load nothing from any network; they keep what
// was loaded into which view, for tests to read.
#pragma once

#include <mutex>
#include <vector>

#include "../web_views.h"

namespace os::sim {

class SimWebViews final : public WebViews {
public:
    struct Load {
        std::string view;
        std::string url;
    };

    std::unique_ptr<View> makeView(const std::string& name) override;
    std::vector<Load> loads();
    void clear();

private:
    class SimView;
    void record(const std::string& view, const std::string& url);

    std::mutex mutex_;
    std::vector<Load> loads_;
};

}  // namespace os::sim
