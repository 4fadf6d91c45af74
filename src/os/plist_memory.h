// Property lists that arrive in memory: a peer's request body, a tool's
// output, a settings or personality file read whole.
#pragma once

#include <plist/plist.h>

#include <cstddef>

namespace os {

// Parses an XML or binary property list; null when the bytes are not one. The
// caller owns the result (plist_free). libplist ends the process when it hands
// out a dictionary key (or, through its string getter, a string) with a NUL
// inside; only the binary form can carry one, and such a list is refused here
// instead, as a damaged one.
plist_t plistFromMemory(const void* bytes, size_t length);

// The same for the binary form only.
plist_t binaryPlistFromMemory(const void* bytes, size_t length);

// Whether no string object of the binary property list holds a NUL; false too
// when its trailer, offset table or an object lies outside the bytes. True for
// bytes that are not a binary property list.
bool binaryPlistStringsAreSafe(const void* bytes, size_t length);

}  // namespace os
