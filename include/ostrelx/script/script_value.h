#pragma once

#include <cstdint>
#include <new>
#include <string>
#include <utility>

#include "ostrelx/script/script_class.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/utility/symbol_table.h"

namespace ost::script {

// A script value: its class and one 32-bit data word that only the class
// interprets. Making or copying a value retains the data word in its class,
// destroying one releases it. A default-made value is the void value.
class ScriptValue {
public:
    ScriptValue() noexcept : type_(&void_class()), data_(0) {}
    // Retains `data` in `type`: a class's maker hands out a fresh slot (count 0)
    // this way and the value holds its first count.
    ScriptValue(ScriptClass& type, std::uint32_t data) : type_(&type), data_(data) { retain(type_, data_); }
    ScriptValue(const ScriptValue& other) : type_(other.type_), data_(other.data_) { retain(type_, data_); }
    // Takes over the other value's count and leaves it void.
    ScriptValue(ScriptValue&& other) noexcept : type_(other.type_), data_(other.data_) { other.become_void(); }
    ~ScriptValue() { release(type_, data_); }

    // Retains the source before the old content is released, so a value assigned
    // to itself keeps its count; the old content is released last, once this value
    // is whole again.
    ScriptValue& operator=(const ScriptValue& other) {
        retain(other.type_, other.data_);
        replace_with(other.type_, other.data_);
        return *this;
    }
    ScriptValue& operator=(ScriptValue&& other) noexcept {
        if (this != &other) {
            ScriptClass* type = other.type_;
            const std::uint32_t data = other.data_;
            other.become_void();
            replace_with(type, data);
        }
        return *this;
    }

    // Exchanges the two values; no count changes.
    void swap(ScriptValue& other) noexcept {
        std::swap(type_, other.type_);
        std::swap(data_, other.data_);
    }

    ScriptClass& type() const { return *type_; }
    std::uint32_t data() const { return data_; }
    bool is_void() const { return type_ == &void_class(); }

    // Writes a retained copy of this value into uninitialised storage.
    void copy_into(ScriptValue* slot) const { new (slot) ScriptValue(*this); }

    // The operations of the value's class with its data word.
    float to_number() const { return type_->to_number(data_); }
    std::string to_string() const { return type_->to_string(data_); }
    bool to_boolean() const { return type_->to_boolean(data_); }
    bool is_true() const { return type_->is_true(data_); }
    Symbol to_id() const { return type_->to_id(data_); }
    std::string type_name() const { return type_->type_name(data_); }
    ScriptValue call(const ScriptArguments& arguments) const;
    ScriptValue call_method(Symbol method, const ScriptArguments& arguments) const;
    void assign(ScriptValue value) const;
    ScriptValue get_tag() const;
    void set_tag(ScriptValue value) const;
    ScriptValue make_value() const;
    ScriptValue add(const ScriptValue& other) const;
    ScriptValue subtract(const ScriptValue& other) const;
    ScriptValue multiply(const ScriptValue& other) const;
    ScriptValue divide(const ScriptValue& other) const;
    ScriptValue modulo(const ScriptValue& other) const;
    bool less(const ScriptValue& other) const;

    // Member lookup: "extension" gives a tag reference to this value, "member" a
    // member wrapper of it, and any other name the class's get_member.
    ScriptValue member(Symbol id, bool throw_if_missing) const;

private:
    // The counting calls, skipped for the classes that keep no counts.
    static void retain(ScriptClass* type, std::uint32_t data) {
        if (type->counts_references()) type->retain(data);
    }
    static void release(ScriptClass* type, std::uint32_t data) {
        if (type->counts_references()) type->release(data);
    }

    void become_void() noexcept {
        type_ = &void_class();
        data_ = 0;
    }
    // Stores an already retained (type, data) and releases the old content.
    void replace_with(ScriptClass* type, std::uint32_t data) {
        ScriptClass* const old_type = type_;
        const std::uint32_t old_data = data_;
        type_ = type;
        data_ = data;
        release(old_type, old_data);
    }

    ScriptClass* type_;
    std::uint32_t data_;
};

// The void value (the void class, 0): a missing member, a default element, a null
// engine object, a slot never written.
inline ScriptValue void_value() { return ScriptValue(); }

}  // namespace ost::script
