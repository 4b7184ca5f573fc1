// The interpreter running small programs in-process through the test host:
// calls, frames, globals, loops, operators, errors with their positions, name
// operands rewritten in place, engine objects destroyed while scripts hold them,
// and hostile byte code that must fail cleanly. The last tests run the qsrun
// runner on real files.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/script/builtin_classes.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_string.h"
#include "ostrelx/script/script_vm.h"
#include "script_host/script_host.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using ost::script::number_value;
using ost::script::ScriptArguments;
using ost::script::ScriptValue;
using ost::script::ScriptVM;
using ost::script::string_value;
using ost::script::VMError;
using script_host::ScriptHost;
using Bytes = std::vector<std::uint8_t>;

std::vector<std::string> lines(std::initializer_list<const char*> texts) { return {texts.begin(), texts.end()}; }

class Interpreter : public ::testing::Test {
protected:
    ~Interpreter() override {
        // Every run cuts the shared stacks back to what it found.
        EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
        EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
        EXPECT_EQ(ScriptVM::nesting_depth(), 0u);
    }

    // Loads the source, calls `function` and returns what it printed.
    std::vector<std::string> run(const std::string& source, const std::string& function = "main") {
        ScriptVM& program = host_.load_source(source);
        ScriptHost::call(program, function);
        return host_.printed();
    }

    // The host's text of the script error that loading the source and calling
    // `function` raises.
    std::string error_of(const std::string& source, const std::string& function = "main") {
        try {
            ScriptVM& program = host_.load_source(source);
            ScriptHost::call(program, function);
        } catch (const VMError& error) {
            return host_.error_text(error);
        }
        return "(no error)";
    }

    ScriptHost host_;
};

TEST_F(Interpreter, RunsFunctionsRecursionGlobalsAndLoops) {
    const std::string source =
        "import print;\n"
        "object total, calls;\n"
        "fib(n) { calls := calls + 1; if (n < 2) { return n; } return fib(n - 1) + fib(n - 2); }\n"
        "add_up(limit) {\n"
        "    object i := 0;\n"
        "    total := 0;\n"
        "    while (i < limit) { i := i + 1; if (i % 2 = 0) { total := total + i; } }\n"
        "}\n"
        "main() {\n"
        "    calls := 0;\n"
        "    print(fib(15));\n"
        "    print(calls);\n"
        "    add_up(10);\n"
        "    print(total);\n"
        "    print('x' + 2 * 'ab' + 'ab' * 2 + 1.5);\n"
        "    if (void) { print('void is true'); } else { print('void is false'); }\n"
        "    if (not (1 < 2 and 2 <= 2 and 3 > 2 and 3 >= 3 and 1 = 1 and 1 <> 2)) { print('bad'); }\n"
        "}\n";
    EXPECT_EQ(run(source), lines({"610", "1973", "30", "xabababab1.5", "void is false"}));
}

TEST_F(Interpreter, FramesTakeParametersAndHandBackTheFirstValueLeft) {
    ScriptVM& program = host_.load_source(
        "pair(a, b) { return a.string + ':' + b.type_string; }\n"
        "nothing() { }\n");
    auto call = [&](const char* name, ScriptArguments arguments) {
        return ScriptHost::call(program, name, arguments).to_string();
    };
    // A third argument is dropped by resize_parameters, a missing one is void.
    EXPECT_EQ(call("pair", {number_value(1), number_value(2), number_value(3)}), "1:<number>");
    EXPECT_EQ(call("pair", {string_value("a")}), "a:<void>");
    EXPECT_TRUE(ScriptHost::call(program, "nothing").is_void());

    // Hand-made bodies: one that leaves two values yields the first, one that
    // leaves none yields void.
    ScriptVM& code = host_.load_code({0, 6, 0, 0, 0x80, 0x3F, 6, 0, 0, 0, 0x40, 0, 0});
    code.execute(1, {}, 1);
    EXPECT_EQ(ScriptVM::value_stack().pop().to_number(), 1.0f);
    code.execute(11, {}, 1);
    EXPECT_TRUE(ScriptVM::value_stack().pop().is_void());
}

TEST_F(Interpreter, CheckedCodeRunsOnlyFromTheStartOfAnInstruction) {
    // Offset 2 lies inside the first push's operand: decoding operand bytes as
    // instructions could rewrite them, so the run is refused.
    ScriptVM& code = host_.load_code({0, 6, 0, 0, 0x80, 0x3F, 6, 0, 0, 0, 0x40, 0, 0});
    try {
        code.execute(2, {}, 1);
        ADD_FAILURE() << "no error";
    } catch (const VMError& error) {
        EXPECT_STREQ(error.what(), "Internal error: Code offset is not an instruction");
    }
    EXPECT_EQ(ScriptVM::value_stack().size(), 0u);
    EXPECT_EQ(ScriptVM::local_stack().size(), 0u);
}

