/*
 * Simulates a Mac's screens: their list, modes and mirroring, the test pictures on them, still
 * images, display streams and a system profiler report. For a still or a stream, the frame number
 * is worked out from the clock under mutex_, and the screen's Pixels then draw it under their own
 * lock, so slow drawing does not block the list. Changes of the arrangement after construction go
 * through change(), which calls the registered callbacks before and after with no lock held. The
 * first screen in the list is the main one, and positions are measured from it.
 */
#include "sim_display.h"

#include <pthread.h>

#include <plist/plist.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <shared_mutex>
#include <thread>

namespace os::sim {
namespace {

constexpr int32_t kMaxPixels = 16384;
// 256 MiB. The side limit alone is not enough: 16384 x 16384 pixels of 4 bytes would take 1 GiB,
// while 8192 x 8192 just fits.
constexpr size_t kMaxScreenBytes = size_t{256} << 20;
constexpr int32_t kImageRowAlignment = 64;
constexpr size_t kSurfaceAllocationUnit = 4096;
constexpr uint8_t kSurfacePaddingByte = 0xCD;  // what a reader that ignores the row length would see
constexpr uint32_t kDefaultVendor = 0x4E56;
constexpr int32_t kSurfaceNotLocked = static_cast<int32_t>(0xE00002BC);
// Changes remembered per screen. A stream that has fallen further behind than this gets the whole
// picture again.
constexpr size_t kDamageLogLength = 64;
// Above this number of rectangles an update is reported as one rectangle covering the whole
// picture.
constexpr size_t kMaxReportedRects = 32;

// For values of zero or more. A row of 1366 pixels has 5464 bytes, and alignUp(5464, 64) gives
// 5504, that is 86 units.
int32_t alignUp(int32_t value, int32_t unit) { return (value + unit - 1) / unit * unit; }

// Gives a rectangle of width 0 when nothing is left, which damage() tests for. In a 100 x 100
// picture {-10, 5, 30, 20} becomes {0, 5, 20, 20}: the part left of the edge is cut off, not
// shifted in.
PixelRect clipTo(const PixelRect& r, int32_t width, int32_t height) {
    const int32_t x0 = std::max(r.x, 0), y0 = std::max(r.y, 0);
    const int32_t x1 = std::min(r.x + r.width, width), y1 = std::min(r.y + r.height, height);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

// Copies a rectangle of pixels between two pictures of the same size, each with its own row length.
void copyRect(const uint8_t* src, int32_t srcBytesPerRow, uint8_t* dst, int32_t dstBytesPerRow, const PixelRect& r) {
    // The rectangle is not checked here: it must lie inside both pictures.
    for (int32_t y = r.y; y < r.y + r.height; ++y)
        std::memcpy(dst + static_cast<size_t>(y) * dstBytesPerRow + static_cast<size_t>(r.x) * 4,
                    src + static_cast<size_t>(y) * srcBytesPerRow + static_cast<size_t>(r.x) * 4,
                    static_cast<size_t>(r.width) * 4);
}

std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// Reads an optional sign, an optional 0x and then digits to the very end, so trailing text or
// blanks make it fail. "0x4E56" gives 20054; "", "-" and "0x" give nothing.
std::optional<int64_t> parseInteger(const std::string& text) {
    if (text.empty()) return std::nullopt;
    size_t i = 0;
    bool negative = false;
    if (text[0] == '-' || text[0] == '+') {
        negative = text[0] == '-';
        i = 1;
    }
    int base = 10;
    if (text.size() > i + 1 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= text.size() || text.size() - i > 16) return std::nullopt;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (base == 16 && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (base == 16 && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return std::nullopt;
        value = value * base + digit;
        // Checked after each digit, so value is at most 2^40 before the next multiplication by 10
        // or 16 and cannot overflow 64 bits.
        if (value > (int64_t{1} << 40)) return std::nullopt;
    }
    return negative ? -value : value;
}

std::optional<uint32_t> parseU32(const std::string& text) {
    auto v = parseInteger(text);
    // Negative numbers are refused here, since the cast would turn them into large identifiers.
    if (!v || *v < 0 || *v > 0xFFFFFFFFll) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Splits at the first separator, so "1920x1080" gives (1920, 1080) and "-1280,0" works with a
// comma. With 'x' as separator a hexadecimal number cannot be used, because its own x would be
// taken for the split.
std::optional<std::pair<int32_t, int32_t>> parsePair(const std::string& text, char separator) {
    const auto at = text.find(separator);
    if (at == std::string::npos) return std::nullopt;
    auto a = parseInteger(text.substr(0, at)), b = parseInteger(text.substr(at + 1));
    // The limit keeps both casts within 32 bits and leaves room for the later sums of positions
    // and sizes.
    if (!a || !b || std::abs(*a) > 1000000 || std::abs(*b) > 1000000) return std::nullopt;
    return std::make_pair(static_cast<int32_t>(*a), static_cast<int32_t>(*b));
}

// Splits at blanks, keeping "quoted text" (quotes removed) together.
std::optional<std::vector<std::string>> tokens(const std::string& text) {
    std::vector<std::string> out;
    std::string current;
    // The flag any marks that a word has begun, even an empty quoted one, so runs of blanks add no
    // words but "" does. The text name="My TV" scale=2 gives the two words name=My TV and scale=2.
    bool quoted = false, any = false;
    for (char c : text) {
        if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (!quoted && (c == ' ' || c == '\t')) {
            if (any) out.push_back(current);
            current.clear();
            any = false;
        } else {
            current += c;
            any = true;
        }
    }
    // A quote that is never closed makes the whole text invalid; the words found so far are
    // dropped.
    if (quoted) return std::nullopt;
    if (any) out.push_back(current);
    return out;
}

// Lets a check store its reason and return false in one statement; error may be null when the
// caller does not want the text.
bool fail(std::string* error, const std::string& why) {
    if (error) *error = why;
    return false;
}

// Sizes come in pixels and are stored in points: 2560 x 1440 at scale 2 becomes 1280 x 720 with
// density 2 and the HiDPI flag. The scale must be at least 1 and divide both sides, as validSize()
// demands.
DisplayModeDescription modeFor(int32_t pixelWidth, int32_t pixelHeight, int32_t scale, int32_t refresh) {
    DisplayModeDescription m;
    m.width = static_cast<uint32_t>(pixelWidth / scale);
    m.height = static_cast<uint32_t>(pixelHeight / scale);
    m.flags = scale > 1 ? kDisplayModeHiDPIFlag : 0;
    m.density = static_cast<float>(scale);
    m.refreshRate = static_cast<uint16_t>(refresh);
    return m;
}

// Compares in pixels and by scale, so 1280 x 720 at scale 2 and 2560 x 1440 at scale 1 are
// different modes. The refresh rate plays no part.
bool sameMode(const DisplayModeDescription& m, int32_t pixelWidth, int32_t pixelHeight, int32_t scale) {
    return std::lround(m.density) == scale && static_cast<int64_t>(m.width) * scale == pixelWidth &&
           static_cast<int64_t>(m.height) * scale == pixelHeight;
}

// The order matters: the scale is known to be above zero before it divides, and the sides are
// known to be small before they are multiplied.
bool validSize(int32_t w, int32_t h, int32_t scale, std::string* error) {
    if (scale < 1 || scale > 4) return fail(error, "scale must be 1 to 4");
    if (w < 1 || h < 1 || w > kMaxPixels || h > kMaxPixels) return fail(error, "size must be 1 to 16384 pixels");
    if (w % scale || h % scale) return fail(error, "size must be a multiple of the scale");
    if (static_cast<size_t>(w) * h * 4 > kMaxScreenBytes) return fail(error, "screen too large");
    return true;
}

struct PlistFree {
    void operator()(plist_t p) const { plist_free(p); }
};

std::string hex(uint32_t v) {
    char text[16];
    std::snprintf(text, sizeof text, "%x", v);
    return text;
}

}  // namespace

// --- settings ---

std::optional<ScreenSpec> parseScreenSpec(const std::string& text, std::string* error) {
    // The first word is the size in pixels and the others are option=value in any order. A
    // repeated single-value option replaces the earlier one, and the first bad word ends the parse
    // with nothing.
    auto words = tokens(text);
    if (!words || words->empty()) {
        fail(error, "expected WxH");
        return std::nullopt;
    }
    ScreenSpec spec;
    auto size = parsePair((*words)[0], 'x');
    if (!size) {
        fail(error, "expected WxH, not " + (*words)[0]);
        return std::nullopt;
    }
    spec.pixelWidth = size->first;
    spec.pixelHeight = size->second;
    // Modes wait here as pixel sizes and scales, because refresh=, which goes into each of them,
    // may come later in the text than modes=.
    std::vector<std::pair<std::pair<int32_t, int32_t>, int32_t>> modes;
    for (size_t i = 1; i < words->size(); ++i) {
        const std::string& word = (*words)[i];
        // Split at the first equals sign, so a value may hold more of them.
        const auto eq = word.find('=');
        if (eq == std::string::npos) {
            fail(error, "expected option=value, not " + word);
            return std::nullopt;
        }
        const std::string key = word.substr(0, eq), value = word.substr(eq + 1);
        bool ok = true;
        if (key == "scale") {
            auto v = parseInteger(value);
            ok = v && *v >= 1 && *v <= 4;
            if (ok) spec.scale = static_cast<int32_t>(*v);
        } else if (key == "at") {
            auto p = parsePair(value, ',');
            ok = p.has_value();
            if (ok) spec.origin = *p;
        } else if (key == "padding") {
            auto v = parseInteger(value);
            // A multiple of 4 keeps the row length a whole number of pixels.
            ok = v && *v >= 0 && *v <= 4096 && *v % 4 == 0;
            if (ok) spec.padding = static_cast<int32_t>(*v);
        } else if (key == "id") {
            auto v = parseU32(value);
            // Zero is refused because addLocked() reads an id of 0 as a request to pick one.
            ok = v && *v != 0;
            if (ok) spec.id = *v;
        } else if (key == "vendor" || key == "model" || key == "serial") {
            auto v = parseU32(value);
            ok = v.has_value();
            // Zero is accepted for these three, but addLocked() then puts its default in place of
            // it.
            if (ok) (key == "vendor" ? spec.vendor : key == "model" ? spec.model : spec.serial) = *v;
        } else if (key == "name") {
            spec.name = value;
        } else if (key == "product") {
            spec.productName = value;
        } else if (key == "location") {
            spec.location = value;
        } else if (key == "label") {
            spec.label = value;
        } else if (key == "service") {
            static const std::map<std::string, DisplayServiceKind> kinds = {
                {"normal", DisplayServiceKind::Normal}, {"none", DisplayServiceKind::None},
                {"noinfo", DisplayServiceKind::NoInfo}, {"noids", DisplayServiceKind::NoIds},
                {"nolocation", DisplayServiceKind::NoLocation}};
            auto it = kinds.find(value);
            ok = it != kinds.end();
            if (ok) spec.service = it->second;
        } else if (key == "modes") {
            size_t start = 0;
            // The bound is inclusive on purpose: an empty value or a trailing comma yields one
            // empty item, which parsePair() refuses. After the last real item start is size + 1
            // and the loop ends.
            while (ok && start <= value.size()) {
                size_t end = value.find(',', start);
                if (end == std::string::npos) end = value.size();
                std::string item = value.substr(start, end - start);
                int32_t scale = 1;
                // An item such as 2560x1440@2 gives the size in pixels and the scale after the at
                // sign, here a mode of 1280 x 720 points. Without the sign the scale is 1.
                if (auto at = item.find('@'); at != std::string::npos) {
                    auto s = parseInteger(item.substr(at + 1));
                    ok = s && *s >= 1 && *s <= 4;
                    scale = ok ? static_cast<int32_t>(*s) : 1;
                    item = item.substr(0, at);
                }
                auto p = parsePair(item, 'x');
                ok = ok && p && validSize(p->first, p->second, scale, nullptr);
                if (ok) modes.push_back({*p, scale});
                start = end + 1;
            }
        } else if (key == "refresh") {
            auto v = parseInteger(value);
            ok = v && *v >= 1 && *v <= 240;
            if (ok) spec.refreshRate = static_cast<int32_t>(*v);
        } else if (key == "picture") {
            ok = value == "moving" || value == "static" || value == "full";
            // Both flags are set for any of the three words, so "moving" also undoes an earlier
            // "static" or "full".
            spec.frozen = value == "static";
            spec.fullMotion = value == "full";
        } else if (key == "windowlist") {
            ok = value == "all" || value == "alone";
            spec.windowListAlone = value == "alone";
        } else if (key == "mirror") {
            auto v = parseU32(value);
            ok = v.has_value();
            if (ok) spec.mirrorOf = *v;
        } else {
            fail(error, "unknown option " + key);
            return std::nullopt;
        }
        if (!ok) {
            fail(error, "bad value for " + key + ": " + value);
            return std::nullopt;
        }
    }
    // Checked only after all options are read, since scale= decides whether the size in the first
    // word is allowed.
    if (!validSize(spec.pixelWidth, spec.pixelHeight, spec.scale, error)) return std::nullopt;
    for (const auto& [size, scale] : modes)
        spec.modes.push_back(modeFor(size.first, size.second, scale, spec.refreshRate));
    return spec;
}

// --- the screens' pixels ---

// A screen's frame memory with its test picture drawn into it, and the record of
// what changed when, from which streams bring their frames up to date.
class SimDisplays::Pixels {
public:
    Pixels(int32_t width, int32_t height, const std::string& label, bool fullMotion,
           std::shared_ptr<ScreenMemory> memory)
        : width_(width), height_(height), picture_(width, height, label, fullMotion), memory_(std::move(memory)) {
        // Memory from outside is not touched yet: drawn_ stays false and the first show() draws
        // the whole picture. addLocked() has already checked its base, row length and size.
        if (memory_) {
            base_ = memory_->base;
            bytesPerRow_ = memory_->bytesPerRow;
        } else {
            bytesPerRow_ = width * 4;
            own_.resize(static_cast<size_t>(bytesPerRow_) * height);
            base_ = own_.data();
            // A screen shows its picture from the moment it is there, as a real
            // one does: the first look at it need not draw it whole.
            picture_.drawAll(0, base_, bytesPerRow_);
            // This takes the version from 0 to 1, so a surface still at version 0 is seen as out
            // of date and copies everything.
            logLocked({0, 0, width_, height_});
            drawn_ = true;
        }
    }

    int32_t width() const { return width_; }
    int32_t height() const { return height_; }
    // The screen's own framebuffer; memory it was given belongs to its giver.
    size_t bytes() const { return own_.size(); }

    // Brings the memory to the given frame under the exclusive lock. Streams and stills of one
    // screen share this picture, so the first to ask for a frame draws it and the others return at
    // once.
    void show(uint64_t frame) {
        std::unique_lock<std::shared_mutex> g(mutex_);
        if (drawn_ && frame == frame_) return;
        if (!drawn_) {
            picture_.drawAll(frame, base_, bytesPerRow_);
            logLocked({0, 0, width_, height_});
        } else {
            // Only the areas that differ between the two frames are redrawn, and each goes into
            // the log, so that streams later copy just those.
            for (const auto& r : picture_.changedRects(frame_, frame)) {
                picture_.draw(frame, base_, bytesPerRow_, r);
                logLocked(r);
            }
        }
        drawn_ = true;
        frame_ = frame;
    }

    // Changes no pixels: it logs the area as changed, so streams copy and report it with their
    // next frame. A rectangle wholly off the screen is ignored.
    void damage(const PixelRect& rect) {
        std::unique_lock<std::shared_mutex> g(mutex_);
        const PixelRect r = clipTo(rect, width_, height_);
        if (r.width > 0) logLocked(r);
    }

    // The length of a still image of the screen.
    size_t imageBytes() const { return static_cast<size_t>(alignUp(width_ * 4, kImageRowAlignment)) * height_; }

    // The row length here must stay the one imageBytes() uses, because displayImage() counts the
    // memory by that function before the image exists.
    std::shared_ptr<DisplayImage> image() {
        auto out = std::make_shared<DisplayImage>();
        out->width = width_;
        out->height = height_;
        out->bytesPerRow = alignUp(width_ * 4, kImageRowAlignment);
        // Every row is written whole, so nothing is zero-filled first; only the
        // alignment bytes after each row are.
        const size_t row = static_cast<size_t>(width_) * 4;
        const size_t padding = static_cast<size_t>(out->bytesPerRow) - row;
        // Reserving the full length first means the inserts below do not reallocate, so no second
        // copy of the image exists for a moment.
        out->data.reserve(imageBytes());
        std::shared_lock<std::shared_mutex> g(mutex_);
        for (int32_t y = 0; y < height_; ++y) {
            const uint8_t* from = base_ + static_cast<size_t>(y) * bytesPerRow_;
            out->data.insert(out->data.end(), from, from + row);
            out->data.insert(out->data.end(), padding, 0);
        }
        return out;
    }

    // Copies the part (px, py, w, h) in points of a screen of this scale into dst
    // at (dx, dy), one pixel per point.
    void sample(int32_t scale, int32_t px, int32_t py, int32_t w, int32_t h, DisplayImage& dst, int32_t dx,
                int32_t dy) {
        // Readers share the lock, so several images and streams can copy at once while drawing
        // waits.
        std::shared_lock<std::shared_mutex> g(mutex_);
        for (int32_t row = 0; row < h; ++row) {
            // A point is shown by its top left pixel: at scale 2, point row 10 reads pixel row 20
            // and row 21 is not looked at. Rows outside the screen are skipped and leave dst as it
            // was.
            const int32_t sy = (py + row) * scale;
            if (sy < 0 || sy >= height_) continue;
            const uint8_t* src = base_ + static_cast<size_t>(sy) * bytesPerRow_;
            uint8_t* out = dst.data.data() + static_cast<size_t>(dy + row) * dst.bytesPerRow + static_cast<size_t>(dx) * 4;
            // With one pixel per point and the whole span on the screen, the row is copied in one
            // go; other cases go pixel by pixel.
            if (scale == 1 && px >= 0 && px + w <= width_) {
                std::memcpy(out, src + static_cast<size_t>(px) * 4, static_cast<size_t>(w) * 4);
                continue;
            }
            for (int32_t col = 0; col < w; ++col) {
                const int32_t sx = (px + col) * scale;
                if (sx >= 0 && sx < width_) std::memcpy(out + static_cast<size_t>(col) * 4, src + static_cast<size_t>(sx) * 4, 4);
            }
        }
    }

    // Brings dst (a picture of this size, with its own row length) up to date
    // from version; returns what it copied, and the version dst now shows.
    std::vector<PixelRect> update(uint8_t* dst, int32_t dstBytesPerRow, uint64_t& version) {
        std::shared_lock<std::shared_mutex> g(mutex_);
        if (version == version_) return {};
        std::vector<PixelRect> rects;
        // True when the log still holds all changes after version. If it holds 37 to 100, a
        // surface at 36 can catch up from it, but one at 35 has missed change 36 and needs the
        // whole picture.
        const bool logged = !log_.empty() && version + 1 >= log_.front().first;
        if (logged && version != 0) {
            for (const auto& [v, r] : log_)
                if (v > version) rects.push_back(r);
        }
        // Version 0 stands for a surface that holds nothing of this picture yet, so the log is of
        // no use to it.
        if (!logged || version == 0 || rects.size() > kMaxReportedRects) rects = {{0, 0, width_, height_}};
        // The pixels come from the picture as it is now, not as it was when each change was
        // logged, so overlapping or old rectangles still end up right.
        for (const auto& r : rects) copyRect(base_, bytesPerRow_, dst, dstBytesPerRow, r);
        version = version_;
        return rects;
    }

    // Scales the whole picture into dst of another size (nearest pixel).
    bool scaled(uint8_t* dst, int32_t dstWidth, int32_t dstHeight, int32_t dstBytesPerRow, uint64_t& version) {
        // Works on the whole picture and ignores the log: any change since version means a full
        // copy.
        std::shared_lock<std::shared_mutex> g(mutex_);
        if (version == version_) return false;
        for (int32_t y = 0; y < dstHeight; ++y) {
            // From 1080 rows to 720, output row 1 reads row 1 and row 2 reads row 3. The division
            // rounds down, so the last output row stays inside the source.
            const uint8_t* src = base_ + static_cast<size_t>(static_cast<int64_t>(y) * height_ / dstHeight) * bytesPerRow_;
            uint8_t* out = dst + static_cast<size_t>(y) * dstBytesPerRow;
            for (int32_t x = 0; x < dstWidth; ++x)
                std::memcpy(out + static_cast<size_t>(x) * 4, src + static_cast<size_t>(static_cast<int64_t>(x) * width_ / dstWidth) * 4, 4);
        }
        version = version_;
        return true;
    }

private:
    // Needs the exclusive lock, or the constructor where nobody else has the object yet. The
    // version rises by one per rectangle, not per frame, and the log stays without gaps, on which
    // the test in update() relies.
    void logLocked(const PixelRect& r) {
        log_.emplace_back(++version_, r);
        if (log_.size() > kDamageLogLength) log_.pop_front();
    }

    std::shared_mutex mutex_;
    // Fixed for life: a change of mode makes a new Pixels object instead of resizing this one.
    const int32_t width_, height_;
    int32_t bytesPerRow_ = 0;
    TestPicture picture_;
    // Kept to hold the given memory alive while base_ points into it; null when the pixels are in
    // own_.
    std::shared_ptr<ScreenMemory> memory_;
    std::vector<uint8_t> own_;
    uint8_t* base_ = nullptr;
    bool drawn_ = false;
    uint64_t frame_ = 0;
    uint64_t version_ = 0;  // 0: nothing drawn yet
    std::deque<std::pair<uint64_t, PixelRect>> log_;
};

// Guarded by the mutex_ of SimDisplays. The pixels are shared so that a caller can go on drawing
// or copying after the lock is released, even when the screen has been removed meanwhile.
struct SimDisplays::Screen {
    ScreenSpec spec;  // identifiers, names and modes resolved; size and scale as now
    // The top left corner in points, measured from the main screen's, with y growing downwards.
    int32_t x = 0, y = 0;
    uint32_t ordinal = 0;
    uint32_t currentMode = 0;
    std::shared_ptr<Pixels> pixels;
    // The clock that epoch was read from. Null makes frameLocked() set a new epoch that continues
    // from lastFrame.
    const Clock* timeBase = nullptr;
    Clock::TimePoint epoch{};
    uint64_t lastFrame = 0;

    int32_t pointWidth() const { return spec.pixelWidth / spec.scale; }
    int32_t pointHeight() const { return spec.pixelHeight / spec.scale; }
};

// What a stream takes out of the lock for one frame. The shared pointer keeps these pixels alive
// while they are drawn and copied.
struct SimDisplays::StreamSource {
    std::shared_ptr<Pixels> pixels;
    uint64_t frame;
    int32_t refreshRate;
};

namespace {

class SimService final : public DisplayService {
public:
    // An empty info stands for a service that exists but cannot describe itself.
    explicit SimService(std::optional<DisplayServiceInfo> info) : info_(std::move(info)) {}
    std::optional<DisplayServiceInfo> info() const override { return info_; }

private:
    std::optional<DisplayServiceInfo> info_;
};

// Bytes counted among what the simulated screens hold for as long as it lives:
// made before the pixels and let go after them, no reading of the process's
// memory sees pixels that the count leaves out.
class PixelHold {
public:
    PixelHold(std::shared_ptr<std::atomic<size_t>> counter, size_t bytes)
        : counter_(std::move(counter)), bytes_(bytes) {
        counter_->fetch_add(bytes_);
    }
    ~PixelHold() { counter_->fetch_sub(bytes_); }
    PixelHold(const PixelHold&) = delete;
    PixelHold& operator=(const PixelHold&) = delete;

private:
    // Shared rather than referenced, so a surface or image that outlives the display system can
    // still take its bytes off the count.
    const std::shared_ptr<std::atomic<size_t>> counter_;
    const size_t bytes_;
};

// Rounded up to whole units: 100 x 100 pixels without padding need 40000 bytes and get 40960, ten
// units of 4096.
size_t surfaceAllocation(int32_t bytesPerRow, int32_t height) {
    const size_t used = static_cast<size_t>(bytesPerRow) * height;
    return (used + kSurfaceAllocationUnit - 1) / kSurfaceAllocationUnit * kSurfaceAllocationUnit;
}

// The buffer into which a stream copies its frames, with padding after each row and at the end
// filled with a fixed byte. One surface serves all frames of its stream.
class SimSurface final : public FrameSurface {
public:
    // Held in counter while it lives (a frame handed over keeps it beyond its stream).
    SimSurface(int32_t width, int32_t height, int32_t padding, std::shared_ptr<std::atomic<size_t>> counter)
        : width_(width),
          height_(height),
          bytesPerRow_(width * 4 + padding),
          allocation_(surfaceAllocation(bytesPerRow_, height)),
          hold_(std::move(counter), allocation_) {
        const size_t used = static_cast<size_t>(bytesPerRow_) * height;
        // The pictures cover every row's pixels before a frame is handed over
        // (the first one whole): only what lies beyond them is filled here.
        buffer_.reset(new uint8_t[allocation_]);
        const size_t row = static_cast<size_t>(width) * 4;
        for (int32_t y = 0; y < height; ++y)
            std::memset(buffer_.get() + static_cast<size_t>(y) * bytesPerRow_ + row, kSurfacePaddingByte,
                        static_cast<size_t>(bytesPerRow_) - row);
        std::memset(buffer_.get() + used, kSurfacePaddingByte, allocation_ - used);
    }
    // Locks are counted, so readers may nest them; the read-only argument makes no difference.
    int32_t lock(bool) override {
        locks_.fetch_add(1);
        return 0;
    }
    int32_t unlock(bool) override {
        int n = locks_.load();
        // Lowers the count by one but not below zero, even with several threads unlocking. When
        // the exchange succeeds, n still holds the old count, so n > 0 below means a lock was
        // really given back.
        while (n > 0 && !locks_.compare_exchange_weak(n, n - 1)) {
        }
        return n > 0 ? 0 : kSurfaceNotLocked;
    }
    int32_t width() const override { return width_; }
    int32_t height() const override { return height_; }
    int32_t bytesPerRow() const override { return bytesPerRow_; }
    size_t allocationSize() const override { return allocation_; }
    // Readers get the pixels only while a lock is held, so code that forgets to lock is given null
    // at once.
    const uint8_t* baseAddress() const override { return locks_.load() > 0 ? buffer_.get() : nullptr; }

    // For the stream's own writing, which does not go through the lock count.
    uint8_t* pixels() { return buffer_.get(); }
    // Compared with the current pixels to notice a switch, not followed.
    const void* source = nullptr;  // the picture this surface was last brought up to date from
    uint64_t version = 0;

private:
    // These members are initialised in the order they stand in: allocation_ is worked out from
    // bytesPerRow_, and hold_ from allocation_.
    const int32_t width_, height_, bytesPerRow_;
    const size_t allocation_;
    const PixelHold hold_;  // before the pixels: let go after them
    std::unique_ptr<uint8_t[]> buffer_;
    std::atomic<int> locks_{0};
};

}  // namespace

// --- display streams ---

class SimDisplays::Stream final : public DisplayStream {
public:
    // Makes the surface at once but no thread; frames begin with start(). The surface has the
    // output size, which need not be the screen's.
    Stream(SimDisplays& owner, DisplayId display, int32_t width, int32_t height, int32_t padding,
           std::shared_ptr<SerialQueue> queue, DisplayStreamHandler handler)
        : owner_(owner),
          display_(display),
          queue_(std::move(queue)),
          handler_(std::move(handler)),
          surface_(std::make_shared<SimSurface>(width, height, padding, owner.heldBytes_)),
          shared_(std::make_shared<Shared>()) {}

    ~Stream() override {
        {
            // Set under the mutex, so run() cannot test the flags, miss the change and then sleep
            // through the wake-up.
            std::lock_guard<std::mutex> g(shared_->mutex);
            shared_->stopping = true;
            shared_->destroying = true;
        }
        shared_->wake.notify_all();
        // Needed because the thread uses this object. It does not hang when the stream is
        // destroyed inside its own handler, since run() stops waiting for the handler once
        // stopping is set.
        if (thread_.joinable()) thread_.join();
    }

    int32_t start() override {
        std::unique_lock<std::mutex> g(shared_->mutex);
        // The flag stays true until the thread has left its loop, so a start() right after stop()
        // can still fail.
        if (shared_->running) return kDisplayFailure;
        g.unlock();
        // A run that has ended leaves its thread joinable, and assigning a new thread over a
        // joinable one would end the program.
        if (thread_.joinable()) thread_.join();
        g.lock();
        shared_->running = true;
        shared_->stopping = false;
        // Counted here and not in the thread, so activeStreams() includes the stream as soon as
        // start() returns.
        owner_.activeStreams_.fetch_add(1);
        // The mutex is still held, so run() cannot look at the flags before start() has finished.
        thread_ = std::thread(&Stream::run, this);
        return kDisplaySuccess;
    }

    // Only asks the thread to end and returns at once; the Stopped report follows through the
    // queue. It fails when the stream is not running or has already been asked.
    int32_t stop() override {
        {
            std::lock_guard<std::mutex> g(shared_->mutex);
            if (!shared_->running || shared_->stopping) return kDisplayFailure;
            shared_->stopping = true;
        }
        shared_->wake.notify_all();
        return kDisplaySuccess;
    }

private:
    // Held by shared pointer in the queued handler calls too, so a call that finishes after the
    // stream is gone still finds its mutex.
    struct Shared {
        std::mutex mutex;
        std::condition_variable wake;
        // Running lasts from start() until the loop is left. Destroying comes from the destructor
        // and suppresses the final report unless the display went away. Outstanding is set while a
        // frame waits for its handler to return.
        bool running = false, stopping = false, destroying = false, outstanding = false;
    };

    std::vector<PixelRect> refresh(const StreamSource& source) {
        // The picture is brought to this frame first, so that the copy below takes the new pixels.
        source.pixels->show(source.frame);
        SimSurface& s = *surface_;
        // A new mode or a replaced screen brings new pixels with versions of their own. Going back
        // to version 0 forces a whole copy, since the old number means nothing there.
        if (s.source != source.pixels.get()) {
            s.source = source.pixels.get();
            s.version = 0;
        }
        if (source.pixels->width() == s.width() && source.pixels->height() == s.height())
            return source.pixels->update(s.pixels(), s.bytesPerRow(), s.version);
        // Another output size loses the link between changed areas and surface areas, so the whole
        // surface is reported.
        if (source.pixels->scaled(s.pixels(), s.width(), s.height(), s.bytesPerRow(), s.version))
            return {{0, 0, s.width(), s.height()}};
        return {};
    }

    // The changed rectangles cut to the upper half of the surface.
    std::vector<PixelRect> topHalf(std::vector<PixelRect> rects) const {
        // With 1080 rows the limit is 540: a rectangle from row 500 with height 100 keeps 40 rows,
        // and one from row 600 gets a negative height and is dropped.
        const int32_t rows = surface_->height() / 2;
        std::vector<PixelRect> out;
        for (PixelRect r : rects) {
            r.height = std::min(r.height, rows - r.y);
            if (r.height > 0) out.push_back(r);
        }
        return out;
    }

    void run() {
        // Named so that measurements can tell the simulated system's drawing from the engine's work.
        pthread_setname_np(pthread_self(), "sim-screen");
        // Kept as an address so that the loop can notice when clock_ starts to return another
        // clock.
        Clock* clock = &owner_.clock_();
        auto next = clock->now();
        std::unique_lock<std::mutex> lock(shared_->mutex);
        bool gone = false;
        bool first = true;
        while (!shared_->stopping) {
            // Sleeps until the next frame is due and wakes early for a stop or a change of clock.
            clock->waitUntil(lock, shared_->wake, next,
                             [&] { return shared_->stopping || &owner_.clock_() != clock; });
            if (shared_->stopping) break;
            if (&owner_.clock_() != clock) {
                // Times of two clocks cannot be compared, so the pace starts afresh from the new
                // clock's present time.
                clock = &owner_.clock_();
                next = clock->now();
                continue;
            }
            // Looking up the screen takes the owner's mutex and drawing takes time, so the
            // stream's mutex is released and stop() is not held up.
            lock.unlock();
            auto source = owner_.streamSource(display_);
            std::vector<PixelRect> rects;
            if (source) rects = refresh(*source);
            const auto now = clock->now();
            lock.lock();
            // The display has been removed. The loop ends by itself, and gone lets the final
            // report through even if the stream is being destroyed.
            if (!source) {
                gone = true;
                break;
            }
            // Only the reported rectangles are cut; the surface already holds the whole picture.
            // If the first change lies wholly in the lower half nothing is delivered, and first
            // stays set for the next one.
            if (first && owner_.partialFirstFrames_.load()) rects = topHalf(std::move(rects));
            // A cycle without changes calls no handler, so a frozen picture sends nothing after
            // its first frame unless damage() marks an area.
            if (!rects.empty() && !shared_->stopping) {
                first = false;
                owner_.recordStreamDelivery(display_, source->frame, now);
                // Cleared by the queued block under this mutex, which stays held here until the
                // wait below, so the block cannot clear the flag before it is waited for.
                shared_->outstanding = true;
                auto update = std::make_shared<StreamUpdate>();
                update->dirtyRects = std::move(rects);
                // Nanoseconds on the simulated clock, read after the picture was drawn.
                const uint64_t time = static_cast<uint64_t>(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
                // The block holds what it needs by shared pointer and by copy and does not capture
                // this, so it may run after the stream has been destroyed.
                queue_->async([shared = shared_, handler = handler_, surface = surface_, update, time] {
                    handler(StreamFrameStatus::FrameComplete, time, surface.get(), update.get());
                    std::lock_guard<std::mutex> g(shared->mutex);
                    shared->outstanding = false;
                    shared->wake.notify_all();
                });
                // One frame at a time: what changes meanwhile comes with the next one.
                shared_->wake.wait(lock, [&] { return !shared_->outstanding || shared_->stopping; });
            }
            // The wait above also keeps the loop from drawing into the surface that a handler is
            // still reading. From here on the time of the next frame is set.
            const auto period = std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(1)) /
                                std::max(1, source->refreshRate);
            next += period;
            // Adding whole periods keeps a steady pace, but missed frames are dropped, not caught
            // up. At 60 Hz a frame due at 16.7 ms and drawn at 40 ms would put the next at 33.3,
            // already past, so it is set to 56.7.
            if (next <= now) next = now + period;
        }
        // A stream ended by stop() or by the loss of its display reports Stopped, one ended by its
        // destructor does not, and setStreamStopReports(false) silences both.
        const bool report = (gone || !shared_->destroying) && owner_.stopReports_.load();
        // From here start() may be called again; it joins this thread before it makes a new one.
        shared_->running = false;
        lock.unlock();
        owner_.activeStreams_.fetch_sub(1);
        if (report) {
            const uint64_t time = static_cast<uint64_t>(
                std::chrono::duration_cast<std::chrono::nanoseconds>(clock->now().time_since_epoch()).count());
            queue_->async([handler = handler_, time] { handler(StreamFrameStatus::Stopped, time, nullptr, nullptr); });
        }
    }

    // A plain reference, so the display system must outlive its streams.
    SimDisplays& owner_;
    const DisplayId display_;
    std::shared_ptr<SerialQueue> queue_;
    DisplayStreamHandler handler_;
    std::shared_ptr<SimSurface> surface_;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

// --- the display system ---

SimDisplays::SimDisplays(std::function<Clock&()> clock) : clock_(std::move(clock)) {
    // No callback can be registered yet, so the notice about the first screen is dropped.
    std::vector<Notice> ignored;
    std::lock_guard<std::mutex> g(mutex_);
    addLocked(ScreenSpec{}, ignored);
}

SimDisplays::~SimDisplays() = default;

// Call with mutex_ held. The result is null for an unknown identifier, which includes 0, as no
// screen has that one.
std::shared_ptr<SimDisplays::Screen> SimDisplays::findLocked(DisplayId display) const {
    for (const auto& s : screens_)
        if (s->spec.id == display) return s;
    return nullptr;
}

// Call with mutex_ held. The frame is the number of whole refresh periods since epoch, so it
// follows the clock however often it is asked for; a frozen screen keeps its last one.
uint64_t SimDisplays::frameLocked(Screen& screen) {
    if (screen.spec.frozen) return screen.lastFrame;
    Clock& clock = clock_();
    const auto now = clock.now();
    const auto period =
        std::chrono::duration_cast<Clock::Duration>(std::chrono::seconds(1)) / std::max(1, screen.spec.refreshRate);
    if (screen.timeBase != &clock) {
        // A new clock (or the first use): the picture goes on from where it is.
        screen.timeBase = &clock;
        // Epoch is placed so that lastFrame falls on the present moment: at 60 Hz and frame 120 it
        // lies about two seconds back, and the count goes on to 121.
        screen.epoch = now - period * static_cast<int64_t>(screen.lastFrame);
    }
    // A time before epoch would give a negative count, so the last frame is kept then.
    if (now > screen.epoch) screen.lastFrame = static_cast<uint64_t>((now - screen.epoch) / period);
    return screen.lastFrame;
}

std::optional<SimDisplays::StreamSource> SimDisplays::streamSource(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto screen = findLocked(display);
    if (!screen) return std::nullopt;
    return StreamSource{screen->pixels, frameLocked(*screen), screen->spec.refreshRate};
}

// Call with mutex_ held. All checks come before the first change, so a result of 0 means that
// nothing was altered. The notices are collected for the caller to send once the lock is released.
DisplayId SimDisplays::addLocked(ScreenSpec spec, std::vector<Notice>& notices) {
    if (!validSize(spec.pixelWidth, spec.pixelHeight, spec.scale, nullptr)) return 0;
    // Memory from outside must hold full rows of the width and all of them, because the drawing
    // code writes there without further checks.
    if (spec.memory && (!spec.memory->base || spec.memory->bytesPerRow < spec.pixelWidth * 4 ||
                        spec.memory->size < static_cast<size_t>(spec.memory->bytesPerRow) * spec.pixelHeight))
        return 0;
    if (spec.id != 0 && findLocked(spec.id)) return 0;
    if (spec.mirrorOf != 0) {
        auto master = findLocked(spec.mirrorOf);
        // Mirror sets are one level deep: the master must exist and must not be a mirror itself.
        if (!master || master->spec.mirrorOf != 0) return 0;
    }
    auto screen = std::make_shared<Screen>();
    screen->ordinal = nextOrdinal_++;
    // Identifiers given by hand may lie anywhere, so the counter steps over those in use.
    if (spec.id == 0) {
        while (findLocked(nextId_)) ++nextId_;
        spec.id = nextId_++;
    }
    // From here on zero and empty stand for "not given" and are filled in, so that later readers
    // of the spec find definite values.
    if (spec.vendor == 0) spec.vendor = kDefaultVendor;
    if (spec.model == 0) spec.model = 0x1000 + screen->ordinal;
    if (spec.serial == 0) spec.serial = spec.id;
    if (spec.name.empty()) spec.name = "Display " + std::to_string(screen->ordinal);
    if (spec.location.empty())
        spec.location = "IOService:/SimulatedPlatform/GFX0@2/SimFramebuffer@" + std::to_string(screen->ordinal - 1) +
                        "/display0/SimulatedDisplay";
    if (spec.label.empty()) spec.label = "SCREEN " + std::to_string(screen->ordinal);
    bool listed = false;
    for (size_t i = 0; i < spec.modes.size(); ++i) {
        // A mode's number is its place in the list; completeConfiguration() uses it as an index.
        spec.modes[i].modeNumber = static_cast<uint32_t>(i);
        if (!listed && sameMode(spec.modes[i], spec.pixelWidth, spec.pixelHeight, spec.scale)) {
            screen->currentMode = static_cast<uint32_t>(i);
            listed = true;
        }
    }
    // The screen's own size must be among its modes. A 2560 x 1440 screen with
    // modes=1280x720,1920x1080 gets it added as mode 2, which is then the current one.
    if (!listed) {
        screen->currentMode = static_cast<uint32_t>(spec.modes.size());
        spec.modes.push_back(modeFor(spec.pixelWidth, spec.pixelHeight, spec.scale, spec.refreshRate));
        spec.modes.back().modeNumber = screen->currentMode;
    }
    // The first screen is the main one and lies at (0, 0), whatever origin was asked for.
    if (screens_.empty()) {
        spec.origin = std::make_pair(0, 0);
    } else if (!spec.origin) {
        // Without a given origin the screen goes to the right of all others: next to a single 1920
        // point wide screen it starts at x = 1920. Mirrors are passed over.
        int32_t right = 0;
        for (const auto& s : screens_)
            if (s->spec.mirrorOf == 0) right = std::max(right, s->x + s->pointWidth());
        spec.origin = std::make_pair(right, 0);
    }
    screen->x = spec.origin->first;
    screen->y = spec.origin->second;
    screen->lastFrame = 0;
    screen->pixels =
        std::make_shared<Pixels>(spec.pixelWidth, spec.pixelHeight, spec.label, spec.fullMotion, spec.memory);
    // Moved only now, because the lines above still read the spec.
    screen->spec = std::move(spec);
    screens_.push_back(screen);
    notices.push_back({screen->spec.id, kDisplayAddFlag | kDisplayEnabledFlag | kDisplayDesktopShapeChangedFlag});
    return screen->spec.id;
}

// Call with mutex_ held; an unknown identifier changes nothing. Besides the removal itself it
// frees the mirrors of the screen and, if it was the main one, moves the others to new
// coordinates.
void SimDisplays::removeLocked(DisplayId display, std::vector<Notice>& notices) {
    auto it = std::find_if(screens_.begin(), screens_.end(), [&](const auto& s) { return s->spec.id == display; });
    if (it == screens_.end()) return;
    // Must be asked before the erase, which makes the iterator invalid.
    const bool wasMain = it == screens_.begin();
    screens_.erase(it);
    notices.push_back({display, kDisplayRemoveFlag | kDisplayDisabledFlag | kDisplayDesktopShapeChangedFlag});
    for (auto& s : screens_) {
        // Without their master these screens show on their own again, each with a notice about it.
        if (s->spec.mirrorOf == display) {
            s->spec.mirrorOf = 0;
            notices.push_back({s->spec.id, kDisplayUnMirrorFlag | kDisplayDesktopShapeChangedFlag});
        }
    }
    if (wasMain && !screens_.empty()) {
        // Global coordinates are measured from the main screen, which is now the next one.
        const int32_t dx = screens_.front()->x, dy = screens_.front()->y;
        // The shift was copied before the loop because the first pass sets the front screen to
        // zero. If screens at x = 0, 1920 and 3840 lose the first, the others end up at 0 and
        // 1920.
        for (auto& s : screens_) {
            s->x -= dx;
            s->y -= dy;
            s->spec.origin = std::make_pair(s->x, s->y);
            uint32_t flags = kDisplayDesktopShapeChangedFlag;
            if (dx || dy) flags |= kDisplayMovedFlag;
            if (s == screens_.front()) flags |= kDisplaySetMainFlag;
            notices.push_back({s->spec.id, flags});
        }
    }
}

void SimDisplays::notify(const std::vector<Notice>& notices, bool begin) {
    std::vector<std::pair<DisplayReconfigurationCallback, void*>> callbacks;
    {
        // The callbacks are called from a copy with the lock released, so they may register or
        // remove callbacks themselves. One removed during the round may still be called in it.
        std::lock_guard<std::mutex> g(callbacksMutex_);
        callbacks = callbacks_;
    }
    for (const auto& n : notices)
        for (const auto& [callback, info] : callbacks)
            callback(n.display, begin ? kDisplayBeginConfigurationFlag : n.flags, info);
}

// The path for changing screens: callbacks for the expected ones, apply under mutex_, then
// callbacks for what was done. Callbacks run without the lock and may therefore query the screens.
// They may also change them in the first round, so apply has to check its conditions again.
void SimDisplays::change(const std::function<bool(std::vector<Notice>&)>& apply, std::vector<Notice> expected) {
    notify(expected, true);
    std::vector<Notice> done;
    {
        std::lock_guard<std::mutex> g(mutex_);
        // When apply refuses, no second round follows. What it had already changed is not undone,
        // so it must refuse before it changes anything.
        if (!apply(done)) done.clear();
    }
    notify(done, false);
}

// --- Displays ---

std::vector<ScreenDescription> SimDisplays::screens() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<ScreenDescription> out;
    if (screens_.empty()) return out;
    // Frames count upwards from the bottom of the main screen, while positions are kept downwards
    // from its top. With a 1080 point main screen, a 720 point one at y = 0 gets 1080 - 720 = 360.
    const double mainHeight = screens_.front()->pointHeight();
    for (const auto& s : screens_) {
        // A mirror is left out here because it adds no area of its own; onlineDisplays() does list
        // it.
        if (s->spec.mirrorOf != 0) continue;
        ScreenDescription d;
        d.displayId = s->spec.id;
        d.frame = {static_cast<double>(s->x), mainHeight - (s->y + s->pointHeight()),
                   static_cast<double>(s->pointWidth()), static_cast<double>(s->pointHeight())};
        d.backingScale = s->spec.scale;
        out.push_back(d);
    }
    return out;
}

std::optional<std::vector<DisplayId>> SimDisplays::onlineDisplays(size_t maxCount) {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<DisplayId> out;
    for (const auto& s : screens_) {
        // The list is cut at maxCount without an error, main screen first.
        if (out.size() >= maxCount) break;
        out.push_back(s->spec.id);
    }
    return out;
}

std::optional<DisplayRect> SimDisplays::bounds(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return std::nullopt;
    return DisplayRect{static_cast<double>(s->x), static_cast<double>(s->y), static_cast<double>(s->pointWidth()),
                       static_cast<double>(s->pointHeight())};
}

std::optional<DisplayNumbers> SimDisplays::numbers(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    for (size_t i = 0; i < screens_.size(); ++i) {
        const auto& s = screens_[i];
        // The last number is the place in the list, so it changes when an earlier screen is
        // removed.
        if (s->spec.id == display) return DisplayNumbers{s->spec.vendor, s->spec.model, s->spec.serial,
                                                         static_cast<uint32_t>(i)};
    }
    return std::nullopt;
}

std::optional<std::vector<std::shared_ptr<const DisplayService>>> SimDisplays::displayServices() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<std::shared_ptr<const DisplayService>> out;
    for (const auto& s : screens_) {
        const ScreenSpec& spec = s->spec;
        // The service kinds leave out one thing each: the service itself, its whole description,
        // the vendor and product numbers, or the location. Callers that match services to displays
        // can so be led into their fallbacks.
        if (spec.service == DisplayServiceKind::None) continue;
        if (spec.service == DisplayServiceKind::NoInfo) {
            out.push_back(std::make_shared<SimService>(std::nullopt));
            continue;
        }
        DisplayServiceInfo info;
        if (spec.service != DisplayServiceKind::NoIds) {
            info.vendorId = spec.vendor;
            info.productId = spec.model;
        }
        if (spec.service != DisplayServiceKind::NoLocation) info.location = spec.location;
        // A product name that was set but is empty wins over the screen's name and leaves the list
        // of names empty.
        const std::string product = spec.productName.value_or(spec.name);
        if (!product.empty()) info.productNames.emplace_back("en_US", product);
        out.push_back(std::make_shared<SimService>(std::move(info)));
    }
    return out;
}

std::shared_ptr<const DisplayImage> SimDisplays::displayImage(DisplayId display) {
    std::shared_ptr<Pixels> pixels;
    uint64_t frame = 0;
    {
        // The lock covers only the choice of pixels and frame; drawing and copying follow without
        // it.
        std::lock_guard<std::mutex> g(mutex_);
        auto s = findLocked(display);
        if (!s) return nullptr;
        pixels = s->pixels;
        frame = frameLocked(*s);
    }
    pixels->show(frame);
    return counted(pixels->imageBytes(), [&] { return pixels->image(); });
}

std::shared_ptr<const DisplayImage> SimDisplays::counted(
    size_t bytes, const std::function<std::shared_ptr<DisplayImage>()>& make) const {
    // Made before the pixels, so the count is already up when their memory is taken.
    auto hold = std::make_shared<PixelHold>(heldBytes_, bytes);
    std::shared_ptr<const DisplayImage> image = make();
    if (!image) return nullptr;
    const DisplayImage* held = image.get();
    // The caller sees an ordinary pointer to the image, while its deleter owns both the image and
    // the hold. This is how the pixels are freed first and taken off the count after that.
    return std::shared_ptr<const DisplayImage>(
        held, [image = std::move(image), hold = std::move(hold)](const DisplayImage*) mutable {
            image.reset();  // before its count
            hold.reset();
        });
}

std::optional<ImageSize> SimDisplays::windowListImageSize(const DisplayRect& rect) {
    const int64_t w = std::llround(rect.width), h = std::llround(rect.height);
    // Also the guard for windowListImage(): a size that is empty or above the limit gives no
    // image. Sizes are rounded, so a width of 0.4 counts as 0.
    if (w <= 0 || h <= 0 || w > kMaxPixels || h > kMaxPixels) return std::nullopt;
    ImageSize size;
    size.width = static_cast<int32_t>(w);
    size.height = static_cast<int32_t>(h);
    size.bytesPerRow = alignUp(size.width * 4, kImageRowAlignment);
    return size;
}

std::shared_ptr<const DisplayImage> SimDisplays::windowListImage(const DisplayRect& rect) {
    // The corner is rounded down, also below zero, so -0.5 becomes -1.
    const int64_t x = std::llround(std::floor(rect.x)), y = std::llround(std::floor(rect.y));
    const auto size = windowListImageSize(rect);
    if (!size) return nullptr;
    const int64_t w = size->width, h = size->height;
    struct Part {
        std::shared_ptr<Pixels> pixels;
        uint64_t frame;
        int32_t x, y, w, h, scale;
    };
    // Filled under mutex_ and drawn later without it; each part keeps its pixels alive.
    std::vector<Part> parts;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& s : screens_) {
            if (s->spec.mirrorOf != 0) continue;
            // A screen the window list knows only on its own: a rectangle that
            // reaches beyond it shows nothing of it.
            if (s->spec.windowListAlone && (x < s->x || y < s->y || x + w > int64_t{s->x} + s->pointWidth() ||
                                            y + h > int64_t{s->y} + s->pointHeight()))
                continue;
            parts.push_back({s->pixels, frameLocked(*s), s->x, s->y, s->pointWidth(), s->pointHeight(),
                             s->spec.scale});
        }
    }
    const size_t bytes = static_cast<size_t>(size->bytesPerRow) * size->height;
    return counted(bytes, [&] {
        auto out = std::make_shared<DisplayImage>();
        out->width = size->width;
        out->height = size->height;
        out->bytesPerRow = size->bytesPerRow;
        // Areas that no screen covers stay zero, so they are black and fully transparent.
        out->data.assign(bytes, 0);
        for (const auto& p : parts) {
            // The part of the screen inside the rectangle, in global points.
            const int64_t x0 = std::max<int64_t>(x, p.x), y0 = std::max<int64_t>(y, p.y);
            // A rectangle from x = 1800 with width 300 over two 1920 point wide screens takes 120
            // columns of the first, placed at 0, and 180 of the second, placed at 120.
            const int64_t x1 = std::min<int64_t>(x + w, p.x + p.w), y1 = std::min<int64_t>(y + h, p.y + p.h);
            if (x1 <= x0 || y1 <= y0) continue;
            p.pixels->show(p.frame);
            p.pixels->sample(p.scale, static_cast<int32_t>(x0 - p.x), static_cast<int32_t>(y0 - p.y),
                             static_cast<int32_t>(x1 - x0), static_cast<int32_t>(y1 - y0), *out,
                             static_cast<int32_t>(x0 - x), static_cast<int32_t>(y0 - y));
        }
        return out;
    });
}

void SimDisplays::setStreamPermission(std::function<bool()> allowed) {
    std::lock_guard<std::mutex> g(mutex_);
    streamPermission_ = std::move(allowed);
}

std::shared_ptr<DisplayStream> SimDisplays::createDisplayStream(DisplayId display, int32_t outputWidth,
                                                                int32_t outputHeight, bool /*showCursor*/,
                                                                std::shared_ptr<SerialQueue> queue,
                                                                DisplayStreamHandler handler) {
    if (!queue || !handler || outputWidth < 1 || outputHeight < 1 || outputWidth > kMaxPixels ||
        outputHeight > kMaxPixels)
        return nullptr;
    int32_t padding = 0;
    std::function<bool()> permission;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto s = findLocked(display);
        if (!s) return nullptr;
        padding = s->spec.padding;
        // Copied so that it can be called without the lock; the function may then ask this object
        // something itself.
        permission = streamPermission_;
    }
    if (permission && !permission()) return nullptr;
    // Both sides have been limited above, so the row length fits in 32 bits, and the product is
    // taken in size_t.
    if (static_cast<size_t>(outputWidth * 4 + padding) * outputHeight > kMaxScreenBytes) return nullptr;
    return std::make_shared<Stream>(*this, display, outputWidth, outputHeight, padding, std::move(queue),
                                    std::move(handler));
}

