/*
 * Compiles small infix expressions over three-component float vectors into postfix instruction
 * lists and runs them on a value stack. tokenize turns text into numbers, variable and function
 * indices, and parentheses. compile orders these with an operator stack keyed on parenthesis depth
 * and then precedence. When no token depends on a non-constant variable or a volatile function,
 * compile evaluates the program once and keeps only the result in program.constant. run and
 * evaluate_vector execute instructions against the object's own stack_, where each built-in pops
 * its operands and pushes its result. Scalars fill all three components, so arithmetic works
 * componentwise, while comparisons and logic look only at x.
 */
#include "ostrelx/utility/mini_language.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/xml_diagnostics.h"

namespace ost {

namespace {

// The random sequence of "rnd" is one for the whole process and is never
// reseeded. Callers do not synchronise it; the atomic only keeps concurrent use
// free of a data race.
std::atomic<std::uint32_t> random_seed{0};

// ---- value stack -----------------------------------------------------------

// A missing operand reads as zero: the stack is never popped below empty.
Vector3 pop(MiniValueStack& stack) {
    if (stack.empty()) return Vector3{};
    const Vector3 top = stack.back();
    stack.pop_back();
    return top;
}

// A scalar has the same value in all three components, so 2 * X yields (2, 0, 0).
Vector3 scalar(float value) { return Vector3{value, value, value}; }

void push_scalar(MiniValueStack& stack, float value) { stack.push_back(scalar(value)); }

void push_truth(MiniValueStack& stack, bool value) { push_scalar(stack, value ? 1.0f : 0.0f); }

// Length of a vector, taken in double precision.
double length_of(const Vector3& v) {
    // Widened to double so squaring a large float component cannot overflow before the square
    // root.
    const double x = v.x, y = v.y, z = v.z;
    return std::sqrt(x * x + y * y + z * z);
}

// ---- built-in functions ----------------------------------------------------

void clear_stack(MiniValueStack& stack) { stack.clear(); }

// The comma does nothing at run time; as a precedence-1 operator it makes compile flush one
// argument's operators before the next argument.
void separator(MiniValueStack&) {}

void logical_or(MiniValueStack& stack) {
    // The right operand is on top and is popped first; the order matters for subtract, divide and
    // the comparisons.
    const Vector3 r = pop(stack), l = pop(stack);
    // Looks only at the x components and pushes 1 or 0 as a scalar.
    push_truth(stack, l.x != 0.0f || r.x != 0.0f);
}

void logical_and(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x != 0.0f && r.x != 0.0f);
}

void equal(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x == r.x);
}

void not_equal(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x != r.x);
}

void less(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x < r.x);
}

void less_equal(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x <= r.x);
}

void greater(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x > r.x);
}

void greater_equal(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    push_truth(stack, l.x >= r.x);
}

void add(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    stack.push_back({l.x + r.x, l.y + r.y, l.z + r.z});
}

void subtract(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    stack.push_back({l.x - r.x, l.y - r.y, l.z - r.z});
}

void multiply(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    stack.push_back({l.x * r.x, l.y * r.y, l.z * r.z});
}

void divide(MiniValueStack& stack) {
    const Vector3 r = pop(stack), l = pop(stack);
    stack.push_back({l.x / r.x, l.y / r.y, l.z / r.z});
}

void negate(MiniValueStack& stack) {
    const Vector3 v = pop(stack);
    // Subtracting from zero turns a zero component into +0 rather than -0.
    stack.push_back({0.0f - v.x, 0.0f - v.y, 0.0f - v.z});
}

void unary_plus(MiniValueStack&) {}

void logical_not(MiniValueStack& stack) { push_truth(stack, pop(stack).x == 0.0f); }

void sine(MiniValueStack& stack) {
    push_scalar(stack, static_cast<float>(std::sin(static_cast<double>(pop(stack).x))));
}

void cosine(MiniValueStack& stack) {
    push_scalar(stack, static_cast<float>(std::cos(static_cast<double>(pop(stack).x))));
}

