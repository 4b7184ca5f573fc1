#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "ostrelx/platform/call_stack.h"
#include "ostrelx/platform/system_error.h"
#include "ostrelx/utility/flavor.h"
#include "ostrelx/utility/stack_walker.h"
#include "support/temp_dir.h"

using ost::StackWalker;

namespace {

StackWalker::CallstackEntry frame_at(std::string file, std::uint32_t line, std::string function,
                                     std::string module = "tool") {
    StackWalker::CallstackEntry entry;
    entry.address = 0x401000;
    entry.line_file_name = std::move(file);
    entry.line_number = line;
    entry.undecorated_name = function;
    entry.undecorated_full_name = std::move(function);
    entry.module_name = std::move(module);
    return entry;
}

std::string format(const StackWalker::CallstackEntry& entry,
                   StackWalker::CallstackEntryType type = StackWalker::next_entry) {
    std::string text;
    StackWalker walker(&text);
    walker.report_callstack_entry(type, entry);
    return text;
}

// "(???)", spelled so that "??)" is not read as a trigraph.
const std::string no_line = "   (\?\?\?)";

std::string spaces(std::size_t count) {
    return std::string(count, ' ');
}

}  // namespace

TEST(StackWalkerFormat, FrameLinesInFixedColumns) {
    StackWalker::CallstackEntry no_lines = frame_at("", 0, "__libc_start_call_main", "libc.so.6");
    StackWalker::CallstackEntry no_symbol = frame_at("", 0, "", "");
    StackWalker::CallstackEntry raw_only = frame_at("", 0, "", "tool");
    raw_only.name = "_Z3bazv";
    StackWalker::CallstackEntry short_only = frame_at("/src/a.cpp", 7, "");
    short_only.undecorated_name = "ns::short_name";
    const std::string thirty(30, 'f');

    struct Case {
        const char* what;
        StackWalker::CallstackEntry entry;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"file, line and function", frame_at("/work/src/foo.cpp", 42, "bar"),
         spaces(4) + spaces(18) + "foo.cpp" + "    (42)" + " : bar\n"},
        {"backslash path", frame_at("c:\\src\\foo.cpp", 42, "bar"),
         spaces(4) + spaces(18) + "foo.cpp" + "    (42)" + " : bar\n"},
        {"path ending in a separator", frame_at("/src/", 1, "bar"),
         spaces(4) + spaces(22) + "???" + "     (1)" + " : bar\n"},
        {"no line information", no_lines,
         spaces(4) + spaces(16) + "libc.so.6" + no_line + " : __libc_start_call_main\n"},
        {"no module and no symbol", no_symbol, spaces(4) + spaces(22) + "???" + no_line + " : ???\n"},
        {"raw name only", raw_only, spaces(4) + spaces(21) + "tool" + no_line + " : _Z3bazv\n"},
        {"short name only", short_only, spaces(4) + spaces(20) + "a.cpp" + "     (7)" + " : ns::short_name\n"},
        {"long file pushes the columns right", frame_at("/src/" + thirty, 42, "bar"),
         spaces(4) + thirty + "    (42)" + " : bar\n"},
        {"line text cut to 7 characters", frame_at("/src/foo.cpp", 123456789, "bar"),
         spaces(4) + spaces(18) + "foo.cpp" + " (123456" + " : bar\n"},
        {"function text cut", frame_at("/src/foo.cpp", 42, std::string(300, 'x')),
         spaces(4) + spaces(18) + "foo.cpp" + "    (42)" + " : " + std::string(252, 'x') + "\n"},
        {"walker frame without source is kept", frame_at("", 0, "ost::StackWalker::ShowCallstack"),
         spaces(4) + spaces(21) + "tool" + no_line + " : ost::StackWalker::ShowCallstack\n"},
    };
    for (const Case& c : cases) EXPECT_EQ(format(c.entry), c.expected) << c.what;
}

TEST(StackWalkerFormat, LeavesOutItsOwnFramesTheEndAndEmptyAddresses) {
    for (const char* own : {"ost::StackWalker::ShowCallstack", "ost::ThreadManager::unhandled_exception",
                            "ost::ErrorWithCStack::ErrorWithCStack"}) {
        EXPECT_EQ(format(frame_at("/src/x.cpp", 3, own)), "") << own;
    }
    EXPECT_EQ(format(frame_at("/src/x.cpp", 3, "bar"), StackWalker::last_entry), "");
    StackWalker::CallstackEntry no_address = frame_at("/src/x.cpp", 3, "bar");
    no_address.address = 0;
    EXPECT_EQ(format(no_address), "");
}

TEST(ColumnWriter, FormatsCellsWithTheColumnsSettings) {
    std::ostringstream out;
    ost::ColumnWriter columns(out, 3, 6, 8, 0);
    columns.column(1).prefix = "<";
    columns.column(1).suffix = ">";
    columns.column(2).fill = '.';
    columns << "ab" << 1.5 << 7 << "c" << 2.0 << "x";
    EXPECT_EQ(out.str(), "ab      <1.50>7\nc       <2.00>x\n");
}

