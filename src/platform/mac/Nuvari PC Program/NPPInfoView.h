// The info page: the product name and the running version, the diagnostic
// archive of the engine's trace files and the system log on the user's
// desktop, the support page, and a description line for short messages.
#pragma once

#include <QLabel>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "NPPChangeableLabel.h"
#include "NPPOptionDescriptionView.h"
#include "NPPPageView.h"
#include "NPPPushButton.h"
#include "diagnostic_archive.h"

namespace os::ui {
class Fader;
class Timer;
}

class NPPInfoView final : public NPPPageView {
public:
    explicit NPPInfoView(QWidget* parent);
    ~NPPInfoView() override;

    void subviewSetting() override;
    void setStringWithLanguage(const std::string& language) override;

    void hasUpdate(bool available);
    // A check on the main thread, queued when the page is shown.
    void updateCheck();
    // The checker's word after each successful check.
    void updateInfoUpdated();
    void setVersionInfo(const std::string& text);
    void updateBtnClicked();
    void logBtnClicked();
    void serviceBtnClicked();
    void setDescriptionTextWithKey(const std::string& id, double seconds);
    void updateDescriptionMessage();
    void timeoutHandler();

    // The archive's entries and where it goes, as the page builds it.
    static std::vector<DiagnosticArchiveEntry> archiveEntries();
    // Builds the archive; the text id of the result ("T00208" or "T00280").
    static std::string makeLog();
    // The support page for a language name.
    static std::string supportAddress(const std::string& language);

    // --- for the window and the tests ---
    NPPTextField* productLabel() const { return productLabel_; }
    NPPTextField* versionLabel() const { return versionLabel_; }
    NPPPushButton* updateBtn() const { return updateBtn_; }
    NPPPushButton* logBtn() const { return logBtn_; }
    NPPPushButton* serviceBtn() const { return serviceBtn_; }
    NPPChangeableLabel* descLabel() const { return descLabel_; }
    double descAlpha() const;
    std::optional<std::string> tmpMsgKey() const { return tmpMsgKey_; }
    std::optional<std::string> constMsgKey() const { return constMsgKey_; }

protected:
    void onPageChanged(int64_t page) override;

private:
    void archiveDone(const std::string& result);

    NPPTextField* productLabel_;
    NPPTextField* versionLabel_;
    NPPPushButton *updateBtn_, *logBtn_, *serviceBtn_;
    NPPChangeableLabel* descLabel_;
    QLabel* sticker_;
    std::shared_ptr<os::ui::Timer> descTimer_;
    std::unique_ptr<os::ui::Fader> descFader_;
    std::optional<std::string> constMsgKey_;
    std::optional<std::string> tmpMsgKey_;
    std::thread logThread_;
};

// The agreement page: the licence of the application's resources, read-only.
class NPPAgreeementView final : public NPPPageView {
public:
    explicit NPPAgreeementView(QWidget* parent);
    // The licence as the page shows it: the resource "License.htm" as plain
    // text; empty when the resource is missing.
    std::string licenseText() const;
    QWidget* agreementScroll() const { return agreementScroll_; }

protected:
    void onPageChanged(int64_t page) override;
    // The licence fills the page, inside a margin.
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* agreementScroll_;
};
