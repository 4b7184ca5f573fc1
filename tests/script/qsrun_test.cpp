// Scripts run end to end through the qsrun runner on real files: containers,
// 64-bit integers, XML documents and the language itself, with the exact lines
// they print and the errors they raise. Also, in-process, the script call stack
// that a crash report would carry while a script calls into the engine.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_rte.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/thread_manager.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "script_host/script_host.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

// Each test gets a fresh fixture, so every test writes its scripts into its own temporary folder.
// The path of the last script written is kept for building the expected error lines.
class QsrunScripts : public ::testing::Test {
protected:
    // Writes the script as "test.qsf" and runs `function` of it.
    test_support::RunResult run(const std::string& source, const std::string& function = "main") {
        // Writing the same name again replaces the script, so one test can run several functions
        // of one source by calling run repeatedly.
        script_ = folder_.write_file("test.qsf", source);
        // The runner is started as a separate program with two arguments: the script path and the
        // function to call. Its exit code and both output streams come back in the result.
        return test_support::run_program(QSRUN_PROGRAM, {script_.string(), function});
    }

    // The error line qsrun prints for a script error at `line`.
    std::string error_line(int line, const std::string& message) const {
        // Reads script_, so it only means something after run has written a script. For example,
        // error_line(15, "<int64> division by zero") gives the script path followed by "(15):
        // <int64> division by zero" and a newline.
        return script_.string() + "(" + std::to_string(line) + "): " + message + "\n";
    }

    test_support::TempDir folder_;
    std::filesystem::path script_;
};

// Vectors keep insertion order and get(1) is the second item, 'two'. The map iterates by key, 'a'
// before 'b' before 'c', and inserting 'a' a second time replaces its value. So the loop prints
// a=10 and the total is 10 + 2 + 3 = 15. Calling the map with a key, m('c'), reads that key's
// value, 3.
TEST_F(QsrunScripts, VectorsAndMapsAreBuiltIteratedAndRead) {
    const auto result = run(
        "import print, vector, map;\n"
        "main() {\n"
        "    object v, m, it, item, total;\n"
        "    v := vector();\n"
        "    v.push_back(3); v.push_back('two'); v.push_back(1.5);\n"
        "    print(v.size());\n"
        "    for (x in v) { print(x); }\n"
        "    print(v.get(1));\n"
        "    it := v.iterator();\n"
        "    print(it.next());\n"
        "    print(it.next());\n"
        "    m := map();\n"
        "    m.insert('b', 2); m.insert('a', 1); m.insert('c', 3); m.insert('a', 10);\n"
        "    total := 0;\n"
        "    for (k, n in m) { print(k + '=' + n); total := total + n; }\n"
        "    print(total);\n"
        "    it := m.iterator();\n"
        "    item := it.next();\n"
        "    print(item.key + ':' + item.value);\n"
        "    print(m('c'));\n"
        "    print(m.has('z'));\n"
        "    print(v.contains('two'));\n"
        "}\n");
    // The runner's error text is shown if the exit code is wrong, so a failing script explains
    // itself.
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "3\n3\ntwo\n1.5\ntwo\n3\ntwo\n"
              "a=10\nb=2\nc=3\n15\na:10\n3\nfalse\ntrue\n");
    EXPECT_EQ(result.standard_error, "");
}

// 9007199254740993 is 2^53 + 1, which a double cannot hold, so exact output of big + 1 proves
// integer arithmetic. -7 / 2 gives -3, rounding toward zero. The largest int64 plus 1 wraps to the
// smallest.
TEST_F(QsrunScripts, SixtyFourBitIntegersComputeExactly) {
    const std::string source =
        "import print, int64;\n"
        "main() {\n"
        "    object big;\n"
        "    big := int64('9007199254740993');\n"
        "    print(big + 1);\n"
        "    print(big * 1000);\n"
        "    print(int64(-7) / 2);\n"
        "    print(int64('9223372036854775807') + 1);\n"
        "    print(int64(-1).hi);\n"
        // The 64-bit value on the left of `<` compares exactly: rounded to a float,
        // 2^53 - 1 would equal 2^53.
        "    print(int64('9007199254740991') < 9007199254740992);\n"
        "    print('n=' + int64(42));\n"
        "}\n"
        "divide() {\n"
        "    print('before');\n"
        "    print(int64(1) / 0);\n"
        "    print('after');\n"
        "}\n";
    const auto result = run(source);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "9007199254740994\n9007199254740993000\n-3\n-9223372036854775808\n-1\ntrue\nn=42\n");

    const auto division = run(source, "divide");
    EXPECT_EQ(division.exit_code, 1);
    EXPECT_EQ(division.standard_output, "before\n");
    EXPECT_EQ(division.standard_error, error_line(15, "<int64> division by zero"));
}

