#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/rtti.h"
#include "ostrelx/utility/symbol_table.h"

// Persistent scene objects and the object list, the framed form in which they are
// written to a model file: a header (marker, total size, count) and one record per
// object (type id, reference id, payload size, payload). References between objects
// are written as reference ids and patched after loading.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t clonable = 0x63BE3013;
inline constexpr std::uint32_t persistent_object = 0x2EB43C77;
}  // namespace type_ids

class PersistentObject;
class ReferenceMap;
class CloneMapping;

// The objects reachable from a start set, in pointer order.
using SaveSet = std::set<PersistentObject*>;

class Clonable : public RTTI {
public:
    static constexpr std::uint32_t class_id = type_ids::clonable;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id; }
    std::uint32_t type_id() const override { return class_id; }
    virtual void collect_references(SaveSet&) {}
    // A new object of the same class and values whose references still point to
    // the source's targets; null when the class cannot be copied.
    virtual std::unique_ptr<PersistentObject> clone() const { return nullptr; }
    // Redirects each reference of a copy to the copy of its target.
    virtual void resolve_references(CloneMapping&) {}
    // Rebuilds derived data after loading.
    virtual void finalize() {}
};

class PersistentObject : public Clonable {
public:
    static constexpr std::uint32_t class_id = type_ids::persistent_object;

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || Clonable::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // Reads the name; subclasses read their base's payload first, then their own.
    virtual void load(Archive& archive, ReferenceMap& references);
    // Writes the name and its zero byte; subclasses write their base's payload first.
    virtual void save(Archive& archive, ReferenceMap& references) const;
    virtual void link_to_parent() {}

    Symbol name;
};

// Adds the object and everything it refers to, once each.
void collect_object(SaveSet& set, PersistentObject* object);

class UnkownReferenceError : public ErrorWithCStack {
public:
    explicit UnkownReferenceError(const std::string& message) : ErrorWithCStack(message) {}
};

// Stores a loaded object into a reference slot once the object is known.
class ReferencePatcher {
public:
    virtual ~ReferencePatcher() = default;
    // True when the object was of the expected class and is now stored.
    virtual bool patch(PersistentObject* loaded) = 0;
};

template <typename T>
class reference_patcher : public ReferencePatcher {
public:
    explicit reference_patcher(T** slot) : slot_(slot) {}
    bool patch(PersistentObject* loaded) override {
        *slot_ = dynamic_cast<T*>(loaded);
        return *slot_ != nullptr;
    }

private:
    T** slot_;
};

// Object pointers to reference ids while saving; reference ids to loaded objects and
// the patchers still waiting for them while loading.
class ReferenceMap {
public:
    ReferenceMap() = default;
    ReferenceMap(const ReferenceMap&) = delete;
    ReferenceMap& operator=(const ReferenceMap&) = delete;

    // Save side: 0 for null, the object's id when known, a new id when `insert` is
    // true; otherwise raises UnkownReferenceError "Unkown reference target!".
    std::uint32_t reference_index(const PersistentObject* object, bool insert);

    // Load side: patches at once when the id's object is known, else waits.
    void add_reference_patch(std::uint32_t id, std::unique_ptr<ReferencePatcher> patcher);
    // Makes the object known under `id` and runs the patchers waiting for it in the
    // order they were requested.
    void register_object(std::uint32_t id, PersistentObject* object);
    // Patches so far that found an object of another class than their slot's.
    std::size_t mismatched_patches() const { return mismatched_patches_; }
    // Ids that patchers still wait for, ascending.
    std::vector<std::uint32_t> unresolved_ids() const;
    bool is_registered(std::uint32_t id) const;

private:
    struct Entry {
        PersistentObject* object = nullptr;
        std::vector<std::unique_ptr<ReferencePatcher>> pending;
    };

    std::unordered_map<const PersistentObject*, std::uint32_t> saved_ids_;
    std::uint32_t next_id_ = 1;
    std::map<std::uint32_t, Entry> loaded_;
    std::size_t mismatched_patches_ = 0;
};

// Reads a reference: 0 sets the slot to null at once, any other id patches it once
// the id's object is loaded. The slot keeps its value until then.
template <typename T>
void patch_reference(ReferenceMap& references, std::uint32_t id, T** slot) {
    if (id == 0) {
        *slot = nullptr;
        return;
    }
    references.add_reference_patch(id, std::make_unique<reference_patcher<T>>(slot));
}

// Source objects to their copies, while a group of objects is copied.
class CloneMapping {
public:
    void add(const PersistentObject* source, PersistentObject* copy) { copies_[source] = copy; }
    // The copy of `source`, or null when it has none.
    PersistentObject* find(const PersistentObject* source) const;

private:
    std::map<const PersistentObject*, PersistentObject*> copies_;
};

// The copy of `source`: null for null; raises ErrorWithCStack
// "[Ostrel:CloneMapping] Reference patching failed." when the source was not copied.
PersistentObject* clone_mapping_lookup(const CloneMapping& mapping, const PersistentObject* source);

template <typename T>
T* clone_lookup(const CloneMapping& mapping, T* source) {
    return dynamic_cast<T*>(clone_mapping_lookup(mapping, source));
}

// The objects of one model file, owned, in the order they were added.
class PersistentObjectList {
public:
    PersistentObjectList() = default;
    PersistentObjectList(PersistentObjectList&&) noexcept = default;
    PersistentObjectList& operator=(PersistentObjectList&&) noexcept = default;

    // Appends; an object that is listed already is not added twice.
    void add(std::unique_ptr<PersistentObject> object);
    // Writes the list at position 0 of the archive; raises UnkownReferenceError when
    // an object refers to one that is not listed.
    void save_objects(Archive& archive) const;

    std::size_t size() const { return objects_.size(); }
    PersistentObject& operator[](std::size_t index) const { return *objects_[index]; }
    const std::vector<std::unique_ptr<PersistentObject>>& objects() const { return objects_; }

private:
    std::vector<std::unique_ptr<PersistentObject>> objects_;
    // The listed objects, so that adding stays constant-time however long the list.
    std::unordered_set<const PersistentObject*> listed_;
};

// A fault in an object list being read; the message names the archive and the offset.
class ObjectListError : public ErrorWithCStack {
public:
    using ErrorWithCStack::ErrorWithCStack;
};

// Makes an empty object for each type id it knows.
class ObjectFactory {
public:
    using Maker = std::function<std::unique_ptr<PersistentObject>()>;

    // A factory for every class of the scene model.
    static const ObjectFactory& scene_classes();

    void add(std::uint32_t type_id, Maker maker) { makers_[type_id] = std::move(maker); }
    // Null for an unknown type id.
    std::unique_ptr<PersistentObject> make(std::uint32_t type_id) const;

private:
    std::map<std::uint32_t, Maker> makers_;
};

// Reads an object list from position 0 of the archive. The file is outside input:
// each payload is read through an archive bounded to its record, and a truncated or
// inconsistent file, an unknown type id, a repeated reference id, a reference that
// is never resolved or points to an object of the wrong class raise ObjectListError
// naming the offset. After the last record every object is finalized, the scene
// objects are linked to their parents and their world transforms computed, and then
// the other objects are linked.
PersistentObjectList load_objects(Archive& archive, const ObjectFactory& factory = ObjectFactory::scene_classes());

}  // namespace ost