DisplayError SimDisplays::registerReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) {
    if (!callback) return kDisplayIllegalArgument;
    std::lock_guard<std::mutex> g(callbacksMutex_);
    // A second registration of the same pair succeeds but adds nothing, so each pair is called
    // once per notice and one removal is enough.
    for (const auto& c : callbacks_)
        if (c.first == callback && c.second == userInfo) return kDisplaySuccess;
    callbacks_.emplace_back(callback, userInfo);
    return kDisplaySuccess;
}

DisplayError SimDisplays::removeReconfigurationCallback(DisplayReconfigurationCallback callback, void* userInfo) {
    std::lock_guard<std::mutex> g(callbacksMutex_);
    // Both the function and its userInfo must match the registration.
    auto it = std::find(callbacks_.begin(), callbacks_.end(), std::make_pair(callback, userInfo));
    if (it == callbacks_.end()) return kDisplayIllegalArgument;
    callbacks_.erase(it);
    return kDisplaySuccess;
}

std::optional<std::vector<DisplayModeDescription>> SimDisplays::displayModes(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return std::nullopt;
    return s->spec.modes;
}

std::optional<uint32_t> SimDisplays::currentDisplayMode(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return std::nullopt;
    return s->currentMode;
}

DisplayError SimDisplays::beginConfiguration(DisplayConfiguration& config) {
    config = DisplayConfiguration{};
    config.begun = true;
    return kDisplaySuccess;
}

