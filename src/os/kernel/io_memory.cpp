/*
 * Allocates buffers, carves sub-ranges out of descriptors, and copies or maps their bytes. Copies
 * and maps reach memory through getVirtualBase, which for a sub-range climbs through its parents
 * to the memory underneath. A global limit caps each allocation, and a global counter tracks the
 * bytes of live buffers.
 */
#include "io_memory.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace {
std::atomic<UInt64> g_allocationLimit{UInt64(1) << 30};
}

namespace os::kernel {
// Affects later allocations only; buffers already alive are untouched.
void setBufferAllocationLimit(UInt64 bytes) {
    g_allocationLimit = bytes;
}
UInt64 bufferAllocationLimit() {
    return g_allocationLimit;
}
}  // namespace os::kernel

OSDefineMetaClassAndAbstractStructors(IOMemoryDescriptor, OSObject);
OSDefineMetaClassAndStructors(IODeviceMemory, IOMemoryDescriptor);
OSDefineMetaClassAndStructors(IOBufferMemoryDescriptor, IODeviceMemory);
OSDefineMetaClassAndStructors(IOMemoryMap, OSObject);

IOMemoryMap* IOMemoryDescriptor::map(IOOptionBits) {
    UInt8* base = getVirtualBase();
    if (!base) return nullptr;
    auto* m = new IOMemoryMap;
    // Paired with the release in IOMemoryMap::free.
    retain();
    m->memory_ = this;
    m->base_ = base;
    m->length_ = length_;
    return m;
}

IOByteCount IOMemoryDescriptor::readBytes(IOByteCount offset, void* bytes, IOByteCount length) const {
    UInt8* base = getVirtualBase();
    if (!base || !bytes || offset >= length_) return 0;
    // Clamps to the end of the range without forming offset + length, which could wrap. With
    // length_ 100, offset 90 and length 20, n is 10.
    const IOByteCount n = length < length_ - offset ? length : length_ - offset;
    std::memcpy(bytes, base + offset, n);
    return n;
}

IOByteCount IOMemoryDescriptor::writeBytes(IOByteCount offset, const void* bytes, IOByteCount length) {
    UInt8* base = getVirtualBase();
    if (!base || !bytes || offset >= length_) return 0;
    const IOByteCount n = length < length_ - offset ? length : length_ - offset;
    std::memcpy(base + offset, bytes, n);
    return n;
}

IODeviceMemory* IODeviceMemory::withSubRange(IOMemoryDescriptor* of, IOByteCount offset, IOByteCount length) {
    // The offset test comes first so that the subtraction cannot underflow. In a 4096-byte parent,
    // offset 4000 accepts length 96 and refuses 97; offset 4096 accepts only length 0.
    if (!of || offset > of->getLength() || length > of->getLength() - offset) return nullptr;
    auto* range = new IODeviceMemory;
    of->retain();
    range->parent_ = of;
    range->offset_ = offset;
    range->length_ = length;
    range->direction_ = of->getDirection();
    return range;
}

UInt8* IODeviceMemory::getVirtualBase() const {
    // Offsets add up through nested ranges: offset 16 inside a range at offset 256 gives the
    // buffer's base plus 272.
    UInt8* base = parent_ ? parent_->getVirtualBase() : nullptr;
    return base ? base + offset_ : nullptr;
}

void IODeviceMemory::free() {
    OSSafeReleaseNULL(parent_);
    IOMemoryDescriptor::free();
}

namespace {
std::atomic<UInt64> g_liveBufferBytes{0};
}  // namespace

IOByteCount IOBufferMemoryDescriptor::liveBytes() { return g_liveBufferBytes.load(); }

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::withOptions(IOOptionBits options, IOByteCount capacity,
                                                                IOByteCount alignment) {
    if (capacity == 0 || capacity > g_allocationLimit.load()) return nullptr;
    // A power of two shares no bit with itself minus one; 24 & 23 is 16, so 24 is refused.
    if (alignment == 0 || (alignment & (alignment - 1)) != 0) return nullptr;
    if (alignment < alignof(std::max_align_t)) alignment = alignof(std::max_align_t);
    // Keeps the rounding sum below from wrapping.
    if (capacity > UINT64_MAX - alignment) return nullptr;
    // aligned_alloc wants a size that is a multiple of the alignment.
    const IOByteCount rounded = (capacity + alignment - 1) / alignment * alignment;
    // For capacity 100 and alignment 64, rounded is 163 / 64 * 64 = 128, while length_ and the
    // live count use 100.
    void* bytes = std::aligned_alloc(alignment, rounded);
    if (!bytes) return nullptr;
    std::memset(bytes, 0, capacity);
    auto* buffer = new IOBufferMemoryDescriptor;
    buffer->bytes_ = static_cast<UInt8*>(bytes);
    buffer->length_ = capacity;
    buffer->direction_ = options & kIODirectionInOut;
    g_liveBufferBytes.fetch_add(capacity);
    return buffer;
}

IOBufferMemoryDescriptor* IOBufferMemoryDescriptor::inTaskWithOptions(task_t, IOOptionBits options,
                                                                      IOByteCount capacity, IOByteCount alignment) {
    return withOptions(options, capacity, alignment);
}

void IOBufferMemoryDescriptor::free() {
    // Must subtract exactly what withOptions added, so length_ may not change while the buffer
    // lives.
    if (bytes_) g_liveBufferBytes.fetch_sub(length_);
    std::free(bytes_);
    bytes_ = nullptr;
    IODeviceMemory::free();
}

void IOMemoryMap::free() {
    OSSafeReleaseNULL(memory_);
    OSObject::free();
}
