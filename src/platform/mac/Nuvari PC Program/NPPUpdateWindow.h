// The update offer (popup type 4): the new version's summary in the current
// language, accept and decline; on acceptance the installer downloads into
// the home folder with a progress bar. Every ending posts POPUP_RESULT
// [type, button] and hides the window: [4, 3] downloaded and written, [4, 0]
// failed, [4, 1] cancelled, [4, 4] declined.
#pragma once

#include <QLabel>
#include <QProgressBar>
#include <QTextEdit>
#include <filesystem>
#include <memory>
#include <optional>

#include "NPPPopup.h"
#include "NPPTitleBar.h"
#include "os/ui/window.h"
#include "update_download.h"
#include "update_offer.h"

class NPPUpdateWindow : public os::ui::Window, public NPPTitleBarDelegate {
public:
    static constexpr int kWidth = 429;
    static constexpr int kHeight = 330;

    explicit NPPUpdateWindow(QWidget* parent = nullptr);
    ~NPPUpdateWindow() override;

    int64_t type() const { return type_; }
    void setType(int64_t type) { type_ = type; }
    void awakeFromNib();
    void setUpdateInfoWithDictionary(const UpdateOffer& offer);
    void moveCenter();
    void leftBtnClicked();
    void rightBtnClicked();
    void startUpdate();
    void hidePopup();

    // The file the last finished download wrote, for the offer it was made for.
    std::optional<std::filesystem::path> downloadedFile() const { return downloadedFile_; }
    static std::string summaryText(const UpdateOffer& offer, int32_t languageNumber);

    // What tests and screenshots look at.
    const UpdateOffer& infoDic() const { return infoDic_; }
    QLabel* msgField() const { return msgField_; }
    QProgressBar* progressBar() const { return progressBar_; }
    QTextEdit* summary() const { return summary_; }
    NPPPopupButton* leftBtn() const { return leftBtn_; }
    NPPPopupButton* rightBtn() const { return rightBtn_; }
    bool downloading() const { return downloadConnection_ != nullptr; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    void post(int64_t button);
    void finishDownload(UpdateDownload::Result result, const std::filesystem::path& file);
    void setButtonTag(NPPPopupButton* button, int64_t tag);

    NPPTitleBar* titleBar_;
    QLabel* msgField_;
    QProgressBar* progressBar_;
    QTextEdit* summary_;
    NPPPopupButton* leftBtn_;
    NPPPopupButton* rightBtn_;
    std::unique_ptr<UpdateDownload> downloadConnection_;
    int64_t type_ = NPPPopupTypeUpdate;
    UpdateOffer infoDic_;
    std::optional<std::filesystem::path> downloadedFile_;
};
