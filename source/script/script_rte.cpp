#include "ostrelx/script/script_rte.h"

#include "ostrelx/script/script_vm.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include "ostrelx/platform/host_path.h"
#include "ostrelx/platform/output_placement.h"
#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/parser.h"
#include "ostrelx/script/scanner.h"
#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"

namespace ost::script {
namespace {

constexpr std::string_view source_extension = ".qsf";
constexpr std::string_view compiled_extension = ".qxe";

VirtualFileSystem* file_system() { return VirtualFileSystem::instance(); }

bool file_exists(const std::string& path)
{
    VirtualFileSystem* const files = file_system();
    return files != nullptr && files->exists(path);
}

// `path` with its last four characters (the source's extension) replaced.
std::string with_compiled_extension(std::string path)
{
    path.resize(path.size() >= source_extension.size() ? path.size() - source_extension.size() : 0);
    return path + std::string(compiled_extension);
}

// Writes the compiled file whole or not at all: a write that fails part-way leaves
// the previous compiled file as it was, never one that could pass for a compiled script.
void save_compiled_file(const std::string& compiled, const CodeBuffer& code, bool with_debug_block,
                        const std::string& source)
{
    const std::unique_ptr<OutputFile> output = create_output_file(compiled, OutputSync::none);
    if (!output) throw ScriptRTE::Error("Cannot open compiled script " + compiled + " for writing");
    const auto lines = [&code](std::size_t first, std::span<int> slice) { code.fill_lines(first, slice); };
    write_compiled_script(output->archive(), code.code(), lines, with_debug_block, source);
    output->commit();
}

// Whether writing the compiled file `compiled` would replace the file that `source`
// was read from: a compiled file that is a link to its source, or another name of it.
// The source would be lost, and the compiled script left in its place.
bool lands_on_source(const std::string& compiled, const std::string& source)
{
    VirtualFileSystem* const files = file_system();
    if (files == nullptr || !files->exists(compiled)) return false;
    const std::optional<sys::OutputLanding> landing = sys::output_landing(sys::host_path(files->system_path(compiled)));
    if (!landing || !landing->exists) return false;
    const std::optional<sys::FileIdentity> read = sys::file_identity(sys::host_path(files->system_path(source)));
    return read && *read == landing->file;
}

// Parses and generates a source. The parser and its intermediate instructions are
// gone by the time the caller copies the code, so the two never take memory at once;
// the source is closed by then too, before anything is written.
CodeBuffer compile_to_code(Archive source_archive)
{
    ArchiveScanner scanner(source_archive);
    Parser parser(scanner);
    if (!parser.parse()) throw ScriptRTE::Error(parser.errors());
    CodeBuffer code;
    if (!parser.generate(code)) throw ScriptRTE::Error(parser.errors());
    return code;
}

// The line table of `code` once copied to `copy`: the instructions with a line above 0.
LineTable line_table_of(const CodeBuffer& code, const std::uint8_t* copy)
{
    // Room for every instruction, counted from the start bits without a walk: only
    // the few of the header, on line 0, go without an entry.
    LineTable table;
    table.reserve(code.instruction_count());
    code.for_each_instruction_line([&table, copy](std::size_t offset, int line) {
        if (line > 0) table.emplace(copy + offset, line);
    });
    return table;
}

}  // namespace

ScriptRTE::ScriptRTE(std::string_view base_path, int mode)
    : mode_(mode), base_path_(canonical_path(base_path, true, false))
{
    if (mode < 0 || mode > max_mode)
        throw std::invalid_argument("Script run-time environment: mode " + std::to_string(mode) + " is not 0 to 4");
    current_ = this;
    set_current_script_stack_source(this);
}

ScriptRTE::~ScriptRTE()
{
    clear_current_script_stack_source(this);
    if (current_ == this) current_ = nullptr;
}

int ScriptRTE::load_script(std::string_view name) { return bring_up_to_date(name, Keeping::program); }

void ScriptRTE::update_compiled_file(std::string_view name) { bring_up_to_date(name, Keeping::file_only); }

int ScriptRTE::bring_up_to_date(std::string_view name, Keeping keeping)
{
    const std::string key = canonical_path(name, false, false);
    if (const auto loaded = programs_by_name_.find(key); loaded != programs_by_name_.end()) return loaded->second;

    const std::string source = key + std::string(source_extension);
    std::string compiled = key + std::string(compiled_extension);
    // The source is found once: the look that tells where it is also opens it later.
    // A source that is always compiled when there is one is opened at once, and the
    // open is that look.
    std::optional<VirtualFileSystem::HeldFile> held_source;
    if (always_compiles()) {
        if (std::optional<VirtualFileSystem::OpenedFile> opened = open_file_if_held(source)) {
            return compile_source(key, source, std::move(opened->archive),
                                  with_compiled_extension(opened->file.full_path), keeping);
        }
    } else {
        held_source = find_held_file(source);
    }
    const bool source_exists = held_source.has_value();
    // The compiled file lies beside the file that the source resolves to.
    if (source_exists) compiled = with_compiled_extension(held_source->full_path);
    // A compiler that always compiles a source it has needs no look at the compiled file.
    const bool compiled_exists = (!source_exists || !always_compiles()) && file_exists(compiled);
    if (!source_exists && !compiled_exists) throw Error("Script: " + key + " not found!");

    bool use_compiled = !source_exists;
    if (source_exists && compiled_exists && !always_compiles()) {
        VirtualFileSystem& files = *file_system();
        use_compiled = files.last_write_time(compiled) >= files.last_write_time(source);
    }

    if (use_compiled) {
        // Read even when only the file is kept: a file that is not usable is compiled again.
        Archive archive = open_file(compiled, "r");
        if (std::optional<LoadedCode> loaded = read_compiled_script(archive)) {
            if (keeping == Keeping::file_only) return -1;
            const int index = add_program(key, source, std::move(*loaded));
            programs_by_name_.emplace(key, index);
            return index;
        }
        // Compiling a source that is not there would only produce an empty program
        // and write it over the compiled file.
        if (!source_exists)
            throw Error("Script: " + key + ": " + compiled + " is not a usable compiled script and there is no source");
    }

    return compile_source(key, source, open_held_file(*held_source, "r"), compiled, keeping);
}

int ScriptRTE::compile_source(const std::string& key, const std::string& source, Archive source_archive,
                              const std::string& compiled, Keeping keeping)
{
    const CodeBuffer code = compile_to_code(std::move(source_archive));

    std::optional<int> index;
    if (keeping == Keeping::program) {
        LoadedCode loaded;
        loaded.code_size = static_cast<std::uint32_t>(code.size());
        loaded.code = std::make_unique<std::uint8_t[]>(code.size());
        std::copy(code.code().begin(), code.code().end(), loaded.code.get());
        loaded.line_table = std::make_unique<LineTable>(line_table_of(code, loaded.code.get()));
        index = add_program(key, source, std::move(loaded));
    }

    if (writes_compiled_files()) {
        if (lands_on_source(compiled, source))
            throw Error("Cannot write " + compiled + ": it is the script source " + source);
        save_compiled_file(compiled, code, writes_debug_block(), source);
    }
    if (!index) return -1;
    programs_by_name_.emplace(key, *index);
    return *index;
}

int ScriptRTE::add_program(const std::string& key, const std::string& source, LoadedCode loaded)
{
    const int index = programs_.allocate();
    Program& program = programs_[index];
    program.source_path = source;
    program.name = key;
    program.code = std::move(loaded.code);
    program.code_size = loaded.code_size;
    program.line_table = std::move(loaded.line_table);
    return index;
}

void ScriptRTE::hold_program(int index)
{
    // Programs are never unloaded, so every index below the table's size is in use.
    if (index < 0 || index >= programs_.size())
        throw std::out_of_range("Script run-time environment: no program " + std::to_string(index));
    programs_.retain(index);
}

std::string ScriptRTE::script_stack_text()
{
    return script_stack_text(ScriptVM::call_sites());
}

std::string ScriptRTE::script_stack_text(std::span<const std::uint8_t* const> call_sites) const
{
    std::string text;
    for (auto site = call_sites.rbegin(); site != call_sites.rend(); ++site) {
        const std::uint8_t* const position = *site;
        std::string name = "???";
        int line = 0;
        for (int index = 0; index < programs_.size(); ++index) {
            // Only programs that someone holds are asked.
            if (programs_.count_word(index) <= 0) continue;
            const Program& program = programs_[index];
            // Compared as addresses: the position may lie in any program's code.
            const auto address = reinterpret_cast<std::uintptr_t>(position);
            const auto first = reinterpret_cast<std::uintptr_t>(program.code.get());
            if (program.code == nullptr || address < first || address - first >= program.code_size) continue;
            name = program.source_path;
            if (program.line_table) {
                if (const auto entry = program.line_table->find(position); entry != program.line_table->end())
                    line = entry->second;
            }
            break;
        }
        char line_text[16];
        std::snprintf(line_text, sizeof line_text, "(%d)", line);
        text += '\t';
        text += name;
        text += line_text;
        text += '\n';
    }
    return text;
}

}  // namespace ost::script
