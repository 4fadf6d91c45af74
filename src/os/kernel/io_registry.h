// The registry: every kernel service is an entry in one tree below the root,
// with a property table. A child holds its parent and the parent its children
// until they are detached.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "os_collections.h"

class IORegistryEntry : public OSObject {
    OSDeclareDefaultStructors(IORegistryEntry);

public:
    // The property table starts as a copy of dictionary (shared values); the
    // entry is named after its class.
    virtual bool init(OSDictionary* dictionary = nullptr);

    // Not retained for the caller: use only while the entry keeps the value.
    OSObject* getProperty(const char* key) const;
    // Retained for the caller.
    OSObject* copyProperty(const char* key) const;
    bool setProperty(const char* key, OSObject* object);
    bool setProperty(const char* key, const char* text);
    bool setProperty(const char* key, bool value);
    bool setProperty(const char* key, unsigned long long value, unsigned numberOfBits);
    void removeProperty(const char* key);

    std::string getName() const;
    void setName(const char* name);
    // "IOService:/IOResources/zkvdisp/zkvdispfb" style: the names from below
    // the root down to this entry.
    std::string getPath() const;

    // Retained for the caller; null at the root or when detached.
    IORegistryEntry* copyParentEntry() const;
    // Each retained for the caller.
    std::vector<IORegistryEntry*> copyChildEntries() const;
    bool attachToParent(IORegistryEntry* parent);
    void detachFromParent(IORegistryEntry* parent);

    static IORegistryEntry* getRegistryRoot();

protected:
    void free() override;
    // Not retained; only valid while attached.
    IORegistryEntry* parentEntry() const;

private:
    mutable std::mutex propertyLock_;
    OSDictionary* properties_ = nullptr;
    std::string name_;
    IORegistryEntry* parent_ = nullptr;
    std::vector<IORegistryEntry*> children_;
};