TEST_F(Interpreter, OperatorsFollowTheirOperandsClasses) {
    ScriptVM& program = host_.load_source(
        "mod(a, b) { return a % b; }\n"
        "mul(a, b) { return a * b; }\n"
        "neg(a) { return -a; }\n"
        "eq(a, b) { return a = b; }\n"
        "ne(a, b) { return a <> b; }\n");
    auto call = [&](const char* name, ScriptArguments arguments) { return ScriptHost::call(program, name, arguments); };
    EXPECT_EQ(call("mod", {number_value(-7), number_value(3)}).to_number(), -1.0f);
    EXPECT_EQ(call("mod", {number_value(7), number_value(-3)}).to_number(), 1.0f);
    EXPECT_TRUE(std::isnan(call("mod", {number_value(7), number_value(0)}).to_number()));
    EXPECT_EQ(call("neg", {number_value(0)}).to_string(), "0");
    // A number on the left lets the right operand's class multiply.
    EXPECT_EQ(call("mul", {number_value(2), string_value("ab")}).to_string(), "abab");
    EXPECT_EQ(call("mul", {string_value("ab"), number_value(2)}).to_string(), "abab");
    EXPECT_EQ(call("mul", {number_value(2), number_value(3)}).to_number(), 6.0f);
    // Equality is built from the ordering: NaN is neither below nor above 1.
    EXPECT_TRUE(call("eq", {number_value(NAN), number_value(1)}).to_boolean());
    EXPECT_TRUE(call("eq", {string_value("a"), string_value("a")}).to_boolean());
    EXPECT_FALSE(call("ne", {string_value("a"), string_value("a")}).to_boolean());
    EXPECT_TRUE(call("ne", {number_value(1), string_value("1")}).to_boolean());
}

TEST_F(Interpreter, ShortcutsForLocalsAndConstantsGiveWhatTheSeparateStepsGive) {
    // `x := x <op> k` and `x <op> k` on a local x take shortcuts; the same
    // operations with the constant held in a local take the separate steps. Both
    // must agree for numbers, strings, void, NaN and a division by zero.
    ScriptVM& program = host_.load_source(
        "update_add(x) { x := x + 2; return x; }   update_add_steps(x) { object k := 2; x := x + k; return x; }\n"
        "update_sub(x) { x := x - 2; return x; }   update_sub_steps(x) { object k := 2; x := x - k; return x; }\n"
        "update_mul(x) { x := x * 2; return x; }   update_mul_steps(x) { object k := 2; x := x * k; return x; }\n"
        "update_div(x) { x := x / 0; return x; }   update_div_steps(x) { object k := 0; x := x / k; return x; }\n"
        "value_add(x) { return x + 2; }            value_add_steps(x) { object k := 2; return x + k; }\n"
        "value_div(x) { return x / 2; }            value_div_steps(x) { object k := 2; return x / k; }\n"
        "less(x) { if (x < 3) { return 'yes'; } return 'no'; }  less_steps(x) { object k := 3; if (x < k) { return 'yes'; } return 'no'; }\n"
        "same(x) { return x = 3; }                 same_steps(x) { object k := 3; return x = k; }\n"
        "greater(x) { while (x > 3) { return 'yes'; } return 'no'; }\n"
        "greater_steps(x) { object k := 3; while (x > k) { return 'yes'; } return 'no'; }\n");
    const char* const functions[] = {"update_add", "update_sub", "update_mul", "update_div", "value_add",
                                     "value_div",  "less",       "same",       "greater"};
    const ScriptValue inputs[] = {number_value(7), number_value(-1.5f), number_value(3), number_value(NAN),
                                  string_value("ab"), ScriptValue()};
    for (const char* function : functions) {
        for (const ScriptValue& input : inputs) {
            const std::string input_text = input.to_string();
            std::string shortcut;
            std::string steps;
            try {
                shortcut = ScriptHost::call(program, function, {input}).to_string();
            } catch (const VMError& error) {
                shortcut = std::string("error: ") + error.what();
            }
            try {
                steps = ScriptHost::call(program, std::string(function) + "_steps", {input}).to_string();
            } catch (const VMError& error) {
                steps = std::string("error: ") + error.what();
            }
            EXPECT_EQ(shortcut, steps) << function << "(" << input_text << ")";
        }
    }

    // Another local on the right is no update in place.
    EXPECT_EQ(run("import print;\n"
                  "main() { object x, y; y := 5; x := y + 1; print(x); print(y); x := x * x; print(x); }\n"),
              lines({"6", "5", "36"}));

    // A shortcut cut off by the end of hand-made code is read no further: a
    // reference to local 0 and a copy of it, then the code ends.
    ScriptVM& cut = host_.load_code({0, 17, 0, 16, 0, 6, 0, 0});
    try {
        cut.execute(1, {number_value(1)}, 1);
        ADD_FAILURE() << "no error";
    } catch (const VMError& error) {
        EXPECT_STREQ(error.what(), "Internal error: Operand runs past the end of the code");
    }
}

