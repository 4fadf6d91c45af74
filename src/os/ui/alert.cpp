/*
 * Asks a question and returns a button code, taking the first way that applies: abort when the
 * application is ending, the installed responder, the first button when offscreen, and otherwise a
 * modal Qt dialog. Dialogs on the screen are listed in g_shown, through which endModalAlerts
 * closes them from outside their own event loops.
 */
#include "alert.h"

#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>
#include <cstdio>
#include <mutex>
#include <vector>

#include "application.h"

namespace os::ui {
namespace {

std::mutex g_responderMutex;
AlertResponder g_responder;
// The alerts on the screen, innermost last (main thread only).
std::vector<QPointer<QDialog>> g_shown;

// Returns a copy, so the responder runs without the mutex and may itself call setAlertResponder.
AlertResponder responder() {
    std::lock_guard<std::mutex> g(g_responderMutex);
    return g_responder;
}

int showDialog(const AlertRequest& request, const std::vector<std::string>& buttons) {
    QDialog dialog;
    dialog.setModal(true);
    dialog.setWindowTitle(QString::fromStdString(request.message));
    auto* layout = new QVBoxLayout(&dialog);
    auto* message = new QLabel(QString::fromStdString(request.message));
    QFont bold = message->font();
    bold.setBold(true);
    message->setFont(bold);
    message->setWordWrap(true);
    layout->addWidget(message);
    if (!request.informativeText.empty()) {
        auto* info = new QLabel(QString::fromStdString(request.informativeText));
        info->setWordWrap(true);
        layout->addWidget(info);
    }
    auto* row = new QHBoxLayout();
    if (request.showsHelp) {
        auto* help = new QPushButton("?");
        // Push buttons in a QDialog are auto-default, so Enter would otherwise press help while it
        // has the focus.
        help->setAutoDefault(false);
        // Capturing request by reference holds because exec below blocks until the dialog has
        // closed.
        QObject::connect(help, &QPushButton::clicked, [&request] {
            if (request.help) request.help();
        });
        row->addWidget(help);
    }
    row->addStretch(1);
    // The first button is the default and sits at the right, as the system
    // lays alert buttons out.
    for (int i = static_cast<int>(buttons.size()) - 1; i >= 0; --i) {
        auto* button = new QPushButton(QString::fromStdString(buttons[static_cast<size_t>(i)]));
        button->setDefault(i == 0);
        // The index is captured by value and becomes the answer: the second button, i = 1, ends
        // the dialog with 1001.
        QObject::connect(button, &QPushButton::clicked, &dialog, [&dialog, i] { dialog.done(kAlertFirstButtonReturn + i); });
        row->addWidget(button);
    }
    layout->addLayout(row);
    g_shown.emplace_back(&dialog);
    const int answer = dialog.exec();
    std::erase_if(g_shown, [&dialog](const QPointer<QDialog>& shown) { return !shown || shown == &dialog; });
    // Must come before the range test: -1001 lies below 1000 and would turn into the first
    // button's answer.
    if (answer == kAlertAbortReturn) return answer;
    // Closed without a button (the window's close box): the default answer.
    return answer >= kAlertFirstButtonReturn ? answer : kAlertFirstButtonReturn;
}

}  // namespace

void setAlertResponder(AlertResponder r) {
    std::lock_guard<std::mutex> g(g_responderMutex);
    g_responder = std::move(r);
}

int runModalAlert(const AlertRequest& request) {
    // Nobody is there to answer an application that ends.
    if (terminating()) return kAlertAbortReturn;
    // Filled in before the ways part, so the responder sees the "OK" too and buttons[0] exists for
    // the offscreen answer.
    std::vector<std::string> buttons = request.buttons;
    if (buttons.empty()) buttons.push_back("OK");
    if (auto answer = responder()) {
        AlertRequest shown = request;
        shown.buttons = buttons;
        return answer(shown);
    }
    if (offscreen()) {
        std::fprintf(stderr, "alert (answered \"%s\"): %s\n%s\n", buttons[0].c_str(), request.message.c_str(),
                     request.informativeText.c_str());
        return kAlertFirstButtonReturn;
    }
    return showDialog(request, buttons);
}

void endModalAlerts() {
    // Walks a copy, so the loop stays valid if closing a dialog leads to a change of g_shown; a
    // dialog destroyed meanwhile reads as null.
    for (const auto& dialog : std::vector<QPointer<QDialog>>(g_shown))
        if (dialog) dialog->done(kAlertAbortReturn);
}

}  // namespace os::ui
