#pragma once

#include <cstdint>
#include <ctime>
#include <ios>
#include <memory>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace ost {

namespace platform {
class SymbolSession;
struct CrashRecord;
}  // namespace platform

// Writes cells to a stream in fixed columns; after the last column of a row it
// writes a line feed, flushes and starts the next row.
class ColumnWriter {
public:
    struct Column {
        int width = 0;
        std::ios::fmtflags flags = std::ios::fixed | std::ios::dec | std::ios::right;
        int precision = 2;
        char fill = ' ';
        std::string prefix;
        std::string suffix;
    };

    // Every column starts with the defaults above; the first is left-aligned.
    // Columns past the fourth have width 0.
    ColumnWriter(std::ostream& target, std::size_t column_count, int width0 = 0, int width1 = 0, int width2 = 0,
                 int width3 = 0);

    Column& column(std::size_t index) { return columns_.at(index); }

    template <typename T>
    ColumnWriter& operator<<(const T& value) {
        const Column& column = columns_[next_column_];
        std::ostringstream cell;
        cell.flags(column.flags);
        cell.precision(column.precision);
        cell << column.prefix << value << column.suffix;
        write_cell(cell.str());
        return *this;
    }

private:
    void write_cell(const std::string& text);

    std::ostream& target_;
    std::vector<Column> columns_;
    std::size_t next_column_ = 0;
};

// Turns the calling thread's machine stack into text, one line per frame: the
// source file right-aligned in 25 columns, the line in parentheses in 8, then the
// function:
//     "                  foo.cpp    (42) : bar\n"
// A frame without line information shows its module and "(???)". A walker binds
// the symbol engine on its first walk and lets it go when destroyed.
class StackWalker {
public:
    // Option bits. Others are accepted and change nothing.
    static constexpr std::uint32_t read_file_versions = 0x08;
    static constexpr std::uint32_t build_search_path = 0x10;
    static constexpr std::uint32_t use_symbol_server = 0x20;

    // At most this many frames are walked; a deeper stack ends with a "..." line.
    static constexpr std::size_t max_frames = 512;

    // Last error of a walk whose symbol engine could not be started.
    static constexpr std::uint32_t error_symbol_engine_init_failed = 1114;

    // ShowCallstack's thread: the calling one.
    static constexpr std::uint32_t calling_thread = 0;

    enum CallstackEntryType { first_entry = 0, next_entry = 1, last_entry = 2 };

    struct CallstackEntry {
        std::uint64_t address = 0;
        std::string name;  // the symbol as the module stores it
        // The symbol engine names functions demangled and without their parameter
        // lists, so the short and the full form are the same text.
        std::string undecorated_name;
        std::string undecorated_full_name;
        std::uint32_t line_number = 0;
        std::string line_file_name;  // empty without line information
        std::string module_name;
    };

    // Reads `size` bytes at `address` of the walked process, storing the count read;
    // false when nothing could be read.
    using ReadMemoryFunction = bool (*)(std::uint64_t address, void* buffer, std::uint32_t size,
                                        std::uint32_t* bytes_read, void* user_data);

    // `output` receives the call-stack lines and must outlive the walker. A search
    // path turns on `build_search_path`.
    explicit StackWalker(std::string* output, std::uint32_t options = 0, const char* search_path = nullptr,
                         std::uint32_t process_id = 0);
    virtual ~StackWalker();
    StackWalker(const StackWalker&) = delete;
    StackWalker& operator=(const StackWalker&) = delete;

    // Walks the calling thread's stack, from here or, with a machine context (the
    // one a crash signal handler received), from the interrupted instruction, and
    // reports every frame. In meshwright each walk first writes the line
    // "[Application] Generating C stack" to the standard output. False, with the reason in the last error, when the symbol
    // engine cannot be started or the thread is another one (not supported).
    bool ShowCallstack(std::uint32_t thread_id = calling_thread, const void* machine_context = nullptr,
                       ReadMemoryFunction read_memory_function = nullptr, void* user_data = nullptr);

    // The line that a walk writes first in meshwright, line end included; empty in
    // the other programs.
    static std::string_view walk_announcement();
    // The caller wrote the announcement itself: a crash report writes it with its
    // first lines, before anything that may wait. The walks leave it out.
    void leave_out_announcement() { announce_ = false; }

    // The memory reader of the current walk: the caller's, when it gave one, else a
    // read of this process's memory.
    static bool read_memory(std::uint64_t address, void* buffer, std::uint32_t size, std::uint32_t* bytes_read);

    // The symbol search path text: each part followed by ';'.
    static std::string symbol_search_path(const char* user_path, std::uint32_t options);

    // Report slots; the walker calls them as it goes.
    virtual void report_symbol_init(const std::string& search_path, std::uint32_t symbol_options,
                                    const std::string& user_name);
    virtual void report_loaded_module(const std::string& image_path, const std::string& module_name,
                                      std::uint64_t base_address, std::uint64_t size, std::uint32_t result,
                                      const std::string& symbol_type, const std::string& symbol_file,
                                      std::uint64_t file_version);
    virtual void report_callstack_entry(CallstackEntryType type, const CallstackEntry& entry);
    virtual void report_error(const std::string& function_name, std::uint32_t error_code, std::uint64_t address);
    virtual void write_output(const std::string& text);
    virtual void write_info(const std::string& text);

private:
    bool load_modules();

    std::unique_ptr<platform::SymbolSession> symbols_;
    std::uint32_t process_id_;
    bool modules_loaded_ = false;
    std::optional<std::string> user_search_path_;
    std::uint32_t options_;
    std::string* output_;
    std::string* info_output_ = nullptr;
    bool announce_ = true;
};

// Base name of crash dump files; empty (the start value) writes none.
extern std::string minidump_name;

// "<name>-YYYYMMDD-hhmmss.dmp" for the given local time, at most 259 characters.
std::string minidump_file_name(std::string_view name, const std::tm& local_time);

// When a dump name is set, writes a crash dump file named after it and the local
// time: the crash's signal, code, fault address and registers (when a crash record
// is given), the thread, its call stack and the memory map. A file that cannot be
// created is skipped silently.
void write_minidump(const platform::CrashRecord* crash);

}  // namespace ost
