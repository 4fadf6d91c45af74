/*
 * Signs the user in to Google with OAuth and shows the outcome. A click starts a local redirect
 * listener, fetches the service configuration and asks for authorization; the tokens are then
 * freshened, the account's e-mail address is fetched, and address and token go to the Nuvari
 * library. Each step is a callback holding a QPointer, so the chain ends quietly if the page is
 * deleted. Later steps read the authorization back from the context, so it has to be saved before
 * they run. The library's answer arrives in setLoginStatus, and a watchdog forces a logout if it
 * stays away.
 */
#include "NPPGoogleView.h"

#include "AppDelegate.h"
#include "NPPContext.h"
#include "NPPOptionDescriptionView.h"
#include "console_log.h"
#include "os/machine.h"
#include "os/ui/application.h"
#include "os/ui/timer.h"
#include "trace/trace.h"

// Two macros because page events and sign-in events go to separate trace areas; both take function
// and line from the place of use.
#define UI_TRACE(level, ...) DbgOut(DBG_AREA_UI, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)
#define GOOGLE_TRACE(level, ...) DbgOut(DBG_AREA_GOOGLE, (level), __FUNCTION__, __LINE__, 1, __VA_ARGS__)

namespace {

constexpr double kEnabledTitleGrey = 59.0 / 255, kDisabledTitleGrey = 189.0 / 255;
constexpr double kStatusSeconds = 3.2;
constexpr const char* kSuccessPagePath = "/product/nuvari/auth_redirect/index.html";

// Null without an application delegate, so callers check it.
NPPContext* context() {
    AppDelegate* app = AppDelegate::shared();
    return app ? app->nppContext() : nullptr;
}

// Gives no value without a context, without a saved state, or when the archive cannot be restored.
// The result is a separate copy, so a change to it lasts only if it is passed to saveAuthState.
std::optional<OAuthAuthState> savedState() {
    NPPContext* c = context();
    auto archived = c ? c->google_auth_state() : std::nullopt;
    return archived ? OAuthAuthState::restore(*archived) : std::nullopt;
}

}  // namespace

NPPGoogleView::NPPGoogleView(QWidget* parent) : NPPPageView(NPPPageNumberGoogle, parent) {
    googleDesc_ = new NPPOptionDescriptionView(this);
    googleDesc_->setGeometry(40, 20, 440, 120);
    autoLogin_ = new NPPSelectableButton(this);
    autoLogin_->setGeometry(40, 160, 20, 20);
    autoLoginLabel_ = new NPPTextField(this);
    autoLoginLabel_->setGeometry(66, 160, 300, 20);
    createGoogleAccountBtn_ = new NPPPushButton(this);
    createGoogleAccountBtn_->setGeometry(40, 200, 200, 36);
    loginBtn_ = new NPPPushButton(this);
    loginBtn_->setGeometry(260, 200, 200, 36);
    // The images the buttons are laid out with, which stay their enabled
    // images, and their titles' place in the middle.
    for (NPPPushButton* button : {createGoogleAccountBtn_, loginBtn_}) {
        button->setImageName("nuvari_pc_program_mac_bt_tu_ac.png");
        button->setAlternateImageName("nuvari_pc_program_mac_bt_td_ac.png");
        NPPAttributedString title;
        title.style.alignment = os::ui::TextStyle::Alignment::Center;
        button->setAttributedTitle(title);
    }
    descLabel_ = new NPPChangeableLabel(this);
    descLabel_->setGeometry(40, 250, 440, 20);
    descLabel_->setWordWrap(true);
    // The status line works on the label, a child widget that is deleted after the page's own
    // members.
    descStatus_ = std::make_unique<NPPStatusLine>(descLabel_);
    QObject::connect(loginBtn_, &QAbstractButton::clicked, this, [this] { loginBtnClicked(); });
    QObject::connect(autoLogin_, &QAbstractButton::clicked, this, [this] { autoLoginBtnClicked(); });
    QObject::connect(createGoogleAccountBtn_, &QAbstractButton::clicked, this,
                     [this] { createGoogleAccountBtnClicked(); });
}

// A running watchdog is stopped here; its callback tests the QPointer as well.
NPPGoogleView::~NPPGoogleView() {
    if (loginWaitTimer_) loginWaitTimer_->invalidate();
}