// Only records the change; it takes effect in completeConfiguration(). A master of 0 ends the
// mirroring, and a screen cannot mirror itself.
DisplayError SimDisplays::configureMirrorOfDisplay(DisplayConfiguration& config, DisplayId display,
                                                   DisplayId master) {
    if (!config.begun || display == master) return kDisplayIllegalArgument;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!findLocked(display) || (master != 0 && !findLocked(master))) return kDisplayIllegalArgument;
    }
    DisplayConfiguration::Change c;
    c.display = display;
    c.mirrorOf = master;
    config.changes.push_back(c);
    return kDisplaySuccess;
}

DisplayError SimDisplays::configureDisplayMode(DisplayConfiguration& config, DisplayId display, uint32_t modeNumber) {
    if (!config.begun) return kDisplayIllegalArgument;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto s = findLocked(display);
        // Memory given from outside has a fixed size, so such a screen can change its mode only
        // through the setMode of its owner.
        if (!s || modeNumber >= s->spec.modes.size() || (s->spec.memory && !s->spec.setMode))
            return kDisplayIllegalArgument;
    }
    DisplayConfiguration::Change c;
    c.display = display;
    c.modeNumber = modeNumber;
    config.changes.push_back(c);
    return kDisplaySuccess;
}

DisplayError SimDisplays::completeConfiguration(DisplayConfiguration& config, ConfigureOption) {
    if (!config.begun) return kDisplayIllegalArgument;
    // The configuration is used up whatever comes out, so a second completion fails until it is
    // begun again.
    const auto changes = std::move(config.changes);
    config = DisplayConfiguration{};
    std::vector<Notice> expected;
    // The first round names the display of each recorded change, before it is known whether they
    // will be accepted.
    for (const auto& c : changes) expected.push_back({c.display, 0});
    DisplayError result = kDisplaySuccess;
    // Mode changes that the screens' owners carry out once the lock is released.
    std::vector<std::pair<std::function<bool(uint32_t)>, uint32_t>> owned;
    change(
        [&](std::vector<Notice>& done) {
            // The first pass only checks and the second only applies, so one bad change leaves all
            // screens as they were. The checks repeat those of the configure calls, since screens
            // may have gone since then.
            for (const auto& c : changes) {
                auto s = findLocked(c.display);
                if (!s) {
                    result = kDisplayIllegalArgument;
                    return false;
                }
                if (c.mirrorOf && *c.mirrorOf != 0) {
                    // Mirror sets are one level deep, and the main screen stays a screen of its own.
                    auto m = findLocked(*c.mirrorOf);
                    // A screen that others mirror cannot become a mirror itself, as that would
                    // make a chain.
                    const bool mirrored = std::any_of(screens_.begin(), screens_.end(), [&](const auto& o) {
                        return o->spec.mirrorOf == c.display;
                    });
                    if (!m || m->spec.mirrorOf != 0 || s == screens_.front() || mirrored) {
                        result = kDisplayIllegalArgument;
                        return false;
                    }
                }
                if (c.modeNumber && *c.modeNumber >= s->spec.modes.size()) {
                    result = kDisplayIllegalArgument;
                    return false;
                }
            }
            for (const auto& c : changes) {
                auto s = findLocked(c.display);
                // Asking for the state that already holds changes nothing and sends no notice.
                if (c.mirrorOf && *c.mirrorOf != s->spec.mirrorOf) {
                    s->spec.mirrorOf = *c.mirrorOf;
                    done.push_back({s->spec.id, (*c.mirrorOf ? kDisplayMirrorFlag : kDisplayUnMirrorFlag) |
                                                    kDisplayDesktopShapeChangedFlag});
                }
                if (c.modeNumber && *c.modeNumber != s->currentMode && s->spec.setMode) {
                    // The screen is left alone for now; its owner is asked after change() has
                    // returned.
                    owned.emplace_back(s->spec.setMode, *c.modeNumber);
                } else if (c.modeNumber && *c.modeNumber != s->currentMode) {
                    const auto& m = s->spec.modes[*c.modeNumber];
                    const int32_t scale = std::max(1, static_cast<int32_t>(std::lround(m.density)));
                    s->currentMode = *c.modeNumber;
                    s->spec.scale = scale;
                    // Modes are stored in points, so 1280 x 720 with density 2 makes a framebuffer
                    // of 2560 x 1440 pixels.
                    s->spec.pixelWidth = static_cast<int32_t>(m.width) * scale;
                    s->spec.pixelHeight = static_cast<int32_t>(m.height) * scale;
                    // Streams that are running find the new object with their next frame and copy
                    // it whole; those already drawing keep the old one until they are done.
                    s->pixels = std::make_shared<Pixels>(s->spec.pixelWidth, s->spec.pixelHeight, s->spec.label,
                                                         s->spec.fullMotion, nullptr);
                    done.push_back({s->spec.id, kDisplaySetModeFlag | kDisplayDesktopShapeChangedFlag});
                }
            }
            return true;
        },
        expected);
    // Called without mutex_, so an owner can change this very screen from here. A refusal gives a
    // failure but does not take back the changes made above.
    for (const auto& [setMode, modeNumber] : owned)
        if (!setMode(modeNumber)) result = kDisplayFailure;
    return result;
}

