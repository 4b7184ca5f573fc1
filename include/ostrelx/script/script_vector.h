#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_factory.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_value.h"

// The script language's sequence container and its iterator, bound to scripts as
// engine classes.
namespace ost::script {

class ScriptVector;
class ScriptVectorIterator;

template <>
struct BoundClassName<ScriptVector> {
    static constexpr std::string_view value = "ScriptVector";
};

// Value equality as "contains", "delete" and the equality of scripts see it: the
// same class and data word, or neither value below the other under its class's
// order. So the number 1 is not the boolean true, and two strings with one text are
// equal. Returns a boolean value.
ScriptValue equals(const ScriptValue& a, const ScriptValue& b);
// The same as a C++ bool.
bool values_equal(const ScriptValue& a, const ScriptValue& b);

// A growable array of script values. Every element holds one count on its data.
//
// A vector made for scripts ("copy", "indices", the XML binding, the host's
// "vector") belongs to them and deletes itself when the last script value that
// names it goes; an engine-owned vector stays with its creator.
//
// Indices outside 0 .. size - 1 given to "get", "set" and "delete_at" raise
// QSError instead of touching memory outside the elements.
class ScriptVector final : public LibraryHelper,
                           public StaticMemberSet<ScriptVector>,
                           public InstanceList<ScriptVector>,
                           public StiffObject {
public:
    static constexpr std::uint32_t script_type_id = 0x35B5DB93;

    explicit ScriptVector(bool owned_by_script);
    // A vector holding the other's elements (each counted once more).
    ScriptVector(const ScriptVector& other, bool owned_by_script);
    ~ScriptVector() override;

    static std::unique_ptr<MemberSet> make_member_set();

    // ---- script members ----
    ScriptValue get(std::int32_t index) const;
    void set(std::int32_t index, ScriptValue value);
    std::uint32_t size() const;
    // Elements beyond `count` go, new ones at the end are void. A negative count
    // raises std::length_error and leaves the vector as it was.
    void resize(std::int32_t count);
    void push_back(ScriptValue value);
    // Removes every element for which `predicate` called with it is true. The walk
    // reads the live vector by position, so a predicate that changes the vector
    // makes the walk see the change but never read storage that has gone.
    void delete_if(ScriptValue predicate);
    // Calls `function` with each element the vector held when the call began.
    void for_each(ScriptValue function);
    bool empty() const;
    void clear();
    bool contains(ScriptValue value) const;
    ScriptVector* copy() const;
    ScriptVectorIterator* iterator();
    // "delete": removes every element equal to `value`, keeping the others' order.
    void delete_equal(ScriptValue value);
    void delete_at(std::int32_t index);
    // Replaces the contents by start, start + step, ... while the running sum stays
    // below end + step / 2 (32-bit float arithmetic). A step that is not above zero,
    // or one too small to move the sum on, raises QSError before the loop could run
    // for ever; the vector is then left as it was.
    void set_range(float start, float end, float step);
    ScriptVector* indices() const;
    // Reads false; assigning is accepted and changes nothing.
    bool order_important() const;
    void set_order_important(bool value);

    // ---- engine side ----
    bool owned_by_script() const { return owned_by_script_; }
    const std::vector<ScriptValue>& elements() const { return elements_; }

    // ---- engine-class operations ----
    std::string type_name() const override { return "<ScriptVector>"; }
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    // The index as a position in the elements; QSError when it is outside them.
    std::size_t checked_position(std::int32_t index) const;
    // Takes the element at `position` out and returns it: the caller releases it
    // once the vector is whole again.
    ScriptValue take_out(std::size_t position);

    std::vector<ScriptValue> elements_;
    bool owned_by_script_;
};

// Walks a vector by position, reading the vector anew at every step: elements
// appended during the walk are visited, a shrinking vector ends it early.
//
// The iterator holds a script value of its vector, so a vector that belongs to
// scripts lives at least as long as its iterators. An engine-owned vector whose
// owner destroys it mid-walk makes "next" raise QSError "Object already
// destroyed" rather than read it.
class ScriptVectorIterator final : public LibraryHelper, public StaticMemberSet<ScriptVectorIterator> {
public:
    static constexpr std::uint32_t script_type_id = 0xAF77B4C1;

    explicit ScriptVectorIterator(ScriptVector& vector);
    ~ScriptVectorIterator() override;

    static std::unique_ptr<MemberSet> make_member_set();

    // The element after the last one handed out, or void past the end.
    ScriptValue next();

    std::int32_t position() const { return position_; }

    std::uint32_t type_id() const { return script_type_id; }
    std::string type_name() const override { return "<ScriptVectorIterator>"; }
    bool is_kind_of(std::uint32_t type) const override;
    void* query_interface(std::uint32_t interface_type) override;
    void on_unreferenced() override;
    MemberSet* member_set() override { return &static_member_set(); }

private:
    ScriptValue vector_;
    std::int32_t position_ = -1;
};

// A new empty vector that belongs to scripts, as its script value: what a host
// offers scripts as "vector".
ScriptValue make_vector_value();

}  // namespace ost::script
