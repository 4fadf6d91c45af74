// The Mac's hardware address as the receiver announces it, read from what
// ifconfig prints for en0.
#pragma once

#include <optional>
#include <string>

// Six pairs of hexadecimal digits separated by colons ("8c:85:90:1a:2b:3c").
bool is_mac_address_text(const std::string& text);

// The text after "ether " in the en0 block, up to the next white space; nothing
// when there is no en0, no "ether " in it, or the text is not a MAC address.
std::optional<std::string> parse_ifconfig_mac_address(const std::string& output);

// Runs "/sbin/ifconfig" and reads en0's address from it.
std::optional<std::string> getMacAddress();