void make_vector(MiniValueStack& stack) {
    // Arguments come off in reverse, so vector(1, 2, 3) pops 3, 2, 1 and pushes (1, 2, 3); only
    // each argument's x is used.
    const Vector3 c = pop(stack), b = pop(stack), a = pop(stack);
    stack.push_back({a.x, b.x, c.x});
}

void normalize(MiniValueStack& stack) {
    const Vector3 v = pop(stack);
    const double length = length_of(v);
    // Vectors shorter than 0.0001 normalise to the zero vector instead of being divided by a
    // near-zero length.
    if (length < 0.0001) {
        stack.push_back(Vector3{});
        return;
    }
    const float inverse = static_cast<float>(1.0 / length);
    stack.push_back({v.x * inverse, v.y * inverse, v.z * inverse});
}

void length(MiniValueStack& stack) { push_scalar(stack, static_cast<float>(length_of(pop(stack)))); }

void random(MiniValueStack& stack) {
    // A linear congruential step that wraps modulo 2^32. Starting from 0, the first seed is
    // 1013904223, which gives about 0.236.
    const std::uint32_t seed = random_seed.load(std::memory_order_relaxed) * 1664525u + 1013904223u;
    random_seed.store(seed, std::memory_order_relaxed);
    push_scalar(stack, static_cast<float>(static_cast<double>(seed) / 4294967296.0));
}

void choose(MiniValueStack& stack) {
    // test(condition, if_true, if_false): the whole chosen vector is pushed, and only the
    // condition's x decides which one.
    const Vector3 if_false = pop(stack), if_true = pop(stack), condition = pop(stack);
    stack.push_back(condition.x != 0.0f ? if_true : if_false);
}

void absolute(MiniValueStack& stack) {
    push_scalar(stack, static_cast<float>(std::fabs(static_cast<double>(pop(stack).x))));
}

void component_x(MiniValueStack& stack) { push_scalar(stack, pop(stack).x); }
void component_y(MiniValueStack& stack) { push_scalar(stack, pop(stack).y); }
void component_z(MiniValueStack& stack) { push_scalar(stack, pop(stack).z); }

void dot(MiniValueStack& stack) {
    const Vector3 b = pop(stack), a = pop(stack);
    push_scalar(stack, a.x * b.x + a.y * b.y + a.z * b.z);
}

void cross(MiniValueStack& stack) {
    const Vector3 b = pop(stack), a = pop(stack);
    stack.push_back({a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x});
}

// clamp(upper, lower, value).
void clamp(MiniValueStack& stack) {
    const Vector3 c = pop(stack), b = pop(stack), a = pop(stack);
    // Uses only x components: clamp(1, 0, 5) gives 1, clamp(1, 0, -2) gives 0, and a value between
    // the bounds passes through.
    float result = c.x;
    if (c.x > a.x)
        result = a.x;
    else if (b.x > c.x)
        result = b.x;
    push_scalar(stack, result);
}

// ---- tokenizing ------------------------------------------------------------

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_start(char c) { return is_letter(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_digit(c); }
bool is_blank(char c) { return c == '\t' || c == '\n' || c == '\r' || c == ' '; }

// The extent of a number starting at `begin` (a digit): digits and '.', one
// exponent letter, and a sign directly after it.
std::size_t number_length(std::string_view text, std::size_t begin) {
    std::size_t end = begin;
    bool seen_exponent = false;
    while (end < text.size()) {
        const char c = text[end];
        if (is_digit(c) || c == '.') {
            ++end;
        } else if ((c == 'e' || c == 'E') && !seen_exponent) {
            seen_exponent = true;
            ++end;
        } else if ((c == '+' || c == '-') && end > begin && (text[end - 1] == 'e' || text[end - 1] == 'E')) {
            ++end;
        } else {
            break;
        }
    }
    return end - begin;
}

// Rounds a non-negative double to float without the undefined conversion of a
// value beyond the float range: what rounds past the largest float is infinity.
float to_float(double value) {
    // The midpoint between the largest float and 2^128: from here up, rounding to nearest would
    // leave the float range, so infinity is returned directly.
    constexpr double first_to_infinity = 0x1.ffffffp127;
    if (value >= first_to_infinity) return std::numeric_limits<float>::infinity();
    return static_cast<float>(value);
}

// The value of the longest valid decimal prefix of `digits` (so "1.2.3" reads
// 1.2 and "2e" reads 2), independent of the locale. Too large reads as
// infinity, too small as zero.
float parse_number(std::string_view digits) {
    double value = 0.0;
    // from_chars stops at the longest prefix it accepts; the text never carries a sign, since
    // tokenize starts a number only at a digit.
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // On out_of_range, value is left untouched, so the sign of the exponent decides the result:
    // 1e-999 gives 0 and 1e999 gives infinity.
    if (error == std::errc::result_out_of_range) {
        const std::string_view read(digits.data(), static_cast<std::size_t>(end - digits.data()));
        const std::size_t exponent = read.find_first_of("eE");
        const bool shrinks = exponent != std::string_view::npos && exponent + 1 < read.size() &&
                             read[exponent + 1] == '-';
        return shrinks ? 0.0f : std::numeric_limits<float>::infinity();
    }
    return to_float(value);
}

}  // namespace

