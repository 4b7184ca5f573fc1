// Scripted classes with their objects, and the value classes of functions, class
// factories, libraries, methods and objects. Every value reaches its program
// through a handle whose program turns null when the program goes: nothing here
// touches a class or an object before it has checked that its program lives.
#include "ostrelx/script/scripted_class.h"

#include <functional>
#include <utility>

#include "ostrelx/script/script_string.h"
#include "value_release.h"

namespace ost::script {
namespace {

using ProgramHandle = ScriptVM::ProgramHandle;
using MethodHandle = ScriptVM::MethodHandle;
using InstanceHandle = ScriptVM::InstanceHandle;
using ScriptedClassBase = ScriptVM::ScriptedClassBase;

// Built on first use and then kept, so every later call compares against the same symbol.
Symbol super_name() {
    static const Symbol id("super");
    return id;
}

// Calls super_name while statics are set up, so the symbol exists before any member lookup needs
// it.
[[maybe_unused]] const bool super_interned = (super_name(), true);

// Member lookups that go through "super" call script code and then look again in
// what it returned; a chain of objects whose "super" leads back round would never
// end. Each lookup through "super" counts here.
constexpr int max_super_depth = 100;
// One counter shared by every lookup in the process, raised and lowered only by SuperLookup.
int super_depth = 0;

// Guards a single step through "super" for as long as the object lives. Nested lookups stack up,
// and the counter falls back however the lookup ends.
class SuperLookup {
public:
    // With 100 lookups already nested, the 101st throws before it raises the counter. The
    // destructor of an object whose constructor threw never runs, so the count stays at 100 and no
    // decrement is lost.
    SuperLookup() {
        if (super_depth >= max_super_depth) throw QSError("Abnormal super chain depth.");
        ++super_depth;
    }
    ~SuperLookup() { --super_depth; }
    SuperLookup(const SuperLookup&) = delete;
    SuperLookup& operator=(const SuperLookup&) = delete;
};

// Handle values carry unsigned data, while the tables index with signed numbers; every table
// access here goes through this conversion.
std::int32_t slot(std::uint32_t data) { return static_cast<std::int32_t>(data); }

ProgramHandle& program_handle(std::uint32_t index) { return ScriptVM::program_handles()[slot(index)]; }

// A handle whose program was torn down keeps its slot but has a null program, so this reports
// whether calls can still reach the program.
bool program_alive(std::uint32_t program_handle_index) { return program_handle(program_handle_index).program != nullptr; }

void release_program_handle(std::uint32_t index) { ScriptVM::program_handles().release(slot(index)); }

// Saves a program's current class and a class's running object, and puts them
// back however the run ends.
class RunningObject {
public:
    // Holds a reference to the program's current class, not a copy. A class of null, as for plain
    // functions, changes only the current class and leaves every object's running instance alone.
    RunningObject(ScriptVM::ScriptedClassBase* running_class, std::uint32_t instance,
                  ScriptVM::ScriptedClassBase*& current_class)
        : current_class_(current_class), saved_class_(current_class), class_(running_class) {
        if (class_ != nullptr) {
            saved_instance_ = class_->current_instance;
            class_->current_instance = instance;
        }
        current_class_ = running_class;
    }
    // Puts things back in the reverse order of the constructor, which matters when the running
    // class and the saved class are the same.
    ~RunningObject() {
        current_class_ = saved_class_;
        if (class_ != nullptr) class_->current_instance = saved_instance_;
    }
    RunningObject(const RunningObject&) = delete;
    RunningObject& operator=(const RunningObject&) = delete;

private:
    ScriptVM::ScriptedClassBase*& current_class_;
    ScriptVM::ScriptedClassBase* saved_class_;
    ScriptVM::ScriptedClassBase* class_;
    std::uint32_t saved_instance_ = 0;
};

// The result that a run of `execute` with one result left on the value stack.
ScriptValue pop_result() {
    ScriptVM::FixedStack& values = ScriptVM::value_stack();
    // An empty stack gives an empty value instead of failing.
    return values.size() > 0 ? values.pop() : ScriptValue();
}

}  // namespace

namespace {

// A handle table made before any code runs and never destroyed: values that live
// until the program ends may still release their handles during exit. Constant
// initialisation also spares every use the check of a lazily made table.
template <typename T>
union EverlastingTable {
    // Only the table member is built, and the empty destructor never destroys it; a union needs
    // both spelled out because its member has its own.
    constexpr EverlastingTable() : table() {}
    ~EverlastingTable() {}
    CountedTable<T> table;
};

// constinit makes the compiler reject the table unless it is built before any dynamic
// initialisation.
constinit EverlastingTable<ProgramHandle> program_handle_table;
constinit EverlastingTable<MethodHandle> method_handle_table;
constinit EverlastingTable<InstanceHandle> instance_handle_table;

}  // namespace

CountedTable<ProgramHandle>& ScriptVM::program_handles() { return program_handle_table.table; }

CountedTable<MethodHandle>& ScriptVM::method_handles() { return method_handle_table.table; }

CountedTable<InstanceHandle>& ScriptVM::instance_handles() { return instance_handle_table.table; }

// ---- ScriptedClassBase ----

ScriptedClassBase::ScriptedClassBase(std::string class_name, ScriptVM& declaring_program)
    : program(&declaring_program), name(std::move(class_name)) {}

ScriptedClassBase::~ScriptedClassBase() = default;

// A member's index is its position in declaration order, shared between variables and methods.
// Each object has one slot per member at that same index.
void ScriptedClassBase::add_variable(Symbol member_name) {
    member_index_.add(member_name, static_cast<std::uint32_t>(member_kinds.size()));
    member_kinds.push_back(variable_member);
}

// Method bodies are kept in their own list in declaration order; instantiate pairs the nth method
// member with the nth entry.
void ScriptedClassBase::add_method(std::uint32_t entry, Symbol member_name) {
    member_index_.add(member_name, static_cast<std::uint32_t>(member_kinds.size()));
    member_kinds.push_back(method_member);
    method_offsets.push_back(entry);
}

// Gives -1 for a name the class does not declare.
std::int32_t ScriptedClassBase::member_index(Symbol member_name) {
    const std::int32_t position = member_index_.find(member_name);
    return position < 0 ? -1 : static_cast<std::int32_t>(member_index_.value_at(position));
}

// Takes a fresh program handle that carries this class, which is what the factory's call needs to
// find the class again.
ScriptValue ScriptedClassBase::factory_value() {
    return ScriptValue(ScriptVM::ScriptedClassFactory::instance(), program->new_program_handle(0, this));
}

// The new slot keeps whatever generation it had; the generation only rises when an object is
// freed, so values bound to a former occupant stay dead.
ScriptValue ScriptedClassBase::instantiate() {
    const std::int32_t index = instances.allocate();
    const auto object_index = static_cast<std::uint32_t>(index);
    {
        Instance& object = instances[index];
        object.members.clear();
        object.members.resize(member_kinds.size());
        object.in_use = true;
    }
    ScriptValue object = ScriptVM::ClassInstance::new_value(*this, object_index);
    // With kinds [variable, method, variable, method] and offsets [e1, e2], member 1 gets a method
    // bound to e1 and member 3 one bound to e2; variables stay empty.
    std::size_t method = 0;
    for (std::size_t member = 0; member < member_kinds.size(); ++member) {
        if (member_kinds[member] != method_member) continue;
        // Hostile code may declare methods after objects exist; such a member has
        // no body to bind.
        if (method >= method_offsets.size()) break;
        ScriptValue method_value = ScriptVM::ClassMethod::new_value(*this, object_index, method_offsets[method++]);
        instances[index].members[member] = std::move(method_value);
    }
    return object;
}

ScriptValue ScriptedClassBase::this_value() {
    // The running instance is checked against its own current generation, so this test comes down
    // to the slot being in range and in use.
    if (!is_live(current_instance, generation(current_instance))) throw QSError("Internal error: No running object");
    return ScriptVM::ClassInstance::new_value(*this, current_instance);
}

bool ScriptedClassBase::is_live(std::uint32_t instance, std::uint32_t slot_generation) const {
    // Out of range counts as not live, so a stale or made-up index never reaches the table.
    if (instance >= static_cast<std::uint32_t>(instances.size())) return false;
    const Instance& object = instances[slot(instance)];
    return object.in_use && object.generation == slot_generation;
}

std::uint32_t ScriptedClassBase::generation(std::uint32_t instance) const {
    // Out-of-range indices report generation 0; is_live rejects them separately.
    if (instance >= static_cast<std::uint32_t>(instances.size())) return 0;
    return instances[slot(instance)].generation;
}

void ScriptedClassBase::throw_no_running_object() { throw QSError("Internal error: No running object"); }

void ScriptedClassBase::throw_member_out_of_range() { throw QSError("Internal error: Member index out of range"); }

// Hands back a copy of the slot, so the caller's value outlives later writes to the member.
ScriptValue ScriptedClassBase::member(std::uint32_t index, std::uint32_t instance) {
    return member_slot(index, instance);
}

ScriptValue ScriptedClassBase::run_method(std::uint32_t instance, std::uint32_t entry,
                                          const ScriptArguments& arguments) {
    // Passes no arguments in place, then takes the one result the frame leaves on the value stack.
    run_method_frame(instance, entry, arguments, 0);
    return pop_result();
}

void ScriptedClassBase::run_method_frame(std::uint32_t instance, std::uint32_t entry,
                                         std::span<const ScriptValue> arguments, std::uint32_t arguments_in_place) {
    // The running object lives until its method returns, whatever the method
    // does to the values that refer to it.
    retain_instance(instance);
    // Destructors run in reverse order, so RunningObject puts back the class and instance before
    // this drops the count. The object may be freed only after nothing names it as running.
    struct Release {
        ScriptedClassBase& owner;
        std::uint32_t instance;
        ~Release() { owner.release_instance(instance); }
    } release{*this, instance};
    // Taken before the frame runs; the frame's code cannot change which program this class belongs
    // to.
    ScriptVM& running_program = *program;
    RunningObject running(this, instance, running_program.current_class_);
    running_program.run_frame(entry, arguments, arguments_in_place, 1);
}

// Ignores indices out of range and free slots, so bad handles leave the counts untouched.
void ScriptedClassBase::retain_instance(std::uint32_t instance) {
    if (instance >= static_cast<std::uint32_t>(instances.size())) return;
    if (!instances[slot(instance)].in_use) return;
    instances.retain(slot(instance));
}

void ScriptedClassBase::release_instance(std::uint32_t instance) {
    if (instance >= static_cast<std::uint32_t>(instances.size())) return;
    if (!instances[slot(instance)].in_use) return;
    // A release that leaves other counts standing ends here; the object stays as it was.
    if (!instances.release(slot(instance))) return;
    Instance& object = instances[slot(instance)];
    object.in_use = false;
    // Raising the generation makes every method value and liveness check tied to the old
    // generation fail from now on.
    ++object.generation;
    // The members go after the slot is free: releasing them may release values
    // that refer to this very object.
    std::vector<ScriptValue> members = std::move(object.members);
    object.members.clear();
    release_values(std::move(members));
}

// Unlike release, the slot stays in use and keeps its generation. The members are swapped for the
// same number of empty values, so member indices stay valid while the old values are released.
void ScriptedClassBase::clear_instance(std::uint32_t instance) {
    if (instance >= static_cast<std::uint32_t>(instances.size())) return;
    Instance& object = instances[slot(instance)];
    if (!object.in_use) return;
    std::vector<ScriptValue> members(object.members.size());
    members.swap(object.members);
    release_values(std::move(members));
}

// ---- function, class factory and library values ----

namespace {

// A live value reads as -1 and a dead one as 0.
float alive_number(bool alive) { return alive ? -1.0f : 0.0f; }

}  // namespace

void ScriptVM::ClassFunction::retain(std::uint32_t data) { program_handles().retain(slot(data)); }

void ScriptVM::ClassFunction::release(std::uint32_t data) { release_program_handle(data); }

float ScriptVM::ClassFunction::to_number(std::uint32_t data) { return alive_number(program_alive(data)); }

std::string ScriptVM::ClassFunction::to_string(std::uint32_t data) {
    return program_alive(data) ? type_name(data) : std::string();
}

bool ScriptVM::ClassFunction::to_boolean(std::uint32_t data) { return program_alive(data); }

// Passes no arguments in place and returns what the frame left on the value stack, or an empty
// value.
ScriptValue ScriptVM::ClassFunction::call(std::uint32_t data, const ScriptArguments& arguments) {
    run(data, arguments, 0);
    return pop_result();
}

void ScriptVM::ClassFunction::run(std::uint32_t data, std::span<const ScriptValue> arguments,
                                  std::uint32_t arguments_in_place) {
    // Copied out of the table before anything runs.
    const ProgramHandle handle = program_handle(data);
    if (handle.program == nullptr) throw QSError("Program containing function has been destroyed");
    ScriptVM& program = *handle.program;
    // A plain function runs with no current class; the caller's is put back.
    RunningObject running(nullptr, 0, program.current_class_);
    program.run_frame(handle.entry, arguments, arguments_in_place, 1);
}

std::string ScriptVM::ClassFunction::type_name(std::uint32_t) { return "<function>"; }

ScriptVM::ScriptedClassFactory& ScriptVM::ScriptedClassFactory::instance() {
    static ScriptedClassFactory& object = *new ScriptedClassFactory;
    return object;
}

void ScriptVM::ScriptedClassFactory::retain(std::uint32_t data) { program_handles().retain(slot(data)); }

void ScriptVM::ScriptedClassFactory::release(std::uint32_t data) { release_program_handle(data); }

float ScriptVM::ScriptedClassFactory::to_number(std::uint32_t data) { return alive_number(program_alive(data)); }

std::string ScriptVM::ScriptedClassFactory::to_string(std::uint32_t data) {
    return program_alive(data) ? type_name(data) : std::string();
}

bool ScriptVM::ScriptedClassFactory::to_boolean(std::uint32_t data) { return program_alive(data); }

// Ignores its arguments. The program's own handle carries no class, so a library value given this
// type's data is refused like a dead program.
ScriptValue ScriptVM::ScriptedClassFactory::call(std::uint32_t data, const ScriptArguments&) {
    const ProgramHandle handle = program_handle(data);
    if (handle.program == nullptr || handle.class_object == nullptr)
        throw QSError("Program containing class doesnt exist");
    return handle.class_object->instantiate();
}

std::string ScriptVM::ScriptedClassFactory::type_name(std::uint32_t) { return "<class factory>"; }

ScriptVM::ScriptedLibrary& ScriptVM::ScriptedLibrary::instance() {
    static ScriptedLibrary& object = *new ScriptedLibrary;
    return object;
}

void ScriptVM::ScriptedLibrary::retain(std::uint32_t data) { program_handles().retain(slot(data)); }

void ScriptVM::ScriptedLibrary::release(std::uint32_t data) { release_program_handle(data); }

float ScriptVM::ScriptedLibrary::to_number(std::uint32_t data) { return alive_number(program_alive(data)); }

std::string ScriptVM::ScriptedLibrary::to_string(std::uint32_t data) {
    return program_alive(data) ? type_name(data) : std::string();
}

bool ScriptVM::ScriptedLibrary::to_boolean(std::uint32_t data) { return program_alive(data); }

// Ignores the missing-member flag; the program answers an unknown name with an empty value.
ScriptValue ScriptVM::ScriptedLibrary::get_member(std::uint32_t data, Symbol id, bool) {
    ScriptVM* program = program_handle(data).program;
    if (program == nullptr) throw QSError("Program containing library doesnt exist");
    return program->get_member(id);
}

std::string ScriptVM::ScriptedLibrary::type_name(std::uint32_t) { return "<library>"; }

// ---- method values ----

ScriptValue ScriptVM::ClassMethod::new_value(ScriptedClassBase& class_object, std::uint32_t instance,
                                             std::uint32_t entry) {
    // Records the program's own handle and the object's current generation. With a binding made at
    // generation 3, freeing the object raises the slot to 4, and any later run sees 3 and refuses.
    CountedTable<MethodHandle>& handles = method_handles();
    const std::int32_t index = handles.allocate();
    handles[index] = MethodHandle{&class_object, instance, class_object.program->own_handle(), entry,
                                  class_object.generation(instance)};
    return ScriptValue(ScriptVM::ClassMethod::instance(), static_cast<std::uint32_t>(index));
}

namespace {

// The object of a method handle, when its program lives and the object is still
// the one the method was bound to.
ScriptedClassBase* live_object_class(const MethodHandle& handle) {
    if (!program_alive(handle.program_handle)) return nullptr;
    if (!handle.class_object->is_live(handle.instance, handle.generation)) return nullptr;
    return handle.class_object;
}

}  // namespace

// The program handle is retained before the method handle's own count.
void ScriptVM::ClassMethod::retain(std::uint32_t data) {
    CountedTable<MethodHandle>& handles = method_handles();
    const MethodHandle handle = handles[slot(data)];
    program_handles().retain(slot(handle.program_handle));
    handles.retain(slot(data));
    // Only counts past the first take a count on the object. Release mirrors this and gives back
    // an object count only while the handle survives, so the last count never holds the object.
    if (handles.count_word(slot(data)) > 1) {
        if (ScriptedClassBase* object_class = live_object_class(handle)) object_class->retain_instance(handle.instance);
    }
}

void ScriptVM::ClassMethod::release(std::uint32_t data) {
    CountedTable<MethodHandle>& handles = method_handles();
    // Copied before the release, which may free the slot and leave its record to be reused.
    const MethodHandle handle = handles[slot(data)];
    const bool freed = handles.release(slot(data));
    if (!freed) {
        if (ScriptedClassBase* object_class = live_object_class(handle)) object_class->release_instance(handle.instance);
    }
    // The program handle goes last, after any object count has been given back through the
    // still-valid program.
    release_program_handle(handle.program_handle);
}

float ScriptVM::ClassMethod::to_number(std::uint32_t data) {
    return alive_number(program_alive(method_handles()[slot(data)].program_handle));
}

std::string ScriptVM::ClassMethod::to_string(std::uint32_t data) {
    return program_alive(method_handles()[slot(data)].program_handle) ? type_name(data) : std::string();
}

bool ScriptVM::ClassMethod::to_boolean(std::uint32_t data) {
    return program_alive(method_handles()[slot(data)].program_handle);
}

ScriptValue ScriptVM::ClassMethod::call(std::uint32_t data, const ScriptArguments& arguments) {
    run(data, arguments, 0);
    return pop_result();
}

void ScriptVM::ClassMethod::run(std::uint32_t data, std::span<const ScriptValue> arguments,
                                std::uint32_t arguments_in_place) {
    // Copied so the checks and the run use the binding as it was when the call began.
    const MethodHandle handle = method_handles()[slot(data)];
    if (!program_alive(handle.program_handle)) throw QSError("Program containing method has been destroyed");
    // A method value kept after its object went (the object's member that held it
    // was overwritten) must not run on an emptied or reused slot.
    if (!handle.class_object->is_live(handle.instance, handle.generation))
        throw QSError("Object of method has been destroyed");
    handle.class_object->run_method_frame(handle.instance, handle.entry, arguments, arguments_in_place);
}

// A dead program gives a fixed name and never touches the class, whose memory went with the
// program.
std::string ScriptVM::ClassMethod::type_name(std::uint32_t data) {
    const MethodHandle& handle = method_handles()[slot(data)];
    if (!program_alive(handle.program_handle)) return "<destroyed object method>";
    return "<" + handle.class_object->name + " method>";
}

// ---- object values ----

ScriptVM::ClassInstance& ScriptVM::ClassInstance::instance() {
    static ClassInstance& object = *new ClassInstance;
    return object;
}

// Takes no count on the object or program itself; both counts come from retain and go in release.
ScriptValue ScriptVM::ClassInstance::new_value(ScriptedClassBase& class_object, std::uint32_t instance) {
    CountedTable<InstanceHandle>& handles = instance_handles();
    const std::int32_t index = handles.allocate();
    // A reused slot still holds its old tag: it goes once the record is whole.
    ScriptValue old_tag = std::move(handles[index].tag);
    InstanceHandle& handle = handles[index];
    handle.class_object = &class_object;
    handle.instance = instance;
    handle.program_handle = class_object.program->own_handle();
    handle.tag = ScriptValue();
    return ScriptValue(ScriptVM::ClassInstance::instance(), static_cast<std::uint32_t>(index));
}

// The program handle is always retained, even when dead, because release always gives it back. The
// object count is taken only while the program lives, matching release.
void ScriptVM::ClassInstance::retain(std::uint32_t data) {
    CountedTable<InstanceHandle>& handles = instance_handles();
    handles.retain(slot(data));
    const InstanceHandle& handle = handles[slot(data)];
    ScriptedClassBase* const object_class = handle.class_object;
    const std::uint32_t object = handle.instance;
    const std::uint32_t program = handle.program_handle;
    if (program_alive(program)) object_class->retain_instance(object);
    program_handles().retain(slot(program));
}

// The fields are read before any release, since releasing the object or the program handle can run
// code that frees or reuses this slot.
void ScriptVM::ClassInstance::release(std::uint32_t data) {
    CountedTable<InstanceHandle>& handles = instance_handles();
    ScriptedClassBase* const object_class = handles[slot(data)].class_object;
    const std::uint32_t object = handles[slot(data)].instance;
    const std::uint32_t program = handles[slot(data)].program_handle;
    if (program_alive(program)) object_class->release_instance(object);
    release_program_handle(program);
    handles.release(slot(data));
}

float ScriptVM::ClassInstance::to_number(std::uint32_t data) {
    return alive_number(program_alive(instance_handles()[slot(data)].program_handle));
}

std::string ScriptVM::ClassInstance::to_string(std::uint32_t data) {
    return program_alive(instance_handles()[slot(data)].program_handle) ? type_name(data) : std::string();
}

bool ScriptVM::ClassInstance::to_boolean(std::uint32_t data) {
    return program_alive(instance_handles()[slot(data)].program_handle);
}

// The tag is held on the handle, not the object, so two values naming the same object can carry
// different tags.
ScriptValue ScriptVM::ClassInstance::get_tag(std::uint32_t data) { return instance_handles()[slot(data)].tag; }

// The old tag is moved out first and destroyed when the function returns, after the new one is in
// place; its release then sees a whole record.
void ScriptVM::ClassInstance::set_tag(std::uint32_t data, ScriptValue value) {
    ScriptValue old_tag = std::move(instance_handles()[slot(data)].tag);
    instance_handles()[slot(data)].tag = std::move(value);
}

// The order is the class's own members, then "super" itself falls to the base lookup, then a falsy
// or missing "super" falls to the base too. Otherwise "super" is called with no arguments and the
// name is looked up on what it returns, where that lookup may step through its own "super" again.
ScriptValue ScriptVM::ClassInstance::get_member(std::uint32_t data, Symbol id, bool throw_if_missing) {
    const InstanceHandle& handle = instance_handles()[slot(data)];
    ScriptedClassBase* const object_class = handle.class_object;
    const std::uint32_t object = handle.instance;
    if (!program_alive(handle.program_handle)) throw QSError("Program containing class has been destroyed");
    const std::int32_t index = object_class->member_index(id);
    if (index >= 0) return object_class->member(static_cast<std::uint32_t>(index), object);
    if (id == super_name()) return ScriptClass::get_member(data, id, throw_if_missing);
    // Passing false makes a missing "super" give an empty value instead of an error, so it reads
    // as falsy.
    const ScriptValue super = get_member(data, super_name(), false);
    if (!super.to_boolean()) return ScriptClass::get_member(data, id, throw_if_missing);
    // Counts this step until the returned object's lookup finishes, so a cycle of objects hits the
    // depth limit instead of recursing for ever.
    const SuperLookup lookup;
    const ScriptArguments no_arguments;
    return super.call(no_arguments).member(id, throw_if_missing);
}

// Mirrors get_member: it asks the target's type, so the search can go on through that target's own
// "super".
bool ScriptVM::ClassInstance::has_member(std::uint32_t data, Symbol id) {
    const InstanceHandle& handle = instance_handles()[slot(data)];
    if (!program_alive(handle.program_handle)) throw QSError("Program containing class has been destroyed");
    if (handle.class_object->member_index(id) >= 0) return true;
    if (id == super_name()) return false;
    const ScriptValue super = get_member(data, super_name(), false);
    if (!super.to_boolean()) return false;
    const SuperLookup lookup;
    const ScriptArguments no_arguments;
    const ScriptValue target = super.call(no_arguments);
    return target.type().has_member(target.data(), id);
}

// Values of another type fall to the base comparison. Two objects compare by program handle, then
// class address, then slot index, which gives a total order among live handles of this type.
bool ScriptVM::ClassInstance::less(std::uint32_t data, ScriptValue other) {
    if (&other.type() != this) return ScriptClass::less(data, std::move(other));
    const InstanceHandle& a = instance_handles()[slot(data)];
    const InstanceHandle& b = instance_handles()[slot(other.data())];
    if (a.program_handle != b.program_handle) return slot(a.program_handle) < slot(b.program_handle);
    // std::less gives a total order on pointers to unrelated objects, which the built-in < does
    // not promise.
    if (a.class_object != b.class_object) return std::less<const void*>()(a.class_object, b.class_object);
    return slot(a.instance) < slot(b.instance);
}

std::string ScriptVM::ClassInstance::type_name(std::uint32_t data) {
    const InstanceHandle& handle = instance_handles()[slot(data)];
    if (!program_alive(handle.program_handle)) return "<destroyed object>";
    return "<" + handle.class_object->name + ">";
}

// Empties the object's members, keeping the slot live, and does so only while its program lives.
void ScriptVM::ClassInstance::retain_inner(std::uint32_t data) {
    const InstanceHandle& handle = instance_handles()[slot(data)];
    if (program_alive(handle.program_handle)) handle.class_object->clear_instance(handle.instance);
}

}  // namespace ost::script
