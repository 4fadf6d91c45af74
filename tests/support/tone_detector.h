// Measures how strongly a tone of a given frequency is present in a run of
// samples (Goertzel), so tests can tell which tone a channel carries without
// caring about phase, level or a codec's small distortions.
#pragma once

#include <cmath>
#include <numbers>
#include <span>
#include <vector>

// Power of the frequency relative to the samples' total power: near 1 for a
// pure tone of that frequency, near 0 for silence or another tone.
inline double toneShare(std::span<const float> samples, double frequency, double sampleRate) {
    if (samples.empty()) return 0;
    const double w = 2 * std::numbers::pi * frequency / sampleRate;
    const double coeff = 2 * std::cos(w);
    double s1 = 0, s2 = 0, total = 0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
        total += double{x} * x;
    }
    const double power = s1 * s1 + s2 * s2 - coeff * s1 * s2;
    if (total <= 0) return 0;
    // A pure tone of amplitude A over N samples gives power (A N / 2)^2 and total A^2 N / 2.
    return power / (total * samples.size() / 2);
}

// One channel of interleaved samples.
inline std::vector<float> channel(std::span<const float> interleaved, size_t channels, size_t which) {
    std::vector<float> out;
    out.reserve(interleaved.size() / channels);
    for (size_t i = which; i < interleaved.size(); i += channels) out.push_back(interleaved[i]);
    return out;
}