// Pressed and released images are the same, so the check box changes its look only with its
// selection.
void NPPGoogleView::subviewSetting() {
    autoLogin_->setUnselectedUpImg("nuvari_pc_program_mac_google_non_check.png");
    autoLogin_->setUnselectedDownImg("nuvari_pc_program_mac_google_non_check.png");
    autoLogin_->setSelectedUpImg("nuvari_pc_program_mac_google_check.png");
    autoLogin_->setSelectedDownImg("nuvari_pc_program_mac_google_check.png");
    for (NPPPushButton* button : {createGoogleAccountBtn_, loginBtn_}) {
        button->setTitleColor(os::ui::Color::gray(kEnabledTitleGrey), 0);
        button->setTitleColor(os::ui::Color::gray(kDisabledTitleGrey), 1);
        // The disabled image equals the normal one, so the greyer title is what shows that a
        // button is disabled.
        button->setDisabledImage("nuvari_pc_program_mac_bt_tu_ac.png");
    }
    descStatus_->setAlpha(0);
    NPPContext* c = context();
    autoLogin_->setSelected(c && c->useGoogleAutoLogin());
}

void NPPGoogleView::onPageChanged(int64_t page) {
    if (page != NPPPageNumberGoogle) return;
    UI_TRACE(DBG_LEVEL_TRACE, "PAGE CHANGED : GOOGLE PAGE");
    // Takes the keyboard focus away from whatever control still holds it when the page appears.
    if (QWidget* focused = window() ? window()->focusWidget() : nullptr) focused->clearFocus();
}

// A white shadow offset by one gives the text an engraved edge, and the kerning follows the
// current language.
NPPAttributedString NPPGoogleView::getAttributedStringWithString(const std::string& text) const {
    NPPAttributedString s{text, {}};
    s.style.color = os::ui::Color::gray(kEnabledTitleGrey);
    s.style.hasShadow = true;
    s.style.shadowColor = os::ui::Color::gray(1);
    s.style.shadowDy = -1;
    s.style.kerning = currentLanguageKerning();
    return s;
}

// A text missing from the table leaves the old one in place. The login button's caption depends on
// the stored login status, so a language change keeps the logout caption for a signed-in user.
void NPPGoogleView::setStringWithLanguage(const std::string& language) {
    NPPContext* c = context();
    if (!c) return;
    auto text = [&](const char* id) { return c->tableText(language, id); };
    if (auto t = text("T00202")) googleDesc_->setAttributedDescriptionString(NPPAttributedString{*t, {}});
    if (auto t = text("T00196")) createGoogleAccountBtn_->setTitle(*t);
    const bool signedIn = c->google_login_status() == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS;
    if (auto t = text(signedIn ? "T00192" : "T00191")) loginBtn_->setTitle(*t);
    if (auto t = text("T00190")) autoLoginLabel_->setAttributedString(getAttributedStringWithString(*t));
    if (auto id = descLabel_->textID()) descLabel_->setStringwithKey(*id);
}

// Going offline shows the signed-out caption and colours, but leaves the stored login status as it
// is. The flag kept at the end makes setLoginStatus leave the widgets alone until the controls are
// enabled again.
void NPPGoogleView::enableControls(bool enabled) {
    loginBtn_->setEnabled(enabled);
    createGoogleAccountBtn_->setEnabled(enabled);
    autoLogin_->setEnabled(enabled);
    if (!enabled) {
        if (NPPContext* c = context())
            if (auto t = c->tableText("T00191")) loginBtn_->setTitle(*t);
        btnLogoutState();
    }
    network_connected_ = enabled;
}

// Restores the title colours and shadow of the signed-out look and logs nobody out. Images and
// caption are left to the callers.
void NPPGoogleView::btnLogoutState() {
    UI_TRACE(DBG_LEVEL_TRACE, "clicked logout button");
    loginBtn_->setTitleColor(os::ui::Color::gray(kEnabledTitleGrey), 0);
    loginBtn_->setTitleColor(os::ui::Color::gray(kDisabledTitleGrey), 1);
    loginBtn_->setTitleShadow(os::ui::Color::gray(kDisabledTitleGrey), 0, -1, 0);
}