// ---- program pieces --------------------------------------------------------

std::int64_t FunctionStackItem::compare(const FunctionStackItem& other) const {
    // Depth dominates: an operator inside more parentheses compares greater whatever its
    // precedence.
    if (depth != other.depth) return depth - other.depth;
    return static_cast<std::int64_t>(precedence) - other.precedence;
}

MiniInstruction MiniInstruction::call_function(MiniCallback callback) {
    MiniInstruction instruction;
    instruction.kind = call;
    // Only the operand field that matches kind is set.
    instruction.operand.callback = callback;
    return instruction;
}

MiniInstruction MiniInstruction::variable(std::uint32_t index) {
    MiniInstruction instruction;
    instruction.kind = push_variable;
    instruction.operand.index = index;
    return instruction;
}

MiniInstruction MiniInstruction::literal(float number) {
    MiniInstruction instruction;
    instruction.kind = push_number;
    instruction.operand.number = number;
    return instruction;
}

// ---- the language ----------------------------------------------------------

MiniLanguage::MiniLanguage() {
    register_functions();
    register_variables();
}

MiniLanguage::~MiniLanguage() = default;

std::int32_t MiniLanguage::add_function(const std::string& name, MiniCallback callback, std::int32_t precedence,
                                        bool is_volatile) {
    // Indices follow registration order. Adding a name again points it at the new entry, while the
    // old entry stays in functions_.
    const auto index = static_cast<std::int32_t>(functions_.size());
    functions_.push_back(MiniFunction{callback, precedence, is_volatile});
    function_names_[name] = index;
    return index;
}

std::int32_t MiniLanguage::add_variable(const std::string& name, float x, float y, float z) {
    const auto index = static_cast<std::int32_t>(variable_values_.size());
    variable_values_.push_back(Vector3{x, y, z});
    variable_names_[name] = index;
    // Every variable added here is flagged constant, so referring to it does not stop compile from
    // folding.
    constant_flags_.push_back(true);
    return index;
}

void MiniLanguage::register_functions() {
    struct BuiltIn {
        const char* name;
        MiniCallback callback;
        std::int32_t precedence;
    };
    // A larger precedence binds tighter. u- and u+ are the names tokenize gives a sign that does
    // not follow an operand.
    static constexpr BuiltIn built_ins[] = {
        {";", clear_stack, 0},        {",", separator, 1},        {"||", logical_or, 4},
        {"or", logical_or, 4},        {"&&", logical_and, 5},     {"and", logical_and, 5},
        {"==", equal, 9},             {"!=", not_equal, 9},       {"<>", not_equal, 9},
        {"<", less, 10},              {"<=", less_equal, 10},     {">", greater, 10},
        {">=", greater_equal, 10},    {"+", add, 12},             {"-", subtract, 12},
        {"*", multiply, 13},          {"/", divide, 13},          {"u-", negate, 16},
        {"u+", unary_plus, 16},       {"!", logical_not, 16},     {"not", logical_not, 16},
        {"sin", sine, 17},            {"cos", cosine, 17},        {"vector", make_vector, 17},
        {"normal", normalize, 17},    {"dir", normalize, 17},     {"length", length, 17},
        {"len", length, 17},
    };
    for (const BuiltIn& f : built_ins) add_function(f.name, f.callback, f.precedence, false);

    // The only built-in registered as volatile, which keeps any program using it from being folded
    // into a constant.
    add_function("rnd", random, 17, true);

    static constexpr BuiltIn after_random[] = {
        {"test", choose, 17},       {"abs", absolute, 17}, {"x", component_x, 17}, {"y", component_y, 17},
        {"z", component_z, 17},     {"dot", dot, 17},      {"cross", cross, 17},   {"clamp", clamp, 17},
    };
    for (const BuiltIn& f : after_random) add_function(f.name, f.callback, f.precedence, false);
}

