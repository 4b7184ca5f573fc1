/*
 * Loads and saves two zero-terminated strings and a 32-bit value after the base object's data; a
 * string without its terminator throws on load.
 */
#include "ostrelx/scene/author_tag.h"

#include "ostrelx/scene/archive_values.h"

namespace ost {

void AuthorTag::load(Archive& archive, ReferenceMap& references) {
    PersistentObject::load(archive, references);
    read_terminated_string(archive, first_text);
    read_terminated_string(archive, second_text);
    value = read_u32(archive);
}

void AuthorTag::save(Archive& archive, ReferenceMap& references) const {
    PersistentObject::save(archive, references);
    archive.write_string(first_text);
    archive.write_string(second_text);
    write_u32(archive, value);
}

}  // namespace ost