// Resetting the count gives the next login its full waiting time. Calling this with no timer
// running is fine.
void NPPGoogleView::stopWatchdog() {
    if (loginWaitTimer_) loginWaitTimer_->invalidate();
    loginWaitTimer_.reset();
    loginWaitTimerCount_ = 0;
}

// Any status counts as an answer, so the watchdog is stopped first, even when there is no context.
// The status is then stored, and the widgets follow only while the network is connected.
void NPPGoogleView::setLoginStatus(int32_t status) {
    stopWatchdog();
    NPPContext* c = context();
    if (!c) return;
    // The login error branch below logs out itself, and the success of that logout would replace
    // the error message with an ordinary logout one. The previous status must be read before the
    // new one is stored. As the logout is still stored, a second logout success is no longer
    // ignored.
    const bool ignoreLogout = status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS &&
                              c->google_login_status() == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR;
    if (ignoreLogout) consoleLog("LOGOUT_SUCCESS signalled by LOGIN_ERROR, ignore status");
    c->setGoogle_login_status(status);
    consoleLog("received login_status: %d", status);
    // The status is already in the context, so setStringWithLanguage can still pick the right
    // caption later. This return also comes before the save at the end.
    if (!network_connected_) {
        consoleLog("network_connected: %d, do not update status", 0);
        return;
    }
    auto title = [&](const char* id) {
        if (auto t = c->tableText(id)) loginBtn_->setTitle(*t);
    };
    if (ignoreLogout) {
        consoleLog("fIgnoreLogoutStatus == TRUE, no change status");
    } else if (status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) {
        setDescriptionTextWithKey("T00203", kStatusSeconds);
        title("T00192");
        // From here on the same button serves as the logout button, with its own images and a
        // white title.
        loginBtn_->setEnabled(true);
        loginBtn_->setTitleColor(os::ui::Color::gray(1), 0);
        loginBtn_->setTitleShadow(os::ui::Color::gray(kEnabledTitleGrey), 0, -1, 0);
        loginBtn_->setImageName("nuvari_pc_program_mac_google_logout_tu.png");
        loginBtn_->setAlternateImageName("nuvari_pc_program_mac_google_logout_td.png");
        autoLogin_->setEnabled(true);
    } else if (status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_ERROR) {
        setDescriptionTextWithKey("T00195", kStatusSeconds);
        loginBtn_->setEnabled(false);
        // After a refused login the library is logged out and the stored authorization dropped, so
        // a later attempt cannot reuse it.
        NuvariLibGoogleLogout();
        c->setGoogle_auth_state(std::nullopt);
        c->saveDefaultSetting();
        autoLogin_->setEnabled(true);
    } else if (status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS || status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_ERROR) {
        setDescriptionTextWithKey("T00204", kStatusSeconds);
        // Both logout results share the message and the signed-out look. Success brings back the
        // login caption, while a failure disables the button and keeps its caption.
        if (status == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGOUT_SUCCESS)
            title("T00191");
        else
            loginBtn_->setEnabled(false);
        loginBtn_->setImageName("nuvari_pc_program_mac_bt_tu_ac.png");
        loginBtn_->setAlternateImageName("nuvari_pc_program_mac_bt_td_ac.png");
        btnLogoutState();
        autoLogin_->setEnabled(true);
    }
    c->saveDefaultSetting();
}

// The stored status decides whether a click signs out or in. Signing out also forgets the
// authorization; the button's look is left for setLoginStatus to change.
void NPPGoogleView::loginBtnClicked() {
    UI_TRACE(DBG_LEVEL_TRACE, "clicked google login button");
    NPPContext* c = context();
    if (!c) return;
    if (c->google_login_status() == NUVARI_NOTI_SUBTYPE_GOOGLE_LOGIN_SUCCESS) {
        NuvariLibGoogleLogout();
        c->setGoogle_auth_state(std::nullopt);
        c->saveDefaultSetting();
        return;
    }
    // Assigning a new listener destroys the previous one, so another click during a sign-in starts
    // over with a new listener.
    redirectHTTPHandler_ =
        std::make_unique<OAuthRedirectListener>(NPPContext::distributorServer() + kSuccessPagePath, redirectTimeout_);
    // The listener has to be running before authorization is requested, because the answer comes
    // back to its local address. Without a port the sign-in ends here.
    auto redirect = redirectHTTPHandler_->start();
    if (!redirect) {
        UI_TRACE(DBG_LEVEL_ERR, "no local port for the sign-in's redirect");
        setDescriptionTextWithKey("T00195", kStatusSeconds);
        return;
    }
    UI_TRACE(DBG_LEVEL_TRACE, "Listening on %s", redirect->c_str());
    QPointer<NPPGoogleView> self(this);
    google_oauth::discover(GoogleOAuthSettings::current().issuer,
                           [self](std::optional<OAuthConfiguration> configuration, std::string error) {
                               if (self) self->onDiscoverServiceConfiguration(std::move(configuration), error);
                           });
}

