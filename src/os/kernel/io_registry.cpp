/*
 * Keeps a tree of named entries, each with a property table, one parent at most and a list of
 * children. An entry's own lock covers its property table, while one lock shared by all entries
 * covers the links, and no method here holds both at once. Methods named copy return retained
 * objects that the caller must release; getProperty and parentEntry return borrowed pointers.
 */
#include "io_registry.h"

#include <algorithm>

namespace {

// Guards the tree's links. Nothing is called out while it is held.
std::mutex& topologyLock() {
    // Allocated once and never destroyed, so it still works for threads that run during exit.
    static std::mutex* lock = new std::mutex();
    return *lock;
}

}  // namespace

OSDefineMetaClassAndStructors(IORegistryEntry, OSObject);

bool IORegistryEntry::init(OSDictionary* dictionary) {
    if (!OSObject::init()) return false;
    std::lock_guard<std::mutex> g(propertyLock_);
    // A table created by an earlier setProperty is kept, and dictionary is then ignored.
    if (!properties_) properties_ = OSDictionary::withDictionary(dictionary);
    if (name_.empty()) name_ = getMetaClass()->getClassName();
    return true;
}

OSObject* IORegistryEntry::getProperty(const char* key) const {
    std::lock_guard<std::mutex> g(propertyLock_);
    // The pointer is only good while something holds the object; use copyProperty where another
    // thread may replace or remove it.
    return properties_ ? properties_->getObject(key) : nullptr;
}

OSObject* IORegistryEntry::copyProperty(const char* key) const {
    std::lock_guard<std::mutex> g(propertyLock_);
    OSObject* o = properties_ ? properties_->getObject(key) : nullptr;
    // Retained under the lock, so a concurrent removal cannot free the object first.
    if (o) o->retain();
    return o;
}

bool IORegistryEntry::setProperty(const char* key, OSObject* object) {
    std::lock_guard<std::mutex> g(propertyLock_);
    if (!properties_) properties_ = OSDictionary::withCapacity(4);
    return properties_->setObject(key, object);
}

bool IORegistryEntry::setProperty(const char* key, const char* text) {
    OSString* s = OSString::withCString(text);
    if (!s) return false;
    const bool ok = setProperty(key, s);
    s->release();
    return ok;
}

bool IORegistryEntry::setProperty(const char* key, bool value) {
    return setProperty(key, static_cast<OSObject*>(OSBoolean::withBoolean(value)));
}

bool IORegistryEntry::setProperty(const char* key, unsigned long long value, unsigned numberOfBits) {
    OSNumber* n = OSNumber::withNumber(value, numberOfBits);
    if (!n) return false;
    const bool ok = setProperty(key, n);
    n->release();
    return ok;
}

void IORegistryEntry::removeProperty(const char* key) {
    std::lock_guard<std::mutex> g(propertyLock_);
    if (properties_) properties_->removeObject(key);
}

std::string IORegistryEntry::getName() const {
    std::lock_guard<std::mutex> g(propertyLock_);
    return name_.empty() ? getMetaClass()->getClassName() : name_;
}

void IORegistryEntry::setName(const char* name) {
    std::lock_guard<std::mutex> g(propertyLock_);
    // Null clears the name, after which getName falls back to the class name.
    name_ = name ? name : "";
}

std::string IORegistryEntry::getPath() const {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> g(topologyLock());
        // Stops before the parentless top, so its name is left out: B under A under the root gives
        // IOService:/A/B, and the root or a detached entry gives IOService:/.
        for (const IORegistryEntry* e = this; e && e->parent_; e = e->parent_) names.push_back(e->name_);
    }
    std::string path = "IOService:";
    for (auto it = names.rbegin(); it != names.rend(); ++it) path += "/" + *it;
    if (names.empty()) path += "/";
    return path;
}

IORegistryEntry* IORegistryEntry::copyParentEntry() const {
    std::lock_guard<std::mutex> g(topologyLock());
    if (parent_) parent_->retain();
    return parent_;
}

IORegistryEntry* IORegistryEntry::parentEntry() const {
    std::lock_guard<std::mutex> g(topologyLock());
    return parent_;
}

std::vector<IORegistryEntry*> IORegistryEntry::copyChildEntries() const {
    std::lock_guard<std::mutex> g(topologyLock());
    for (IORegistryEntry* c : children_) c->retain();
    return children_;
}

bool IORegistryEntry::attachToParent(IORegistryEntry* parent) {
    if (!parent || parent == this) return false;
    {
        std::lock_guard<std::mutex> g(topologyLock());
        // Attaching again to the same parent succeeds without a second link or more references; a
        // different parent is refused until the entry is detached.
        if (parent_) return parent_ == parent;
        parent_ = parent;
        parent->children_.push_back(this);
    }
    // Each side holds the other until they are detached.
    retain();
    parent->retain();
    return true;
}

void IORegistryEntry::detachFromParent(IORegistryEntry* parent) {
    {
        std::lock_guard<std::mutex> g(topologyLock());
        if (!parent || parent_ != parent) return;
        auto& siblings = parent->children_;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
        parent_ = nullptr;
    }
    // Released outside the lock because a last release runs free, and the topology mutex is not
    // recursive. The second release may destroy this entry, so nothing may follow it.
    parent->release();
    release();
}

IORegistryEntry* IORegistryEntry::getRegistryRoot() {
    // The lambda runs once even with concurrent first callers, and the root is kept for the life
    // of the process.
    static IORegistryEntry* root = [] {
        auto* r = new IORegistryEntry;
        r->init();
        r->setName("Root");
        return r;
    }();
    return root;
}

void IORegistryEntry::free() {
    {
        std::lock_guard<std::mutex> g(propertyLock_);
        OSSafeReleaseNULL(properties_);
    }
    OSObject::free();
}
