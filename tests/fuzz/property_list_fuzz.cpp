// Settings and defaults files are read from disk, where anything may stand.
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/property_list.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    os::parsePropertyList(std::string(reinterpret_cast<const char*>(data), size));
    return 0;
}