void NPPGoogleView::onDiscoverServiceConfiguration(std::optional<OAuthConfiguration> configuration,
                                                   const std::string& error) {
    // Without a configuration the sign-in cannot go on, so any saved authorization is cleared and
    // the button is enabled for another try.
    if (!configuration) {
        UI_TRACE(DBG_LEVEL_TRACE, "Error retrieving discovery document: %s", error.c_str());
        saveAuthState(std::nullopt);
        loginBtn_->setEnabled(true);
        setDescriptionTextWithKey("T00195", kStatusSeconds);
        return;
    }
    UI_TRACE(DBG_LEVEL_TRACE, "Got configuration");
    if (!redirectHTTPHandler_) return;
    QPointer<NPPGoogleView> self(this);
    redirectHTTPHandler_->authorize(*configuration, GoogleOAuthSettings::current(),
                                    [self](std::optional<OAuthAuthState> state, std::string error) {
                                        if (self) self->onAuthState(std::move(state), error);
                                    });
}

// An empty state erases the saved one. saveGoogleOAuthState stores the change, separately from the
// general settings.
void NPPGoogleView::saveAuthState(const std::optional<OAuthAuthState>& state) {
    NPPContext* c = context();
    if (!c) return;
    c->setGoogle_auth_state(state ? std::optional(state->archive()) : std::nullopt);
    c->saveGoogleOAuthState();
}

// The user was last in another application to give consent, so this one is brought to the front.
// The state is saved before doGoogleLogin, which reads it back through savedState; a failed
// authorization thereby clears the old one.
void NPPGoogleView::onAuthState(std::optional<OAuthAuthState> state, const std::string& error) {
    os::ui::activateIgnoringOtherApps();
    saveAuthState(state);
    if (state) {
        UI_TRACE(DBG_LEVEL_TRACE, "Got authorization tokens.");
        // False means that the login could not even be started. Later failures are handled in the
        // callbacks.
        if (!doGoogleLogin(AppDelegate::shared())) {
            loginBtn_->setEnabled(true);
            setDescriptionTextWithKey("T00195", kStatusSeconds);
        }
    } else {
        loginBtn_->setEnabled(true);
        UI_TRACE(DBG_LEVEL_ERR, "Authorization error: %s", error.c_str());
    }
}

// Works from the saved authorization alone and needs no user action. True means only that the
// token request is under way. The argument is not used.
bool NPPGoogleView::doGoogleLogin(AppDelegate*) {
    auto state = savedState();
    if (!state) {
        GOOGLE_TRACE(DBG_LEVEL_WARN, "No Saved auth state. do not try google login");
        return false;
    }
    if (state->configuration.userinfoEndpoint.empty()) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "Userinfo endpoint not declared in discovery document");
        return false;
    }
    QPointer<NPPGoogleView> self(this);
    // The old token is kept so that onFreshTokens can tell whether a new one was issued.
    const std::string earlier = state->accessToken;
    google_oauth::withFreshTokens(*state, GoogleOAuthSettings::current(),
                                  [self, earlier](std::optional<OAuthAuthState> fresh, std::string error) {
                                      if (self) self->onFreshTokens(std::move(fresh), error, earlier);
                                  });
    return true;
}

void NPPGoogleView::onFreshTokens(std::optional<OAuthAuthState> state, const std::string& error,
                                  const std::string& earlierToken) {
    if (!state) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "Error fetching fresh tokens: %s", error.c_str());
        loginBtn_->setEnabled(true);
        return;
    }
    // An unchanged token was still valid and is already stored. A new one must be saved before the
    // user information is requested, since onUserInfo takes the token from the saved state.
    if (state->accessToken == earlierToken) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "Access token was fresh and not updated");
    } else {
        GOOGLE_TRACE(DBG_LEVEL_INFO, "Access token was refreshed automatically");
        // The refreshed token replaces the old one in the secret store.
        saveAuthState(state);
    }
    QPointer<NPPGoogleView> self(this);
    google_oauth::fetchUserInfo(state->configuration.userinfoEndpoint, state->accessToken,
                                [self](long status, std::vector<uint8_t> body, std::string error) {
                                    if (self) self->onUserInfo(status, body, error);
                                });
}

