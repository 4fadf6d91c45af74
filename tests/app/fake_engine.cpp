/*
 * Logs what the application asks of the engine and the display driver, and answers with values a
 * test set beforehand. The exported C functions at the end turn calls into methods of the one
 * FakeEngine object; a test prepares its answers, runs the application, then reads back the logs.
 * Notifications go the other way: the application registers a callback and the test fires it
 * through notify(). One mutex guards all the state, since calls may come from several threads. The
 * object outlives each test, so reset() must run between tests that need a clean start.
 */
#include "fake_engine.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "os/ui/main_queue.h"
#include "platform/mac/zkvdisplib/zkvdisplib.h"

// The object is allocated once and never deleted, so a thread still calling an entry point while
// the process exits finds a live mutex and live logs.
FakeEngine& FakeEngine::get() {
    static FakeEngine* engine = new FakeEngine();
    return *engine;
}

// Restores the same defaults as the member initializers in the header; a new field needs its
// default in both places.
void FakeEngine::reset() {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.clear();
    requests_.clear();
    traces_.clear();
    callback_ = nullptr;
    startupResult_ = 0;
    results_.clear();
    clients_.clear();
    screenMode_ = 2;
    driverHandle_ = 0x1234;
    driverModes_.clear();
    driverCurrent_ = 0;
    driverCountError_ = 0;
}

// The current mode is stored without a check against the list; driverCurrentMode() tests it at
// each query.
void FakeEngine::setDriverModes(std::vector<DriverMode> modes, uint32_t current, int countError) {
    std::lock_guard<std::mutex> g(mutex_);
    driverModes_ = std::move(modes);
    driverCurrent_ = current;
    driverCountError_ = countError;
}

int FakeEngine::driverModeCount(uint32_t handle, uint32_t* count) {
    std::lock_guard<std::mutex> g(mutex_);
    if (handle == 0) return -2;
    // A zero handle is answered before the prepared error, and in both cases *count stays
    // untouched.
    if (driverCountError_) return driverCountError_;
    *count = static_cast<uint32_t>(driverModes_.size());
    return 0;
}

int FakeEngine::driverModeInfo(uint32_t handle, uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* hidpi) {
    std::lock_guard<std::mutex> g(mutex_);
    if (handle == 0) return -2;
    // Modes count from 1: with three modes, 1 to 3 are valid while 0 and 4 give -3. Zero needs its
    // own test because mode - 1 would wrap around.
    if (mode == 0 || mode > driverModes_.size()) return -3;
    const auto& m = driverModes_[mode - 1];
    *width = m.width;
    *height = m.height;
    *hidpi = m.hidpi;
    return 0;
}

int FakeEngine::driverCurrentMode(uint32_t handle, uint32_t* mode, uint32_t* width, uint32_t* height,
                                  uint32_t* hidpi) {
    std::lock_guard<std::mutex> g(mutex_);
    if (handle == 0) return -2;
    // Switched off (0) and a number past the end of the list give the same -5, with no output
    // written.
    if (driverCurrent_ == 0 || driverCurrent_ > driverModes_.size()) return -5;
    const auto& m = driverModes_[driverCurrent_ - 1];
    *mode = driverCurrent_;
    *width = m.width;
    *height = m.height;
    *hidpi = m.hidpi;
    return 0;
}

void FakeEngine::setDriverHandle(uint32_t handle) {
    std::lock_guard<std::mutex> g(mutex_);
    driverHandle_ = handle;
}

uint32_t FakeEngine::driverHandle() {
    std::lock_guard<std::mutex> g(mutex_);
    return driverHandle_;
}

// Returns a copy made under the lock, so a test can walk it while other threads go on recording.
std::vector<std::string> FakeEngine::calls() {
    std::lock_guard<std::mutex> g(mutex_);
    return calls_;
}