TEST_F(Interpreter, NameOperandsAreResolvedInPlaceTheFirstTimeTheyRun) {
    // Header: a return. Body at 1: push void, member "x", return.
    ScriptVM& program = host_.load_code({0, 10, 44, 'x', 0, 0, 0, 0, 0});
    std::uint8_t* const code = program.code();
    for (int run = 0; run < 2; ++run) {
        try {
            program.execute(1, {}, 1);
            FAIL() << "the member lookup must fail";
        } catch (const VMError& error) {
            EXPECT_STREQ(error.what(), "cant find member: x in type <void>");
            // The position lies past the name operand, which is read first.
            EXPECT_EQ(error.position(), code + 8);
        }
        const std::int32_t id = ost::Symbol("x").id();
        EXPECT_EQ(Bytes(code + 3, code + 8), (Bytes{0, std::uint8_t(id), std::uint8_t(id >> 8), std::uint8_t(id >> 16), 5}));
    }

    // A seven-character name takes eight bytes: byte 4 becomes 8 and bytes 5 to 7
    // keep their text.
    ScriptVM& longer = host_.load_code({0, 10, 44, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 0, 0});
    for (int run = 0; run < 2; ++run) {
        try {
            longer.execute(1, {}, 1);
            FAIL() << "the member lookup must fail";
        } catch (const VMError& error) {
            EXPECT_STREQ(error.what(), "cant find member: abcdefg in type <void>");
            EXPECT_EQ(error.position(), longer.code() + 11);
        }
    }
    EXPECT_EQ(longer.code()[3], 0);
    EXPECT_EQ(longer.code()[7], 8);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(longer.code() + 8), 3), std::string("fg\0", 3));

    // A string constant is never rewritten.
    ScriptVM& text = host_.load_code({0, 7, 'h', 'i', 0, 0, 0, 0});
    for (int run = 0; run < 2; ++run) {
        text.execute(1, {}, 1);
        EXPECT_EQ(ScriptVM::value_stack().pop().to_string(), "hi");
    }
    EXPECT_EQ(Bytes(text.code() + 1, text.code() + 8), (Bytes{7, 'h', 'i', 0, 0, 0, 0}));
}

