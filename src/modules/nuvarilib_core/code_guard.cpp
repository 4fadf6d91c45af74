#include "code_guard.h"

#include <algorithm>
#include <deque>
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
// When the newest wrong codes came, from whatever address; at most the budget.
std::deque<int64_t> recentWrongCodes;

// When a code may be checked as far as the whole network's budget goes.
int64_t budgetCheckTime(int64_t now) {
    if (recentWrongCodes.size() < static_cast<size_t>(kWrongCodesPerMinute) ||
        now - recentWrongCodes.front() >= NuvariCore_Watch_Ticks(std::chrono::minutes(1)))
        return kNever;
    return recentWrongCodes.back() + NuvariCore_Watch_Ticks(kCodeWaitPastBudget);
}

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
    const int64_t now = NuvariCore_Watch_Now();
    std::lock_guard<std::mutex> g(lock);
    const int64_t budget = budgetCheckTime(now);
    const auto found = failures.find(address);
    if (found == failures.end() || found->second.count < kWrongCodesPerSession) return budget;
    // 1 s after the first closed session, doubling with each wrong code since.
    const int doublings = std::min(found->second.count - kWrongCodesPerSession, 16);
    const auto wait = std::min<std::chrono::seconds>(std::chrono::seconds(int64_t{1} << doublings), kLongestCodeWait);
    return std::max(budget, found->second.last + NuvariCore_Watch_Ticks(wait));
}

void NuvariCore_CodeGuard_WrongCode(const std::string& address) {
    const int64_t now = NuvariCore_Watch_Now();
    std::lock_guard<std::mutex> g(lock);
    if (!failures.contains(address)) forgetOld(now);
    Failures& f = failures[address];
    f.count = std::min(f.count + 1, 1 << 20);
    f.last = now;
    recentWrongCodes.push_back(now);
    if (recentWrongCodes.size() > static_cast<size_t>(kWrongCodesPerMinute)) recentWrongCodes.pop_front();
}

void NuvariCore_CodeGuard_RightCode(const std::string& address) {
    std::lock_guard<std::mutex> g(lock);
    failures.erase(address);
}

void NuvariCore_CodeGuard_Reset() {
    std::lock_guard<std::mutex> g(lock);
    failures.clear();
    recentWrongCodes.clear();
}