std::optional<bool> SimDisplays::screenZoomed() {
    std::lock_guard<std::mutex> g(mutex_);
    // Empty stands for a setting that cannot be read, which configure() selects with "fail".
    return zoomed_;
}

// --- control ---

bool SimDisplays::configure(const std::string& key, const std::string& rawValue) {
    // False means a bad value or a key that is not handled here; the two are not told apart.
    const std::string value = trim(rawValue);
    if (key == "screen") {
        auto spec = parseScreenSpec(value);
        if (!spec) return false;
        bool replace;
        {
            std::lock_guard<std::mutex> g(mutex_);
            // The first screen setting takes the place of the default screen, and later ones add
            // to it. The text was parsed before this, so a bad one does not cost the default
            // screen.
            replace = builtInOnly_;
        }
        if (replace) removeAllScreens();
        return addScreen(std::move(*spec)) != 0;
    }
    if (key == "screens") {
        if (value == "default")
            resetScreens();
        else if (value == "none")
            removeAllScreens();
        else
            return false;
        return true;
    }
    if (key == "screen_zoom") {
        if (value == "on")
            setScreenZoom(true);
        else if (value == "off")
            setScreenZoom(false);
        else if (value == "fail")
            setScreenZoom(std::nullopt);
        else
            return false;
        return true;
    }
    return false;
}

