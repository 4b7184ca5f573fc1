#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/counted_table.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/id_list.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/utility/symbol_table.h"

// The virtual machine of the script language: one loaded program (its code, its
// global slots, its functions and its classes) and the interpreter that runs its
// byte code on process-wide stacks.
//
// The code of a program opens with its declaration header (opcodes 1 to 5, closed
// by a return), which the program runs once when it is set up; the bodies of its
// functions and methods follow and run as nested interpreter runs whenever their
// function or method values are called.
namespace ost::script {

// A script error raised inside a running program: the message of the value
// operation that failed and the code position at which it failed (just past the
// opcode byte, or past the name or text operand for the instructions that read one
// first). It is no QSError, so enclosing runs let it pass and the innermost
// position survives.
class VMError : public QSBaseError {
public:
    VMError(const std::string& message, const std::uint8_t* position) : QSBaseError(message), position_(position) {}

    const std::uint8_t* position() const { return position_; }

private:
    const std::uint8_t* position_;
};

class ScriptVM : public Library {
public:
    class FixedStack;
    class ScriptedClassBase;
    class ClassFunction;
    class ScriptedClassFactory;
    class ScriptedLibrary;
    class ClassMethod;
    class ClassInstance;
    class ReferenceClasses;
    struct ProgramHandle;
    struct MethodHandle;
    struct InstanceHandle;

    // Runs never nest deeper than this.
    static constexpr std::uint32_t max_nesting_depth = 60;
    static constexpr std::uint32_t max_call_sites = 5000;

    // Sets the program up on `code` (not owned; it must stay writable, outlive the
    // program and serve no other program, since name operands are rewritten in place
    // the first time they run) and runs its declaration header. `import_library` answers the program's
    // imports; it is not owned and may be null when the program imports nothing.
    // Raises VMError when the header fails; nothing of the program is left then.
    ScriptVM(std::uint8_t* code, std::uint32_t code_size, Library* import_library);
    // Every function, class, method and object value that outlives the program
    // reports its program as destroyed from now on.
    ~ScriptVM() override;
    ScriptVM(const ScriptVM&) = delete;
    ScriptVM& operator=(const ScriptVM&) = delete;

    // Runs the code from `offset` until a return and leaves exactly
    // `result_count` values on the value stack above the count it found there
    // (void values for those the run did not leave). The arguments are copied into
    // the new frame before anything runs. When the run fails, the stacks are cut
    // back to what the run found.
    void execute(std::uint32_t offset, const ScriptArguments& arguments, std::uint32_t result_count);

    // Library: the program's global functions and classes by name.
    bool has_member(Symbol id) override;
    // The library value that stands for the whole program.
    ScriptValue make_value() override;
    // A copy of the global function or class of that name, or the void value.
    ScriptValue get_member(Symbol id) override;

    // The code offset of the global function of that name, or -1.
    std::int64_t function_entry(Symbol id);

    std::uint8_t* code() const { return code_; }
    std::uint32_t code_size() const { return code_size_; }
    Library* import_library() const { return import_library_; }
    const std::vector<ScriptValue>& globals() const { return globals_; }
    const std::vector<std::unique_ptr<ScriptedClassBase>>& classes() const { return classes_; }
    ScriptedClassBase* current_class() const { return current_class_; }
    std::uint32_t own_handle() const { return own_handle_; }
    const std::vector<std::uint32_t>& owned_handles() const { return owned_handles_; }

    // ---- process-wide machine state ----

    static FixedStack& value_stack();
    static FixedStack& local_stack();
    // The position of each call instruction whose callee is still running,
    // innermost last, and the records of calls that failed during the current
    // outermost run (they stay for the script call stack of an error report).
    static std::span<const std::uint8_t* const> call_sites();
    static std::uint32_t nesting_depth() { return nesting_depth_; }
    // The one argument list that every call instruction fills for its callee.
    static ScriptArguments& shared_arguments();

    // The process-wide handle tables behind function, class, library, method and
    // object values.
    static CountedTable<ProgramHandle>& program_handles();
    static CountedTable<MethodHandle>& method_handles();
    static CountedTable<InstanceHandle>& instance_handles();

private:
    // The header instructions.
    void declare_import(Symbol name);
    void declare_variable(Symbol name);
    void declare_function(std::uint32_t entry, Symbol name);
    void begin_class(Symbol name);
    void end_class();

    // A new program handle on this program, taken into owned_handles.
    std::uint32_t new_program_handle(std::uint32_t entry, ScriptedClassBase* class_object);
    void tear_down();

    // execute for a frame whose arguments are `arguments`, copied in, after the top
    // `arguments_in_place` entries of the local stack, which the frame takes over
    // as its first locals: a call instruction leaves its callee's arguments there,
    // so a call from script to script copies none. A frame that fails cuts the
    // local stack back below those entries too.
    void run_frame(std::uint32_t offset, std::span<const ScriptValue> arguments, std::uint32_t arguments_in_place,
                   std::uint32_t result_count);
    // The interpreter's loop over the instructions from `position` on. With
    // `verified`, the code has passed verify_compiled_code and the loop leaves out
    // the checks that verification already guarantees (operands and jump targets
    // inside the code, no run past the end of a body); every stack, slot and table
    // check stays.
    template <bool verified>
    void run(const std::uint8_t*& position, std::uint32_t value_base);
    // The declaration header's instructions, out of the interpreter's loop.
    void run_declaration(Opcode opcode, const std::uint8_t*& pc);

