#include "ostrelx/platform/call_stack.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <sys/uio.h>
#include <ucontext.h>
#include <unistd.h>
#include <unwind.h>

#include <cctype>
#include <climits>
#include <cstdlib>
#include <optional>
#include <type_traits>

#include "ostrelx/platform/dynamic_library.h"

namespace ost::platform {
namespace {

// The instruction a crash signal interrupted, read from the context the kernel
// handed to the signal handler.
std::uintptr_t interrupted_instruction(const void* machine_context) {
    const auto* context = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
    return static_cast<std::uintptr_t>(context->uc_mcontext.pc);
#else
#error "the interrupted instruction of a signal context is not known for this processor"
#endif
}

struct CaptureState {
    std::span<CapturedFrame> frames;
    CaptureResult result;
    // Frames are passed over until the one at `start_address` (with a machine
    // context) or until `frames_to_skip` have gone by (without one).
    bool started = false;
    bool start_at_address = false;
    std::uintptr_t start_address = 0;
    std::size_t frames_to_skip = 0;
    std::size_t frames_skipped = 0;
};

// More frames than a signal handler and the unwinder put on top of the
// interrupted one: when the interrupted instruction is not among them the
// unwinder could not get through the signal frame.
constexpr std::size_t max_handler_frames = 256;

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* argument) {
    auto& state = *static_cast<CaptureState*>(argument);
    int before_instruction = 0;
    const auto address = static_cast<std::uintptr_t>(_Unwind_GetIPInfo(context, &before_instruction));
    if (address == 0) return _URC_END_OF_STACK;
    if (!state.started) {
        if (state.start_at_address ? address == state.start_address
                                   : state.frames_skipped == state.frames_to_skip) {
            state.started = true;
        } else {
            return ++state.frames_skipped > max_handler_frames ? _URC_END_OF_STACK : _URC_NO_REASON;
        }
    }
    if (state.result.count == state.frames.size()) {
        state.result.truncated = true;
        return _URC_END_OF_STACK;
    }
    state.frames[state.result.count++] = CapturedFrame{address, before_instruction == 0};
    return _URC_NO_REASON;
}

std::string file_name_of(std::string_view path) {
    const auto slash = path.find_last_of('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

bool is_identifier_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

bool remove_suffix(std::string_view& text, std::string_view suffix) {
    if (!text.ends_with(suffix)) return false;
    text.remove_suffix(suffix.size());
    return true;
}

// The libdw functions a symbol session calls. libdw is loaded when the first session
// opens rather than linked: linked, it and the four libraries it needs would be
// mapped and relocated at every process's start, and only an error report or a
// crash names a stack.
struct Libdw {
    decltype(&dwfl_begin) begin;
    decltype(&dwfl_end) end;
    decltype(&dwfl_report_begin) report_begin;
    decltype(&dwfl_linux_proc_report) linux_proc_report;
    decltype(&dwfl_report_end) report_end;
    decltype(&dwfl_getmodules) getmodules;
    decltype(&dwfl_addrmodule) addrmodule;
    decltype(&dwfl_module_info) module_info;
    decltype(&dwfl_module_addrinfo) module_addrinfo;
    decltype(&dwfl_module_getsrc) module_getsrc;
    decltype(&dwfl_lineinfo) lineinfo;
    // Modules found through /proc/<pid>/maps; separate debug files in libdw's
    // standard places (beside the module, in .debug/ and under /usr/lib/debug).
    Dwfl_Callbacks proc_callbacks;
};
// Nothing of the table is torn down at exit, so sessions that end during the
// process's exit still reach it.
static_assert(std::is_trivially_destructible_v<Libdw>);

template <typename Function>
bool take(const DynamicLibrary& library, const char* name, Function*& function) {
    function = library.function<Function>(name);
    return function != nullptr;
}

std::optional<Libdw> load_libdw() {
    const std::optional<DynamicLibrary> library = DynamicLibrary::load_permanently("libdw.so.1");
    if (!library) return std::nullopt;
    Libdw libdw{};
    decltype(&dwfl_linux_proc_find_elf) find_elf = nullptr;
    decltype(&dwfl_standard_find_debuginfo) find_debuginfo = nullptr;
    const bool complete = take(*library, "dwfl_begin", libdw.begin) &&
                          take(*library, "dwfl_end", libdw.end) &&
                          take(*library, "dwfl_report_begin", libdw.report_begin) &&
                          take(*library, "dwfl_linux_proc_report", libdw.linux_proc_report) &&
                          take(*library, "dwfl_report_end", libdw.report_end) &&
                          take(*library, "dwfl_getmodules", libdw.getmodules) &&
                          take(*library, "dwfl_addrmodule", libdw.addrmodule) &&
                          take(*library, "dwfl_module_info", libdw.module_info) &&
                          take(*library, "dwfl_module_addrinfo", libdw.module_addrinfo) &&
                          take(*library, "dwfl_module_getsrc", libdw.module_getsrc) &&
                          take(*library, "dwfl_lineinfo", libdw.lineinfo) &&
                          take(*library, "dwfl_linux_proc_find_elf", find_elf) &&
                          take(*library, "dwfl_standard_find_debuginfo", find_debuginfo);
    if (!complete) return std::nullopt;
    // Null: libdw's standard search path for separate debug files.
    static char* debuginfo_path = nullptr;
    libdw.proc_callbacks = Dwfl_Callbacks{
        .find_elf = find_elf,
        .find_debuginfo = find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = &debuginfo_path,
    };
    return libdw;
}

// libdw, loaded by the first caller (callers on other threads wait for it); null
// when it or one of its functions cannot be loaded.
const Libdw* libdw() {
    static const std::optional<Libdw> loaded = load_libdw();
    return loaded ? &*loaded : nullptr;
}

// The symbols of the process's modules through libdw: module map from
// /proc/<pid>/maps, names from the ELF symbol tables, lines from DWARF.
class DwflSymbolSession final : public SymbolSession {
public:
    DwflSymbolSession(const Libdw& libdw, Dwfl* dwfl) : libdw_(libdw), dwfl_(dwfl) {}
    ~DwflSymbolSession() override { libdw_.end(dwfl_); }
    DwflSymbolSession(const DwflSymbolSession&) = delete;
    DwflSymbolSession& operator=(const DwflSymbolSession&) = delete;

    std::vector<ModuleReport> modules() override {
        ModuleListing listing{libdw_, {}};
        libdw_.getmodules(dwfl_, &DwflSymbolSession::report_module, &listing, 0);
        return std::move(listing.reports);
    }

    ResolvedFrame resolve(std::uintptr_t address) override {
        ResolvedFrame frame;
        Dwfl_Module* module = libdw_.addrmodule(dwfl_, address);
        if (module == nullptr) return frame;
        if (const char* module_path =
                libdw_.module_info(module, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
            frame.module_name = file_name_of(module_path);
        }
        GElf_Off offset = 0;
        GElf_Sym symbol{};
        if (const char* raw =
                libdw_.module_addrinfo(module, address, &offset, &symbol, nullptr, nullptr, nullptr)) {
            frame.raw_name = raw;
            frame.name = strip_parameter_list(demangle(frame.raw_name));
        }
        if (Dwfl_Line* line = libdw_.module_getsrc(module, address)) {
            int line_number = 0;
            if (const char* file = libdw_.lineinfo(line, nullptr, &line_number, nullptr, nullptr, nullptr)) {
                frame.source_file = file;
                frame.line = static_cast<std::uint32_t>(line_number);
            }
        }
        return frame;
    }

private:
    struct ModuleListing {
        const Libdw& libdw;
        std::vector<ModuleReport> reports;
    };

    static int report_module(Dwfl_Module* module, void**, const char* name, Dwarf_Addr base, void* argument) {
        auto& listing = *static_cast<ModuleListing*>(argument);
        Dwarf_Addr low = 0;
        Dwarf_Addr high = 0;
        const char* main_file = nullptr;
        const char* debug_file = nullptr;
        listing.libdw.module_info(module, nullptr, &low, &high, nullptr, nullptr, &main_file, &debug_file);
        ModuleReport report;
        report.name = file_name_of(name != nullptr ? name : "");
        report.image_path = main_file != nullptr ? main_file : (name != nullptr ? name : "");
        report.symbol_file = debug_file != nullptr ? debug_file : "";
        report.base = static_cast<std::uintptr_t>(base);
        report.size = static_cast<std::uintptr_t>(high - low);
        listing.reports.push_back(std::move(report));
        return DWARF_CB_OK;
    }

    const Libdw& libdw_;
    Dwfl* dwfl_;
};

}  // namespace

// Kept out of line: without a context its own frame is the one it leaves out.
__attribute__((noinline)) CaptureResult capture_call_stack(std::span<CapturedFrame> frames,
                                                           const void* machine_context) {
    CaptureState state;
    state.frames = frames;
    if (machine_context != nullptr) {
        state.start_at_address = true;
        state.start_address = interrupted_instruction(machine_context);
        _Unwind_Backtrace(record_frame, &state);
        if (state.started) return state.result;
        // The unwinder did not get through the signal frame: show the stack as it
        // is, the handler's frames included, rather than nothing.
        state = CaptureState{};
        state.frames = frames;
    }
    state.frames_to_skip = 1;
    _Unwind_Backtrace(record_frame, &state);
    return state.result;
}

std::unique_ptr<SymbolSession> SymbolSession::open(std::uint32_t process_id) {
    const Libdw* const symbols = libdw();
    if (symbols == nullptr) return nullptr;
    Dwfl* dwfl = symbols->begin(&symbols->proc_callbacks);
    if (dwfl == nullptr) return nullptr;
    auto session = std::make_unique<DwflSymbolSession>(*symbols, dwfl);
    symbols->report_begin(dwfl);
    if (symbols->linux_proc_report(dwfl, static_cast<pid_t>(process_id)) != 0) return nullptr;
    if (symbols->report_end(dwfl, nullptr, nullptr) != 0) return nullptr;
    return session;
}

std::string demangle(const std::string& symbol) {
    int status = 0;
    char* demangled = abi::__cxa_demangle(symbol.c_str(), nullptr, nullptr, &status);
    if (status != 0 || demangled == nullptr) {
        std::free(demangled);
        return symbol;
    }
    std::string result(demangled);
    std::free(demangled);
    return result;
}

std::string strip_parameter_list(std::string_view name) {
    // Copies made by the optimiser ("f(int) [clone .cold]") and the qualifiers of
    // member functions follow the parameter list.
    for (bool removed = true; removed;) {
        removed = false;
        const auto clone = name.rfind(" [clone ");
        if (clone != std::string_view::npos && name.ends_with(']')) {
            name = name.substr(0, clone);
            removed = true;
        }
        for (std::string_view qualifier : {" const", " volatile", " &&", " &", " noexcept"}) {
            removed = remove_suffix(name, qualifier) || removed;
        }
    }
    // ABI tags ("f[abi:cxx11]") say how a name is mangled, not what it is.
    std::string untagged;
    for (std::size_t tag; (tag = name.find("[abi:")) != std::string_view::npos;) {
        const auto tag_end = name.find(']', tag);
        if (tag_end == std::string_view::npos) break;
        untagged += name.substr(0, tag);
        name.remove_prefix(tag_end + 1);
    }
    if (!untagged.empty()) {
        untagged += name;
        name = untagged;
    }
    if (name.ends_with(')')) {
        int depth = 0;
        for (std::size_t i = name.size(); i-- > 0;) {
            if (name[i] == ')') ++depth;
            if (name[i] == '(' && --depth == 0) {
                if (i > 0) name = name.substr(0, i);
                break;
            }
        }
    }
    // The return type of a function template stands before its name, separated by
    // the last space outside brackets; operator names are passed over whole, so
    // that "operator<" and "operator new" neither open a bracket nor split.
    std::size_t name_start = 0;
    int depth = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const char c = name[i];
        if (name.compare(i, 8, "operator") == 0 && (i == 0 || !is_identifier_char(name[i - 1])) &&
            (i + 8 == name.size() || !is_identifier_char(name[i + 8]))) {
            i += 8;
            if (i < name.size() && name[i] == ' ') ++i;
            while (i < name.size() && std::string_view("<>=-!+*/%^&|~,[]()").find(name[i]) != std::string_view::npos)
                ++i;
            --i;
            continue;
        }
        if (c == '(' || c == '<' || c == '[' || c == '{') ++depth;
        if (c == ')' || c == '>' || c == ']' || c == '}') --depth;
        if (c == ' ' && depth == 0) name_start = i + 1;
    }
    if (depth != 0) name_start = 0;  // brackets we could not follow: keep the whole text
    return std::string(name.substr(name_start));
}

std::string executable_path() {
    char path[PATH_MAX];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path);
    if (length <= 0 || static_cast<std::size_t>(length) >= sizeof path) return {};
    return std::string(path, static_cast<std::size_t>(length));
}

std::size_t read_own_memory(std::uint64_t address, void* buffer, std::size_t size) {
    iovec local{buffer, size};
    iovec remote{reinterpret_cast<void*>(static_cast<std::uintptr_t>(address)), size};
    const ssize_t copied = ::process_vm_readv(::getpid(), &local, 1, &remote, 1, 0);
    return copied < 0 ? 0 : static_cast<std::size_t>(copied);
}

}  // namespace ost::platform