DisplayId SimDisplays::addScreen(ScreenSpec spec) {
    DisplayId id = spec.id;
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (id == 0) {
            while (findLocked(nextId_)) ++nextId_;
            // The identifier is needed now because the first round of callbacks names it. The
            // counter itself is not advanced: the next search steps over the number while it is in
            // use, and it can return after a removal.
            id = nextId_;
        } else if (findLocked(id)) {
            return 0;
        }
    }
    spec.id = id;
    DisplayId added = 0;
    change(
        [&](std::vector<Notice>& done) {
            added = addLocked(std::move(spec), done);
            builtInOnly_ = false;
            // Another thread or a callback may have taken the identifier since the check above;
            // addLocked() then refuses and the result is 0.
            return added != 0;
        },
        {{id, 0}});
    return added;
}

bool SimDisplays::removeScreen(DisplayId display) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        // Asked beforehand so that callbacks hear nothing about an unknown screen, and again below
        // because they run in between.
        if (!findLocked(display)) return false;
    }
    bool found = false;
    change(
        [&](std::vector<Notice>& done) {
            found = findLocked(display) != nullptr;
            removeLocked(display, done);
            builtInOnly_ = false;
            return found;
        },
        {{display, 0}});
    return found;
}

DisplayId SimDisplays::replaceScreen(DisplayId display, ScreenSpec spec) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        if (!findLocked(display)) return 0;
    }
    // By default the new screen keeps the identifier, so streams of the old one go on with it.
    if (spec.id == 0) spec.id = display;
    DisplayId added = 0;
    change(
        [&](std::vector<Notice>& done) {
            if (!findLocked(display)) return false;
            // Removal comes first, so that the identifier is free again. Both steps happen under
            // one lock, and a stream therefore does not find the display missing in between. The
            // new screen joins the end of the list, so another one becomes the main screen if this
            // was it. A spec that addLocked() refuses leaves the old screen removed.
            removeLocked(display, done);
            added = addLocked(std::move(spec), done);
            builtInOnly_ = false;
            return true;
        },
        {{display, 0}});
    return added;
}