TEST(StripParameterList, KeepsTheQualifiedNameOnly) {
    const std::pair<const char*, const char*> cases[] = {
        {"ost::StackWalker::ShowCallstack(unsigned int, void const*, bool (*)(unsigned long, void*), void*)",
         "ost::StackWalker::ShowCallstack"},
        {"int ns::f<int>(int) const", "ns::f<int>"},
        {"(anonymous namespace)::helper(int)", "(anonymous namespace)::helper"},
        {"foo()::{lambda(int)#1}::operator()(int) const", "foo()::{lambda(int)#1}::operator()"},
        {"ns::Vec::operator<(ns::Vec const&) const &&", "ns::Vec::operator<"},
        {"operator new(unsigned long)", "operator new"},
        {"ns::g(int) [clone .cold]", "ns::g"},
        {"main", "main"},
        {"walk::level3[abi:cxx11]()", "walk::level3"},
        {"std::string f<std::__cxx11::basic_string<char> >[abi:cxx11](int)", "f<std::__cxx11::basic_string<char> >"},
        {"std::vector<int, std::allocator<int> >::push_back(int const&)",
         "std::vector<int, std::allocator<int> >::push_back"},
    };
    for (const auto& [demangled, expected] : cases) EXPECT_EQ(ost::platform::strip_parameter_list(demangled), expected);
    EXPECT_EQ(ost::platform::demangle("_ZN3ost11StackWalker13ShowCallstackEv"), "ost::StackWalker::ShowCallstack()");
    EXPECT_EQ(ost::platform::demangle("main"), "main");
}

namespace walk_fixture {

int walked_line = 0;

__attribute__((noinline)) std::string level3() {
    std::string text;
    StackWalker walker(&text);
    // clang-format off
    EXPECT_TRUE(walker.ShowCallstack()); walked_line = __LINE__;
    // clang-format on
    return text;
}
__attribute__((noinline)) std::string level2() {
    std::string text = level3();
    asm volatile("");  // keeps the call from becoming a jump
    return text;
}
__attribute__((noinline)) std::string level1() {
    std::string text = level2();
    asm volatile("");
    return text;
}

__attribute__((noinline)) std::string recurse(int depth) {
    if (depth == 0) {
        std::string text;
        StackWalker(&text).ShowCallstack();
        return text;
    }
    std::string text = recurse(depth - 1);
    asm volatile("");
    return text;
}

}  // namespace walk_fixture

TEST(StackWalker, WalksTheCallingThreadWithFilesAndLines) {
    const std::string text = walk_fixture::level1();
    const std::string first_line = text.substr(0, text.find('\n') + 1);
    // The walker's own frames are left out: the first line is the caller's.
    EXPECT_NE(first_line.find("stack_walker_test.cpp"), std::string::npos) << text;
    EXPECT_NE(first_line.find("(" + std::to_string(walk_fixture::walked_line) + ") : walk_fixture::level3\n"),
              std::string::npos)
        << text;
    const auto level3 = text.find(" : walk_fixture::level3\n");
    const auto level2 = text.find(" : walk_fixture::level2\n");
    const auto level1 = text.find(" : walk_fixture::level1\n");
    ASSERT_NE(level2, std::string::npos) << text;
    ASSERT_NE(level1, std::string::npos) << text;
    EXPECT_LT(level3, level2);
    EXPECT_LT(level2, level1);
    EXPECT_EQ(text.find("ShowCallstack"), std::string::npos) << text;
    EXPECT_EQ(text.find("capture_call_stack"), std::string::npos) << text;
    EXPECT_EQ(text.find("...\n"), std::string::npos);
}

TEST(StackWalker, StopsAfterTheFrameLimit) {
    const std::string text = walk_fixture::recurse(int(StackWalker::max_frames) + 50);
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    // The walker's own frame is left out of the limit's frames; "..." follows.
    EXPECT_EQ(lines, StackWalker::max_frames);
    EXPECT_TRUE(text.ends_with(" : walk_fixture::recurse\n    ...\n")) << text.substr(text.size() - 200);
}

TEST(StackWalker, OnlyMeshwrightAnnouncesEachWalkOnTheStandardOutput) {
    const std::pair<ost::Flavor, std::string> cases[] = {
        {ost::Flavor::bundler, ""},
        {ost::Flavor::quiltmake, ""},
        {ost::Flavor::meshwright, "[Application] Generating C stack\n[Application] Generating C stack\n"},
    };
    for (const auto& [flavor, expected] : cases) {
        std::ostringstream output;
        struct Redirect {
            std::streambuf* previous;
            ~Redirect() { std::cout.rdbuf(previous); }
        } redirect{std::cout.rdbuf(output.rdbuf())};
        const ost::ScopedFlavor scoped(flavor);
        std::string text;
        StackWalker walker(&text);
        EXPECT_TRUE(walker.ShowCallstack());
        EXPECT_TRUE(walker.ShowCallstack());
        EXPECT_EQ(output.str(), expected) << static_cast<int>(flavor);
        EXPECT_EQ(text.find("Generating"), std::string::npos);
    }
}

