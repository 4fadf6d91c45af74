// What the receiver announces of itself: its name and service type, the fixed
// identity shared by the TXT record and the /info reply, and the TXT record.
#pragma once

#include <optional>
#include <string>

#include "os/dnssd.h"

inline constexpr char kAirPlayDisplayName[] = "NuvariDisplay";
inline constexpr char kAirPlayServiceType[] = "_airplay._tcp";
inline constexpr char kAirPlayPairingIdentifier[] = "2e388006-13ba-4041-9a67-25dd4a43d536";
// An Ed25519 public key whose private key was thrown away when it was made:
// the receiver signs nothing with it (pairing makes key pairs of its own).
inline constexpr char kAirPlayAnnouncedPublicKey[] = "363b2258f6e58225315109a20c248e0509717fa2c30d2418aaa8b47fa4cc50f5";

// The TXT record, keys in their fixed order. deviceid is the MAC address with
// its first two characters replaced by "00", or the bare key when there is no
// (valid) MAC address.
os::DnsTxtRecord airplay_txt_record(const std::optional<std::string>& mac_address);