bool SimDisplays::moveScreen(DisplayId display, int32_t x, int32_t y) {
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto s = findLocked(display);
        // The main screen cannot be moved, because all positions are measured from it.
        if (!s || s == screens_.front()) return false;
    }
    bool moved = false;
    change(
        [&](std::vector<Notice>& done) {
            auto s = findLocked(display);
            if (!s || s == screens_.front()) return false;
            s->x = x;
            s->y = y;
            // The spec's origin is kept equal to the position, so screen() returns where the
            // screen is now.
            s->spec.origin = std::make_pair(x, y);
            builtInOnly_ = false;
            moved = true;
            done.push_back({display, kDisplayMovedFlag | kDisplayDesktopShapeChangedFlag});
            return true;
        },
        {{display, 0}});
    return moved;
}

bool SimDisplays::setMirror(DisplayId display, DisplayId master) {
    DisplayConfiguration config;
    // Goes through a configuration like an application's request, so the same rules and notices
    // apply; a master of 0 ends the mirroring.
    beginConfiguration(config);
    if (configureMirrorOfDisplay(config, display, master) != kDisplaySuccess) return false;
    return completeConfiguration(config, ConfigureOption::Permanently) == kDisplaySuccess;
}

void SimDisplays::resetScreens() {
    removeAllScreens();
    addScreen(ScreenSpec{});
    std::lock_guard<std::mutex> g(mutex_);
    // Set last, since both calls above clear it. From here the next "screen" setting replaces this
    // screen again.
    builtInOnly_ = true;
}

