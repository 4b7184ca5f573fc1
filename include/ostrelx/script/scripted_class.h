#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/id_list.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/script_vm.h"
#include "ostrelx/utility/symbol_table.h"

// Scripted classes and the values that stand for a program's functions, classes,
// objects and methods.
//
// These values reach their program only through handles, numbered records in
// process-wide tables, so a value that outlives its program finds a null program
// in its handle and reports the fact instead of reaching freed memory. Objects are
// counted through the values that refer to them; a method value that only its own
// object holds does not keep the object alive.
namespace ost::script {

// A program's handle: the program (null once it is destroyed) and what the value
// stands for: a function's entry offset or a class.
struct ScriptVM::ProgramHandle {
    ScriptVM* program = nullptr;
    std::uint32_t entry = 0;
    ScriptedClassBase* class_object = nullptr;
};

// A method bound to one object. `generation` is the object slot's generation when
// the method value was made: a method value kept after its object was freed (its
// slot possibly reused) no longer touches that slot.
struct ScriptVM::MethodHandle {
    ScriptedClassBase* class_object = nullptr;
    std::uint32_t instance = 0;
    std::uint32_t program_handle = 0;
    std::uint32_t entry = 0;
    std::uint32_t generation = 0;
};

// One value of an object. Its tag belongs to the handle, not to the object.
struct ScriptVM::InstanceHandle {
    ScriptedClassBase* class_object = nullptr;
    std::uint32_t instance = 0;
    std::uint32_t program_handle = 0;
    ScriptValue tag;
};

// One class declared by a program, with its objects. Owned by its program.
class ScriptVM::ScriptedClassBase {
public:
    // The members of one object, indexed like member_kinds. `generation` rises each
    // time the slot is freed; `in_use` tells a live object from a free slot (the
    // table's count word cannot: a free slot's link may read 1).
    struct Instance {
        std::vector<ScriptValue> members;
        std::uint32_t generation = 0;
        bool in_use = false;
    };

    static constexpr std::uint32_t variable_member = 0;
    static constexpr std::uint32_t method_member = 1;

    ScriptedClassBase(std::string name, ScriptVM& program);
    ScriptedClassBase(const ScriptedClassBase&) = delete;
    ScriptedClassBase& operator=(const ScriptedClassBase&) = delete;
    virtual ~ScriptedClassBase();

    void add_variable(Symbol name);
    void add_method(std::uint32_t entry, Symbol name);

    // The class factory value of the class (a new program handle on it).
    ScriptValue factory_value();
    // A new object: its variables void, each method member the object's own
    // method value. No method runs.
    ScriptValue instantiate();
    // A new value for the running object.
    ScriptValue this_value();
    // A copy of a member of an object; raises QSError for a member index or object
    // that does not exist.
    ScriptValue member(std::uint32_t index, std::uint32_t instance);
    // The member slot itself, for reading and writing through references; the
    // reference is good until the next object of the class is made. Inline: every
    // member instruction of a method asks for one.
    ScriptValue& member_slot(std::uint32_t index, std::uint32_t instance) {
        if (instance >= static_cast<std::uint32_t>(instances.size())) throw_no_running_object();
        Instance& object = instances[static_cast<std::int32_t>(instance)];
        if (!object.in_use) throw_no_running_object();
        if (index >= object.members.size()) throw_member_out_of_range();
        return object.members[index];
    }
    // Runs a method body with `instance` as the running object and returns its
    // result. The object is kept alive for the run.
    ScriptValue run_method(std::uint32_t instance, std::uint32_t entry, const ScriptArguments& arguments);
    // The same, on a frame made as ScriptVM::run_frame makes it, leaving the result
    // on the value stack.
    void run_method_frame(std::uint32_t instance, std::uint32_t entry, std::span<const ScriptValue> arguments,
                          std::uint32_t arguments_in_place);

    void retain_instance(std::uint32_t instance);
    // Drops one reference; the last one frees the slot and releases its members.
    void release_instance(std::uint32_t instance);
    // Sets every member of the object to void, keeping their number.
    virtual void clear_instance(std::uint32_t instance);

