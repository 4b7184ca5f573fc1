#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The expression mini-language of the XML macros: small arithmetic expressions
// over three-component float vectors, such as "2 + 3*4", "len(X + Y)" or
// "clamp(@v, 0, 1)". A text is split into tokens, ordered by precedence into a
// postfix program and run on a stack of vectors. Scalars live in all three
// components; scalar operations read the first one.
//
// Nothing here throws on a malformed text: an unknown name is dropped, a missing
// operand reads as zero (the value stack is never popped below empty), and
// parentheses are counted rather than recursed into, so any nesting depth works.
namespace ost {

// Three single-precision components. A number or scalar result is the same value
// in all three.
struct Vector3 {
    float x = 0.0f;
    float y = 0.0f;
    float z = 0.0f;

    bool operator==(const Vector3&) const = default;
};

using MiniValueStack = std::vector<Vector3>;

// A function of the language: pops its operands from the stack (R is on top)
// and pushes its result.
using MiniCallback = void (*)(MiniValueStack& stack);

struct MiniFunction {
    MiniCallback callback = nullptr;
    std::int32_t precedence = 0;
    // Gives a different result on every call, so an expression that uses it is
    // never folded into a constant.
    bool is_volatile = false;
};

struct MiniToken {
    enum Kind : std::uint32_t { number = 0, function = 1, variable = 2, open = 3, close = 4 };

    std::uint32_t kind = number;
    std::uint32_t index = 0;  // the function or variable index
    float value = 0.0f;       // the number
};

// An entry of the operator stack while compiling.
struct FunctionStackItem {
    std::uint32_t function_index = 0;
    std::int32_t precedence = 0;
    std::int64_t depth = 0;  // parenthesis depth at which the function appeared

    // Positive or zero when this item (on the stack) must be applied before
    // `other` is pushed: the deeper item first, else the higher precedence, and
    // equal ones from the left.
    std::int64_t compare(const FunctionStackItem& other) const;
};

// One step of a program. The operand is a union because a callback pointer does
// not fit in the 32 bits that hold an index or a float.
struct MiniInstruction {
    enum Kind : std::uint32_t { call = 0, push_variable = 1, push_number = 2 };

    std::uint32_t kind = call;
    union Operand {
        MiniCallback callback;
        std::uint32_t index;
        float number;
    } operand{nullptr};

    static MiniInstruction call_function(MiniCallback callback);
    static MiniInstruction variable(std::uint32_t index);
    static MiniInstruction literal(float number);
};

// A compiled expression, owned by the caller. When `instructions` is empty the
// expression's value is `constant`. Its instructions hold the callbacks and
// variable indices of the MiniLanguage that compiled it, so it runs only there.
struct MiniProgram {
    std::vector<MiniInstruction> instructions;
    Vector3 constant;
};

class MiniLanguage {
public:
    // Empty tables, then the built-in functions and variables.
    MiniLanguage();
    ~MiniLanguage();
    MiniLanguage(const MiniLanguage&) = delete;
    MiniLanguage& operator=(const MiniLanguage&) = delete;

    // Appends a function and returns its index. A name given twice maps to the
    // newer record; the older stays in the table, unreachable by name.
    std::int32_t add_function(const std::string& name, MiniCallback callback, std::int32_t precedence,
                              bool is_volatile);
    // Appends a constant variable and returns its index.
    std::int32_t add_variable(const std::string& name, float x, float y, float z);

    // Compiles `text` into `program`, replacing its instructions. An expression
    // that uses no volatile function and no non-constant variable is evaluated now:
    // its instructions end empty and its constant holds the value.
    void compile(const std::string& text, MiniProgram& program);

    // Runs the program on a cleared stack and pops the top value (zero when the
    // stack ends empty).
    float evaluate(const MiniProgram& program);
    Vector3 evaluate_vector(const MiniProgram& program);

    std::vector<MiniToken> tokenize(std::string_view text) const;
    // Appends the token of a variable or (when no variable has the name) a
    // function. An unknown name gives no token; the result says whether one came.
    bool push_name(std::string_view name, std::vector<MiniToken>& tokens) const;
    // Executes the instructions on the value stack as it stands.
    void run(const MiniProgram& program);

    // quiltmake's report of a fault in the text being compiled, to the ERR channel:
    // "[MiniLanguage] Error: <message> when compiling miniprogram: "<text>"", the XML
    // parse positions, and a warning line. Compiling goes on.
    void report_error(const std::string& message) const;

private:
    void register_functions();
    void register_variables();

    std::vector<MiniFunction> functions_;
    std::vector<Vector3> variable_values_;
    std::vector<bool> constant_flags_;
    std::map<std::string, std::int32_t, std::less<>> function_names_;
    std::map<std::string, std::int32_t, std::less<>> variable_names_;
    // The text being compiled, for an error report about it; null outside compile.
    const std::string* compiling_text_ = nullptr;
    MiniValueStack stack_;
};

}  // namespace ost