void SimDisplays::removeAllScreens() {
    std::vector<Notice> expected;
    {
        std::lock_guard<std::mutex> g(mutex_);
        for (const auto& s : screens_) expected.push_back({s->spec.id, 0});
    }
    change(
        [&](std::vector<Notice>& done) {
            while (!screens_.empty()) {
                const DisplayId id = screens_.back()->spec.id;
                // Taken from the back, so the main screen goes last and no other has to be moved
                // or made the main one on the way.
                screens_.pop_back();
                done.push_back({id, kDisplayRemoveFlag | kDisplayDisabledFlag | kDisplayDesktopShapeChangedFlag});
            }
            builtInOnly_ = false;
            return true;
        },
        expected);
}

bool SimDisplays::freezePicture(DisplayId display, bool frozen) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return false;
    if (frozen == s->spec.frozen) return true;
    // Brings lastFrame up to the present before it is frozen. On the way out of a freeze this call
    // changes nothing, as the screen still counts as frozen.
    frameLocked(*s);
    s->spec.frozen = frozen;
    // Makes the next call set a new epoch; without it the picture would jump ahead by the time it
    // stood still.
    s->timeBase = nullptr;
    frameLocked(*s);  // moving again, the picture goes on from the frozen frame, from now
    return true;
}

bool SimDisplays::showFrame(DisplayId display, uint64_t frame) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return false;
    // The screen stays on this frame until freezePicture() lets it go, and then counts on from it.
    // Streams pick the frame up in their next cycle.
    s->spec.frozen = true;
    s->lastFrame = frame;
    s->timeBase = nullptr;
    return true;
}

