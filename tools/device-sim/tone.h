// Which tone a channel of sound carries, found without an FFT: the Goertzel
// filter evaluated over a range of frequencies, then refined around the best.
#pragma once

#include <span>

namespace devicesim {

struct Tone {
    double frequency = 0;  // Hz
    double share = 0;      // the tone's part of the samples' power: near 1 for a pure tone
};

// The strongest frequency between 20 Hz and the lower of 16 kHz and half the
// sample rate. Silence gives frequency 0 and share 0.
Tone dominantTone(std::span<const float> samples, double sampleRate);

// The power of one frequency relative to the samples' total power.
double toneShare(std::span<const float> samples, double frequency, double sampleRate);

}  // namespace devicesim
