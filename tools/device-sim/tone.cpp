#include "tone.h"

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace devicesim {

namespace {

constexpr double kLowest = 20;
constexpr double kHighest = 16000;

double goertzelPower(std::span<const float> samples, double frequency, double sampleRate) {
    const double coeff = 2 * std::cos(2 * std::numbers::pi * frequency / sampleRate);
    double s1 = 0, s2 = 0;
    for (float x : samples) {
        const double s0 = x + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

}  // namespace

double toneShare(std::span<const float> samples, double frequency, double sampleRate) {
    if (samples.empty() || sampleRate <= 0) return 0;
    double total = 0;
    for (float x : samples) total += double{x} * x;
    if (total <= 0) return 0;
    // A pure tone of amplitude A over N samples gives power (A N / 2)^2 and total A^2 N / 2.
    return goertzelPower(samples, frequency, sampleRate) / (total * static_cast<double>(samples.size()) / 2);
}

Tone dominantTone(std::span<const float> samples, double sampleRate) {
    if (samples.size() < 64 || sampleRate <= 0) return {};
    // A Hann window keeps a strong tone from leaking into the frequencies beside it.
    const size_t n = samples.size();
    std::vector<float> windowed(n);
    for (size_t i = 0; i < n; ++i)
        windowed[i] = static_cast<float>(samples[i] * (0.5 - 0.5 * std::cos(2 * std::numbers::pi * i / (n - 1))));

    // The window's main lobe is four bins wide, so a scan every second bin
    // always lands on the strongest tone's lobe; the refinement finds its top.
    const double bin = sampleRate / static_cast<double>(n);
    const double top = std::min(kHighest, sampleRate / 2 - bin);
    double best = kLowest, bestPower = -1;
    for (double f = kLowest; f <= top; f += 2 * bin) {
        const double p = goertzelPower(windowed, f, sampleRate);
        if (p > bestPower) bestPower = p, best = f;
    }
    // Within two bins either side, in tenths of a bin.
    const double coarse = best;
    for (int step = -20; step <= 20; ++step) {
        const double f = coarse + step * bin / 10;
        if (f < kLowest || f > top) continue;
        const double p = goertzelPower(windowed, f, sampleRate);
        if (p > bestPower) bestPower = p, best = f;
    }
    const double share = toneShare(samples, best, sampleRate);
    if (share <= 0) return {};
    return {best, share};
}

}  // namespace devicesim
