#include "application.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QSocketNotifier>
#include <QWidget>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "alert.h"
#include "main_queue.h"
#include "os/machine.h"
#include "os/run_loop.h"

namespace os::ui {
namespace {

// Destroyed by finish() only: as a static it would outlive what it needs at exit.
QApplication* g_application = nullptr;
std::vector<std::string> g_arguments;
ApplicationDelegate* g_delegate = nullptr;
std::atomic<bool> g_terminating{false};
bool g_loopRunning = false;

// Qt keeps argc by reference for the application's life.
int g_argc = 0;
std::vector<char*> g_argv;

bool hasDisplayServer() {
    const char* x = std::getenv("DISPLAY");
    const char* wayland = std::getenv("WAYLAND_DISPLAY");
    return (x && *x) || (wayland && *wayland);
}

// The fonts the application names are the Mac's; the desktop's sans-serif
// fonts stand in for them, with a font that has Hangul and Kana after them.
void substituteFonts() {
    const QStringList standIns = {"Helvetica Neue", "DejaVu Sans", "WenQuanYi Zen Hei", "Noto Sans CJK KR"};
    for (const char* family : {"HelveticaNeue-Light", "HelveticaNeue", "HelveticaNeue-Medium", "Helvetica"})
        QFont::insertSubstitutions(family, standIns);
}

// With no display there is no window to lift or fade: Qt's offscreen platform
// says so at every tooltip and popup, which would bury the program's own output.
QtMessageHandler g_nextMessageHandler = nullptr;
void quietOffscreenMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
    if (message.startsWith(QLatin1String("This plugin does not support"))) return;
    if (g_nextMessageHandler) g_nextMessageHandler(type, context, message);
}

int g_signalPipe[2] = {-1, -1};

void onSessionSignal(int) {
    const char byte = 1;
    // Nothing else is safe in a signal handler; the main thread does the rest.
    [[maybe_unused]] ssize_t n = ::write(g_signalPipe[1], &byte, 1);
}

// A signal that came before the application object existed waits in the
// pipe, and is taken once the event loop runs.
void watchSessionSignals() {
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, g_application);
    QObject::connect(notifier, &QSocketNotifier::activated, [] {
        char bytes[16];
        while (::read(g_signalPipe[0], bytes, sizeof bytes) > 0) {
        }
        os::machine().systemEvents().sessionEnding();
        // After whatever the power-off observers handed to the main thread.
        postToMain([] { terminate(); });
    });
}

}  // namespace

void initialize(int& argc, char** argv) {
    if (g_application) return;
    if (!std::getenv("QT_QPA_PLATFORM") && !hasDisplayServer()) setenv("QT_QPA_PLATFORM", "offscreen", 1);
    g_arguments.clear();
    for (int i = 0; i < argc; ++i) g_arguments.emplace_back(argv[i]);
    g_argc = argc;
    g_argv.assign(argv, argv + argc);
    g_argv.push_back(nullptr);
    g_application = new QApplication(g_argc, g_argv.data());
    // The application lives in the menu bar: closing or hiding its last window
    // does not end it.
    QApplication::setQuitOnLastWindowClosed(false);
    substituteFonts();
    if (offscreen()) g_nextMessageHandler = qInstallMessageHandler(quietOffscreenMessages);
    if (g_signalPipe[0] >= 0) watchSessionSignals();
    // On the Mac the main thread's run loop is the application's event loop:
    // what system services deliver to it (the IOKit notifications of the
    // engine's USB watch, registered at start-up on this thread) runs between
    // window events.
    const auto runLoop = os::RunLoop::current();
    runLoop->setWaker([] { postToMain([] { os::RunLoop::current()->runPending(); }); });
    // Work posted before the application existed runs with this, on both queues.
    postToMain([] { os::RunLoop::current()->runPending(); });
}

bool initialized() { return g_application != nullptr; }

void finish() {
    closeMainQueue();
    releaseSingleInstance();
    delete g_application;
    g_application = nullptr;
}

bool offscreen() { return QGuiApplication::platformName() == "offscreen"; }

std::vector<std::string> arguments() { return g_arguments; }

void setArguments(std::vector<std::string> arguments) { g_arguments = std::move(arguments); }

void launch(ApplicationDelegate& delegate) {
    g_delegate = &delegate;
    g_terminating = false;
    delegate.applicationDidFinishLaunching();
}