void NPPGoogleView::onUserInfo(long status, const std::vector<uint8_t>& body, const std::string& error) {
    // Bodies are traced by their length only: they may carry the account's details.
    if (status == 0) {
        loginBtn_->setEnabled(true);
        GOOGLE_TRACE(DBG_LEVEL_ERR, "HTTP request failed %s", error.c_str());
        return;
    }
    // The server refused the token. The saved state is marked as unauthorized rather than erased.
    if (status == 401) {
        if (auto state = savedState()) {
            state->authorized = false;
            saveAuthState(state);
        }
        GOOGLE_TRACE(DBG_LEVEL_ERR, "Authorization Error (%ld). Response: %zu bytes", status, body.size());
        loginBtn_->setEnabled(true);
        return;
    }
    if (status != 200) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "HTTP: %ld. Response: %zu bytes", status, body.size());
        loginBtn_->setEnabled(true);
        return;
    }
    // The state is read again because it may have been cleared by a logout while the request was
    // running. Without both an address and a state there is nothing to log in with.
    auto account = google_oauth::emailOf(body);
    auto state = savedState();
    if (!account || !state) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "user information without an e-mail address");
        loginBtn_->setEnabled(true);
        return;
    }
    // A negative result is an immediate failure. Otherwise the login is merely under way, and its
    // outcome is reported through setLoginStatus.
    if (NuvariLibGoogleOAuth2Login(account->c_str(), state->accessToken.c_str()) < 0) {
        GOOGLE_TRACE(DBG_LEVEL_ERR, "NuvariLibGoogleOAuth2Login failed.");
        loginBtn_->setEnabled(true);
        return;
    }
    // Stopping first ensures that a repeated login neither leaves two timers running nor inherits
    // an earlier count.
    stopWatchdog();
    QPointer<NPPGoogleView> self(this);
    loginWaitTimer_ = os::ui::Timer::scheduled(std::chrono::seconds(1), true, [self](os::ui::Timer&) {
        if (self) self->googleOAuth2LoginTimeoutHandler();
    });
}

// Runs once a second. If kWatchdogTicks were 3, the first three calls would count and the fourth
// would force the logout.
void NPPGoogleView::googleOAuth2LoginTimeoutHandler() {
    if (loginWaitTimerCount_ < kWatchdogTicks) {
        ++loginWaitTimerCount_;
        consoleLog("loginWaitTimerCount: %d, no response from google server", loginWaitTimerCount_);
        return;
    }
    consoleLog("loginWaitTimerCount: %d, force google logout", loginWaitTimerCount_);
    // The repeating timer is stopped before the logout, so the logout is forced once and not on
    // every following tick.
    stopWatchdog();
    setDescriptionTextWithKey("T00220", kStatusSeconds);
    NuvariLibGoogleLogout();
}

// The button does not flip itself, so the selection is inverted here and saved at once.
void NPPGoogleView::autoLoginBtnClicked() {
    UI_TRACE(DBG_LEVEL_TRACE, "clicked auto login button");
    autoLogin_->setSelected(!autoLogin_->isSelected());
    if (NPPContext* c = context()) {
        c->setUseGoogleAutoLogin(autoLogin_->isSelected());
        c->saveDefaultSetting();
    }
}

void NPPGoogleView::createGoogleAccountBtnClicked() {
    GOOGLE_TRACE(DBG_LEVEL_TRACE, "clicked create google account button");
    os::machine().workspace().openURL(GoogleOAuthSettings::current().signUpPage());
}

void NPPGoogleView::setDescriptionTextWithKey(const std::string& id, double seconds) {
    UI_TRACE(DBG_LEVEL_TRACE, "NPPDisplayGoogleView - setDescriptionText");
    descStatus_->show(id, seconds);
}

void NPPGoogleView::descriptionTextTimeoutHandler() { descStatus_->fadeOut(); }
