#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/script/compiled_script.h"
#include "ostrelx/script/engine_class.h"
#include "ostrelx/script/member_set.h"
#include "ostrelx/script/script_value.h"
#include "ostrelx/script/script_vm.h"
#include "ostrelx/utility/xml.h"

// A small host that runs scripts for tests and for the qsrun runner: it makes and
// destroys programs, offers them an import library, and calls their global
// functions by name. No deliverable runs scripts; this host is built in the test
// tree only.
namespace script_host {

using ost::script::ScriptArguments;
using ost::script::ScriptValue;
using ost::script::ScriptVM;

// Receives each line that a script prints.
using PrintSink = std::function<void(const std::string&)>;

// A source that does not compile: the compiler's whole error text.
class CompileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What hosted programs may import by name:
//   print(value)    one line with the value's text (numbers as the language
//                   writes them)
//   clock()         seconds since the library was made
//   vector()        a new empty script vector, owned by the script
//   map()           a new empty script map, owned by the script
//   int64(value)    a 64-bit integer from a number (truncated), a string of
//                   decimal digits (exact) or another 64-bit integer
//   load_xml(path)  the root node of an XML document read through the virtual
//                   file system; the library keeps the document until it goes.
//                   Scripts of the engine get their nodes from engine code; this
//                   loader exists so that tests can hand scripts a document.
class HostLibrary : public ost::script::LibraryHelper, public ost::script::StaticMemberSet<HostLibrary> {
public:
    explicit HostLibrary(PrintSink sink);
    ~HostLibrary() override;

    static std::unique_ptr<ost::script::MemberSet> make_member_set();

    void print(const ScriptValue& value);
    ScriptValue clock() const;
    ScriptValue vector() const;
    ScriptValue map() const;
    ScriptValue int64(const ScriptValue& value) const;
    // Raises QSError naming the path when the document cannot be read.
    ScriptValue load_xml(const std::string& path);

    std::string type_name() const override { return "<host library>"; }
    ost::script::MemberSet* member_set() override { return &static_member_set(); }

private:
    PrintSink sink_;
    std::chrono::steady_clock::time_point start_;
    std::vector<std::unique_ptr<ost::XMLDocument>> documents_;
};

class ScriptHost {
public:
    // Without a sink, printed lines are collected in `printed`.
    explicit ScriptHost(PrintSink sink = {});
    // Destroys the programs before the library they import from.
    ~ScriptHost();
    ScriptHost(const ScriptHost&) = delete;
    ScriptHost& operator=(const ScriptHost&) = delete;

    HostLibrary& library() { return *library_; }
    const std::vector<std::string>& printed() const { return printed_; }
    void clear_printed() { printed_.clear(); }

    // Compiles `source` as the file `file_name` and sets the program up (its
    // declaration header runs). Raises CompileError, or VMError when the header
    // fails.
    ScriptVM& load_source(std::string_view source, std::string_view file_name = "script.qsf");
    // Sets a program up on code exactly as given: nothing checks it first, so tests
    // can hand the interpreter hostile code.
    ScriptVM& load_code(std::vector<std::uint8_t> code, std::string_view file_name = "code.qxe");
    // Sets a program up on code held by someone else (a run-time environment's
    // program), which must outlive it. `lines` may be null.
    ScriptVM& load_program(std::uint8_t* code, std::uint32_t code_size, std::string_view file_name,
                           const ost::script::LineTable* lines);
    // Destroys one program now; values that outlive it report it as destroyed.
    void destroy(ScriptVM& program);

    // Calls the program's global function `name`. Raises std::invalid_argument when
    // the program has no such function; script errors pass through.
    static ScriptValue call(ScriptVM& program, std::string_view name, const ScriptArguments& arguments = {});

    // The text of an error for a person: a script error that arose inside one of
    // this host's programs names the file and, when known, the source line:
    // "file(line): message"; other errors give their message.
    std::string error_text(const std::exception& error) const;
    // The source line of the instruction that holds `position` (a VMError's
    // position, just past an opcode or operand), or 0 when it is not known.
    int line_of(const std::uint8_t* position) const;

private:
    struct Program;

    ScriptVM& add(std::unique_ptr<Program> program);
    const Program* program_holding(const std::uint8_t* position) const;

    std::vector<std::string> printed_;
    std::unique_ptr<HostLibrary> library_;
    std::vector<std::unique_ptr<Program>> programs_;
};

}  // namespace script_host
