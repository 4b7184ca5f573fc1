// The interpreter: one switch over the one-byte opcodes, on stacks shared by every
// program. Code is outside input (a compiled file may be hostile), so every operand
// read, jump, slot index and stack access is checked against its bounds and fails
// with a script error instead of reaching outside the code, the stacks or the
// tables.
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

[[noreturn]] void fail(const char* message) { throw QSError(message); }

template <typename T>
T read_operand(const std::uint8_t* position, const std::uint8_t* end) {
    if (static_cast<std::size_t>(end - position) < sizeof(T))
        fail("Internal error: Operand runs past the end of the code");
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

void ScriptVM::execute(std::uint32_t offset, const ScriptArguments& arguments, std::uint32_t result_count) {
    if (nesting_depth_ >= max_nesting_depth) throw QSError("Abnormal script call stack depth.");
    // Call-site records of failed calls stay for the error report of the run that
    // failed; a new outermost run starts a new record.
    if (nesting_depth_ == 0) call_site_record.count = 0;
    ++nesting_depth_;

    FixedStack& values = value_stack_storage;
    FixedStack& locals = local_stack_storage;
    const std::uint32_t value_base = values.size();
    const std::uint32_t local_mark = locals.size();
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
        run(position, value_base);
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

void ScriptVM::run(const std::uint8_t*& position, std::uint32_t value_base) {
    FixedStack& values = value_stack_storage;
    FixedStack& locals = local_stack_storage;
    const std::uint8_t* const end = code_ + code_size_;
    // The instruction position. An error hands it back to the caller through
    // `position`, so that the error knows where it arose: it stands just past the
    // opcode while an instruction works, and past its operand for the
    // instructions that read a name or text first.
    const std::uint8_t* pc = position;

    auto need = [&](std::uint32_t count) {
        if (values.size() - value_base < count) fail("Internal error: Value stack underflow");
    };
    auto jump = [&](std::uint32_t target) {
        if (target >= code_size_) fail("Internal error: Jump outside the code");
        pc = code_ + target;
    };
    auto local_index = [&]() -> std::uint32_t {
        const std::uint32_t index = frame_base_ + read_operand<std::uint8_t>(pc, end);
        if (index >= locals.size()) fail("Internal error: Local slot outside the frame");
        return index;
    };
    auto global_index = [&]() -> std::uint16_t {
        const std::uint16_t index = read_operand<std::uint16_t>(pc, end);
        if (index >= globals_.size()) fail("Internal error: Global slot out of range");
        return index;
    };
    auto running_class = [&]() -> ScriptedClassBase& {
        if (current_class_ == nullptr) fail("Internal error: No method is running");
        return *current_class_;
    };

    try {
        for (;;) {
            if (pc >= end) fail("Internal error: Code runs past its end");
            const auto opcode = static_cast<Opcode>(*pc++);
            switch (opcode) {
                case Opcode::return_:
                    return;

                // ---- the declaration header ----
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
                case Opcode::end_class:
                    end_class();
                    break;

                // ---- constants and variables ----
                case Opcode::push_number: {
                    const auto number = read_operand<float>(pc, end);
                    values.push(number_value(number));
                    pc += sizeof number;
                    break;
                }
                case Opcode::push_string: {
                    std::size_t length = 0;
                    const std::string_view text = read_text(pc, end, length);
                    pc += length;
                    values.push(string_value(std::string(text)));
                    break;
                }
                case Opcode::push_true:
                    values.push(boolean_value(true));
                    break;
                case Opcode::push_false:
                    values.push(boolean_value(false));
                    break;
                case Opcode::push_void:
                    values.push(ScriptValue());
                    break;
                case Opcode::push_this:
                    values.push(running_class().this_value());
                    break;
                case Opcode::push_global:
                    values.push(globals_[global_index()]);
                    pc += 2;
                    break;
                case Opcode::push_global_reference:
                    values.push(ScriptValue(references_->global, global_index()));
                    pc += 2;
                    break;
                case Opcode::push_member: {
                    ScriptedClassBase& running = running_class();
                    values.push(running.member(read_operand<std::uint8_t>(pc, end), running.current_instance));
                    pc += 1;
                    break;
                }
                case Opcode::push_member_reference:
                    running_class();
                    values.push(ScriptValue(references_->member, read_operand<std::uint8_t>(pc, end)));
                    pc += 1;
                    break;
                case Opcode::push_local:
                    values.push(locals[local_index()]);
                    pc += 1;
                    break;
                case Opcode::push_local_reference:
                    values.push(ScriptValue(references_->local, local_index()));
                    pc += 1;
                    break;

                // ---- conversions ----
                case Opcode::cnv_number: {
                    need(1);
                    ScriptValue& value = values.top();
                    value = number_value(value.to_number());
                    break;
                }
                case Opcode::cnv_string: {
                    need(1);
                    ScriptValue& value = values.top();
                    value = string_value(value.to_string());
                    break;
                }
                case Opcode::cnv_boolean: {
                    need(1);
                    ScriptValue& value = values.top();
                    value = boolean_value(value.to_boolean());
                    break;
                }
                case Opcode::pop:
                case Opcode::number_pop:
                    need(1);
                    values.resize(values.size() - 1);
                    break;

                // ---- arithmetic, asked of the operands' classes ----
                // The left operand stays in its stack entry, which nested runs never
                // move: they only add above it.
                case Opcode::add: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = left.add(right);
                    break;
                }
                case Opcode::sub: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = left.subtract(right);
                    break;
                }
                case Opcode::mul: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    // A number on the left lets the right operand's class multiply, so
                    // that 2 * v reaches v's multiplication as v * 2 does.
                    if (&left.type() == &ClassNumber::instance())
                        left = right.multiply(left);
                    else
                        left = left.multiply(right);
                    break;
                }
                case Opcode::div: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = left.divide(right);
                    break;
                }
                case Opcode::mod: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    const float divisor = right.to_number();
                    left = number_value(std::fmod(left.to_number(), divisor));
                    break;
                }
                case Opcode::negate: {
                    need(1);
                    ScriptValue& value = values.top();
                    value = number_value(0.0f - value.to_number());
                    break;
                }

                // ---- plain number arithmetic; the right operand converts first ----
                case Opcode::number_add:
                case Opcode::number_sub:
                case Opcode::number_mul:
                case Opcode::number_div: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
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

                // ---- comparisons, all made from the classes' ordering ----
                case Opcode::lt: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = boolean_value(left.less(right));
                    break;
                }
                case Opcode::le: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = boolean_value(!right.less(left));
                    break;
                }
                case Opcode::eq: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    const bool same = (&left.type() == &right.type() && left.data() == right.data()) ||
                                      (!left.less(right) && !right.less(left));
                    left = boolean_value(same);
                    break;
                }
                case Opcode::ge: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = boolean_value(!left.less(right));
                    break;
                }
                case Opcode::gt: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = boolean_value(right.less(left));
                    break;
                }
                case Opcode::ne: {
                    need(2);
                    const ScriptValue right = values.pop();
                    ScriptValue& left = values.top();
                    left = boolean_value(left.less(right) || right.less(left));
                    break;
                }

                // ---- frames, places and control ----
                case Opcode::resize_local:
                    locals.resize(frame_base_ + read_operand<std::uint8_t>(pc, end));
                    pc += 1;
                    break;
                case Opcode::assign: {
                    need(2);
                    ScriptValue value = values.pop();
                    const ScriptValue place = values.pop();
                    place.assign(std::move(value));
                    break;
                }
                case Opcode::bra:
                    jump(read_operand<std::uint32_t>(pc, end));
                    break;
                case Opcode::brif:
                case Opcode::brifn: {
                    need(1);
                    const auto target = read_operand<std::uint32_t>(pc, end);
                    const ScriptValue condition = values.pop();
                    if (condition.is_true() == (opcode == Opcode::brif))
                        jump(target);
                    else
                        pc += sizeof target;
                    break;
                }
                case Opcode::member: {
                    const Symbol name = read_name(code_, end, pc);
                    need(1);
                    ScriptValue& value = values.top();
                    value = value.member(name, true);
                    break;
                }
                case Opcode::call: {
                    const auto argument_count = read_operand<std::uint8_t>(pc, end);
                    need(1);
                    if (locals.size() - frame_base_ < argument_count) fail("Internal error: Call arguments missing");
                    if (call_site_record.count >= max_call_sites) fail("Script call stack overflow");
                    call_site_record.positions[call_site_record.count++] = pc - 1;
                    const ScriptValue callee = values.pop();
                    ScriptArguments& call_arguments = shared_arguments();
                    call_arguments.clear();
                    const std::uint32_t first = locals.size() - argument_count;
                    for (std::uint32_t i = first; i < locals.size(); ++i)
                        call_arguments.push_back(std::move(locals[i]));
                    locals.resize(first);
                    values.push(callee.type().call(callee.data(), call_arguments));
                    call_arguments.clear();
                    if (call_site_record.count > 0) --call_site_record.count;
                    pc += 1;
                    break;
                }
                case Opcode::param:
                    need(1);
                    locals.push(values.pop());
                    break;
                case Opcode::deref: {
                    need(1);
                    ScriptValue& value = values.top();
                    value = value.make_value();
                    break;
                }
                default:
                    fail("Internal error: Invalid opcode");
            }
        }
    } catch (...) {
        position = pc;
        throw;
    }
}

}  // namespace ost::script
