/*
 * Provides base persistence for scene objects and the bookkeeping around it. A PersistentObject's
 * payload starts with its name as a terminated string. ReferenceMap gives out ids when saving, and
 * when loading it joins ids to objects whether the object or the patch arrives first, counting
 * patches the target refuses. PersistentObjectList owns its objects and refuses duplicates. It
 * writes them in the header-and-record layout the list reader expects, filling in the total size
 * afterwards. ObjectFactory maps type ids to makers.
 */
#include "ostrelx/scene/persistent_object.h"

#include <algorithm>
#include <cstring>

#include "ostrelx/scene/archive_values.h"

namespace ost {

void PersistentObject::load(Archive& archive, ReferenceMap&) {
    std::string text;
    read_terminated_string(archive, text);
    name = Symbol(text);
}

void PersistentObject::save(Archive& archive, ReferenceMap&) const {
    // A name equal to the default Symbol is written as an empty string, and text() is not called
    // on it.
    archive.write_string(name == Symbol() ? std::string_view() : std::string_view(name.text()));
}

void collect_object(SaveSet& set, PersistentObject* object) {
    // Recursion stops at null and at objects already in the set, so shared objects and cycles are
    // collected only once.
    if (object == nullptr || !set.insert(object).second) return;
    object->collect_references(set);
}

std::uint32_t ReferenceMap::reference_index(const PersistentObject* object, bool insert) {
    // Null always maps to id 0, which the reader refuses as a record id. Other objects get ids in
    // the order they are first seen. With insert false, an object that never got an id throws.
    if (object == nullptr) return 0;
    if (auto found = saved_ids_.find(object); found != saved_ids_.end()) return found->second;
    if (!insert) throw UnkownReferenceError("Unkown reference target!");
    std::uint32_t id = next_id_++;
    saved_ids_.emplace(object, id);
    return id;
}

void ReferenceMap::add_reference_patch(std::uint32_t id, std::unique_ptr<ReferencePatcher> patcher) {
    Entry& entry = loaded_[id];
    // If the target is already registered, the patch runs at once. Otherwise it waits in the
    // entry's queue. A refused patch is counted, not thrown.
    if (entry.object != nullptr) {
        if (!patcher->patch(entry.object)) ++mismatched_patches_;
        return;
    }
    entry.pending.push_back(std::move(patcher));
}

void ReferenceMap::register_object(std::uint32_t id, PersistentObject* object) {
    Entry& entry = loaded_[id];
    entry.object = object;
    // The queue is moved out and the entry cleared before the patches run, so the entry ends with
    // an empty queue.
    auto pending = std::move(entry.pending);
    entry.pending.clear();
    for (auto& patcher : pending)
        if (!patcher->patch(object)) ++mismatched_patches_;
}

std::vector<std::uint32_t> ReferenceMap::unresolved_ids() const {
    std::vector<std::uint32_t> ids;
    for (const auto& [id, entry] : loaded_)
        if (entry.object == nullptr && !entry.pending.empty()) ids.push_back(id);
    return ids;
}

bool ReferenceMap::is_registered(std::uint32_t id) const {
    auto found = loaded_.find(id);
    // An entry that add_reference_patch created alone does not count as registered.
    return found != loaded_.end() && found->second.object != nullptr;
}

PersistentObject* CloneMapping::find(const PersistentObject* source) const {
    auto found = copies_.find(source);
    return found == copies_.end() ? nullptr : found->second;
}

PersistentObject* clone_mapping_lookup(const CloneMapping& mapping, const PersistentObject* source) {
    // Null maps to null. A non-null source without a copy throws.
    if (source == nullptr) return nullptr;
    PersistentObject* copy = mapping.find(source);
    if (copy == nullptr) throw ErrorWithCStack("[Ostrel:CloneMapping] Reference patching failed.");
    return copy;
}

void PersistentObjectList::add(std::unique_ptr<PersistentObject> object) {
    // Listing an object twice would write two records under one id and free it twice.
    if (object == nullptr || !listed_.insert(object.get()).second) {
        (void)object.release();
        return;
    }
    objects_.push_back(std::move(object));
}

void PersistentObjectList::save_objects(Archive& archive) const {
    ReferenceMap references;
    archive.set_position(0, Archive::from_start);
    write_u32(archive, 0xFFFFFFFFu);
    write_u32(archive, 0);  // the total size, written once the list is complete
    write_u32(archive, static_cast<std::uint32_t>(objects_.size()));
    // Every object has its id before any is written, so references may point forward.
    for (const auto& object : objects_) references.reference_index(object.get(), true);
    for (const auto& object : objects_) {
        write_u32(archive, object->type_id());
        write_u32(archive, references.reference_index(object.get(), false));
        // The payload archive starts four bytes past the current position, which leaves room for
        // the size field written after the payload.
        Archive payload(archive, archive.position() + 4, 0, true);
        try {
            object->save(payload, references);
        } catch (const UnkownReferenceError&) {
            std::string name = object->name == Symbol() ? std::string() : object->name.text();
            throw UnkownReferenceError("Object " + name + " tried to create a reference to an unknown object!");
        }
        std::uint64_t size = payload.size();
        write_u32(archive, static_cast<std::uint32_t>(size));
        // Skips past the payload to where the next record starts.
        archive.set_position(size, Archive::from_current);
    }
    // The archive's full size is written at offset 4, and the position then returns to the end.
    std::uint64_t total = archive.size();
    archive.set_position(4, Archive::from_start);
    write_u32(archive, static_cast<std::uint32_t>(total));
    archive.set_position(total, Archive::from_start);
}

std::unique_ptr<PersistentObject> ObjectFactory::make(std::uint32_t type_id) const {
    auto found = makers_.find(type_id);
    // Returns null for a type id with no maker, which the list reader reports as an unknown type.
    return found == makers_.end() ? nullptr : found->second();
}

}  // namespace ost
