// Property lists as kernel objects: a driver bundle's personalities reach its
// service as an OSDictionary built from the bundle's Info.plist.
#pragma once

#include <string>

#include "os_collections.h"

// Dictionaries, arrays, strings, booleans and integers become the matching
// kernel objects; other values (reals, dates, data) are left out. Nesting
// deeper than 32 levels is refused. Null when the text is not a property list
// with a dictionary at its top; the caller owns the result.
OSDictionary* OSDictionaryFromPropertyList(const std::string& bytes);
