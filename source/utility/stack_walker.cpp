#include "ostrelx/utility/stack_walker.h"

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "ostrelx/platform/call_stack.h"
#include "ostrelx/platform/crash_signals.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/flavor.h"

namespace ost {

std::string minidump_name;

namespace {

// The walker's own frames and the crash filter's: a report starts where the
// program was, not where it was being reported.
constexpr std::string_view frames_left_out[] = {
    "ost::StackWalker::ShowCallstack",
    "ost::ThreadManager::unhandled_exception",
    "ost::ErrorWithCStack::ErrorWithCStack",
};

// The symbol options the walk works with: line information, and no dialogs.
constexpr std::uint32_t symbol_options = 0x210;

// No program asks for the symbol-server part of the search path, and symbols come
// from the binaries' own debug information; the address is a placeholder that
// reaches nothing.
constexpr std::string_view symbol_server_address = "https://symbols.invalid";

constexpr std::size_t search_path_capacity = 4096;
constexpr std::size_t variable_capacity = 1024;
constexpr std::size_t max_line_text = 7;
constexpr std::size_t max_function_text = 255;
constexpr std::size_t max_dump_file_name = 259;

// The memory reader of the current walk. Walks must not run at the same time.
StackWalker::ReadMemoryFunction walk_memory_reader = nullptr;
void* walk_memory_reader_data = nullptr;

std::optional<std::string> environment_value(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    std::string text(value);
    if (text.size() >= variable_capacity) text.resize(variable_capacity - 1);
    return text;
}

std::string_view file_name_of(std::string_view path) {
    const auto separator = path.find_last_of("/\\");
    return separator == std::string_view::npos ? path : path.substr(separator + 1);
}

// meshwright says that a walk begins, on the standard output where its crash report
// goes: a walk that never ends (a deadlock inside the crash handling) is seen to have
// begun.
void announce_walk() {
    if (current_flavor() == Flavor::meshwright) std::cout << "[Application] Generating C stack" << std::endl;
}

constexpr std::string_view meshwright_walk_announcement = "[Application] Generating C stack\n";

StackWalker::CallstackEntry make_entry(const platform::CapturedFrame& frame, platform::SymbolSession& symbols) {
    StackWalker::CallstackEntry entry;
    entry.address = frame.address;
    platform::ResolvedFrame resolved = symbols.resolve(frame.lookup_address());
    entry.name = std::move(resolved.raw_name);
    entry.undecorated_name = resolved.name;
    entry.undecorated_full_name = std::move(resolved.name);
    entry.line_number = resolved.line;
    entry.line_file_name = std::move(resolved.source_file);
    entry.module_name = std::move(resolved.module_name);
    return entry;
}

}  // namespace

ColumnWriter::ColumnWriter(std::ostream& target, std::size_t column_count, int width0, int width1, int width2,
                           int width3)
    : target_(target), columns_(column_count) {
    const int widths[] = {width0, width1, width2, width3};
    for (std::size_t i = 0; i < columns_.size() && i < std::size(widths); ++i) columns_[i].width = widths[i];
    if (!columns_.empty()) {
        Column& first = columns_.front();
        first.flags &= ~(std::ios::right | std::ios::internal);
        first.flags |= std::ios::left;
    }
}

void ColumnWriter::write_cell(const std::string& text) {
    const Column& column = columns_[next_column_];
    target_.flags(column.flags);
    target_.fill(column.fill);
    target_.width(column.width);
    target_ << text;
    if (++next_column_ == columns_.size()) {
        target_ << '\n';
        target_.flush();
        next_column_ = 0;
    }
}

StackWalker::StackWalker(std::string* output, std::uint32_t options, const char* search_path,
                         std::uint32_t process_id)
    : process_id_(process_id != 0 ? process_id : platform::current_process_id()), options_(options),
      output_(output) {
    if (search_path != nullptr) {
        user_search_path_ = search_path;
        options_ |= build_search_path;
    }
}

StackWalker::~StackWalker() = default;

std::string_view StackWalker::walk_announcement() {
    return current_flavor() == Flavor::meshwright ? meshwright_walk_announcement : std::string_view();
}

std::string StackWalker::symbol_search_path(const char* user_path, std::uint32_t options) {
    std::string path;
    const auto add = [&path](std::string_view part) {
        path += part;
        path += ';';
    };
    if (user_path != nullptr) add(user_path);
    add(".");
    std::error_code error;
    const auto current_directory = std::filesystem::current_path(error);
    if (!error) add(current_directory.string());
    const std::string program = platform::executable_path();
    const auto program_directory_end = program.find_last_of("\\/:");
    if (program_directory_end != std::string::npos) add(std::string_view(program).substr(0, program_directory_end));
    for (const char* variable : {"_NT_SYMBOL_PATH", "_NT_ALTERNATE_SYMBOL_PATH"}) {
        if (const auto value = environment_value(variable)) add(*value);
    }
    if (const auto system_root = environment_value("SYSTEMROOT")) {
        add(*system_root);
        add(*system_root + "\\system32");
    }
    if (options & use_symbol_server) {
        const std::string drive = environment_value("SYSTEMDRIVE").value_or("c:");
        add("SRV*" + drive + "\\websymbols*" + std::string(symbol_server_address));
    }
    if (path.size() >= search_path_capacity) path.resize(search_path_capacity - 1);
    return path;
}

bool StackWalker::load_modules() {
    std::string search_path;
    if (options_ & build_search_path) {
        search_path = symbol_search_path(user_search_path_ ? user_search_path_->c_str() : nullptr, options_);
    }
    symbols_ = platform::SymbolSession::open(process_id_);
    if (!symbols_) {
        report_error("Error while initializing the symbol engine", error_symbol_engine_init_failed, 0);
        sys::set_last_error(error_symbol_engine_init_failed);
        return false;
    }
    report_symbol_init(search_path, symbol_options, environment_value("USER").value_or(""));
    const std::vector<platform::ModuleReport> modules = symbols_->modules();
    for (const platform::ModuleReport& module : modules) {
        // ELF files carry no version resource: the file version is reported as 0.
        report_loaded_module(module.image_path, module.name, module.base, module.size, 0,
                             module.symbol_file.empty() ? "-deferred-" : "DWARF", module.symbol_file, 0);
    }
    modules_loaded_ = !modules.empty();
    return true;
}

bool StackWalker::ShowCallstack(std::uint32_t thread_id, const void* machine_context,
                                ReadMemoryFunction read_memory_function, void* user_data) {
    if (announce_) announce_walk();
    if (thread_id != calling_thread && thread_id != platform::current_thread_id()) {
        // Walking another thread would have to stop it and read its registers.
        sys::record_errno(ESRCH);
        return false;
    }
    if (!modules_loaded_) load_modules();
    if (!symbols_) {
        sys::set_last_error(error_symbol_engine_init_failed);
        return false;
    }
    walk_memory_reader = read_memory_function;
    walk_memory_reader_data = user_data;

    std::array<platform::CapturedFrame, max_frames> frames;
    const platform::CaptureResult captured = platform::capture_call_stack(frames, machine_context);
    for (std::size_t i = 0; i < captured.count; ++i) {
        report_callstack_entry(i == 0 ? first_entry : next_entry, make_entry(frames[i], *symbols_));
    }
    if (captured.truncated) {
        write_output("    ...\n");
    } else {
        report_callstack_entry(last_entry, CallstackEntry{});
    }
    sys::set_last_error(0);
    return true;
}

bool StackWalker::read_memory(std::uint64_t address, void* buffer, std::uint32_t size, std::uint32_t* bytes_read) {
    if (walk_memory_reader != nullptr) {
        return walk_memory_reader(address, buffer, size, bytes_read, walk_memory_reader_data);
    }
    const auto copied = static_cast<std::uint32_t>(platform::read_own_memory(address, buffer, size));
    if (bytes_read != nullptr) *bytes_read = copied;
    return copied != 0;
}

void StackWalker::report_symbol_init(const std::string& search_path, std::uint32_t options,
                                     const std::string& user_name) {
    char options_text[16];
    std::snprintf(options_text, sizeof options_text, "0x%X", options);
    write_info("Symbol search path: " + search_path + "\nSymbol options: " + options_text + "\nUser: " + user_name +
               "\n");
}

// Loaded modules and symbol-engine errors are reported nowhere; the slots are
// there for walkers that want them.
void StackWalker::report_loaded_module(const std::string&, const std::string&, std::uint64_t, std::uint64_t,
                                       std::uint32_t, const std::string&, const std::string&, std::uint64_t) {}

void StackWalker::report_error(const std::string&, std::uint32_t, std::uint64_t) {}

void StackWalker::report_callstack_entry(CallstackEntryType type, const CallstackEntry& entry) {
    if (type == last_entry || entry.address == 0) return;
    std::string function = !entry.undecorated_full_name.empty() ? entry.undecorated_full_name
                           : !entry.undecorated_name.empty()    ? entry.undecorated_name
                           : !entry.name.empty()                ? entry.name
                                                                : "???";
    std::string file;
    std::string line;
    if (!entry.line_file_name.empty()) {
        file = file_name_of(entry.line_file_name);
        if (file.empty()) file = "???";
        line = "(" + std::to_string(entry.line_number) + ")";
        for (std::string_view left_out : frames_left_out) {
            if (function == left_out) return;
        }
    } else {
        file = entry.module_name.empty() ? "???" : entry.module_name;
        line = "(\?\?\?)";  // escaped: "??)" would be a trigraph
    }
    if (line.size() > max_line_text) line.resize(max_line_text);
    std::string function_cell = " : " + function;
    if (function_cell.size() > max_function_text) function_cell.resize(max_function_text);

    std::ostringstream text;
    ColumnWriter columns(text, 4, 4, 25, 8, 0);
    columns << "" << file << line << function_cell;
    write_output(text.str());
}

void StackWalker::write_output(const std::string& text) {
    if (output_ != nullptr) *output_ += text;
}

void StackWalker::write_info(const std::string& text) {
    if (info_output_ != nullptr) *info_output_ += text;
}

std::string minidump_file_name(std::string_view name, const std::tm& local_time) {
    std::string base(name);
    char file_name[max_dump_file_name + 1];
    std::snprintf(file_name, sizeof file_name, "%s-%04d%02d%02d-%02d%02d%02d.dmp", base.c_str(),
                  local_time.tm_year + 1900, local_time.tm_mon + 1, local_time.tm_mday, local_time.tm_hour,
                  local_time.tm_min, local_time.tm_sec);
    return file_name;
}

void write_minidump(const platform::CrashRecord* crash) {
    if (minidump_name.empty()) return;
    const std::time_t now = std::time(nullptr);
    std::tm local_time{};
    if (::localtime_r(&now, &local_time) == nullptr) return;
    std::ofstream dump(minidump_file_name(minidump_name, local_time), std::ios::binary | std::ios::trunc);
    if (!dump) return;

    std::string call_stack;
    StackWalker walker(&call_stack);
    walker.ShowCallstack(StackWalker::calling_thread, crash != nullptr ? crash->machine_context : nullptr);

    dump << "Crash dump of process " << platform::current_process_id() << "\n";
    if (crash != nullptr) dump << platform::describe_crash(*crash);
    dump << "Thread: " << platform::current_thread_id() << "\n\nCall stack:\n"
         << call_stack << "\nMemory map:\n"
         << platform::memory_map_text();
}

}  // namespace ost