    // Whether `instance` names an object in use whose slot is still of
    // `generation`.
    bool is_live(std::uint32_t instance, std::uint32_t generation) const;
    std::uint32_t generation(std::uint32_t instance) const;

    // The index of a declared member, or -1.
    std::int32_t member_index(Symbol name);

    std::uint32_t current_instance = 0;
    ScriptVM* program;
    std::string name;
    std::vector<std::uint32_t> member_kinds;
    std::vector<std::uint32_t> method_offsets;
    CountedTable<Instance> instances;

private:
    [[noreturn]] static void throw_no_running_object();
    [[noreturn]] static void throw_member_out_of_range();

    IdList<std::uint32_t> member_index_;
};

// "<function>": a global function of a program; data word: program handle.
class ScriptVM::ClassFunction final : public ScriptClass {
public:
    // Inline, as the other class getters the interpreter asks on every call.
    static ClassFunction& instance() {
        static ClassFunction& object = *new ClassFunction;
        return object;
    }
    // Runs the function on a frame made as ScriptVM::run_frame makes it and
    // leaves its result on the value stack.
    static void run(std::uint32_t data, std::span<const ScriptValue> arguments, std::uint32_t arguments_in_place);

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    // Runs the function with no current class and returns its result.
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    std::string type_name(std::uint32_t data) override;

private:
    ClassFunction() = default;
};

// "<class factory>": calling it makes a new object; data word: program handle.
class ScriptVM::ScriptedClassFactory final : public ScriptClass {
public:
    static ScriptedClassFactory& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    // The arguments are not used.
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    std::string type_name(std::uint32_t data) override;

private:
    ScriptedClassFactory() = default;
};

// "<library>": a whole program seen as one value, whose members are its global
// functions and classes; data word: program handle.
class ScriptVM::ScriptedLibrary final : public ScriptClass {
public:
    static ScriptedLibrary& instance();

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    // The program's own answer for the name; the throw flag is not passed on.
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    std::string type_name(std::uint32_t data) override;

private:
    ScriptedLibrary() = default;
};

// "<C method>": a method bound to one object; data word: method handle.
class ScriptVM::ClassMethod final : public ScriptClass {
public:
    static ClassMethod& instance() {
        static ClassMethod& object = *new ClassMethod;
        return object;
    }
    // Runs the method on a frame made as ScriptVM::run_frame makes it and leaves
    // its result on the value stack.
    static void run(std::uint32_t data, std::span<const ScriptValue> arguments, std::uint32_t arguments_in_place);
    // A new method value of `instance`, holding its first count.
    static ScriptValue new_value(ScriptedClassBase& class_object, std::uint32_t instance, std::uint32_t entry);

    // The first reference does not count on the object, each further one does.
    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    // Runs the method with its object as the running one.
    ScriptValue call(std::uint32_t data, const ScriptArguments& arguments) override;
    std::string type_name(std::uint32_t data) override;

private:
    ClassMethod() = default;
};

// "<C>": an object of a scripted class; data word: instance handle.
class ScriptVM::ClassInstance final : public ScriptClass {
public:
    static ClassInstance& instance();
    // A new object value of `instance`, holding its first count.
    static ScriptValue new_value(ScriptedClassBase& class_object, std::uint32_t instance);

    void retain(std::uint32_t data) override;
    void release(std::uint32_t data) override;
    float to_number(std::uint32_t data) override;
    std::string to_string(std::uint32_t data) override;
    bool to_boolean(std::uint32_t data) override;
    ScriptValue get_tag(std::uint32_t data) override;
    void set_tag(std::uint32_t data, ScriptValue value) override;
    // The object's members by name; names it lacks are asked of what its member
    // "super" returns.
    ScriptValue get_member(std::uint32_t data, Symbol id, bool throw_if_missing) override;
    bool has_member(std::uint32_t data, Symbol id) override;
    // Objects order by program handle, class and object index.
    bool less(std::uint32_t data, ScriptValue other) override;
    std::string type_name(std::uint32_t data) override;
    void retain_inner(std::uint32_t data) override;

private:
    ClassInstance() = default;
};

}  // namespace ost::script