std::vector<FakeEngine::Request> FakeEngine::requests() {
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

std::vector<int> FakeEngine::requestTypes() {
    std::vector<int> types;
    // requests() takes mutex_ itself, and the mutex is not recursive, so it must not be held here.
    // The same goes for traced() and confirmations().
    for (const auto& r : requests()) types.push_back(r.type);
    return types;
}

std::vector<std::string> FakeEngine::traces() {
    std::lock_guard<std::mutex> g(mutex_);
    return traces_;
}

bool FakeEngine::traced(const std::string& text) {
    for (const auto& line : traces())
        if (line.find(text) != std::string::npos) return true;
    return false;
}

NUVARI_NOTI_CALLBACK FakeEngine::callback() {
    std::lock_guard<std::mutex> g(mutex_);
    return callback_;
}

std::vector<std::pair<uint32_t, int>> FakeEngine::confirmations() {
    std::vector<std::pair<uint32_t, int>> answers;
    for (const auto& r : requests()) {
        // A confirmation sent with a null record was stored with empty bytes and is passed over
        // here.
        if (r.type != NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION || r.param.size() < 8) continue;
        _NUVARI_UI_REQUEST_RESULT_CONFIRMATION answer;
        std::memcpy(&answer, r.param.data(), sizeof answer);
        answers.emplace_back(answer.ClientID, answer.result);
    }
    return answers;
}

void FakeEngine::setStartupResult(long result) {
    std::lock_guard<std::mutex> g(mutex_);
    startupResult_ = result;
}

// The result stays in force for this type until reset(). Even a result of 0 replaces the normal
// handling, so the caller's record is then not filled in.
void FakeEngine::setRequestResult(int type, long result) {
    std::lock_guard<std::mutex> g(mutex_);
    results_[type] = result;
}

// An unknown id is ignored. Call this after setClient(), which replaces the whole record and so
// puts the byte count back to 0.
void FakeEngine::setDataSent(uint32_t id, uint64_t bytes) {
    std::lock_guard<std::mutex> g(mutex_);
    if (auto it = clients_.find(id); it != clients_.end()) it->second.DeviceInfo.DataTransferSize = bytes;
}

void FakeEngine::setClient(uint32_t id, const std::string& name, int32_t networkType, uint32_t nameLength) {
    _NUVARI_UI_REQUEST_CLIENT_INFO info;
    std::memset(&info, 0, sizeof info);
    info.ClientID = id;
    info.DeviceInfo.NetworkType = networkType;
    const size_t units = std::min<size_t>(name.size(), NUVARI_DEVICE_NAME_MAX);
    for (size_t i = 0; i < units; ++i) info.DeviceInfo.DeviceName[i] = static_cast<uint8_t>(name[i]);
    // The default 0xFFFFFFFF reports the number of characters copied. Other values are reported as
    // given, even when they disagree with the name: "abc" with 100 claims a length of 100.
    info.DeviceInfo.DeviceNameLength = nameLength == 0xFFFFFFFF ? static_cast<uint32_t>(units) : nameLength;
    info.DeviceInfo.Width = 2048;
    info.DeviceInfo.Height = 1536;
    std::lock_guard<std::mutex> g(mutex_);
    clients_[id] = info;
}

void FakeEngine::removeClient(uint32_t id) {
    std::lock_guard<std::mutex> g(mutex_);
    clients_.erase(id);
}

void FakeEngine::setScreenMode(uint8_t mode) {
    std::lock_guard<std::mutex> g(mutex_);
    screenMode_ = mode;
}

void FakeEngine::notify(uint32_t client, int type, int subType, const std::vector<uint8_t>* data) {
    // Works on a copy of the pointer, so the callback runs without mutex_ held and may call the
    // entry points, which lock it.
    NUVARI_NOTI_CALLBACK cb = callback();
    if (!cb) return;  // as the engine drops notifications before a callback exists
    void* block = nullptr;
    uint32_t size = 0;
    if (data) {
        size = static_cast<uint32_t>(data->size());
        // malloc(0) may return null; asking for one byte keeps an empty block (non-null, size 0)
        // distinct from no data at all (null, size 0).
        block = std::malloc(data->empty() ? 1 : data->size());
        if (!data->empty()) std::memcpy(block, data->data(), data->size());
    }
    cb(client, static_cast<NUVARI_NOTI_TYPE>(type), static_cast<NUVARI_NOTI_SUBTYPE>(subType), block, size);
}

void FakeEngine::record(const std::string& call) {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back(call);
}

// Logs the request first, then answers: a result set by the test wins, then come the two types
// that fill in the caller's record, and the rest succeed with 0.
long FakeEngine::request(int type, void* param) {
    size_t size = 0;
    switch (type) {
        case NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO: size = sizeof(_NUVARI_UI_REQUEST_CLIENT_INFO); break;
        case NUVARI_UI_REQUEST_TYPE_RESULT_CONFIRMATION: size = sizeof(_NUVARI_UI_REQUEST_RESULT_CONFIRMATION); break;
        case NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING:
        case NUVARI_UI_REQUEST_TYPE_SET_USER_SETTING: size = sizeof(_NUVARI_UI_REQUEST_USER_SETTING); break;
        // For other types the record's size is not known here, so nothing is copied even if param
        // is not null.
        default: break;
    }
    std::lock_guard<std::mutex> g(mutex_);
    Request r{type, {}, os::ui::isMainThread()};
    // Copied before the answer is written, so the log holds what the application passed in.
    if (param && size) r.param.assign(static_cast<uint8_t*>(param), static_cast<uint8_t*>(param) + size);
    requests_.push_back(r);
    if (auto it = results_.find(type); it != results_.end()) return it->second;
    if (type == NUVARI_UI_REQUEST_TYPE_GET_CLIENT_INFO) {
        auto* info = static_cast<_NUVARI_UI_REQUEST_CLIENT_INFO*>(param);
        // The caller's ClientID selects the client, then the whole record is overwritten; an
        // unknown id gives -1 and leaves it as it was.
        auto client = clients_.find(info->ClientID);
        if (client == clients_.end()) return -1;
        *info = client->second;
        return 0;
    }
    if (type == NUVARI_UI_REQUEST_TYPE_GET_USER_SETTING) {
        // Only ScreenMode is written. A SET_USER_SETTING request is merely logged, so this keeps
        // answering with the test's value.
        static_cast<_NUVARI_UI_REQUEST_USER_SETTING*>(param)->ScreenMode = screenMode_;
        return 0;
    }
    return 0;
}

void FakeEngine::trace(const std::string& line) {
    std::lock_guard<std::mutex> g(mutex_);
    traces_.push_back(line);
}

void FakeEngine::setCallback(NUVARI_NOTI_CALLBACK cb) {
    std::lock_guard<std::mutex> g(mutex_);
    callback_ = cb;
}

long FakeEngine::startupResult() {
    std::lock_guard<std::mutex> g(mutex_);
    return startupResult_;
}

// --- the exported entry points ---

extern "C" {

void DbgOut(uint64_t, uint64_t, const char* function, uint64_t, int, const char* format, ...) {
    char message[2048];
    va_list args;
    va_start(args, format);
    // Longer messages are cut to 2047 characters plus the terminator.
    std::vsnprintf(message, sizeof message, format ? format : "", args);
    va_end(args);
    FakeEngine::get().trace(std::string(function ? function : "") + ": " + message);
}

void NuvariLibDebugParameter2(const char*, const char*, const char*, uint64_t area, uint64_t console, uint64_t file,
                              uint64_t limit) {
    FakeEngine::get().record("DebugParameter2 " + std::to_string(area) + " " + std::to_string(console) + " " +
                             std::to_string(file) + " " + std::to_string(limit));
}

long NuvariLibStartup(void) {
    // Logged before the result is read, so a startup made to fail still appears in calls().
    FakeEngine::get().record("Startup");
    return FakeEngine::get().startupResult();
}

long NuvariLibCleanup(void) {
    FakeEngine::get().record("Cleanup");
    return 0;
}

long NuvariLibRegisterNotification(NUVARI_NOTI_CALLBACK callback) {
    FakeEngine::get().record("RegisterNotification");
    FakeEngine::get().setCallback(callback);
    return 0;
}

long NuvariLibUIRequest(NUVARI_UI_REQUEST_TYPE type, void* param) {
    FakeEngine::get().record("UIRequest " + std::to_string(static_cast<int>(type)));
    return FakeEngine::get().request(static_cast<int>(type), param);
}

long NuvariLibGoogleOAuth2Login(const char* account, const char* token) {
    FakeEngine::get().record(std::string("GoogleOAuth2Login ") + (account ? account : "(null)") + " " +
                             (token ? token : "(null)"));
    return 0;
}

uint32_t ZKVDispOpenDevice(void) {
    FakeEngine::get().record("ZKVDispOpenDevice");
    return FakeEngine::get().driverHandle();
}

int ZKVDispCloseDevice(uint32_t handle) {
    FakeEngine::get().record("ZKVDispCloseDevice " + std::to_string(handle));
    return handle == 0 ? -2 : 0;
}

// The three mode queries leave no entry in calls(), unlike opening, closing and enabling.
int ZKVDispGetModeCount(uint32_t handle, uint32_t* count) { return FakeEngine::get().driverModeCount(handle, count); }

int ZKVDispGetModeInfo(uint32_t handle, uint32_t mode, uint32_t* width, uint32_t* height, uint32_t* hidpi) {
    return FakeEngine::get().driverModeInfo(handle, mode, width, height, hidpi);
}

int ZKVDispGetCurrentMode2(uint32_t handle, uint32_t* mode, uint32_t* width, uint32_t* height, uint32_t* hidpi) {
    return FakeEngine::get().driverCurrentMode(handle, mode, width, height, hidpi);
}

// Only logs the wish: the current mode does not change until the test calls setDriverModes().
int ZKVDispEnable(uint32_t handle, uint32_t width, uint32_t height, uint32_t hidpi) {
    FakeEngine::get().record("ZKVDispEnable " + std::to_string(handle) + " " + std::to_string(width) + " " +
                             std::to_string(height) + " " + std::to_string(hidpi));
    return handle == 0 ? -2 : 0;
}

long NuvariLibGoogleLogout(void) {
    FakeEngine::get().record("GoogleLogout");
    return 0;
}
}
