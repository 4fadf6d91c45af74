// Reference-counted kernel objects and the class factory. Every object starts
// with one reference; the last release runs free(), which ends the object.
// Each class names itself in a metaclass, so objects can be created by class
// name (a driver's personality names the class to create) and services can be
// matched by class name, subclasses included.
#pragma once

#include <atomic>

class OSObject;

class OSMetaClass {
public:
    using Allocator = OSObject* (*)();

    // Registers the class with the factory; a null allocator makes it abstract.
    OSMetaClass(const char* className, const OSMetaClass* superClass, Allocator allocator);
    ~OSMetaClass();
    OSMetaClass(const OSMetaClass&) = delete;
    OSMetaClass& operator=(const OSMetaClass&) = delete;

    const char* getClassName() const { return className_; }
    const OSMetaClass* getSuperClass() const { return superClass_; }
    // This class is other or derives from it.
    bool isKindOf(const OSMetaClass* other) const;
    bool isKindOf(const char* className) const;

    // A new, not yet initialised object of the named class (one reference), or
    // null when no such class is registered or it is abstract.
    static OSObject* allocClassWithName(const char* className);
    static const OSMetaClass* getMetaClassWithName(const char* className);

private:
    const char* className_;
    const OSMetaClass* superClass_;
    Allocator allocator_;
};

class OSObject {
public:
    static const OSMetaClass gMetaClass;
    virtual const OSMetaClass* getMetaClass() const { return &gMetaClass; }

    OSObject() = default;
    OSObject(const OSObject&) = delete;
    OSObject& operator=(const OSObject&) = delete;

    virtual bool init() { return true; }

    void retain() const;
    void release() const;
    int getRetainCount() const { return retainCount_.load(); }

    bool isKindOf(const char* className) const { return getMetaClass()->isKindOf(className); }

protected:
    virtual ~OSObject() = default;
    // Runs when the last reference goes; an override releases what the object
    // holds and ends with its base class's free().
    virtual void free();

private:
    mutable std::atomic<int> retainCount_{1};
};

// Declares the metaclass of a class; put first in the class body, with a
// semicolon after it.
#define OSDeclareDefaultStructors(className)           \
public:                                                \
    static const OSMetaClass gMetaClass;               \
    const OSMetaClass* getMetaClass() const override { \
        return &gMetaClass;                            \
    }                                                  \
    className() = default;                             \
                                                       \
protected:                                             \
    ~className() override = default;                   \
                                                       \
private:                                               \
    typedef className OSDeclaredClass

// Defines the metaclass and registers the class with the factory; used with a
// semicolon after it.
#define OSDefineMetaClassAndStructors(className, superClassName)                     \
    const OSMetaClass className::gMetaClass(#className, &superClassName::gMetaClass, \
                                            []() -> OSObject* { return new className; })

#define OSDefineMetaClassAndAbstractStructors(className, superClassName) \
    const OSMetaClass className::gMetaClass(#className, &superClassName::gMetaClass, nullptr)

template <class T, class U>
inline T* osDynamicCast(U* object) {
    return dynamic_cast<T*>(object);
}
template <class T, class U>
inline const T* osDynamicCast(const U* object) {
    return dynamic_cast<const T*>(object);
}
#define OSDynamicCast(type, object) osDynamicCast<type>(object)

// Releases and clears a pointer when it is set.
#define OSSafeReleaseNULL(object) \
    do {                          \
        if (object) {             \
            (object)->release();  \
            (object) = nullptr;   \
        }                         \
    } while (0)