TEST_F(Interpreter, ScriptErrorsNameTheSourceLineAndTheMessage) {
    struct Case {
        const char* source;
        const char* error;
    };
    const Case cases[] = {
        {"main() {\n object a;\n a := 1;\n a.foo;\n}\n", "script.qsf(4): cant find member: foo in type <number>"},
        {"main() {\n object a;\n a := 3;\n a();\n}\n", "script.qsf(4): cant call this thing (type: <number>)"},
        {"main() {\n\n return void + 1;\n}\n", "script.qsf(3): Operator <void> + <number> does not exist!"},
        {"f() {\n return void.x;\n}\nmain() {\n f();\n}\n", "script.qsf(2): cant find member: x in type <void>"},
        {"main() {\n main := 1;\n}\n", "script.qsf(2): cant set this to a value (type: <function>)"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_of(c.source), c.error) << c.source;

    // The header fails on an import that the library does not have.
    try {
        host_.load_source("import print, missing.name;\nmain() { }\n");
        FAIL() << "the import must fail";
    } catch (const VMError& error) {
        EXPECT_EQ(host_.error_text(error), "script.qsf: Script error: Cant find object to import (missing.name)");
    }
}

TEST_F(Interpreter, NestingIsLimitedToSixtyRunsAndTheFailedCallsStayOnRecord) {
    ScriptVM& program = host_.load_source(
        "down(n) {\n"
        "    if (n > 0) {\n"
        "        return down(n - 1);\n"
        "    }\n"
        "    return n;\n"
        "}\n");
    // The host's call is the first run: 59 more nest below it.
    EXPECT_EQ(ScriptHost::call(program, "down", {number_value(59)}).to_number(), 0.0f);
    EXPECT_TRUE(ScriptVM::call_sites().empty());
    try {
        ScriptHost::call(program, "down", {number_value(60)});
        FAIL() << "the 61st run must fail";
    } catch (const VMError& error) {
        EXPECT_EQ(host_.error_text(error), "script.qsf(3): Abnormal script call stack depth.");
    }
    // Each call that was running keeps its record for the error report.
    EXPECT_EQ(ScriptVM::call_sites().size(), 60u);
    EXPECT_EQ(host_.line_of(ScriptVM::call_sites().front() + 1), 3);
    // The next outermost run starts a new record.
    EXPECT_EQ(ScriptHost::call(program, "down", {number_value(2)}).to_number(), 0.0f);
    EXPECT_TRUE(ScriptVM::call_sites().empty());
}

TEST_F(Interpreter, DeepFramesOverflowTheLocalStackWithAScriptError) {
    // 200 locals per frame, 30 frames deep: 6000 entries, past the 5000 of the
    // local stack.
    std::string declarations = "object v0";
    for (int i = 1; i < 200; ++i) declarations += ", v" + std::to_string(i);
    const std::string source = "deep(n) {\n " + declarations +
                               ";\n if (n > 0) { return deep(n - 1); }\n return n;\n}\n";
    ScriptVM& program = host_.load_source(source);
    EXPECT_EQ(ScriptHost::call(program, "deep", {number_value(20)}).to_number(), 0.0f);
    try {
        ScriptHost::call(program, "deep", {number_value(30)});
        FAIL() << "the local stack must overflow";
    } catch (const VMError& error) {
        EXPECT_STREQ(error.what(), "Script stack overflow");
    }
}

TEST_F(Interpreter, HostileCodeFailsCleanly) {
    struct Case {
        const char* name;
        Bytes body;  // placed after a header that is only a return
        const char* error;
        std::size_t position;  // of the error, from the body's start
    };
    const Case cases[] = {
        {"invalid opcode", {48}, "Internal error: Invalid opcode", 1},
        {"jump outside the code", {41, 0xFF, 0xFF, 0, 0}, "Internal error: Jump outside the code", 1},
        {"truncated jump", {41, 1, 0}, "Internal error: Operand runs past the end of the code", 1},
        {"global slot", {12, 5, 0, 0}, "Internal error: Global slot out of range", 1},
        {"local slot", {16, 200, 0}, "Internal error: Local slot outside the frame", 1},
        {"member without a method", {14, 0, 0}, "Internal error: No method is running", 1},
        {"this without a method", {11, 0}, "Internal error: No method is running", 1},
        {"value stack underflow", {21, 0}, "Internal error: Value stack underflow", 1},
        {"call without arguments", {10, 45, 3, 0}, "Internal error: Call arguments missing", 2},
        {"code without a return", {10}, "Internal error: Code runs past its end", 1},
        {"unterminated name", {10, 44, 'a', 'b', 'c', 'd', 'e'}, "Internal error: Name operand is not terminated", 2},
        {"endless pushes", {10, 41, 1, 0, 0, 0}, "Script stack overflow", 1},
        {"endless locals", {10, 46, 41, 1, 0, 0, 0}, "Script stack overflow", 2},
        {"class end outside a class", {5, 0}, "Internal error: Class end outside a class", 1},
    };
    for (const Case& c : cases) {
        Bytes code{0};
        code.insert(code.end(), c.body.begin(), c.body.end());
        ScriptVM& program = host_.load_code(code);
        try {
            program.execute(1, {}, 1);
            ADD_FAILURE() << c.name << ": no error";
        } catch (const VMError& error) {
            EXPECT_STREQ(error.what(), c.error) << c.name;
            EXPECT_EQ(error.position(), program.code() + 1 + c.position) << c.name;
        }
        EXPECT_EQ(ScriptVM::value_stack().size(), 0u) << c.name;
        EXPECT_EQ(ScriptVM::local_stack().size(), 0u) << c.name;
    }

    // A header that fails leaves no program behind, and a header opcode that
    // reads past the code does not read on.
    EXPECT_THROW(host_.load_code({4, 'C', 0, 0, 0, 0, 4, 'D', 0, 0, 0, 0, 0}), VMError);
    EXPECT_THROW(host_.load_code({2, 'a'}), VMError);
    EXPECT_THROW(host_.load_code({3, 0xFF, 0xFF, 0xFF, 0x7F, 'f', 0, 0, 0, 0}), VMError);
}

// An engine object that scripts can hold: its "value" member gives 42 and its
// "fail" member raises an error that is no script error.
class Probe : public ost::script::LibraryHelper, public ost::script::StaticMemberSet<Probe> {
public:
    static std::unique_ptr<ost::script::MemberSet> make_member_set() {
        auto set = std::make_unique<ost::script::MemberSet>();
        set->add("value", &Probe::value);
        set->add("fail", &Probe::fail);
        return set;
    }
    std::int32_t value() { return 42; }
    std::int32_t fail() { throw std::logic_error("engine failure"); }
    std::string type_name() const override { return "<probe>"; }
    ost::script::MemberSet* member_set() override { return &static_member_set(); }
};

TEST_F(Interpreter, EngineObjectsDestroyedWhileHeldReportThemselvesDestroyed) {
    ScriptVM& program = host_.load_source(
        "object kept, kept_member;\n"
        "keep(o) { kept := o; kept_member := o.value; }\n"
        "value() { return kept.value(); }\n"
        "member() { return kept_member(); }\n"
        "call() { return kept(); }\n"
        "alive() { if (kept) { return 'alive'; } return 'gone'; }\n"
        "fail() { return kept.fail(); }\n");
    auto probe = std::make_unique<Probe>();
    ScriptHost::call(program, "keep", {ost::script::object_value(probe.get())});
    EXPECT_EQ(ScriptHost::call(program, "value").to_number(), 42.0f);
    EXPECT_EQ(ScriptHost::call(program, "member").to_number(), 42.0f);
    EXPECT_EQ(ScriptHost::call(program, "alive").to_string(), "alive");
    // An error from engine code passes through the interpreter unchanged.
    EXPECT_THROW(ScriptHost::call(program, "fail"), std::logic_error);

    probe.reset();
    EXPECT_EQ(ScriptHost::call(program, "alive").to_string(), "gone");
    auto error_of_call = [&](const char* function) -> std::string {
        try {
            ScriptHost::call(program, function);
        } catch (const VMError& error) {
            return error.what();
        }
        return "(no error)";
    };
    EXPECT_EQ(error_of_call("value"), "cant find member: value in type <destroyed c++class>");
    EXPECT_EQ(error_of_call("call"), "Can't call this thing <destroyed c++class>");
    EXPECT_EQ(error_of_call("member"), "Object already destroyed");
}

TEST_F(Interpreter, TheHostLibraryPrintsAndTellsTheTime) {
    const std::vector<std::string> printed = run(
        "import print, clock;\n"
        "main() { object t; t := clock(); print(t >= 0); print(void); print(0.1); print(-2147483648); }\n");
    EXPECT_EQ(printed, lines({"true", "", "0.1", "-2147483648"}));
}

// ---- the runner, on real files ----

class Qsrun : public ::testing::Test {
protected:
    test_support::RunResult qsrun(const std::string& source, std::vector<std::string> arguments = {}) {
        const auto path = folder_.write_file("Script.qsf", source);
        arguments.insert(arguments.begin(), path.string());
        return test_support::run_program(QSRUN_PROGRAM, arguments);
    }

    test_support::TempDir folder_;
};

TEST_F(Qsrun, PrintsWhatTheScriptPrintsOneLineEach) {
    const std::string source =
        "import print;\n"
        "class Counter { object n; reset() { n := 0; } step() { n := n + 1; return n; } }\n"
        "main() { object c; c := Counter(); c.reset(); c.step(); print(c.step()); print(1 / 3); print(c); }\n"
        "other() { print('other'); }\n";
    const auto result = qsrun(source);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output, "2\n0.33333334\n<Counter>\n");
    EXPECT_EQ(result.standard_error, "");

    const auto other = qsrun(source, {"other"});
    EXPECT_EQ(other.exit_code, 0);
    EXPECT_EQ(other.standard_output, "other\n");
    // Nothing is written beside the source.
    EXPECT_FALSE(std::filesystem::exists(folder_ / "script.qxe"));
    EXPECT_FALSE(std::filesystem::exists(folder_ / "Script.qxe"));
}

TEST_F(Qsrun, AScriptErrorPrintsItsPositionAndExitsWithOne) {
    const auto result = qsrun("import print;\nmain() {\n print('before');\n print(void.x);\n print('after');\n}\n");
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, "before\n");
    EXPECT_EQ(result.standard_error, (folder_ / "Script.qsf").string() + "(4): cant find member: x in type <void>\n");

    const auto missing = qsrun("main() { }\n", {"absent"});
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.standard_error, "qsrun: No function named absent\n");

    const auto syntax = qsrun("main() { x := ; }\n");
    EXPECT_EQ(syntax.exit_code, 1);
    EXPECT_NE(syntax.standard_error.find("syntax error"), std::string::npos) << syntax.standard_error;

    EXPECT_EQ(test_support::run_program(QSRUN_PROGRAM, {}).exit_code, 2);
}

}  // namespace
