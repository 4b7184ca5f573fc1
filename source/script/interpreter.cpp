// The interpreter: a loop over the one-byte opcodes, on stacks shared by every
// program. Code is outside input (a compiled file may be hostile), so every operand
// read, jump, slot index and stack access is checked against its bounds and fails
// with a script error instead of reaching outside the code, the stacks or the
// tables.
//
// Speed comes from fast paths for what scripts do most (numbers, booleans, the
// program's own variables, calls from script to script) that give exactly what the
// general paths through the values' classes give, and from a constant followed by
// the operation that uses it, or a comparison followed by a conditional jump, being
// done in one step. The checks stay on every path.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <string>
#include <string_view>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_vm.h"
#include "ostrelx/script/scripted_class.h"
#include "vm_references.h"

namespace ost::script {

static_assert(std::endian::native == std::endian::little, "operands are read as little-endian words");

namespace {

struct CallSiteRecord {
    const std::uint8_t* positions[ScriptVM::max_call_sites];
    std::uint32_t count;
};

// The machine state. Constant-initialised and never destroyed: the stacks are
// empty whenever no run is in progress, and values released during static
// destruction could reach classes and tables that are already gone.
constinit ScriptVM::FixedStack value_stack_storage;
constinit ScriptVM::FixedStack local_stack_storage;
constinit CallSiteRecord call_site_record{};

// Names are interned into ids below 2^24: the resolved operand keeps the id in
// its three upper bytes.
constexpr std::int32_t max_resolved_id = 1 << 24;
// A name operand's length, text and zero byte, must fit its length byte.
constexpr std::size_t max_operand_length = 255;
constexpr std::size_t min_operand_length = 5;

// The bytes after a push_local opcode of the sequence push_local x, push_number k,
// operation: x's slot, the constant's opcode and word, and the operation.
constexpr std::ptrdiff_t local_constant_operation_length = 7;
// The bytes after a push_local_reference opcode of the sequence
// push_local_reference x, push_local x, push_number k, arithmetic, assign.
constexpr std::ptrdiff_t local_update_length = 10;

[[noreturn]] void fail(const char* message) { throw QSError(message); }

// `verified`: the code has passed verify_compiled_code, which guarantees that every
// operand of an instruction lies inside the code.
template <typename T, bool verified = false>
T read_operand(const std::uint8_t* position, const std::uint8_t* end) {
    if constexpr (!verified) {
        if (static_cast<std::size_t>(end - position) < sizeof(T))
            fail("Internal error: Operand runs past the end of the code");
    }
    T value;
    std::memcpy(&value, position, sizeof value);
    return value;
}

// The text of a string constant and the operand's length.
std::string_view read_text(const std::uint8_t* position, const std::uint8_t* end, std::size_t& length) {
    const std::size_t room = static_cast<std::size_t>(end - position);
    const void* zero = std::memchr(position, 0, room);
    if (room < min_operand_length || zero == nullptr)
        fail("Internal error: Text operand runs past the end of the code");
    const std::size_t text_length = static_cast<const std::uint8_t*>(zero) - position;
    length = std::max(text_length + 1, min_operand_length);
    if (length > room) fail("Internal error: Text operand runs past the end of the code");
    return {reinterpret_cast<const char*>(position), text_length};
}

}  // namespace

std::uint32_t ScriptVM::nesting_depth_ = 0;

void ScriptVM::FixedStack::throw_overflow() { throw QSError("Script stack overflow"); }

ScriptVM::FixedStack& ScriptVM::value_stack() { return value_stack_storage; }

ScriptVM::FixedStack& ScriptVM::local_stack() { return local_stack_storage; }

std::span<const std::uint8_t* const> ScriptVM::call_sites() {
    return {call_site_record.positions, call_site_record.count};
}

ScriptArguments& ScriptVM::shared_arguments() {
    static ScriptArguments& arguments = *new ScriptArguments;
    return arguments;
}

namespace {

// Reads a name operand at `position` and moves past it. The first time it runs,
// the text is interned and the operand rewritten in place: its first four bytes
// become id * 256 (so the first byte is 0) and its fifth the operand's length.
Symbol read_name(std::uint8_t* code, const std::uint8_t* end, const std::uint8_t*& position) {
    std::uint8_t* const operand = code + (position - code);
    const std::size_t room = static_cast<std::size_t>(end - position);
    if (room < min_operand_length) fail("Internal error: Name operand runs past the end of the code");
    if (operand[0] != 0) {
        const void* zero = std::memchr(operand, 0, std::min(room, max_operand_length));
        if (zero == nullptr) fail("Internal error: Name operand is not terminated");
        const std::size_t text_length = static_cast<const std::uint8_t*>(zero) - operand;
        const std::size_t length = std::max(text_length + 1, min_operand_length);
        const Symbol id(std::string_view(reinterpret_cast<const char*>(operand), text_length));
        if (id.id() < 0 || id.id() >= max_resolved_id) fail("Internal error: Too many names to resolve");
        const std::uint32_t word = static_cast<std::uint32_t>(id.id()) << 8;
        std::memcpy(operand, &word, sizeof word);
        operand[4] = static_cast<std::uint8_t>(length);
        position += length;
        return id;
    }
    std::uint32_t word;
    std::memcpy(&word, operand, sizeof word);
    const std::size_t length = operand[4];
    if (length < min_operand_length || length > room) fail("Internal error: Bad name operand");
    position += length;
    return Symbol(static_cast<std::int32_t>(word >> 8));
}

}  // namespace

namespace {

// The interpreter's small helpers are lambdas inside its loop function, which is
// too large for GCC to inline them all by itself.
#define INLINE_HELPER __attribute__((always_inline))

bool is_arithmetic(Opcode opcode) { return opcode >= Opcode::add && opcode <= Opcode::div; }

bool is_comparison(Opcode opcode) { return opcode >= Opcode::lt && opcode <= Opcode::ne; }

// What the number class's add, sub, mul and div give for two numbers, in their
// operand order.
inline float number_arithmetic(Opcode operation, float left, float right) {
    switch (operation) {
        case Opcode::add:
            return right + left;
        case Opcode::sub:
            return left - right;
        case Opcode::mul:
            // The right operand's multiply, with the left one as its operand.
            return left * right;
        default:
            // Division by zero gives 0.
            return right == 0.0f ? 0.0f : left / right;
    }
}

// What the comparisons give for two numbers, all made from the number class's
// ordering: NaN is neither less nor greater, so it "equals" every number.
inline bool number_comparison(Opcode operation, float left, float right, std::uint32_t left_word,
                              std::uint32_t right_word) {
    switch (operation) {
        case Opcode::lt:
            return left < right;
        case Opcode::le:
            return !(right < left);
        case Opcode::eq:
            return left_word == right_word || (!(left < right) && !(right < left));
        case Opcode::ge:
            return !(left < right);
        case Opcode::gt:
            return right < left;
        default:
            return left < right || right < left;
    }
}

// ---- the slow paths, kept out of the interpreter's loop so that the compiler keeps
// its fast paths inline: string constants, conversions, calls, and operations on
// values other than numbers, which ask the values' classes ----

[[gnu::noinline]] void push_string(const std::uint8_t*& pc, const std::uint8_t* end) {
    std::size_t length = 0;
    const std::string_view text = read_text(pc, end, length);
    pc += length;
    value_stack_storage.push(string_value(std::string(text)));
}

[[gnu::noinline]] void convert(Opcode opcode) {
    ScriptValue& value = value_stack_storage.top();
    switch (opcode) {
        case Opcode::cnv_number:
            value = number_value(value.to_number());
            break;
        case Opcode::cnv_string:
            value = string_value(value.to_string());
            break;
        case Opcode::cnv_boolean:
            value = boolean_value(value.to_boolean());
            break;
        default:
            value = number_value(0.0f - value.to_number());
            break;
    }
}

[[gnu::noinline]] void operate(Opcode opcode) {
    ScriptVM::FixedStack& values = value_stack_storage;
    // The left operand stays in its stack entry, which nested runs never move:
    // they only add above it.
    const ScriptValue right = values.pop();
    ScriptValue& left = values.top();
    switch (opcode) {
        case Opcode::add:
            left = left.add(right);
            break;
        case Opcode::sub:
            left = left.subtract(right);
            break;
        case Opcode::mul:
            // A number on the left lets the right operand's class multiply, so
            // that 2 * v reaches v's multiplication as v * 2 does.
            if (&left.type() == &ClassNumber::instance())
                left = right.multiply(left);
            else
                left = left.multiply(right);
            break;
        case Opcode::div:
            left = left.divide(right);
            break;
        case Opcode::mod: {
            const float divisor = right.to_number();
            left = number_value(std::fmod(left.to_number(), divisor));
            break;
        }
        default: {
            // Plain number arithmetic; the right operand converts first.
            const float r = right.to_number();
            const float l = left.to_number();
            float result = 0.0f;
            if (opcode == Opcode::number_add)
                result = l + r;
            else if (opcode == Opcode::number_sub)
                result = l - r;
            else if (opcode == Opcode::number_mul)
                result = l * r;
            else
                result = l / r;
            left = number_value(result);
            break;
        }
    }
}

[[gnu::noinline]] void compare(Opcode opcode) {
    ScriptVM::FixedStack& values = value_stack_storage;
    const ScriptValue right = values.pop();
    ScriptValue& left = values.top();
    bool result = false;
    switch (opcode) {
        case Opcode::lt:
            result = left.less(right);
            break;
        case Opcode::le:
            result = !right.less(left);
            break;
        case Opcode::eq:
            result = (&left.type() == &right.type() && left.data() == right.data()) ||
                     (!left.less(right) && !right.less(left));
            break;
        case Opcode::ge:
            result = !left.less(right);
            break;
        case Opcode::gt:
            result = right.less(left);
            break;
        default:
            result = left.less(right) || right.less(left);
            break;
    }
    left = boolean_value(result);
}

[[gnu::noinline]] void assign_to_place() {
    ScriptVM::FixedStack& values = value_stack_storage;
    ScriptValue value = values.pop();
    const ScriptValue place = values.pop();
    place.assign(std::move(value));
}

[[gnu::noinline]] bool pop_truth() {
    const ScriptValue condition = value_stack_storage.pop();
    return condition.is_true();
}

[[gnu::noinline]] void call_value(std::uint32_t argument_count) {
    ScriptVM::FixedStack& locals = local_stack_storage;
    // Held here while it runs: the call may drop every other value of it.
    const ScriptValue callee = value_stack_storage.pop();
    ScriptClass* const type = &callee.type();
    // Script functions and methods take their arguments where the call
    // instructions left them, at the top of the local stack.
    if (type == &ScriptVM::ClassFunction::instance()) {
        ScriptVM::ClassFunction::run(callee.data(), {}, argument_count);
        return;
    }
    if (type == &ScriptVM::ClassMethod::instance()) {
        ScriptVM::ClassMethod::run(callee.data(), {}, argument_count);
        return;
    }
    // Any other callee reads them from the shared argument list.
    ScriptArguments& call_arguments = ScriptVM::shared_arguments();
    call_arguments.clear();
    const std::uint32_t first = locals.size() - argument_count;
    for (std::uint32_t i = first; i < locals.size(); ++i) call_arguments.push_back(std::move(locals[i]));
    locals.resize(first);
    value_stack_storage.push(type->call(callee.data(), call_arguments));
    call_arguments.clear();
}

}  // namespace

void ScriptVM::execute(std::uint32_t offset, const ScriptArguments& arguments, std::uint32_t result_count) {
    run_frame(offset, arguments, 0, result_count);
}

void ScriptVM::run_frame(std::uint32_t offset, std::span<const ScriptValue> arguments,
                         std::uint32_t arguments_in_place, std::uint32_t result_count) {
    if (nesting_depth_ >= max_nesting_depth) throw QSError("Abnormal script call stack depth.");
    // Call-site records of failed calls stay for the error report of the run that
    // failed; a new outermost run starts a new record.
    if (nesting_depth_ == 0) call_site_record.count = 0;
    ++nesting_depth_;

    FixedStack& values = value_stack_storage;
    FixedStack& locals = local_stack_storage;
    const std::uint32_t value_base = values.size();
    const std::uint32_t local_mark = locals.size() - arguments_in_place;
    const std::uint32_t saved_frame_base = frame_base_;
    frame_base_ = local_mark;

    const std::uint8_t* position = code_;
    auto unwind = [&] {
        values.resize(value_base);
        locals.resize(local_mark);
        frame_base_ = saved_frame_base;
        --nesting_depth_;
    };
    try {
        if (result_count > FixedStack::capacity - value_base) fail("Script stack overflow");
        for (const ScriptValue& argument : arguments) locals.push(argument);
        if (offset >= code_size_) fail("Internal error: Code offset outside the code");
        position = code_ + offset;
        if (body_instructions_.empty()) {
            run<false>(position, value_base);
        } else {
            // Verified code starts only on an instruction of a function body: a
            // run from anywhere else could decode operand bytes as instructions
            // (and rewrite them as names) under the checks that verification
            // lets the fast loop leave out.
            if (!body_instructions_[offset]) fail("Internal error: Code offset is not an instruction");
            run<true>(position, value_base);
        }
        values.resize(value_base + result_count);
    } catch (const QSError& error) {
        unwind();
        throw VMError(error.what(), position);
    } catch (...) {
        unwind();
        throw;
    }
    locals.resize(local_mark);
    frame_base_ = saved_frame_base;
    --nesting_depth_;
}

template <bool verified>
void ScriptVM::run(const std::uint8_t*& position, std::uint32_t value_base) {
    FixedStack& values = value_stack_storage;
    FixedStack& locals = local_stack_storage;
    // Fixed for the whole run: nested runs put frame_base_ back before they return.
    const std::uint8_t* const code = code_;
    const std::uint32_t code_size = code_size_;
    const std::uint8_t* const end = code + code_size;
    const std::uint32_t frame_base = frame_base_;
    // The instruction position. An error hands it back to the caller through
    // `position`, so that the error knows where it arose: it stands just past the
    // opcode while an instruction works, and past its operand for the
    // instructions that read a name or text first.
    const std::uint8_t* pc = position;
    Opcode opcode = Opcode::return_;
    // The classes that the fast paths recognise by address. Numbers, booleans and
    // the references to this program's variables are most of what scripts move
    // around; the fast paths give exactly what the classes' own operations give,
    // without their virtual calls and copies. Everything else goes to the slow
    // paths, which ask the values' classes.
    ScriptClass& number_class = ClassNumber::instance();
    ScriptClass& boolean_class = ClassBoolean::instance();
    ReferenceClasses& references = *references_;

    auto need = [&](std::uint32_t count) INLINE_HELPER {
        if (values.size() - value_base < count) fail("Internal error: Value stack underflow");
    };
    auto jump = [&](std::uint32_t target) INLINE_HELPER {
        if constexpr (!verified) {
            if (target >= code_size) fail("Internal error: Jump outside the code");
        }
        pc = code + target;
    };
    auto local_index = [&]() INLINE_HELPER -> std::uint32_t {
        const std::uint32_t index = frame_base + read_operand<std::uint8_t, verified>(pc, end);
        if (index >= locals.size()) fail("Internal error: Local slot outside the frame");
        return index;
    };
    auto global_index = [&]() -> std::uint16_t {
        const std::uint16_t index = read_operand<std::uint16_t, verified>(pc, end);
        if (index >= globals_.size()) fail("Internal error: Global slot out of range");
        return index;
    };
    auto running_class = [&]() -> ScriptedClassBase& {
        if (current_class_ == nullptr) fail("Internal error: No method is running");
        return *current_class_;
    };
    auto is_number = [&](const ScriptValue& value) { return &value.type() == &number_class; };
    auto number_of = [](const ScriptValue& value) { return ClassNumber::float_of(value.data()); };
    // The operands of a binary operation on top of the stack, both numbers.
    auto numbers_on_top = [&]() INLINE_HELPER { return is_number(values.top()) && is_number(values.below_top()); };
    // Verified code never ends after an instruction that looks ahead: its bodies
    // end in a return or an unconditional jump.
    auto next_is = [&](Opcode next) INLINE_HELPER {
        return (verified || pc < end) && static_cast<Opcode>(*pc) == next;
    };

    // A conditional jump's decision. When it falls through to an unconditional
    // jump, as every loop and if does, that jump is taken here too.
    auto branch = [&](bool taken) INLINE_HELPER {
        const auto target = read_operand<std::uint32_t, verified>(pc, end);
        if (taken) {
            jump(target);
            return;
        }
        pc += sizeof target;
        if (next_is(Opcode::bra)) {
            ++pc;
            jump(read_operand<std::uint32_t, verified>(pc, end));
        }
    };
    // Hands a comparison's result on: straight to a conditional jump that follows
    // it, without making the boolean, or else onto the stack.
    auto hand_on = [&](bool result) INLINE_HELPER {
        const bool jump_if_true = next_is(Opcode::brif);
        if (jump_if_true || next_is(Opcode::brifn)) {
            ++pc;
            branch(result == jump_if_true);
        } else {
            values.emplace(boolean_class, result ? 1 : 0);
        }
    };
    // The slot that a reference to a variable of this program stands for, checked
    // as the reference classes check it, or null for any other value.
    auto referenced_slot = [&](const ScriptValue& place) INLINE_HELPER -> ScriptValue* {
        ScriptClass* const type = &place.type();
        const std::uint32_t index = place.data();
        if (type == &references.local) {
            if (index >= locals.size()) fail("Internal error: Local slot outside the frame");
            return &locals[index];
        }
        if (type == &references.member) return &running_class().member_slot(index, current_class_->current_instance);
        if (type == &references.global) {
            if (index >= globals_.size()) fail("Internal error: Global slot out of range");
            return &globals_[index];
        }
        return nullptr;
    };

    // Each handler ends by going straight to the next instruction's handler
    // (GCC's labels as values): an indirect jump of its own in every handler
    // predicts far better than the one shared jump of a switch. No handler keeps
    // an object that needs destroying across NEXT_INSTRUCTION. The table has an
    // entry for every byte, so an opcode needs no range check: the ones past the
    // last instruction go to op_invalid.
#define INVALID_4 &&op_invalid, &&op_invalid, &&op_invalid, &&op_invalid
#define INVALID_16 INVALID_4, INVALID_4, INVALID_4, INVALID_4
    static const void* const handlers[256] = {
        &&op_return,          &&op_declaration,         &&op_declaration,     &&op_declaration,
        &&op_declaration,     &&op_declaration,         &&op_push_number,     &&op_push_string,
        &&op_push_true,       &&op_push_false,          &&op_push_void,       &&op_push_this,
        &&op_push_global,     &&op_push_global_reference, &&op_push_member,   &&op_push_member_reference,
        &&op_push_local,      &&op_push_local_reference, &&op_convert,        &&op_convert,
        &&op_convert,         &&op_pop,                 &&op_arithmetic,      &&op_arithmetic,
        &&op_arithmetic,      &&op_arithmetic,          &&op_other_arithmetic, &&op_convert,
        &&op_other_arithmetic, &&op_other_arithmetic,   &&op_other_arithmetic, &&op_other_arithmetic,
        &&op_pop,             &&op_comparison,          &&op_comparison,      &&op_comparison,
        &&op_comparison,      &&op_comparison,          &&op_comparison,      &&op_resize_local,
        &&op_assign,          &&op_bra,                 &&op_conditional,     &&op_conditional,
        &&op_member,          &&op_call,                &&op_param,           &&op_deref,
        // 48 to 255
        INVALID_16, INVALID_16, INVALID_16, INVALID_16, INVALID_16, INVALID_16, INVALID_16,
        INVALID_16, INVALID_16, INVALID_16, INVALID_16, INVALID_16, INVALID_16};
#undef INVALID_16
#undef INVALID_4
    static_assert(static_cast<std::uint8_t>(Opcode::deref) == 47 && 48 + 13 * 16 == 256);

#define NEXT_INSTRUCTION()                                                          \
    do {                                                                            \
        if (!verified && pc >= end) fail("Internal error: Code runs past its end"); \
        opcode = static_cast<Opcode>(*pc++);                                        \
        goto* handlers[static_cast<std::uint8_t>(opcode)];                          \
    } while (false)

    try {
        NEXT_INSTRUCTION();

    op_return:
        return;

    op_declaration:
        run_declaration(opcode, pc);
        NEXT_INSTRUCTION();

    // ---- constants and variables ----
    op_push_number: {
        const auto word = read_operand<std::uint32_t, verified>(pc, end);
        pc += sizeof word;
        // A constant that the next instruction works with a number, as in x + 1
        // or i < n, goes into it without a trip over the stack.
        if ((verified || pc < end) && values.size() > value_base && is_number(values.top())) {
            const auto next = static_cast<Opcode>(*pc);
            const float left = number_of(values.top());
            const float right = ClassNumber::float_of(word);
            if (is_arithmetic(next)) {
                ++pc;
                const float number = number_arithmetic(next, left, right);
                values.replace_uncounted_top(number_class, std::bit_cast<std::uint32_t>(number));
                NEXT_INSTRUCTION();
            }
            if (is_comparison(next)) {
                ++pc;
                const bool result = number_comparison(next, left, right, values.top().data(), word);
                values.discard_uncounted(1);
                hand_on(result);
                NEXT_INSTRUCTION();
            }
        }
        values.emplace(number_class, word);
        NEXT_INSTRUCTION();
    }
    op_push_string:
        push_string(pc, end);
        NEXT_INSTRUCTION();
    op_push_true:
        values.emplace(boolean_class, 1);
        NEXT_INSTRUCTION();
    op_push_false:
        values.emplace(boolean_class, 0);
        NEXT_INSTRUCTION();
    op_push_void:
        values.emplace(void_class(), 0);
        NEXT_INSTRUCTION();
    op_push_this:
        values.push(running_class().this_value());
        NEXT_INSTRUCTION();
    op_push_global:
        values.push(globals_[global_index()]);
        pc += 2;
        NEXT_INSTRUCTION();
    op_push_global_reference:
        values.emplace(references.global, global_index());
        pc += 2;
        NEXT_INSTRUCTION();
    op_push_member: {
        ScriptedClassBase& running = running_class();
        values.push(running.member_slot(read_operand<std::uint8_t, verified>(pc, end), running.current_instance));
        pc += 1;
        NEXT_INSTRUCTION();
    }
    op_push_member_reference:
        running_class();
        values.emplace(references.member, read_operand<std::uint8_t, verified>(pc, end));
        pc += 1;
        NEXT_INSTRUCTION();
    op_push_local: {
        ScriptValue& local = locals[local_index()];
        // A number local followed by a number constant and the operation that uses
        // them, as in i < n or x * 2, is done in one step.
        if (is_number(local) && end - pc >= local_constant_operation_length &&
            static_cast<Opcode>(pc[1]) == Opcode::push_number) {
            const auto next = static_cast<Opcode>(pc[6]);
            const float left = number_of(local);
            const auto word = read_operand<std::uint32_t, true>(pc + 2, end);
            const float right = ClassNumber::float_of(word);
            if (is_arithmetic(next)) {
                pc += local_constant_operation_length;
                values.emplace(number_class, std::bit_cast<std::uint32_t>(number_arithmetic(next, left, right)));
                NEXT_INSTRUCTION();
            }
            if (is_comparison(next)) {
                pc += local_constant_operation_length;
                hand_on(number_comparison(next, left, right, local.data(), word));
                NEXT_INSTRUCTION();
            }
        }
        values.push(local);
        pc += 1;
        NEXT_INSTRUCTION();
    }
    op_push_local_reference: {
        const std::uint32_t index = local_index();
        // x := x + 1 and its like on a number local: the local is updated in place,
        // without the reference, the copy, the constant and the assignment passing
        // over the stack.
        if (end - pc >= local_update_length && is_number(locals[index]) &&
            static_cast<Opcode>(pc[1]) == Opcode::push_local && pc[2] == pc[0] &&
            static_cast<Opcode>(pc[3]) == Opcode::push_number && is_arithmetic(static_cast<Opcode>(pc[8])) &&
            static_cast<Opcode>(pc[9]) == Opcode::assign) {
            const float number = number_arithmetic(static_cast<Opcode>(pc[8]), number_of(locals[index]),
                                                   ClassNumber::float_of(read_operand<std::uint32_t, true>(pc + 4, end)));
            locals.replace_uncounted(index, number_class, std::bit_cast<std::uint32_t>(number));
            pc += local_update_length;
            NEXT_INSTRUCTION();
        }
        values.emplace(references.local, index);
        pc += 1;
        NEXT_INSTRUCTION();
    }

    // ---- conversions and negation ----
    op_convert:
        need(1);
        convert(opcode);
        NEXT_INSTRUCTION();
    op_pop:
        need(1);
        values.drop();
        NEXT_INSTRUCTION();

    // ---- arithmetic and comparisons: two numbers here, the rest asked of the
    // operands' classes ----
    op_arithmetic:
        need(2);
        if (numbers_on_top()) {
            const float number = number_arithmetic(opcode, number_of(values.below_top()), number_of(values.top()));
            values.discard_uncounted(1);
            values.replace_uncounted_top(number_class, std::bit_cast<std::uint32_t>(number));
        } else {
            operate(opcode);
        }
        NEXT_INSTRUCTION();
    op_other_arithmetic:
        need(2);
        operate(opcode);
        NEXT_INSTRUCTION();
    op_comparison:
        need(2);
        if (numbers_on_top()) {
            const bool result = number_comparison(opcode, number_of(values.below_top()), number_of(values.top()),
                                                  values.below_top().data(), values.top().data());
            values.discard_uncounted(2);
            hand_on(result);
        } else {
            compare(opcode);
        }
        NEXT_INSTRUCTION();

    // ---- frames, places and control ----
    op_resize_local:
        locals.resize(frame_base + read_operand<std::uint8_t, verified>(pc, end));
        pc += 1;
        NEXT_INSTRUCTION();
    op_assign:
        need(2);
        if (ScriptValue* slot = referenced_slot(values.below_top())) {
            values.pop_into(*slot);
            // The reference itself keeps no counts.
            values.discard_uncounted(1);
        } else {
            assign_to_place();
        }
        NEXT_INSTRUCTION();
    op_bra:
        jump(read_operand<std::uint32_t, verified>(pc, end));
        NEXT_INSTRUCTION();
    op_conditional: {
        need(1);
        // A boolean's truth is its word; other values ask their class.
        bool truth = false;
        if (&values.top().type() == &boolean_class) {
            truth = values.top().data() != 0;
            values.discard_uncounted(1);
        } else {
            truth = pop_truth();
        }
        branch(truth == (opcode == Opcode::brif));
        NEXT_INSTRUCTION();
    }
    op_member: {
        const Symbol name = read_name(code_, end, pc);
        need(1);
        ScriptValue& value = values.top();
        value = value.member(name, true);
        NEXT_INSTRUCTION();
    }
    op_call: {
        const auto argument_count = read_operand<std::uint8_t, verified>(pc, end);
        need(1);
        if (locals.size() - frame_base < argument_count) fail("Internal error: Call arguments missing");
        if (call_site_record.count >= max_call_sites) fail("Script call stack overflow");
        call_site_record.positions[call_site_record.count++] = pc - 1;
        call_value(argument_count);
        if (call_site_record.count > 0) --call_site_record.count;
        pc += 1;
        NEXT_INSTRUCTION();
    }
    op_param:
        need(1);
        values.pop_onto(locals);
        NEXT_INSTRUCTION();
    op_deref: {
        need(1);
        ScriptValue& value = values.top();
        // Numbers and booleans are their own values.
        if (!is_number(value) && &value.type() != &boolean_class) {
            if (const ScriptValue* slot = referenced_slot(value))
                value = *slot;
            else
                value = value.make_value();
        }
        NEXT_INSTRUCTION();
    }
    op_invalid:
        fail("Internal error: Invalid opcode");
    } catch (...) {
        position = pc;
        throw;
    }
#undef NEXT_INSTRUCTION
}

#undef INLINE_HELPER

[[gnu::noinline]] void ScriptVM::run_declaration(Opcode opcode, const std::uint8_t*& pc) {
    const std::uint8_t* const end = code_ + code_size_;
    switch (opcode) {
        case Opcode::declare_import:
            declare_import(read_name(code_, end, pc));
            break;
        case Opcode::declare_variable:
            declare_variable(read_name(code_, end, pc));
            break;
        case Opcode::declare_function: {
            const auto entry = read_operand<std::uint32_t>(pc, end);
            const std::uint8_t* name_position = pc + sizeof entry;
            const Symbol name = read_name(code_, end, name_position);
            pc = name_position;
            declare_function(entry, name);
            break;
        }
        case Opcode::begin_class:
            begin_class(read_name(code_, end, pc));
            break;
        default:
            end_class();
            break;
    }
}

}  // namespace ost::script
