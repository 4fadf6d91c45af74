// A driver bundle's Info.plist becomes kernel objects; the file may hold anything.
#include <cstddef>
#include <cstdint>
#include <string>

#include "os/kernel/personality.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (OSDictionary* d = OSDictionaryFromPropertyList(std::string(reinterpret_cast<const char*>(data), size)))
        d->release();
    return 0;
}
