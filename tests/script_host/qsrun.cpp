// qsrun <file.qsf> [function]
//
// Compiles a script source through the run-time environment, sets the program up
// with the host's import library and calls one of its global functions (main when
// none is named). What the script prints goes to standard output, one line per
// call. A script error prints the error with the file and line where it arose to
// standard error and gives exit code 1; a bad command line gives 2.
#include <cctype>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>

#include "ostrelx/script/script_rte.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "script_host.h"

namespace {

constexpr int usage_error = 2;

int usage() {
    std::cerr << "usage: qsrun <file.qsf> [function]\n";
    return usage_error;
}

bool has_source_extension(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return extension == ".qsf";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    const std::filesystem::path source = argv[1];
    const std::string function = argc == 3 ? argv[2] : "main";
    if (!has_source_extension(source) || source.stem().empty()) return usage();

    try {
        // The script's folder is the root of the file system that the run-time
        // environment loads from; the script is named by its file name alone.
        std::filesystem::path folder = source.parent_path();
        if (folder.empty()) folder = ".";
        ost::DiskFileSystem disk(std::filesystem::absolute(folder).string());
        ost::VirtualFileSystem files;
        files.mount("/", disk);
        // Mode 0 never writes a compiled file beside the source.
        ost::script::ScriptRTE environment("", 0);
        const int index = environment.load_script(source.stem().string());
        // Held while it runs, so a crash report's script stack names it.
        environment.hold_program(index);
        const ost::script::ScriptRTE::Program& program = environment.program(index);

        script_host::ScriptHost host([](const std::string& line) { std::cout << line << '\n'; });
        try {
            script_host::ScriptVM& vm = host.load_program(program.code.get(), program.code_size, source.string(),
                                             program.line_table.get());
            script_host::ScriptHost::call(vm, function);
        } catch (const ost::script::QSBaseError& error) {
            std::cout.flush();
            std::cerr << host.error_text(error) << '\n';
            return 1;
        }
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "qsrun: " << error.what() << '\n';
        return 1;
    }
    return 0;
}
