// The system's source of random bytes, from which key material is drawn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace os {

class RandomSource {
public:
    virtual ~RandomSource() = default;
    // Fills all length bytes of out, or returns false; out is then zeroed so a
    // caller that ignores the result still holds no half-random key.
    virtual bool fill(uint8_t* out, size_t length) = 0;
};

// Reads a random device, the system's "/dev/urandom" unless told otherwise.
class DeviceRandomSource final : public RandomSource {
public:
    explicit DeviceRandomSource(std::string device = "/dev/urandom") : device_(std::move(device)) {}
    bool fill(uint8_t* out, size_t length) override;

private:
    const std::string device_;
};

}  // namespace os
