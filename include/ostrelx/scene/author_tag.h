#pragma once

#include <cstdint>
#include <string>

#include "ostrelx/scene/persistent_object.h"

// Who exported a model file: written once into every model file.
namespace ost {

namespace type_ids {
inline constexpr std::uint32_t author_tag = 0x7623C465;
}

class AuthorTag : public PersistentObject {
public:
    static constexpr std::uint32_t class_id = type_ids::author_tag;

    AuthorTag() = default;
    AuthorTag(std::string first, std::string second) : first_text(std::move(first)), second_text(std::move(second)) {}

    bool is_kind_of(std::uint32_t id) const override { return id == class_id || PersistentObject::is_kind_of(id); }
    std::uint32_t type_id() const override { return class_id; }
    // Name, both texts with their zero bytes, then the value.
    void load(Archive& archive, ReferenceMap& references) override;
    void save(Archive& archive, ReferenceMap& references) const override;

    std::string first_text;   // the exporting user's e-mail address
    std::string second_text;  // a further text of the scene
    std::uint32_t value = 0;
};

}  // namespace ost
