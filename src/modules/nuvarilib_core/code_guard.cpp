#include "code_guard.h"

#include <algorithm>
#include <map>
#include <mutex>

#include "session_watch.h"

namespace {

// Addresses remembered at most; the one that failed longest ago goes first.
constexpr size_t kRememberedAddresses = 1024;
// An address that has not failed for this long starts afresh.
constexpr std::chrono::hours kForgetAfter{1};

struct Failures {
    int count = 0;
    int64_t last = kNever;
};

std::mutex lock;
std::map<std::string, Failures> failures;

void forgetOld(int64_t now) {
    std::erase_if(failures, [&](const auto& entry) {
        return now - entry.second.last > NuvariCore_Watch_Ticks(kForgetAfter);
    });
    while (failures.size() >= kRememberedAddresses) {
        const auto oldest = std::min_element(failures.begin(), failures.end(), [](const auto& a, const auto& b) {
            return a.second.last < b.second.last;
        });
        failures.erase(oldest);
    }
}

}  // namespace

int64_t NuvariCore_CodeGuard_CheckTime(const std::string& address) {
    std::lock_guard<std::mutex> g(lock);
    const auto found = failures.find(address);
    if (found == failures.end() || found->second.count < kWrongCodesPerSession) return kNever;
    // 1 s after the first closed session, doubling with each wrong code since.
    const int doublings = std::min(found->second.count - kWrongCodesPerSession, 16);
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << doublings), kLongestCodeWait);
    return found->second.last + NuvariCore_Watch_Ticks(wait);
}

void NuvariCore_CodeGuard_WrongCode(const std::string& address) {
    const int64_t now = NuvariCore_Watch_Now();
    std::lock_guard<std::mutex> g(lock);
    if (!failures.contains(address)) forgetOld(now);
    Failures& f = failures[address];
    f.count = std::min(f.count + 1, 1 << 20);
    f.last = now;
}

void NuvariCore_CodeGuard_RightCode(const std::string& address) {
    std::lock_guard<std::mutex> g(lock);
    failures.erase(address);
}

void NuvariCore_CodeGuard_Reset() {
    std::lock_guard<std::mutex> g(lock);
    failures.clear();
}