std::optional<uint64_t> SimDisplays::pictureFrame(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return std::nullopt;
    return frameLocked(*s);
}

std::optional<ScreenSpec> SimDisplays::screen(DisplayId display) {
    std::lock_guard<std::mutex> g(mutex_);
    auto s = findLocked(display);
    if (!s) return std::nullopt;
    return s->spec;
}

std::vector<DisplayId> SimDisplays::screenIds() {
    std::lock_guard<std::mutex> g(mutex_);
    std::vector<DisplayId> out;
    for (const auto& s : screens_) out.push_back(s->spec.id);
    return out;
}

bool SimDisplays::damage(DisplayId display, const PixelRect& rect) {
    std::shared_ptr<Pixels> pixels;
    {
        std::lock_guard<std::mutex> g(mutex_);
        auto s = findLocked(display);
        if (!s) return false;
        // Only the pointer is taken under mutex_; the pixels have their own lock, which a running
        // copy may hold for a while.
        pixels = s->pixels;
    }
    pixels->damage(rect);
    return true;
}

void SimDisplays::setScreenZoom(std::optional<bool> zoomed) {
    std::lock_guard<std::mutex> g(mutex_);
    zoomed_ = zoomed;
}

// This switch and the next are atomic because the stream threads read them without mutex_.
void SimDisplays::setStreamStopReports(bool on) { stopReports_.store(on); }

void SimDisplays::setPartialFirstStreamFrames(bool on) { partialFirstFrames_.store(on); }

int SimDisplays::activeStreams() const { return activeStreams_.load(); }

size_t SimDisplays::pixelBytes() const {
    // Surfaces and still images are in the counter; the framebuffers are added per screen, and one
    // in memory given from outside adds 0.
    size_t bytes = heldBytes_->load();
    std::lock_guard<std::mutex> g(mutex_);
    for (const auto& screen : screens_)
        if (screen->pixels) bytes += screen->pixels->bytes();
    return bytes;
}

std::optional<SimDisplays::StreamDelivery> SimDisplays::lastStreamDelivery(DisplayId display) const {
    // A mutex of its own, because streams record a delivery while they hold their own mutex and so
    // need not take mutex_ there.
    std::lock_guard<std::mutex> g(deliveriesMutex_);
    for (const auto& [id, delivery] : deliveries_)
        if (id == display) return delivery;
    return std::nullopt;
}

void SimDisplays::recordStreamDelivery(DisplayId display, uint64_t frame, Clock::TimePoint at) {
    std::lock_guard<std::mutex> g(deliveriesMutex_);
    for (auto& [id, delivery] : deliveries_)
        if (id == display) {
            // One entry per display is kept and overwritten with the latest delivery.
            delivery = {frame, at};
            return;
        }
    deliveries_.push_back({display, {frame, at}});
}

// --- system profiler ---

std::string SimDisplays::systemProfilerXml() {
    // Only the root is freed: each node below belongs to the array or dictionary it was put into.
    std::unique_ptr<void, PlistFree> root(plist_new_array());
    plist_t top = plist_new_dict();
    plist_array_append_item(root.get(), top);
    plist_dict_set_item(top, "_dataType", plist_new_string("SPDisplaysDataType"));
    plist_t items = plist_new_array();
    plist_dict_set_item(top, "_items", items);
    plist_t gpu = plist_new_dict();
    plist_array_append_item(items, gpu);
    plist_dict_set_item(gpu, "_name", plist_new_string("Simulated Graphics"));
    plist_dict_set_item(gpu, "sppci_model", plist_new_string("Simulated Graphics"));
    {
        std::lock_guard<std::mutex> g(mutex_);
        // With no screens the key for the displays is left out altogether, not given an empty
        // list.
        if (!screens_.empty()) {
            plist_t displays = plist_new_array();
            plist_dict_set_item(gpu, "spdisplays_ndrvs", displays);
            for (const auto& s : screens_) {
                const ScreenSpec& spec = s->spec;
                plist_t d = plist_new_dict();
                plist_array_append_item(displays, d);
                plist_dict_set_item(d, "_name", plist_new_string(spec.name.c_str()));
                // The identifier is written in decimal, while model, serial and vendor are
                // hexadecimal without a prefix: 0x4E56 appears as 4e56.
                plist_dict_set_item(d, "_spdisplays_CGSDID", plist_new_string(std::to_string(spec.id).c_str()));
                plist_dict_set_item(d, "_spdisplays_display-product-id", plist_new_string(hex(spec.model).c_str()));
                plist_dict_set_item(d, "_spdisplays_display-serial-number",
                                    plist_new_string(hex(spec.serial).c_str()));
                plist_dict_set_item(d, "_spdisplays_display-vendor-id", plist_new_string(hex(spec.vendor).c_str()));
                const std::string pixels = std::to_string(spec.pixelWidth) + " x " + std::to_string(spec.pixelHeight);
                plist_dict_set_item(d, "_spdisplays_pixels", plist_new_string(pixels.c_str()));
                const std::string resolution = std::to_string(s->pointWidth()) + " x " +
                                               std::to_string(s->pointHeight()) + " @ " +
                                               std::to_string(spec.refreshRate) + " Hz";
                plist_dict_set_item(d, "_spdisplays_resolution", plist_new_string(resolution.c_str()));
                if (s == screens_.front()) plist_dict_set_item(d, "spdisplays_main", plist_new_string("spdisplays_yes"));
                if (spec.mirrorOf != 0)
                    plist_dict_set_item(d, "spdisplays_mirror_status", plist_new_string("spdisplays_mirror_on"));
            }
        }
    }
    char* xml = nullptr;
    uint32_t length = 0;
    plist_to_xml(root.get(), &xml, &length);
    // Copied by length into a string, since the text belongs to libplist's allocation and is freed
    // right after.
    std::string out = xml ? std::string(xml, length) : std::string();
    free(xml);
    return out;
}

ProcessRunner::Handler SimDisplays::systemProfilerHandler() {
    // The handler uses this object at each call, so it must not be called after the display system
    // is gone.
    return [this](const ProcessRequest& request) {
        ProcessResult result;
        result.started = true;
        result.exitStatus = 0;
        const auto& args = request.args;
        const bool displays = std::find(args.begin(), args.end(), "SPDisplaysDataType") != args.end();
        const bool xml = std::find(args.begin(), args.end(), "-xml") != args.end();
        if (!displays) return result;  // other data types list nothing here
        if (xml) {
            result.out = systemProfilerXml();
            return result;
        }
        std::string text = "Graphics/Displays:\n\n    Simulated Graphics:\n\n";
        const auto ids = screenIds();
        if (!ids.empty()) text += "      Displays:\n";
        for (DisplayId id : ids) {
            auto spec = screen(id);
            // Each screen is looked up under a lock of its own, so one removed since the list was
            // taken is simply left out.
            if (!spec) continue;
            text += "        " + spec->name + ":\n";
            text += "          Resolution: " + std::to_string(spec->pixelWidth) + " x " +
                    std::to_string(spec->pixelHeight) + "\n";
            if (spec->mirrorOf) text += "          Mirror: On\n";
        }
        result.out = text;
        return result;
    };
}

}  // namespace os::sim
