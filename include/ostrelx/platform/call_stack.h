#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Capturing the calling thread's machine stack and naming its frames: module,
// function, source file and line. The frames come from the compiler's unwinder,
// the names from the modules' symbol tables and debug information.
namespace ost::platform {

struct CapturedFrame {
    std::uintptr_t address = 0;
    // True when `address` follows a call instruction: its symbol and line belong to
    // the instruction before it. False for the instruction a fault interrupted.
    bool is_return_address = false;

    std::uintptr_t lookup_address() const { return is_return_address ? address - 1 : address; }
};

struct CaptureResult {
    std::size_t count = 0;
    bool truncated = false;  // the stack had more frames than there was room for
};

// Stores the calling thread's frames, innermost first, in `frames`. Without a
// machine context the first frame is the caller of this function. With one (the
// context a crash signal handler received) the frames start at the interrupted
// instruction, so the handler's own frames are left out. Allocates nothing.
CaptureResult capture_call_stack(std::span<CapturedFrame> frames, const void* machine_context);

struct ModuleReport {
    std::string name;  // the module's file name without its directory
    std::string image_path;
    std::string symbol_file;  // where its debug information was found; empty when not (yet) known
    std::uintptr_t base = 0;
    std::uintptr_t size = 0;
};

struct ResolvedFrame {
    std::string module_name;  // file name without directory; empty when no module holds the address
    std::string raw_name;     // the symbol as the binary stores it; empty without a symbol
    std::string name;         // demangled, without its parameter list
    std::string source_file;  // empty without line information
    std::uint32_t line = 0;
};

// A symbol session over the modules of one process of this machine.
class SymbolSession {
public:
    // Opens a session over the process's modules as they are mapped now; null when
    // the symbol engine cannot be started or the process's modules cannot be read.
    static std::unique_ptr<SymbolSession> open(std::uint32_t process_id);

    virtual ~SymbolSession() = default;
    virtual std::vector<ModuleReport> modules() = 0;
    virtual ResolvedFrame resolve(std::uintptr_t address) = 0;
};

// The demangled form of a symbol; the symbol itself when it is not a mangled name.
std::string demangle(const std::string& symbol);

// A demangled function name without its parameter list, its qualifiers and, for
// function templates, its return type: "int ns::f<int>(int) const" gives "ns::f<int>".
std::string strip_parameter_list(std::string_view demangled);

// The running program's own path; empty when it cannot be read.
std::string executable_path();

// Copies `size` bytes of this process's memory at `address` without faulting on
// unmapped memory. Returns the count copied.
std::size_t read_own_memory(std::uint64_t address, void* buffer, std::size_t size);

}  // namespace ost::platform