void MiniLanguage::register_variables() {
    add_variable("pi", 3.14159265f, 3.14159265f, 3.14159265f);
    add_variable("X", 1.0f, 0.0f, 0.0f);
    add_variable("Y", 0.0f, 1.0f, 0.0f);
    add_variable("Z", 0.0f, 0.0f, 1.0f);
}

bool MiniLanguage::push_name(std::string_view name, std::vector<MiniToken>& tokens) const {
    // Variables are looked up before functions, so a variable hides a function of the same name.
    // Lookup is case-sensitive: X is the unit vector and x the component function.
    if (const auto variable = variable_names_.find(name); variable != variable_names_.end()) {
        tokens.push_back(MiniToken{MiniToken::variable, static_cast<std::uint32_t>(variable->second), 0.0f});
        return true;
    }
    if (const auto function = function_names_.find(name); function != function_names_.end()) {
        tokens.push_back(MiniToken{MiniToken::function, static_cast<std::uint32_t>(function->second), 0.0f});
        return true;
    }
    // An unknown name is dropped; quiltmake reports it.
    if (current_flavor() == Flavor::quiltmake) report_error("Unknown identifier " + std::string(name));
    return false;
}

void MiniLanguage::report_error(const std::string& message) const {
    std::ostream& errors = debug_channel(DebugChannel::error);
    // Quotes the text being compiled, or nothing outside compile, and appends the current XML
    // parse positions.
    errors << "[MiniLanguage] Error: " << message << " when compiling miniprogram: \""
           << (compiling_text_ != nullptr ? *compiling_text_ : std::string()) << "\"" << xml_parse_positions()
           << std::endl;
    errors << "***THIS ERROR WILL SOON RESULT IN A CRASH -- FIX IT NOW***" << std::endl;
}

std::vector<MiniToken> MiniLanguage::tokenize(std::string_view text) const {
    std::vector<MiniToken> tokens;
    // True after a number, a name or a closing parenthesis; it decides whether a following + or -
    // is binary or unary.
    bool after_operand = false;
    std::size_t at = 0;
    while (at < text.size()) {
        const char c = text[at];
        if (is_blank(c)) {
            ++at;
        } else if (is_digit(c)) {
            const std::size_t length = number_length(text, at);
            tokens.push_back(MiniToken{MiniToken::number, 0, parse_number(text.substr(at, length))});
            at += length;
            after_operand = true;
        } else if (is_name_start(c)) {
            std::size_t end = at + 1;
            while (end < text.size() && is_name_char(text[end])) ++end;
            push_name(text.substr(at, end - at), tokens);
            at = end;
            after_operand = true;
        } else if (c == '(') {
            tokens.push_back(MiniToken{MiniToken::open, 0, 0.0f});
            ++at;
            after_operand = false;
        } else if (c == ')') {
            tokens.push_back(MiniToken{MiniToken::close, 0, 0.0f});
            ++at;
            after_operand = true;
        } else if (c == '+' || c == '-') {
            // A binary sign is looked up as + or -, a unary one as u+ or u-; for -2 at the start
            // of the text the name is u-.
            const char name[] = {after_operand ? c : 'u', after_operand ? '\0' : c};
            push_name(std::string_view(name, after_operand ? 1 : 2), tokens);
            ++at;
            after_operand = false;
        } else {
            // Two-character operators ("<=", "&&", ...) are tried before one.
            const std::string_view pair = text.substr(at, 2);
            // The pair is taken only when it is a registered name, so for <5 the pair is rejected
            // and < is read alone.
            if (pair.size() == 2 && (variable_names_.contains(pair) || function_names_.contains(pair))) {
                push_name(pair, tokens);
                at += 2;
            } else {
                // An unregistered single character is dropped by push_name.
                push_name(text.substr(at, 1), tokens);
                ++at;
            }
            after_operand = false;
        }
    }
    return tokens;
}

