/*
 * Runs ifconfig, takes the word after "ether " that follows "en0" in its output, and accepts it
 * only in the form of a MAC address. Every failure gives nothing, and getMacAddress traces the
 * reason.
 */
#include "mac_address.h"

#include <cctype>

#include "airplay_trace.h"
#include "os/machine.h"

bool is_mac_address_text(const std::string& text) {
    if (text.size() != 17) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        // Colons belong at indexes 2, 5, 8, 11 and 14, hexadecimal digits at the other twelve.
        if (i % 3 == 2 ? c != ':' : !std::isxdigit(c)) return false;
    }
    return true;
}

std::optional<std::string> parse_ifconfig_mac_address(const std::string& output) {
    const auto en0 = output.find("en0");
    if (en0 == std::string::npos) return std::nullopt;
    const auto ether = output.find("ether ", en0);
    if (ether == std::string::npos) return std::nullopt;
    const auto start = ether + 6;
    // Up to any white space: the address is the last word of its line.
    auto end = start;
    while (end < output.size() && !std::isspace(static_cast<unsigned char>(output[end])) && end - start <= 17) ++end;
    // The loop lets up to 18 characters through, one more than an address has, so a longer word
    // fails the length check instead of being cut to 17 that might pass.
    std::string mac = output.substr(start, end - start);
    if (!is_mac_address_text(mac)) return std::nullopt;
    return mac;
}

std::optional<std::string> getMacAddress() {
    const auto result = os::machine().processes().run("/sbin/ifconfig", {});
    if (!result.succeeded()) {
        const std::string why = !result.error.empty() ? result.error
                                : result.timedOut     ? "timed out"
                                                      : "exit status " + std::to_string(result.exitStatus);
        AIRPLAY_TRACE(DBG_LEVEL_ERR, "desc: %s", why.c_str());
        return std::nullopt;
    }
    auto mac = parse_ifconfig_mac_address(result.out);
    if (!mac) AIRPLAY_TRACE(DBG_LEVEL_ERR, "desc: %s", "no MAC address of en0 in the ifconfig output");
    return mac;
}