// Children and their indices are zero-based and count elements only: root has three, and child(1)
// is rock. Rock's one child is its text node, named #text. line() gives the element's line in the
// XML file, 3 for rock. A missing parameter reads as an empty string, and child(3), past the end,
// prints an empty line. for_each calls show on the two texture children in order.
TEST_F(QsrunScripts, ScriptsReadAnXmlDocumentsNamesParametersAndChildren) {
    folder_.write_file("data.xml",
                       "<config version=\"2\">\n"
                       "  <texture name=\"grass\" size=\"256\"/>\n"
                       "  <texture name=\"rock\" size=\"512\">note</texture>\n"
                       "  <sound name=\"wind\"/>\n"
                       "</config>\n");
    const std::string source =
        "import print, load_xml;\n"
        "show(n) { print('texture ' + n.parameter('size')); }\n"
        "main() {\n"
        "    object root, rock;\n"
        "    root := load_xml('data.xml');\n"
        "    print(root.name() + ' ' + root.parameter('version'));\n"
        "    print(root.num_children());\n"
        "    for (c in root) { print(c.name() + ':' + c.parameter('name')); }\n"
        "    rock := root.child(1);\n"
        "    for (k, v in rock.parameter_map()) { print(k + '=' + v); }\n"
        "    root.for_each('texture', show);\n"
        "    print(root.children().size());\n"
        "    print(rock.child(0).name() + ' ' + rock.num_children());\n"
        "    print(rock.line());\n"
        "    print(rock.has_parameter('size')); print(rock.has_parameter('colour'));\n"
        "    print('[' + rock.parameter('colour') + ']');\n"
        "    print(root.child(3));\n"
        "}\n"
        "few() { object root; root := load_xml('data.xml'); print(root.name()); print(root.child()); }\n"
        "missing() { load_xml('absent.xml'); }\n";
    const auto result = run(source);
    EXPECT_EQ(result.exit_code, 0) << result.standard_error;
    EXPECT_EQ(result.standard_output,
              "config 2\n3\ntexture:grass\ntexture:rock\nsound:wind\n"
              "name=rock\nsize=512\ntexture 256\ntexture 512\n3\n#text 1\n3\ntrue\nfalse\n[]\n\n");

    const auto few = run(source, "few");
    EXPECT_EQ(few.exit_code, 1);
    EXPECT_EQ(few.standard_output, "config\n");
    EXPECT_EQ(few.standard_error, error_line(19, "To few arguments to: <XMLNode>.<member(number):XMLNode>"));

    const auto missing = run(source, "missing");
    EXPECT_EQ(missing.exit_code, 1);
    EXPECT_EQ(missing.standard_error, error_line(20, "XML file absent.xml could not be read"));
}

TEST_F(QsrunScripts, FunctionsRecursionGlobalsLoopsAndClassesWithSuper) {
    const std::string source =
        "import print;\n"
        "object count;\n"
        "fact(n) { if (n <= 1) { return 1; } return n * fact(n - 1); }\n"
        "class Animal {\n"
        "    object name;\n"
        "    init(n) { name := n; }\n"
        "    speak() { return name + ' makes a sound'; }\n"
        "    describe() { return 'animal ' + name; }\n"
        "}\n"
        "class Dog {\n"
        "    object base;\n"
        "    super() { return base; }\n"
        "    init(n) { base := Animal(); base.init(n); }\n"
        "    speak() { return 'woof'; }\n"
        "}\n"
        "main() {\n"
        "    object i, d;\n"
        "    count := 0;\n"
        "    i := 0;\n"
        "    while (i < 5) { i := i + 1; if (not (i = 3)) { count := count + i; } }\n"
        "    print(count);\n"
        "    print(fact(10));\n"
        "    d := Dog();\n"
        "    d.init('rex');\n"
        "    print(d.speak());\n"
        "    print(d.describe());\n"
        "    print(d.name);\n"
        "    print(d.fly());\n"
        "}\n";
    const auto result = run(source);
    EXPECT_EQ(result.exit_code, 1);
    EXPECT_EQ(result.standard_output, "12\n3628800\nwoof\nanimal rex\nrex\n");
    EXPECT_EQ(result.standard_error, error_line(28, "cant find member: fly in type <Animal>"));
}