    Library* import_library_;
    IdList<std::uint32_t> function_entries_;
    IdList<std::uint32_t> global_names_;
    std::uint8_t* code_;
    std::uint32_t code_size_;
    std::vector<ScriptValue> globals_;
    // When the code passed verify_compiled_code before anything ran: the offsets of
    // the instructions after the header, where a run may start. Empty for code
    // that failed it, which runs with every check.
    std::vector<bool> body_instructions_;
    std::uint32_t frame_base_ = 0;
    ScriptedClassBase* current_class_ = nullptr;
    // Owned from the start of each class declaration on, in declaration order, so
    // that a header that fails half-way through a class leaves nothing behind.
    std::vector<std::unique_ptr<ScriptedClassBase>> classes_;
    std::vector<std::uint32_t> owned_handles_;
    std::uint32_t own_handle_ = 0;
    // The classes of the values that stand for a local, member or global slot.
    // They are process-wide objects handed to the program and marked dead when it
    // goes, so a reference value that outlives the program never reaches it.
    ReferenceClasses* references_;

    static std::uint32_t nesting_depth_;
};

// An array of 5000 script values of which the first `size` hold values. Every
// operation that would go past either end raises QSError instead.
class ScriptVM::FixedStack {
public:
    static constexpr std::uint32_t capacity = 5000;

    constexpr FixedStack() = default;
    FixedStack(const FixedStack&) = delete;
    FixedStack& operator=(const FixedStack&) = delete;

    std::uint32_t size() const { return count_; }
    ScriptValue& operator[](std::uint32_t index) { return entries()[index]; }
    ScriptValue& top() { return entries()[count_ - 1]; }
    ScriptValue& below_top() { return entries()[count_ - 2]; }

    void push(const ScriptValue& value) {
        check_room(1);
        value.copy_into(entries() + count_);
        ++count_;
    }
    void push(ScriptValue&& value) {
        check_room(1);
        new (entries() + count_) ScriptValue(std::move(value));
        ++count_;
    }
    // Pushes the value (type, data), made in its entry: no temporary to move from
    // and release.
    void emplace(ScriptClass& type, std::uint32_t data) {
        check_room(1);
        new (entries() + count_) ScriptValue(type, data);
        ++count_;
    }
    // Takes the top entry off; the caller owns it.
    ScriptValue pop() {
        ScriptValue& entry = top();
        ScriptValue value(std::move(entry));
        entry.~ScriptValue();
        --count_;
        return value;
    }
    // Releases the top entry.
    void drop() {
        // Lowered first: a release may run code that looks at the stack.
        --count_;
        entries()[count_].~ScriptValue();
    }
    // Moves the top entry into `slot`, which lies outside this stack, and releases
    // what the slot held (as a move assignment would, without its temporary).
    void pop_into(ScriptValue& slot) {
        --count_;
        ScriptValue& entry = entries()[count_];
        slot.swap(entry);
        entry.~ScriptValue();
    }
    // Moves the top entry onto the top of `other`.
    void pop_onto(FixedStack& other) {
        other.check_room(1);
        new (other.entries() + other.count_) ScriptValue(std::move(top()));
        ++other.count_;
        drop();
    }
    // Takes `count` entries, all values of classes that keep no counts, off the
    // top: with nothing to release, their destruction is skipped.
    void discard_uncounted(std::uint32_t count) { count_ -= count; }
    // Replaces the top entry, a value of a class that keeps no counts, with the
    // value (type, data): with nothing to release, the entry is simply made anew.
    void replace_uncounted_top(ScriptClass& type, std::uint32_t data) {
        new (entries() + count_ - 1) ScriptValue(type, data);
    }
    // Replaces the entry at `index`, a value of a class that keeps no counts, with
    // the value (type, data).
    void replace_uncounted(std::uint32_t index, ScriptClass& type, std::uint32_t data) {
        new (entries() + index) ScriptValue(type, data);
    }
    // Releases the entries from `size` up, or fills up to it with void values.
    void resize(std::uint32_t size) {
        if (size > capacity) throw_overflow();
        while (count_ > size) {
            // Lowered first: a release may run code that looks at the stack.
            --count_;
            entries()[count_].~ScriptValue();
        }
        while (count_ < size) {
            new (entries() + count_) ScriptValue();
            ++count_;
        }
    }

private:
    ScriptValue* entries() { return std::launder(reinterpret_cast<ScriptValue*>(storage_)); }
    void check_room(std::uint32_t more) {
        if (capacity - count_ < more) throw_overflow();
    }
    [[noreturn]] static void throw_overflow();

    alignas(ScriptValue) unsigned char storage_[capacity * sizeof(ScriptValue)]{};
    std::uint32_t count_ = 0;
};

}  // namespace ost::script
