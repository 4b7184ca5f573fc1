#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ostrelx/script/compiled_script.h"
#include "ostrelx/script/counted_table.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/thread_manager.h"

namespace ost::script {

// The script run-time environment: loads scripts by name through the virtual
// file system, from the compiled file (".qxe") or by compiling the source
// (".qsf"), writes the compiled file as its mode asks, and keeps each loaded
// program's code and line table under its name. It also tells the script call
// stack for crash reports: the environment constructed last is the process's
// current one.
//
// Modes:
//   0  uses an up-to-date compiled file; never writes one
//   1  uses an up-to-date compiled file; writes without debug block
//   2  uses an up-to-date compiled file; writes with debug block
//   3  always compiles; writes without debug block
//   4  always compiles; writes with debug block
// A compiled file is up to date when its last write is not older than its
// source's. A compiled file without a source is used in every mode.
class ScriptRTE : public ScriptStackSource {
public:
    // A script that cannot be found, compiled or written.
    class Error : public ErrorWithCStack {
    public:
        using ErrorWithCStack::ErrorWithCStack;
    };

    struct Program {
        std::string source_path;  // the canonical script name and ".qsf"
        std::string name;         // the canonical script name
        std::unique_ptr<std::uint8_t[]> code;
        std::uint32_t code_size = 0;
        // Null when the program has no debug lines.
        std::unique_ptr<LineTable> line_table;
    };

    static constexpr int max_mode = 4;

    // `base_path` is kept in canonical form with a trailing backslash; loading does
    // not use it. Raises std::invalid_argument for a mode outside 0 to 4.
    ScriptRTE(std::string_view base_path, int mode);
    ~ScriptRTE();
    ScriptRTE(const ScriptRTE&) = delete;
    ScriptRTE& operator=(const ScriptRTE&) = delete;

    // The environment constructed last, while it lives.
    static ScriptRTE* current() { return current_; }

    // Loads a script once per environment and returns its program index. The name
    // is taken in canonical form, so "Scripts/Main" and "scripts\main" are one
    // script. Raises Error when neither file exists ("Script: <name> not found!"),
    // when the source does not compile (the compiler's whole error text), and when
    // the compiled file cannot be written; file-system errors pass through. After
    // a failure nothing is entered under the name.
    int load_script(std::string_view name);
    // Brings the compiled file of a script up to date as load_script does, with the
    // same choices, files written and errors, but keeps no program: for a compiler,
    // which wants only the file. Nothing is entered under the name.
    void update_compiled_file(std::string_view name);

    // The script call stack, innermost call first: a tab, the source path of the
    // program that holds the call position (or "???"), its line in parentheses
    // (0 when unknown), and a line feed per call. Empty while no script runs.
    std::string script_stack_text() override;
    // The same for the given call positions, innermost last.
    std::string script_stack_text(std::span<const std::uint8_t* const> call_sites) const;

    // An engine that runs a loaded program holds it: only held programs are named
    // in the script call stack (the others read as "???"). Programs stay loaded for
    // the environment's whole life, so a hold is not given back.
    void hold_program(int index);

    const Program& program(int index) const { return programs_[index]; }
    const CountedTable<Program>& programs() const { return programs_; }
    // The program index by canonical script name.
    const std::map<std::string, int>& programs_by_name() const { return programs_by_name_; }
    int mode() const { return mode_; }
    const std::string& base_path() const { return base_path_; }

private:
    // Whether a script brought up to date is also loaded into the environment.
    enum class Keeping { program, file_only };

    // load_script and update_compiled_file; the program index, or -1 when only the
    // file is kept.
    int bring_up_to_date(std::string_view name, Keeping keeping);
    // Compiles the source (`source_archive` holds its bytes) and writes the compiled
    // file as the mode asks; the program index, or -1 when only the file is kept.
    int compile_source(const std::string& key, const std::string& source, Archive source_archive,
                       const std::string& compiled, Keeping keeping);
    int add_program(const std::string& key, const std::string& source, LoadedCode loaded);
    bool writes_compiled_files() const { return mode_ != 0; }
    bool always_compiles() const { return mode_ >= 3; }
    bool writes_debug_block() const { return mode_ == 2 || mode_ == 4; }

    static inline ScriptRTE* current_ = nullptr;

    std::map<std::string, int> programs_by_name_;
    CountedTable<Program> programs_;
    int mode_;
    std::string base_path_;
};

}  // namespace ost::script