// mixed links 40,000 steps, each step creating a Node, a vector and a map, where the other
// functions create one holder per step.
TEST_F(QsrunScripts, LongChainsOfObjectsAndContainersAreFreedWhenDropped) {
    // Each function links 100,000 holders, each holding the one before, drops the
    // head and prints once the whole chain has gone.
    const std::string source =
        "import print, vector, map;\n"
        "class Node { object next; link(n) { next := n; } }\n"
        "objects() { object head, n, i; i := 0;\n"
        "    while (i < 100000) { n := Node(); n.link(head); head := n; i := i + 1; }\n"
        "    head := void; n := void; print('freed'); }\n"
        "vectors() { object head, v, i; i := 0;\n"
        "    while (i < 100000) { v := vector(); v.push_back(head); head := v; i := i + 1; }\n"
        "    head := void; v := void; print('freed'); }\n"
        "maps() { object head, m, i; i := 0;\n"
        "    while (i < 100000) { m := map(); m.insert(i, head); head := m; i := i + 1; }\n"
        "    head := void; m := void; print('freed'); }\n"
        "keys() { object head, m, i; i := 0;\n"
        "    while (i < 100000) { m := map(); m.insert(head, i); head := m; i := i + 1; }\n"
        "    head := void; m := void; print('freed'); }\n"
        "tags() { object head, v, i; i := 0;\n"
        "    while (i < 100000) { v := vector(); v.extension := head; head := v; i := i + 1; }\n"
        "    head := void; v := void; print('freed'); }\n"
        "iterators() { object head, v, i; i := 0;\n"
        "    while (i < 100000) { v := vector(); v.push_back(head); head := v.iterator(); i := i + 1; }\n"
        "    head := void; v := void; print('freed'); }\n"
        "mixed() { object head, n, v, m, i; i := 0;\n"
        "    while (i < 40000) { n := Node(); n.link(head); v := vector(); v.push_back(n);\n"
        "        m := map(); m.insert('next', v); head := m; i := i + 1; }\n"
        "    head := void; n := void; v := void; m := void; print('freed'); }\n";
    // Each function runs in its own runner process, so one failing function does not affect the
    // next.
    for (const char* function : {"objects", "vectors", "maps", "keys", "tags", "iterators", "mixed"}) {
        // Names the function in any failure reported inside this loop.
        SCOPED_TRACE(function);
        const auto result = run(source, function);
        EXPECT_EQ(result.exit_code, 0) << result.standard_error;
        EXPECT_EQ(result.standard_output, "freed\n");
    }
}

// ---- the script call stack, in-process ----

// An engine object whose one member records the script call stack of the moment.
class StackProbe : public ost::script::LibraryHelper, public ost::script::StaticMemberSet<StackProbe> {
public:
    // The member table that StaticMemberSet builds once for the type. It exposes a single member,
    // capture, callable from a script as p.capture().
    static std::unique_ptr<ost::script::MemberSet> make_member_set() {
        auto set = std::make_unique<ost::script::MemberSet>();
        set->add("capture", &StackProbe::capture);
        return set;
    }
    // Runs while the script is still inside inner, so the string records the stack at that call,
    // not after the script returns.
    void capture() { captured = ost::current_script_stack(); }
    std::string type_name() const override { return "<stack probe>"; }
    // Every probe returns the same shared table.
    ost::script::MemberSet* member_set() override { return &static_member_set(); }

    std::string captured;
};

// The script file is loaded into the environment, and its compiled code is run through ScriptHost.
// The test checks how the recorded stack changes once the environment holds the program.
TEST(ScriptCallStack, NamesTheRunningScriptOnceItsEnvironmentHoldsIt) {
    test_support::TempDir folder;
    folder.write_file("stacked.qsf",
                      "outer(p) {\n"
                      "    return inner(p);\n"
                      "}\n"
                      "inner(p) {\n"
                      "    p.capture();\n"
                      "}\n");
    ost::DiskFileSystem disk(folder.path().string());
    ost::VirtualFileSystem files;
    files.mount("/", disk);
    ost::script::ScriptRTE environment("", 0);
    // The index identifies the loaded program. Its code, size and line table are handed to the
    // host below.
    const int index = environment.load_script("stacked");
    const auto& loaded = environment.program(index);

    script_host::ScriptHost host;
    script_host::ScriptVM& program =
        host.load_program(loaded.code.get(), loaded.code_size, "stacked.qsf", loaded.line_table.get());
    StackProbe probe;
    // One argument, the probe, becomes p in outer and is passed on to inner.
    const ost::script::ScriptArguments arguments = {probe.make_value()};

    // A program that nobody holds is not named.
    script_host::ScriptHost::call(program, "outer", arguments);
    EXPECT_EQ(probe.captured, "\t?\?\?(0)\n\t?\?\?(0)\n");

    // Held, as the runner holds what it runs: innermost call first.
    environment.hold_program(index);
    script_host::ScriptHost::call(program, "outer", arguments);
    EXPECT_EQ(probe.captured, "\tstacked.qsf(5)\n\tstacked.qsf(2)\n");
    // No script runs any more.
    EXPECT_EQ(ost::current_script_stack(), "");
    // Only one script was loaded here, so the next index names no program and hold_program throws.
    EXPECT_THROW(environment.hold_program(index + 1), std::out_of_range);
}

}  // namespace
