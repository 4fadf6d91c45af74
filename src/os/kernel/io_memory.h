// Memory descriptors: buffers of zero-filled kernel memory, device-memory
// ranges inside another descriptor, and maps that give a range's address. A
// range holds the memory it lies in, and a map the descriptor it maps, so
// memory stays valid for as long as anyone describes or maps it.
#pragma once

#include <atomic>

#include "kernel_types.h"
#include "os_object.h"

class IOMemoryMap;

class IOMemoryDescriptor : public OSObject {
    OSDeclareDefaultStructors(IOMemoryDescriptor);

public:
    IOByteCount getLength() const { return length_; }
    IOOptionBits getDirection() const { return direction_; }
    // A kernel mapping of the whole range; null when the range has no memory.
    IOMemoryMap* map(IOOptionBits options = 0);
    // Copies within the range; the number of bytes copied.
    IOByteCount readBytes(IOByteCount offset, void* bytes, IOByteCount length) const;
    IOByteCount writeBytes(IOByteCount offset, const void* bytes, IOByteCount length);

    // The first byte of the range in kernel memory.
    virtual UInt8* getVirtualBase() const { return nullptr; }

protected:
    IOByteCount length_ = 0;
    IOOptionBits direction_ = 0;
};

class IODeviceMemory : public IOMemoryDescriptor {
    OSDeclareDefaultStructors(IODeviceMemory);

public:
    // The range [offset, offset + length) of another descriptor; null when it
    // does not lie inside it.
    static IODeviceMemory* withSubRange(IOMemoryDescriptor* of, IOByteCount offset, IOByteCount length);

    UInt8* getVirtualBase() const override;

protected:
    void free() override;

private:
    IOMemoryDescriptor* parent_ = nullptr;
    IOByteCount offset_ = 0;
};

// Buffer memory is wired kernel memory, so it also serves as device memory
// (a framebuffer's graphics memory is such a buffer).
class IOBufferMemoryDescriptor : public IODeviceMemory {
    OSDeclareDefaultStructors(IOBufferMemoryDescriptor);

public:
    // Zero-filled; null when capacity is 0 or above the kernel's allocation
    // limit, or the memory cannot be had.
    static IOBufferMemoryDescriptor* withOptions(IOOptionBits options, IOByteCount capacity, IOByteCount alignment = 1);
    static IOBufferMemoryDescriptor* inTaskWithOptions(task_t task, IOOptionBits options, IOByteCount capacity,
                                                       IOByteCount alignment = 1);

    void* getBytesNoCopy() const { return bytes_; }
    UInt8* getVirtualBase() const override { return bytes_; }
    // What all buffers alive hold (for telling the simulated kernel's memory from its callers').
    static IOByteCount liveBytes();

protected:
    void free() override;

private:
    UInt8* bytes_ = nullptr;
};

class IOMemoryMap : public OSObject {
    OSDeclareDefaultStructors(IOMemoryMap);

public:
    IOVirtualAddress getVirtualAddress() const { return reinterpret_cast<IOVirtualAddress>(base_); }
    void* getAddress() const { return base_; }
    IOByteCount getLength() const { return length_; }
    // Not retained for the caller.
    IOMemoryDescriptor* getMemoryDescriptor() const { return memory_; }

protected:
    void free() override;

private:
    friend class IOMemoryDescriptor;
    IOMemoryDescriptor* memory_ = nullptr;
    UInt8* base_ = nullptr;
    IOByteCount length_ = 0;
};

// The kernel task: buffers allocated for the kernel itself.
constexpr task_t kernel_task = 0;

namespace os::kernel {
// The largest single buffer the kernel hands out (1 GiB unless set); a test
// lowers it to see a driver cope with allocations that fail.
void setBufferAllocationLimit(UInt64 bytes);
UInt64 bufferAllocationLimit();
}  // namespace os::kernel
