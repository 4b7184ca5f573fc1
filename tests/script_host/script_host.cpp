/*
 * Implements the test host. HostLibrary is the single import object that every hosted VM is built
 * with: print hands text to a sink, clock counts from the library's construction, vector, map and
 * int64 make script values, and load_xml keeps each document it reads until the library goes.
 * ScriptHost turns source, raw code or borrowed code into a Program record, builds a ScriptVM on
 * it and keeps the records in load order. Script errors are traced back to the program whose code
 * holds the error position, and to a source line through that program's line table.
 */
#include "script_host.h"

#include <cstdio>
#include <iterator>
#include <utility>

#include "ostrelx/script/code_buffer.h"
#include "ostrelx/script/int64_value.h"
#include "ostrelx/script/parser.h"
#include "ostrelx/script/scanner.h"
#include "ostrelx/script/script_errors.h"
#include "ostrelx/script/script_map.h"
#include "ostrelx/script/script_vector.h"
#include "ostrelx/script/xml_binding.h"
#include "ostrelx/utility/archive.h"

namespace script_host {

// ---- HostLibrary ----

HostLibrary::HostLibrary(PrintSink sink) : sink_(std::move(sink)), start_(std::chrono::steady_clock::now()) {}

HostLibrary::~HostLibrary() = default;

std::unique_ptr<ost::script::MemberSet> HostLibrary::make_member_set() {
    auto set = std::make_unique<ost::script::MemberSet>();
    // These six names are the whole import surface; a script can import only what is added here.
    set->add("print", &HostLibrary::print);
    set->add("clock", &HostLibrary::clock);
    set->add("vector", &HostLibrary::vector);
    set->add("map", &HostLibrary::map);
    set->add("int64", &HostLibrary::int64);
    set->add("load_xml", &HostLibrary::load_xml);
    return set;
}

void HostLibrary::print(const ScriptValue& value) {
    // With an empty sink, printed text is dropped.
    if (sink_) sink_(value.to_string());
}

ScriptValue HostLibrary::clock() const {
    // Measured on the steady clock from construction and returned as float seconds.
    const std::chrono::duration<float> elapsed = std::chrono::steady_clock::now() - start_;
    return ost::script::number_value(elapsed.count());
}

ScriptValue HostLibrary::vector() const { return ost::script::make_vector_value(); }

ScriptValue HostLibrary::map() const { return ost::script::make_map_value(); }

ScriptValue HostLibrary::int64(const ScriptValue& value) const { return ost::script::make_int64_value(value); }

ScriptValue HostLibrary::load_xml(const std::string& path) {
    auto document = std::make_unique<ost::XMLDocument>();
    try {
        // A QSError raised here is rethrown unchanged; other std::exception errors from parsing
        // become QSError with the same message, so scripts always see a script error.
        if (!document->parse_from_file(path)) throw ost::script::QSError("XML file " + path + " could not be read");
    } catch (const ost::script::QSError&) {
        throw;
    } catch (const std::exception& error) {
        // A parse error names the file and line itself.
        throw ost::script::QSError(error.what());
    }
    // The library owns the document, so the returned root stays valid until the library is
    // destroyed.
    documents_.push_back(std::move(document));
    return ost::script::xml_node_value(&documents_.back()->root());
}

// ---- ScriptHost ----

struct ScriptHost::Program {
    std::string file_name;
    // The code, when the host holds it itself.
    std::vector<std::uint8_t> owned_code;
    // Points into owned_code, or at code held by the caller of load_program.
    std::uint8_t* code = nullptr;
    std::uint32_t code_size = 0;
    // Filled only by load_source; load_program points lines at the caller's table instead, and
    // load_code leaves it null.
    ost::script::LineTable owned_lines;
    const ost::script::LineTable* lines = nullptr;
    // Destroyed before the code it runs on. Null when the header failed: the
    // program's code stays known so that the header's error can be placed.
    std::unique_ptr<ScriptVM> vm;
};

ScriptHost::ScriptHost(PrintSink sink) {
    // The default sink captures this; copying a host is deleted, so the pointer cannot end up in
    // another host.
    if (!sink) sink = [this](const std::string& line) { printed_.push_back(line); };
    library_ = std::make_unique<HostLibrary>(std::move(sink));
}

ScriptHost::~ScriptHost() {
    // Newest first: a later program may hold values of an earlier one.
    while (!programs_.empty()) programs_.pop_back();
    // The library goes after every program, since each VM was built with a pointer to it.
    library_.reset();
}

ScriptVM& ScriptHost::load_source(std::string_view source, std::string_view file_name) {
    const std::string text(source);
    ost::Archive archive(std::string(file_name),
                         std::make_unique<ost::ConstMemoryDataStore>(text.data(), static_cast<std::uint32_t>(text.size())),
                         0, text.size(), false);
    ost::script::ArchiveScanner scanner(archive);
    ost::script::Parser parser(scanner);
    ost::script::CodeBuffer code;
    // The parse runs first and generation only if it succeeds; a failure in either throws
    // CompileError with the parser's full error text.
    if (!parser.parse() || !parser.generate(code)) throw CompileError(parser.errors());

    auto program = std::make_unique<Program>();
    program->file_name = std::string(file_name);
    program->owned_code = code.code();
    program->code = program->owned_code.data();
    program->code_size = static_cast<std::uint32_t>(program->owned_code.size());
    // Keys are addresses inside owned_code, which is not resized afterwards; bytes whose line is 0
    // get no entry, so they take the line of the last entry before them.
    for (std::size_t i = 0; i < code.size(); ++i) {
        if (code.lines()[i] > 0) program->owned_lines.emplace(program->code + i, code.lines()[i]);
    }
    program->lines = &program->owned_lines;
    return add(std::move(program));
}

ScriptVM& ScriptHost::load_code(std::vector<std::uint8_t> code, std::string_view file_name) {
    auto program = std::make_unique<Program>();
    program->file_name = std::string(file_name);
    program->owned_code = std::move(code);
    program->code = program->owned_code.data();
    program->code_size = static_cast<std::uint32_t>(program->owned_code.size());
    // No line table, so errors in such code name the file only.
    return add(std::move(program));
}

ScriptVM& ScriptHost::load_program(std::uint8_t* code, std::uint32_t code_size, std::string_view file_name,
                                   const ost::script::LineTable* lines) {
    auto program = std::make_unique<Program>();
    program->file_name = std::string(file_name);
    program->code = code;
    program->code_size = code_size;
    program->lines = lines;
    return add(std::move(program));
}

ScriptVM& ScriptHost::add(std::unique_ptr<Program> program) {
    Program& added = *program;
    programs_.push_back(std::move(program));
    // The record is stored before the VM is built, so if the constructor throws because the header
    // fails, the program stays listed with a null vm and its code can still place the error.
    added.vm = std::make_unique<ScriptVM>(added.code, added.code_size, library_.get());
    return *added.vm;
}

void ScriptHost::destroy(ScriptVM& vm) {
    // A VM that this host does not hold is ignored.
    for (auto program = programs_.begin(); program != programs_.end(); ++program) {
        if ((*program)->vm.get() == &vm) {
            programs_.erase(program);
            return;
        }
    }
}

ScriptValue ScriptHost::call(ScriptVM& program, std::string_view name, const ScriptArguments& arguments) {
    const ost::Symbol id(name);
    // A missing function is an argument error, not a script error, so error_text gives only its
    // message.
    if (program.function_entry(id) < 0) throw std::invalid_argument("No function named " + std::string(name));
    return program.get_member(id).call(arguments);
}

const ScriptHost::Program* ScriptHost::program_holding(const std::uint8_t* position) const {
    for (const auto& program : programs_) {
        // Compared as addresses: the position may lie in any program's code.
        const auto address = reinterpret_cast<std::uintptr_t>(position);
        const auto first = reinterpret_cast<std::uintptr_t>(program->code);
        // Matches a position after the first byte and up to one past the last: with code at 1000
        // and size 10, positions 1001 to 1010 match, and 1000 does not.
        if (program->code != nullptr && address > first && address - first <= program->code_size) return program.get();
    }
    return nullptr;
}

int ScriptHost::line_of(const std::uint8_t* position) const {
    const Program* program = program_holding(position);
    if (program == nullptr || program->lines == nullptr) return 0;
    // The error position lies past the failing instruction's opcode; the
    // instruction is the last one that starts before it.
    auto after = program->lines->upper_bound(position - 1);
    // No instruction starts before the position, so its line is unknown.
    if (after == program->lines->begin()) return 0;
    return std::prev(after)->second;
}

std::string ScriptHost::error_text(const std::exception& error) const {
    const auto* script_error = dynamic_cast<const ost::script::VMError*>(&error);
    // Errors that are not VMErrors, or that arose outside these programs, keep their own message.
    if (script_error == nullptr) return error.what();
    const Program* program = program_holding(script_error->position());
    if (program == nullptr) return error.what();
    std::string text = program->file_name;
    if (const int line = line_of(script_error->position()); line > 0) text += "(" + std::to_string(line) + ")";
    return text + ": " + error.what();
}

}  // namespace script_host
