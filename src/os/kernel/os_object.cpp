/*
 * Keeps one table from class names to metaclasses and implements the reference counting of
 * objects. Metaclass constructors enter themselves in the table and destructors take themselves
 * out, while a lookup by name finds the allocator that creates an object. A mutex guards the
 * table; the superclass links are set at construction and read without it.
 */
#include "os_object.h"

#include <cstring>
#include <map>
#include <mutex>
#include <string>

namespace {

struct ClassTable {
    std::mutex mutex;
    std::map<std::string, const OSMetaClass*> classes;
};

// Built on first use and never destroyed: metaclasses register from static
// constructors of several libraries and may unregister during exit.
ClassTable& classTable() {
    static ClassTable* table = new ClassTable();
    return *table;
}

}  // namespace

const OSMetaClass OSObject::gMetaClass("OSObject", nullptr, nullptr);

OSMetaClass::OSMetaClass(const char* className, const OSMetaClass* superClass, Allocator allocator)
    : className_(className), superClass_(superClass), allocator_(allocator) {
    auto& table = classTable();
    std::lock_guard<std::mutex> g(table.mutex);
    table.classes[className] = this;
}

OSMetaClass::~OSMetaClass() {
    auto& table = classTable();
    std::lock_guard<std::mutex> g(table.mutex);
    auto it = table.classes.find(className_);
    // A later class of the same name replaces the earlier one in the table, so a metaclass erases
    // the entry only while it is still its own.
    if (it != table.classes.end() && it->second == this) table.classes.erase(it);
}

bool OSMetaClass::isKindOf(const OSMetaClass* other) const {
    for (const OSMetaClass* c = this; c; c = c->superClass_)
        if (c == other) return true;
    return false;
}

bool OSMetaClass::isKindOf(const char* className) const {
    if (!className) return false;
    for (const OSMetaClass* c = this; c; c = c->superClass_)
        if (std::strcmp(c->className_, className) == 0) return true;
    return false;
}

const OSMetaClass* OSMetaClass::getMetaClassWithName(const char* className) {
    if (!className) return nullptr;
    auto& table = classTable();
    std::lock_guard<std::mutex> g(table.mutex);
    auto it = table.classes.find(className);
    return it == table.classes.end() ? nullptr : it->second;
}

OSObject* OSMetaClass::allocClassWithName(const char* className) {
    const OSMetaClass* meta = getMetaClassWithName(className);
    // The lookup has released the table's lock by now, so a constructor run by the allocator may
    // use the table itself.
    return meta && meta->allocator_ ? meta->allocator_() : nullptr;
}

void OSObject::retain() const {
    retainCount_.fetch_add(1, std::memory_order_relaxed);
}

void OSObject::release() const {
    // fetch_sub returns the count before the decrement, so 1 marks the last reference. The
    // ordering makes writes that other threads made before their release visible to free().
    if (retainCount_.fetch_sub(1, std::memory_order_acq_rel) == 1) const_cast<OSObject*>(this)->free();
}

void OSObject::free() {
    delete this;
}
