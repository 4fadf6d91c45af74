// What the main window asks of each of its six pages. The pages build on
// this; a page that has not been built yet is this empty view with its
// page number.
#pragma once

#include <QWidget>
#include <cstdint>
#include <string>

enum NPPPageNumber : int64_t {
    NPPPageNumberHome = 0,
    NPPPageNumberInfo = 1,
    NPPPageNumberOption = 2,
    NPPPageNumberAgreement = 3,
    NPPPageNumberDisplaySetting = 4,
    NPPPageNumberGoogle = 5,
    NPPPageNumberNone = 7,
};

class NPPPageView : public QWidget {
public:
    NPPPageView(int64_t tag, QWidget* parent) : QWidget(parent), tag_(tag) {}

    int64_t tag() const { return tag_; }
    // Sent to every page when the shown page changes.
    void pageChanged(int64_t page) {
        ++pageChangedCount_;
        lastPageChanged_ = page;
        onPageChanged(page);
    }
    int pageChangedCount() const { return pageChangedCount_; }
    int64_t lastPageChanged() const { return lastPageChanged_; }
    virtual void setStringWithLanguage(const std::string& /*language*/) {}
    virtual void subviewSetting() {}
    virtual void subviewCleaning() {}

protected:
    virtual void onPageChanged(int64_t /*page*/) {}

private:
    int64_t tag_;
    int pageChangedCount_ = 0;
    int64_t lastPageChanged_ = NPPPageNumberNone;
};
