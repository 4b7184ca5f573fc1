#pragma once

#include <cstdint>
#include <mutex>
#include <utility>

namespace ost {

// The engine's lock: re-entrant, so the thread that holds it may enter again (and
// must leave as often as it entered). Every engine lock is made with spin count
// 4000; the count is kept for reports, the mutex does its own spinning.
class CriticalSection {
public:
    static constexpr unsigned default_spin_count = 4000;

    explicit CriticalSection(unsigned spin_count = default_spin_count) : spin_count_(spin_count) {}
    CriticalSection(const CriticalSection&) = delete;
    CriticalSection& operator=(const CriticalSection&) = delete;

    void enter() { mutex_.lock(); }
    bool try_enter() { return mutex_.try_lock(); }
    void leave() { mutex_.unlock(); }
    unsigned spin_count() const { return spin_count_; }

private:
    std::recursive_mutex mutex_;
    unsigned spin_count_;
};

// Enters a section for a scope; `release` may leave it early, once.
class ScopedLock {
public:
    explicit ScopedLock(CriticalSection& section) : section_(section) { section_.enter(); }
    // With `try_only`, enters only when the section can be had at once; when it
    // cannot, the lock holds nothing and its release leaves nothing.
    ScopedLock(CriticalSection& section, bool try_only) : section_(section) {
        if (!try_only) {
            section_.enter();
        } else {
            released_ = !section_.try_enter();
        }
    }
    // Whether the lock holds its section.
    bool held() const { return !released_; }
    ~ScopedLock() { release(); }
    ScopedLock(const ScopedLock&) = delete;
    ScopedLock& operator=(const ScopedLock&) = delete;

    void release() {
        if (released_) return;
        released_ = true;
        section_.leave();
    }

private:
    CriticalSection& section_;
    bool released_ = false;
};

// Default tag of the singleton templates (the spelling is the engine's own).
struct EmptySingeltonTagStruct {};

// A singleton registered by its object's constructor: the instance is whichever
// object was constructed last and still lives. The accessor never creates.
template <typename T, typename Tag = EmptySingeltonTagStruct>
class Singleton {
public:
    // The object is whole by the time anyone asks for it.
    static T* instance() { return static_cast<T*>(instance_); }

protected:
    // The base part is registered, not a T: while this constructor runs the T does
    // not exist yet, so converting `this` to T* here would be undefined.
    Singleton() { instance_ = this; }
    ~Singleton() {
        if (instance_ == this) instance_ = nullptr;
    }
    Singleton(const Singleton&) = delete;
    Singleton& operator=(const Singleton&) = delete;

private:
    static inline Singleton* instance_ = nullptr;
};

// A singleton created on first access and never destroyed.
template <typename T, typename Tag = EmptySingeltonTagStruct>
class AutoCreatedSingleton {
public:
    static T& instance() {
        static T* const object = new T();
        return *object;
    }

protected:
    AutoCreatedSingleton() = default;
    ~AutoCreatedSingleton() = default;
    AutoCreatedSingleton(const AutoCreatedSingleton&) = delete;
    AutoCreatedSingleton& operator=(const AutoCreatedSingleton&) = delete;
};

// The process-wide reference-count table behind CountedPtr: 32-bit counts in one
// array, free slots threaded through it as a list. Every change is under one lock.
std::uint32_t new_ref_count();
std::uint32_t add_ref_count(std::uint32_t slot);
std::uint32_t release_ref_count(std::uint32_t slot);

// An object pointer shared by copies through one slot of the count table; the last
// copy deletes the object.
template <typename T>
class CountedPtr {
public:
    CountedPtr() = default;
    explicit CountedPtr(T* object) : object_(object), slot_(object ? static_cast<std::int32_t>(new_ref_count()) : -1) {}
    CountedPtr(const CountedPtr& other) : object_(other.object_), slot_(other.slot_) {
        if (object_) add_ref_count(static_cast<std::uint32_t>(slot_));
    }
    CountedPtr(CountedPtr&& other) noexcept
        : object_(std::exchange(other.object_, nullptr)), slot_(std::exchange(other.slot_, -1)) {}
    ~CountedPtr() { drop(); }

    CountedPtr& operator=(const CountedPtr& other) {
        if (slot_ == other.slot_) return *this;
        // Take the new reference before letting the old one go: `p = p->child`
        // must not free the source before it is read.
        T* const object = other.object_;
        const std::int32_t slot = other.slot_;
        if (object) add_ref_count(static_cast<std::uint32_t>(slot));
        drop();
        object_ = object;
        slot_ = slot;
        return *this;
    }
    CountedPtr& operator=(CountedPtr&& other) noexcept {
        if (this != &other) {
            CountedPtr taken(std::move(other));
            swap(taken);
        }
        return *this;
    }

    void swap(CountedPtr& other) noexcept {
        std::swap(object_, other.object_);
        std::swap(slot_, other.slot_);
    }

    T* get() const { return object_; }
    T* operator->() const { return object_; }
    T& operator*() const { return *object_; }
    explicit operator bool() const { return object_ != nullptr; }
    std::int32_t slot() const { return slot_; }

private:
    void drop() {
        if (!object_) return;
        T* const object = std::exchange(object_, nullptr);
        const auto slot = static_cast<std::uint32_t>(std::exchange(slot_, -1));
        if (release_ref_count(slot) == 0) delete object;
    }

    T* object_ = nullptr;
    std::int32_t slot_ = -1;
};

}  // namespace ost
