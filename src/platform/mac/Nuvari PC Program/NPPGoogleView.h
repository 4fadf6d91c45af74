// The sign-in page: signs the Mac in to the engine's Internet link with the
// provider's web sign-in in the user's browser, keeps the authorization in
// the settings' secret store, hands account and access token to the engine,
// and guards a hand-off that gets no answer with a watchdog.
#pragma once

#include <QPointer>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "NPPChangeableLabel.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"
#include "google_oauth.h"
#include "status_line.h"

class AppDelegate;
class NPPOptionDescriptionView;
class NPPTextField;
namespace os::ui {
class Timer;
}  // namespace os::ui

class NPPGoogleView : public NPPPageView {
public:
    static constexpr int kWatchdogTicks = 30;

    explicit NPPGoogleView(QWidget* parent);
    ~NPPGoogleView() override;

    void subviewSetting() override;
    void setStringWithLanguage(const std::string& language) override;
    void enableControls(bool enabled);
    void setLoginStatus(int32_t status);
    // Signs in with the saved authorization; false when that cannot start.
    bool doGoogleLogin(AppDelegate* sender);

    void loginBtnClicked();
    void autoLoginBtnClicked();
    void createGoogleAccountBtnClicked();
    void setDescriptionTextWithKey(const std::string& id, double seconds);
    void googleOAuth2LoginTimeoutHandler();
    void descriptionTextTimeoutHandler();

    NPPPushButton* loginBtn() const { return loginBtn_; }
    NPPPushButton* createGoogleAccountBtn() const { return createGoogleAccountBtn_; }
    NPPSelectableButton* autoLogin() const { return autoLogin_; }
    NPPChangeableLabel* descLabel() const { return descLabel_; }
    bool watchdogRunning() const { return loginWaitTimer_ != nullptr; }
    int32_t loginWaitTimerCount() const { return loginWaitTimerCount_; }
    bool networkConnected() const { return network_connected_; }
    OAuthRedirectListener* redirectHTTPHandler() const { return redirectHTTPHandler_.get(); }
    // The listener's time limit for the browser's redirect.
    void setRedirectTimeout(os::Clock::Duration timeout) { redirectTimeout_ = timeout; }

protected:
    void onPageChanged(int64_t page) override;

private:
    void onDiscoverServiceConfiguration(std::optional<OAuthConfiguration> configuration, const std::string& error);
    void onAuthState(std::optional<OAuthAuthState> state, const std::string& error);
    void onFreshTokens(std::optional<OAuthAuthState> state, const std::string& error, const std::string& earlierToken);
    void onUserInfo(long status, const std::vector<uint8_t>& body, const std::string& error);
    void saveAuthState(const std::optional<OAuthAuthState>& state);
    void btnLogoutState();
    void stopWatchdog();
    NPPAttributedString getAttributedStringWithString(const std::string& text) const;

    NPPOptionDescriptionView* googleDesc_;
    NPPSelectableButton* autoLogin_;
    NPPTextField* autoLoginLabel_;
    NPPPushButton* createGoogleAccountBtn_;
    NPPPushButton* loginBtn_;
    NPPChangeableLabel* descLabel_;
    std::unique_ptr<NPPStatusLine> descStatus_;
    std::shared_ptr<os::ui::Timer> loginWaitTimer_;
    int32_t loginWaitTimerCount_ = 0;
    bool network_connected_ = true;
    std::unique_ptr<OAuthRedirectListener> redirectHTTPHandler_;
    os::Clock::Duration redirectTimeout_ = OAuthRedirectListener::kDefaultTimeout;
};