int run(ApplicationDelegate& delegate) {
    launch(delegate);
    int status = 0;
    if (!g_terminating) {
        g_loopRunning = true;
        status = QApplication::exec();
        g_loopRunning = false;
    }
    closeMainQueue();
    releaseSingleInstance();
    return status;
}

void terminate() {
    if (g_terminating || !g_delegate) return;
    if (g_delegate->applicationShouldTerminate() != TerminateReply::Now) return;
    g_terminating = true;
    g_delegate->applicationWillTerminate();
    // An alert waiting for its answer (as at a start-up failure) must not
    // keep an ended application on the screen.
    endModalAlerts();
    if (g_loopRunning) QApplication::exit(0);
}

bool terminating() { return g_terminating; }

ApplicationDelegate* delegate() { return g_delegate; }

void quitOnSessionSignals() {
    if (g_signalPipe[0] >= 0 || ::pipe2(g_signalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction action {};
    action.sa_handler = onSessionSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    // The terminal that started the application has closed. One started to
    // outlive its terminal (nohup) has SIGHUP ignored, and keeps it so.
    struct sigaction hangUp {};
    if (sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN) sigaction(SIGHUP, &action, nullptr);
    if (g_application) watchSessionSignals();
}

void activateIgnoringOtherApps() {
    if (offscreen()) return;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window->isVisible()) window->raise();
    }
}

bool hasVisibleWindows() {
    for (QWidget* window : QApplication::topLevelWidgets()) {
        // A status-level window (the tooltip that fades by itself) is none
        // the user could come back to.
        if (window->isVisible() && window->isWindow() && !(window->windowFlags() & Qt::Tool)) return true;
    }
    return false;
}

// --- one copy per user ---

namespace {

std::unique_ptr<QLockFile> g_lock;
std::unique_ptr<QLocalServer> g_server;

// The user's own runtime folder, which nobody else can write.
QString runtimeFolder() {
    if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && xdg[0] == '/') return QString::fromLocal8Bit(xdg);
    const QString folder = QString("/tmp/nuvari-runtime-%1").arg(::getuid());
    ::mkdir(folder.toLocal8Bit().constData(), 0700);
    struct stat st {};
    if (::lstat(folder.toLocal8Bit().constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid() ||
        (st.st_mode & 077) != 0)
        return {};
    return folder;
}

}  // namespace

InstanceClaim claimSingleInstance(const std::string& name, std::function<void()> onActivate) {
    const QString folder = runtimeFolder();
    if (folder.isEmpty()) return InstanceClaim::Failed;
    const QString base = QDir(folder).filePath(QString::fromStdString(name));
    auto lock = std::make_unique<QLockFile>(base + ".lock");
    // Only a lock whose process has gone is stale; no age makes it so.
    lock->setStaleLockTime(0);
    if (!lock->tryLock(0)) {
        if (lock->error() != QLockFile::LockFailedError) return InstanceClaim::Failed;
        QLocalSocket socket;
        socket.connectToServer(base + ".socket");
        if (socket.waitForConnected(1000)) {
            socket.write("activate\n");
            socket.waitForBytesWritten(1000);
            socket.disconnectFromServer();
        }
        return InstanceClaim::AnotherRuns;
    }
    auto server = std::make_unique<QLocalServer>();
    server->setSocketOptions(QLocalServer::UserAccessOption);
    QLocalServer::removeServer(base + ".socket");
    if (!server->listen(base + ".socket")) {
        std::fprintf(stderr, "single instance: cannot listen on %s\n", qPrintable(base + ".socket"));
    } else {
        QLocalServer* raw = server.get();
        QObject::connect(raw, &QLocalServer::newConnection, raw, [raw, onActivate] {
            while (QLocalSocket* client = raw->nextPendingConnection()) {
                QObject::connect(client, &QLocalSocket::disconnected, client, &QObject::deleteLater);
                QObject::connect(client, &QLocalSocket::readyRead, client, [client, onActivate] {
                    // One short line is all a later copy sends; more is not read.
                    const QByteArray line = client->read(64);
                    if (line.startsWith("activate") && onActivate) onActivate();
                    client->disconnectFromServer();
                });
            }
        });
    }
    g_lock = std::move(lock);
    g_server = std::move(server);
    return InstanceClaim::First;
}

void releaseSingleInstance() {
    g_server.reset();
    if (g_lock) g_lock->unlock();
    g_lock.reset();
}

}  // namespace os::ui
