// A program's life: setting it up on its code, its declarations, the names it
// offers as a library, and its destruction, after which the values that outlive it
// report it as destroyed.
#include "ostrelx/script/script_vm.h"

#include <memory>
#include <utility>
#include <vector>

#include "ostrelx/script/compiled_script.h"
#include "ostrelx/script/scripted_class.h"
#include "vm_references.h"

namespace ost::script {

ScriptVM::ScriptVM(std::uint8_t* code, std::uint32_t code_size, Library* import_library)
    : import_library_(import_library),
      code_(code),
      code_size_(code_size),
      references_(&ReferenceClasses::acquire(*this)) {
    // Checked before the header runs and resolves its names in place. The header
    // itself runs with every check; once it has run, verified code runs without the
    // checks that verification guarantees.
    std::vector<bool> body_instructions;
    const bool verified = verify_compiled_code({code, code_size}, &body_instructions);
    try {
        own_handle_ = new_program_handle(0, nullptr);
        execute(0, {}, 0);
    } catch (...) {
        tear_down();
        throw;
    }
    if (verified) body_instructions_ = std::move(body_instructions);
    // A header that left a class open has no class to keep declaring.
    current_class_ = nullptr;
}

ScriptVM::~ScriptVM() { tear_down(); }

void ScriptVM::tear_down() {
    // First every handle forgets the program, so that nothing released below (nor
    // any value kept elsewhere) reaches the program's objects or classes again.
    CountedTable<ProgramHandle>& handles = program_handles();
    for (const std::uint32_t handle : owned_handles_) handles[static_cast<std::int32_t>(handle)].program = nullptr;
    current_class_ = nullptr;
    std::vector<ScriptValue> globals = std::move(globals_);
    globals_.clear();
    globals.clear();
    std::vector<std::unique_ptr<ScriptedClassBase>> classes = std::move(classes_);
    classes_.clear();
    classes.clear();
    // The program's own count on each of its handles: a handle stays taken while
    // its program lives, so a script that overwrites a function's global slot
    // cannot free a handle that the program would later clear for someone else.
    for (const std::uint32_t handle : owned_handles_) handles.release(static_cast<std::int32_t>(handle));
    owned_handles_.clear();
    ReferenceClasses::give_back(*references_);
}

std::uint32_t ScriptVM::new_program_handle(std::uint32_t entry, ScriptedClassBase* class_object) {
    CountedTable<ProgramHandle>& handles = program_handles();
    const std::int32_t handle = handles.allocate();
    handles[handle] = ProgramHandle{this, entry, class_object};
    handles.retain(handle);
    owned_handles_.push_back(static_cast<std::uint32_t>(handle));
    return static_cast<std::uint32_t>(handle);
}

// ---- declarations ----

void ScriptVM::declare_import(Symbol name) {
    if (import_library_ == nullptr || !import_library_->has_member(name))
        throw QSError("Script error: Cant find object to import (" + name.text() + ")");
    globals_.push_back(import_library_->get_member(name));
}

void ScriptVM::declare_variable(Symbol name) {
    if (current_class_ != nullptr)
        current_class_->add_variable(name);
    else
        globals_.emplace_back();
}

void ScriptVM::declare_function(std::uint32_t entry, Symbol name) {
    if (current_class_ != nullptr) {
        current_class_->add_method(entry, name);
        return;
    }
    global_names_.add(name, static_cast<std::uint32_t>(globals_.size()));
    const std::uint32_t handle = new_program_handle(entry, nullptr);
    globals_.push_back(ScriptValue(ClassFunction::instance(), handle));
    function_entries_.add(name, entry);
}

void ScriptVM::begin_class(Symbol name) {
    if (current_class_ != nullptr) throw QSError("Internal error: Class declared inside a class");
    classes_.push_back(std::make_unique<ScriptedClassBase>(name.text(), *this));
    current_class_ = classes_.back().get();
    global_names_.add(name, static_cast<std::uint32_t>(globals_.size()));
    globals_.push_back(current_class_->factory_value());
}

void ScriptVM::end_class() {
    if (current_class_ == nullptr) throw QSError("Internal error: Class end outside a class");
    current_class_ = nullptr;
}

// ---- the program as a library ----

bool ScriptVM::has_member(Symbol id) { return global_names_.find(id) >= 0; }

ScriptValue ScriptVM::make_value() { return ScriptValue(ScriptedLibrary::instance(), own_handle_); }

ScriptValue ScriptVM::get_member(Symbol id) {
    const std::int32_t position = global_names_.find(id);
    if (position < 0) return ScriptValue();
    const std::uint32_t slot = global_names_.value_at(position);
    return slot < globals_.size() ? globals_[slot] : ScriptValue();
}

std::int64_t ScriptVM::function_entry(Symbol id) {
    const std::int32_t position = function_entries_.find(id);
    if (position < 0) return -1;
    return function_entries_.value_at(position);
}

// ---- references ----

namespace {

// Sets whose program has gone, ready for the next program. Never destroyed: a
// reference value may still name a set at exit.
std::vector<ScriptVM::ReferenceClasses*>& free_reference_classes() {
    static auto& sets = *new std::vector<ScriptVM::ReferenceClasses*>;
    return sets;
}

ScriptVM& program_of(const ScriptVM::ReferenceClasses& owner) {
    if (owner.program == nullptr) throw QSError("Program containing variable has been destroyed");
    return *owner.program;
}

}  // namespace

ScriptVM::ReferenceClasses& ScriptVM::ReferenceClasses::acquire(ScriptVM& program) {
    std::vector<ReferenceClasses*>& sets = free_reference_classes();
    ReferenceClasses* classes = nullptr;
    if (sets.empty()) {
        classes = new ReferenceClasses;
    } else {
        classes = sets.back();
        sets.pop_back();
    }
    classes->program = &program;
    return *classes;
}

void ScriptVM::ReferenceClasses::give_back(ReferenceClasses& classes) {
    classes.program = nullptr;
    free_reference_classes().push_back(&classes);
}

namespace {

ScriptValue& local_slot(std::uint32_t index) {
    ScriptVM::FixedStack& locals = ScriptVM::local_stack();
    if (index >= locals.size()) throw QSError("Internal error: Local slot outside the frame");
    return locals[index];
}

}  // namespace

ScriptValue ScriptVM::ReferenceClasses::Local::make_value(std::uint32_t data) { return local_slot(data); }

void ScriptVM::ReferenceClasses::Local::assign(std::uint32_t data, ScriptValue value) {
    local_slot(data) = std::move(value);
}

std::string ScriptVM::ReferenceClasses::Local::type_name(std::uint32_t) { return "<local reference>"; }

ScriptValue& ScriptVM::ReferenceClasses::Member::slot(std::uint32_t data) {
    ScriptVM& program = program_of(owner_);
    if (program.current_class_ == nullptr) throw QSError("Internal error: No method is running");
    return program.current_class_->member_slot(data, program.current_class_->current_instance);
}

ScriptValue ScriptVM::ReferenceClasses::Member::make_value(std::uint32_t data) { return slot(data); }

void ScriptVM::ReferenceClasses::Member::assign(std::uint32_t data, ScriptValue value) {
    slot(data) = std::move(value);
}

std::string ScriptVM::ReferenceClasses::Member::type_name(std::uint32_t) { return "<member reference>"; }

ScriptValue& ScriptVM::ReferenceClasses::Global::slot(std::uint32_t data) {
    ScriptVM& program = program_of(owner_);
    if (data >= program.globals_.size()) throw QSError("Internal error: Global slot out of range");
    return program.globals_[data];
}

ScriptValue ScriptVM::ReferenceClasses::Global::make_value(std::uint32_t data) { return slot(data); }

void ScriptVM::ReferenceClasses::Global::assign(std::uint32_t data, ScriptValue value) {
    slot(data) = std::move(value);
}

std::string ScriptVM::ReferenceClasses::Global::type_name(std::uint32_t) { return "<global reference>"; }

}  // namespace ost::script
