/*
 * Reads and writes a list of timed key events. Each event is stored as a kind word, followed by
 * the event's own time and zero-terminated name. Load checks the event count against the remaining
 * bytes, then builds a beat event for kind 0 or a trigger event for kind 1, and fills it from the
 * archive. Save writes the count and then each event's kind ahead of its payload, matching that
 * layout.
 */
#include "ostrelx/scene/key_events.h"

#include <stdexcept>
#include <string>

#include "ostrelx/scene/archive_values.h"

namespace ost {

namespace {
// The kind word, the time and at least the name's zero byte.
constexpr std::uint64_t smallest_event_size = 9;
}  // namespace

void KeyEvent::load(Archive& archive) {
    time_ = read_f32(archive);
    read_terminated_string(archive, name_);
}

void KeyEvent::save(Archive& archive) const {
    write_f32(archive, time_);
    archive.write_string(name_);
}

void KeyEvents::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    std::uint32_t count = read_u32(archive);
    // Each event needs at least nine bytes, so for example 90 bytes left allow at most 10 events.
    // Larger counts are refused before reserve allocates for them.
    if (count > bytes_left(archive) / smallest_event_size)
        throw std::range_error("Key event count " + std::to_string(count) + " exceeds the bytes left in " +
                               archive.name());
    events.clear();
    events.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        // The position is recorded before the kind word is read, so the error names where the bad
        // event starts.
        std::uint64_t at = archive.position();
        std::uint32_t kind = read_u32(archive);
        std::unique_ptr<KeyEvent> event;
        if (kind == 0)
            event = std::make_unique<BeatKeyEvent>(0.0f, std::string());
        else if (kind == 1)
            event = std::make_unique<TriggerKeyEvent>(0.0f, std::string());
        else
            throw std::range_error("Key event kind " + std::to_string(kind) + " at " + std::to_string(at) +
                                   " is neither a beat (0) nor a trigger (1) in " + archive.name());
        event->load(archive);
        events.push_back(std::move(event));
    }
}

void KeyEvents::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    write_u32(archive, static_cast<std::uint32_t>(events.size()));
    for (const auto& event : events) {
        write_u32(archive, event->kind());
        event->save(archive);
    }
}

}  // namespace ost