void MiniLanguage::compile(const std::string& text, MiniProgram& program) {
    struct CompilingText {
        // Points compiling_text_ at the text for report_error during this call and clears it on
        // every exit, exceptions included.
        const std::string*& slot;
        CompilingText(const std::string*& s, const std::string& text) : slot(s) { slot = &text; }
        ~CompilingText() { slot = nullptr; }
    } compiling(compiling_text_, text);

    const std::vector<MiniToken> tokens = tokenize(text);
    std::vector<MiniInstruction> instructions;
    std::vector<FunctionStackItem> operators;
    // Parentheses only move the depth, so nesting costs no recursion.
    std::int64_t depth = 0;
    bool foldable = true;

    const auto emit_call = [&](const FunctionStackItem& item) {
        instructions.push_back(MiniInstruction::call_function(functions_[item.function_index].callback));
    };

    for (const MiniToken& token : tokens) {
        switch (token.kind) {
        case MiniToken::number:
            instructions.push_back(MiniInstruction::literal(token.value));
            break;
        case MiniToken::variable:
            instructions.push_back(MiniInstruction::variable(token.index));
            if (!constant_flags_[token.index]) foldable = false;
            break;
        case MiniToken::open:
            ++depth;
            break;
        // A closing parenthesis emits nothing; operators inside it stay stacked until a later
        // operator or the end flushes them, and their greater depth makes them go first.
        case MiniToken::close:
            --depth;
            break;
        case MiniToken::function: {
            const MiniFunction& function = functions_[token.index];
            const FunctionStackItem item{token.index, function.precedence, depth};
            // Pops every stacked operator that compares equal or greater, so equal precedences
            // associate left: 1-2-3 compiles to 1 2 - 3 - and gives -4. Likewise sin(1)+2 emits 1
            // sin 2 +, because + at depth 0 flushes sin.
            while (!operators.empty() && operators.back().compare(item) >= 0) {
                emit_call(operators.back());
                operators.pop_back();
            }
            operators.push_back(item);
            if (function.is_volatile) foldable = false;
            break;
        }
        default:
            break;
        }
    }
    // Whatever is left is emitted from the top down, so the most recently stacked operators go
    // first.
    while (!operators.empty()) {
        emit_call(operators.back());
        operators.pop_back();
    }

    program.instructions = std::move(instructions);
    if (foldable) {
        // An empty program keeps the constant it already held. Otherwise the program runs once
        // here, and swapping with an empty vector releases its instruction storage.
        const Vector3 value = program.instructions.empty() ? program.constant : evaluate_vector(program);
        std::vector<MiniInstruction>().swap(program.instructions);
        program.constant = value;
    }
}

void MiniLanguage::run(const MiniProgram& program) {
    for (const MiniInstruction& instruction : program.instructions) {
        switch (instruction.kind) {
        case MiniInstruction::call:
            // A null callback is skipped rather than called.
            if (instruction.operand.callback != nullptr) instruction.operand.callback(stack_);
            break;
        case MiniInstruction::push_variable:
            // A program from another language may name a variable this one lacks.
            stack_.push_back(instruction.operand.index < variable_values_.size()
                                 ? variable_values_[instruction.operand.index]
                                 : Vector3{});
            break;
        case MiniInstruction::push_number:
            stack_.push_back(scalar(instruction.operand.number));
            break;
        default:
            break;
        }
    }
}

// Only the x component of the result.
float MiniLanguage::evaluate(const MiniProgram& program) { return evaluate_vector(program).x; }

Vector3 MiniLanguage::evaluate_vector(const MiniProgram& program) {
    // Every evaluation on this object shares stack_; clearing it first drops whatever an earlier
    // run left behind.
    stack_.clear();
    run(program);
    // The result is the top of the stack, and a program that leaves nothing yields the zero
    // vector.
    return pop(stack_);
}

}  // namespace ost
