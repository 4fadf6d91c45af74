/*
 * Implements reference-counted value objects over standard strings and vectors. The factories skip
 * init() and give the caller the one reference a new object starts with, except for booleans,
 * which are two shared instances. Containers add their own reference to what is put in them, and
 * lookups return the stored pointer without adding one, so a result lasts only while something
 * still holds it. A dictionary is a vector of pairs searched from the front, so lookups take time
 * linear in its size.
 */
#include "os_collections.h"

#include <cstring>

OSDefineMetaClassAndStructors(OSString, OSObject);
OSDefineMetaClassAndStructors(OSNumber, OSObject);
OSDefineMetaClassAndStructors(OSBoolean, OSObject);
OSDefineMetaClassAndStructors(OSArray, OSObject);
OSDefineMetaClassAndStructors(OSDictionary, OSObject);

OSString* OSString::withCString(const char* text) {
    return text ? withString(text) : nullptr;
}

OSString* OSString::withString(const std::string& text) {
    auto* s = new OSString;
    s->text_ = text;
    return s;
}

bool OSString::isEqualTo(const char* text) const {
    return text && text_ == text;
}

OSNumber* OSNumber::withNumber(unsigned long long value, unsigned numberOfBits) {
    if (numberOfBits == 0 || numberOfBits > 64) return nullptr;
    auto* n = new OSNumber;
    n->bits_ = numberOfBits;
    // Shifting a 64-bit one by 64 is undefined, so the full width skips the mask. With 8 bits,
    // 0x1FF is masked by 0xFF and stored as 0xFF.
    n->value_ = numberOfBits == 64 ? value : value & ((1ull << numberOfBits) - 1);
    return n;
}

OSBoolean* osMakeBoolean(bool value) {
    auto* b = new OSBoolean;
    b->value_ = value;
    return b;
}

OSBoolean* const kOSBooleanTrue = osMakeBoolean(true);
OSBoolean* const kOSBooleanFalse = osMakeBoolean(false);

OSBoolean* OSBoolean::withBoolean(bool value) {
    return value ? kOSBooleanTrue : kOSBooleanFalse;
}

OSArray* OSArray::withCapacity(unsigned capacity) {
    auto* a = new OSArray;
    a->objects_.reserve(capacity);
    return a;
}

bool OSArray::setObject(OSObject* object) {
    if (!object) return false;
    object->retain();
    objects_.push_back(object);
    return true;
}

OSObject* OSArray::getObject(unsigned index) const {
    return index < objects_.size() ? objects_[index] : nullptr;
}

void OSArray::free() {
    for (OSObject* o : objects_) o->release();
    objects_.clear();
    // This deletes the array, so it must come after the last use of objects_.
    OSObject::free();
}

OSDictionary* OSDictionary::withCapacity(unsigned capacity) {
    auto* d = new OSDictionary;
    d->entries_.reserve(capacity);
    return d;
}

OSDictionary* OSDictionary::withDictionary(const OSDictionary* other) {
    // A null source gives an empty dictionary, not null.
    auto* d = withCapacity(other ? other->getCount() : 0);
    if (other)
        for (const auto& [key, object] : other->entries_) d->setObject(key.c_str(), object);
    return d;
}

bool OSDictionary::setObject(const char* key, OSObject* object) {
    if (!key || !object) return false;
    // Retained before the old object is released: storing the object already held under this key
    // could otherwise free it and leave a dangling pointer.
    object->retain();
    for (auto& entry : entries_) {
        if (entry.first == key) {
            entry.second->release();
            entry.second = object;
            return true;
        }
    }
    entries_.emplace_back(key, object);
    return true;
}

bool OSDictionary::setObject(const OSString* key, OSObject* object) {
    return key && setObject(key->getCStringNoCopy(), object);
}

OSObject* OSDictionary::getObject(const char* key) const {
    if (!key) return nullptr;
    for (const auto& entry : entries_)
        if (entry.first == key) return entry.second;
    return nullptr;
}

OSObject* OSDictionary::getObject(const OSString* key) const {
    return key ? getObject(key->getCStringNoCopy()) : nullptr;
}

void OSDictionary::removeObject(const char* key) {
    if (!key) return;
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (it->first == key) {
            it->second->release();
            // Later entries move down by one, so an index taken before the removal may now name
            // another entry.
            entries_.erase(it);
            return;
        }
    }
}

const char* OSDictionary::getKey(unsigned index) const {
    return index < entries_.size() ? entries_[index].first.c_str() : nullptr;
}

OSObject* OSDictionary::getObjectAt(unsigned index) const {
    return index < entries_.size() ? entries_[index].second : nullptr;
}

void OSDictionary::free() {
    for (auto& entry : entries_) entry.second->release();
    entries_.clear();
    OSObject::free();
}
