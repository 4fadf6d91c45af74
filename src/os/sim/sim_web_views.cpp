/*
 * Hands out views whose load only notes the view's name and the address in one list, under a
 * mutex.
 */
#include "sim_web_views.h"

namespace os::sim {

class SimWebViews::SimView final : public View {
public:
    SimView(SimWebViews& owner, std::string name) : owner_(owner), name_(std::move(name)) {}
    void load(const std::string& url) override { owner_.record(name_, url); }

private:
    // A reference, so the SimWebViews has to outlive its views.
    SimWebViews& owner_;
    std::string name_;
};

std::unique_ptr<WebViews::View> SimWebViews::makeView(const std::string& name) {
    return std::make_unique<SimView>(*this, name);
}

void SimWebViews::record(const std::string& view, const std::string& url) {
    std::lock_guard<std::mutex> g(mutex_);
    loads_.push_back({view, url});
}

std::vector<SimWebViews::Load> SimWebViews::loads() {
    std::lock_guard<std::mutex> g(mutex_);
    // The caller gets a copy, made under the lock, which later loads do not change.
    return loads_;
}

void SimWebViews::clear() {
    std::lock_guard<std::mutex> g(mutex_);
    loads_.clear();
}

}  // namespace os::sim