TEST(StackWalker, AnotherThreadIsNotWalked) {
    std::string text;
    StackWalker walker(&text);
    EXPECT_FALSE(walker.ShowCallstack(0x7FFFFFFF));
    EXPECT_NE(ost::sys::last_error(), 0u);
    EXPECT_EQ(text, "");
}

TEST(StackWalker, ReportsTheLoadedModules) {
    struct ModuleRecorder : StackWalker {
        using StackWalker::StackWalker;
        std::vector<std::string> modules;
        void report_loaded_module(const std::string&, const std::string& name, std::uint64_t, std::uint64_t size,
                                  std::uint32_t, const std::string&, const std::string&, std::uint64_t) override {
            if (size != 0) modules.push_back(name);
        }
    };
    std::string text;
    ModuleRecorder walker(&text);
    ASSERT_TRUE(walker.ShowCallstack());
    const std::string program = std::filesystem::path(ost::platform::executable_path()).filename();
    EXPECT_NE(std::find(walker.modules.begin(), walker.modules.end(), program), walker.modules.end());
}

TEST(StackWalker, ReadMemoryReadsThisProcessWithoutAReader) {
    const char source[] = "stack bytes";
    char copy[sizeof source] = {};
    std::uint32_t read = 0;
    ASSERT_TRUE(StackWalker::read_memory(reinterpret_cast<std::uintptr_t>(source), copy, sizeof copy, &read));
    EXPECT_EQ(read, sizeof source);
    EXPECT_STREQ(copy, source);
    EXPECT_FALSE(StackWalker::read_memory(0, copy, sizeof copy, &read));
}

namespace {

// Sets or removes environment variables for a scope.
class ScopedEnvironment {
public:
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    ~ScopedEnvironment() {
        for (const auto& [name, value] : saved_) {
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace

TEST(StackWalker, SymbolSearchPathParts) {
    ScopedEnvironment environment;
    environment.set("_NT_SYMBOL_PATH", "symbols");
    environment.set("_NT_ALTERNATE_SYMBOL_PATH", nullptr);
    environment.set("SYSTEMROOT", "root");
    environment.set("SYSTEMDRIVE", nullptr);
    const std::string common = ".;" + std::filesystem::current_path().string() + ";" +
                               std::filesystem::path(ost::platform::executable_path()).parent_path().string() +
                               ";symbols;root;root\\system32;";
    EXPECT_EQ(StackWalker::symbol_search_path("mine", StackWalker::build_search_path), "mine;" + common);
    EXPECT_EQ(StackWalker::symbol_search_path(nullptr, StackWalker::use_symbol_server),
              common + "SRV*c:\\websymbols*https://symbols.invalid;");
    environment.set("SYSTEMDRIVE", "d:");
    EXPECT_TRUE(StackWalker::symbol_search_path(nullptr, StackWalker::use_symbol_server)
                    .ends_with(";SRV*d:\\websymbols*https://symbols.invalid;"));
}

TEST(Minidump, FileNameFromTheLocalTime) {
    std::tm time{};
    time.tm_year = 2024 - 1900;
    time.tm_mon = 2;
    time.tm_mday = 5;
    time.tm_hour = 7;
    time.tm_min = 8;
    time.tm_sec = 9;
    EXPECT_EQ(ost::minidump_file_name("crash", time), "crash-20240305-070809.dmp");
    EXPECT_EQ(ost::minidump_file_name(std::string(300, 'n'), time), std::string(259, 'n'));
}

TEST(Minidump, WrittenOnlyWhenADumpNameIsSet) {
    test_support::TempDir folder;
    const auto previous_directory = std::filesystem::current_path();
    std::filesystem::current_path(folder.path());
    ost::write_minidump(nullptr);
    EXPECT_TRUE(std::filesystem::is_empty(folder.path()));

    ost::minidump_name = (folder / "crash").string();
    ost::write_minidump(nullptr);
    ost::minidump_name.clear();
    std::filesystem::current_path(previous_directory);

    std::vector<std::filesystem::path> dumps;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path())) dumps.push_back(entry.path());
    ASSERT_EQ(dumps.size(), 1u);
    const std::string name = dumps[0].filename().string();
    EXPECT_TRUE(name.starts_with("crash-") && name.ends_with(".dmp") && name.size() == 25) << name;
    const std::string dump = test_support::read_file(dumps[0]);
    EXPECT_NE(dump.find("Call stack:\n"), std::string::npos);
    EXPECT_NE(dump.find("stack_walker_test.cpp"), std::string::npos) << dump;
    EXPECT_NE(dump.find("Memory map:\n"), std::string::npos);
}
