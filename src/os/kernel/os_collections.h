// The kernel's value objects: strings, numbers, booleans, and the arrays and
// dictionaries that hold them (a driver's personality and its property table).
// Collections retain what they hold and release it when removed or freed. They
// are not locked: an object shared between threads is guarded by its owner.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "kernel_types.h"
#include "os_object.h"

class OSString : public OSObject {
    OSDeclareDefaultStructors(OSString);

public:
    static OSString* withCString(const char* text);
    static OSString* withString(const std::string& text);

    const char* getCStringNoCopy() const { return text_.c_str(); }
    unsigned getLength() const { return static_cast<unsigned>(text_.size()); }
    bool isEqualTo(const char* text) const;
    const std::string& string() const { return text_; }

private:
    std::string text_;
};

class OSNumber : public OSObject {
    OSDeclareDefaultStructors(OSNumber);

public:
    // The value is cut to numberOfBits (1 to 64).
    static OSNumber* withNumber(unsigned long long value, unsigned numberOfBits);

    UInt8 unsigned8BitValue() const { return static_cast<UInt8>(value_); }
    UInt16 unsigned16BitValue() const { return static_cast<UInt16>(value_); }
    UInt32 unsigned32BitValue() const { return static_cast<UInt32>(value_); }
    UInt64 unsigned64BitValue() const { return value_; }
    unsigned numberOfBits() const { return bits_; }

private:
    UInt64 value_ = 0;
    unsigned bits_ = 64;
};

class OSBoolean : public OSObject {
    OSDeclareDefaultStructors(OSBoolean);

public:
    // One of the two shared instances; they are never freed.
    static OSBoolean* withBoolean(bool value);

    bool isTrue() const { return value_; }
    bool isFalse() const { return !value_; }
    bool getValue() const { return value_; }

protected:
    void free() override {}

private:
    bool value_ = false;
    friend OSBoolean* osMakeBoolean(bool);
};

extern OSBoolean* const kOSBooleanTrue;
extern OSBoolean* const kOSBooleanFalse;

class OSArray : public OSObject {
    OSDeclareDefaultStructors(OSArray);

public:
    static OSArray* withCapacity(unsigned capacity);

    // Appends and retains the object; false for null.
    bool setObject(OSObject* object);
    // Not retained for the caller; null beyond the end.
    OSObject* getObject(unsigned index) const;
    unsigned getCount() const { return static_cast<unsigned>(objects_.size()); }

protected:
    void free() override;

private:
    std::vector<OSObject*> objects_;
};

class OSDictionary : public OSObject {
    OSDeclareDefaultStructors(OSDictionary);

public:
    static OSDictionary* withCapacity(unsigned capacity);
    // A new dictionary holding the same objects (each retained once more).
    static OSDictionary* withDictionary(const OSDictionary* other);

    // Stores and retains the object under key, releasing what was there; false
    // for a null key or object.
    bool setObject(const char* key, OSObject* object);
    bool setObject(const OSString* key, OSObject* object);
    // Not retained for the caller; null when the key is missing.
    OSObject* getObject(const char* key) const;
    OSObject* getObject(const OSString* key) const;
    void removeObject(const char* key);

    unsigned getCount() const { return static_cast<unsigned>(entries_.size()); }
    // Entries in the order they were first stored.
    const char* getKey(unsigned index) const;
    OSObject* getObjectAt(unsigned index) const;

protected:
    void free() override;

private:
    std::vector<std::pair<std::string, OSObject*>> entries_;
};
