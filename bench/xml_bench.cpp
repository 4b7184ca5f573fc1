// XML reading: our text parser against pugixml and libxml2 on the same files, our
// binary form against our text parse, and the memory a parsed tree takes against
// pugixml's. Three documents: the shared MIME database installed by shared-mime-info
// (2.4 MB, its names and document type adapted to the engine's dialect, which has no
// '-' in names and skips one '>'-terminated declaration only), a generated 29 MB
// file of game-like entities, and one element with 200,000 attributes. Prints rows
// of "name<TAB>unit<TAB>ours<TAB>peer" for bench/run.sh; each figure is the median
// of several interleaved runs.
//
// Every measurement runs in a fresh process: the program runs itself with "--once
// <what> <file>", which prints the seconds of one first parse, with "--steady-once
// <what> <file>", which prints the median seconds of a parse once the process is
// warm, or with "--memory <what> <file>", which prints the heap bytes the parsed
// tree holds. A parser never works in a heap another parser has left behind: the C
// heap's state after one library's frees made the next library's allocations pay
// for consolidating them. "--prepare <folder>" writes the documents (text and
// binary form) there and keeps them, for profiling single runs, and "--steady"
// prints the steady-state rows only, e.g.
//
//   valgrind --tool=callgrind --toggle-collect='*seconds_of*' xml_bench --once ours <folder>/mime/text/mime_database.xml

#include <fcntl.h>
#include <malloc.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libxml/parser.h>

#include <algorithm>
#include <climits>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <ostream>
#include <pugixml.hpp>
#include <streambuf>
#include <string>
#include <vector>

#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/memory.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"

namespace {

constexpr int steady_runs = 9;
constexpr int steady_rounds_per_process = 5;
constexpr int fresh_runs = 9;
constexpr const char* mime_database = "/usr/share/mime/packages/freedesktop.org.xml";
constexpr std::size_t generated_size = 29u * 1000u * 1000u;

[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "xml_bench: %s\n", message.c_str());
    std::exit(1);
}

std::string read_file(const std::string& path) {
    std::string bytes;
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) fail("cannot open " + path);
    char block[65536];
    for (ssize_t got; (got = ::read(fd, block, sizeof block)) > 0;) bytes.append(block, static_cast<std::size_t>(got));
    ::close(fd);
    return bytes;
}

void write_file(const std::string& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) fail("cannot write " + path);
    ::close(fd);
}

// --- Documents -------------------------------------------------------------------

bool is_name_byte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == ':' ||
           c == '-' || c == '.';
}

// The MIME database in the engine's dialect: the document type with its internal
// subset is dropped, and '-' and '.' in element and attribute names become '_'.
// Text, values and comments stay as they are.
std::string adapt_to_dialect(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        if (text.compare(i, 4, "<!--") == 0) {
            const std::size_t end = text.find("-->", i);
            out.append(text, i, end + 3 - i);
            i = end + 3;
        } else if (text.compare(i, 9, "<!DOCTYPE") == 0) {
            i = text.find("]>", i) + 2;
        } else if (text[i] == '<') {
            // A tag: names are renamed, quoted values copied.
            for (; i < text.size() && text[i] != '>'; ++i) {
                if (text[i] == '"' || text[i] == '\'') {
                    const std::size_t close = text.find(text[i], i + 1);
                    out.append(text, i, close - i);
                    i = close;
                } else if ((text[i] == '-' || text[i] == '.') && i > 0 && is_name_byte(text[i - 1])) {
                    out += '_';
                    continue;
                }
                out += text[i];
            }
        } else {
            out += text[i++];
        }
    }
    return out;
}

// Deterministic game-like data: entities with a model, materials, a script and tags.
std::string generate_document(std::size_t size) {
    static const char* const classes[] = {"prop_barrel", "prop_crate", "npc_guard", "light_spot", "trigger_zone"};
    static const char* const materials[] = {"wood_dark", "metal_rust", "cloth_red", "stone_wall", "glass"};
    std::uint32_t seed = 12345;
    auto next = [&seed](std::uint32_t range) {
        seed = seed * 1103515245u + 12345u;
        return (seed >> 8) % range;
    };
    std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!-- generated level data -->\n<world version=\"3\">\n";
    char line[512];
    for (int id = 0; out.size() < size; ++id) {
        const char* const kind = classes[next(5)];
        std::snprintf(line, sizeof line,
                      "  <entity id=\"e%d\" class=\"%s\" position=\"%u.%u 0 -%u.25\" rotation=\"0 %u 0\" scale=\"1\">\n"
                      "    <model file=\"models\\%s_%02u.ostrel\" lod=\"%u\"/>\n",
                      id, kind, next(500), next(100), next(300), next(360), kind, next(20), next(4));
        out += line;
        for (std::uint32_t m = 0, count = 1 + next(3); m < count; ++m) {
            const char* const material = materials[next(5)];
            std::snprintf(line, sizeof line,
                          "    <material name=\"%s\" diffuse=\"textures\\%s_d.dds\" tiling=\"%u %u\"/>\n", material,
                          material, 1 + next(4), 1 + next(4));
            out += line;
        }
        std::snprintf(line, sizeof line,
                      "    <script>on_hit(self, %u) &amp;&amp; play_sound(&quot;hit_%u&quot;)</script>\n"
                      "    <tag>destructible</tag><tag>layer_%u</tag>\n  </entity>\n",
                      next(100), next(10), next(8));
        out += line;
    }
    out += "</world>\n";
    return out;
}

// One element with `count` attributes: each new name is checked against the names
// before it in the same start tag.
std::string generate_wide_element(int count) {
    std::string out = "<wide";
    for (int i = 0; i < count; ++i) out += " k" + std::to_string(i) + "=\"v" + std::to_string(i) + "\"";
    return out + "/>\n";
}

// --- Parsers -----------------------------------------------------------------------

// Ours reads through the virtual file system, as the tools do; the bench folder is
// mounted at the root.
struct OurFileSystem {
    explicit OurFileSystem(const std::string& root) : disk(root) { files.mount("", disk); }
    ost::DiskFileSystem disk;
    ost::VirtualFileSystem files;
};

std::string folder_of(const std::string& path) { return std::filesystem::path(path).parent_path().string(); }
std::string name_of(const std::string& path) { return std::filesystem::path(path).filename().string(); }

void parse_ours(const std::string& path) {
    OurFileSystem file_system(folder_of(path));
    ost::XMLDocument document;
    document.parse_from_file(name_of(path));
    if (!document.root().is_element()) fail("our parser read nothing from " + path);
}

void parse_pugixml(const std::string& path) {
    pugi::xml_document document;
    if (!document.load_file(path.c_str())) fail("pugixml could not read " + path);
}

void parse_libxml2(const std::string& path) {
    xmlDocPtr document = xmlReadFile(path.c_str(), nullptr, 0);
    if (document == nullptr) fail("libxml2 could not read " + path);
    xmlFreeDoc(document);
}

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

// --- Child modes ---------------------------------------------------------------------

// Bytes in use in the heap that pugixml allocates from, each block with the C
// library's 8-byte chunk header, as our allocators count their own overhead.
std::int64_t pugixml_heap_bytes = 0;
void* counted_allocate(std::size_t size) {
    void* block = std::malloc(size);
    if (block) pugixml_heap_bytes += static_cast<std::int64_t>(malloc_usable_size(block) + 8);
    return block;
}
void counted_free(void* block) {
    if (block) pugixml_heap_bytes -= static_cast<std::int64_t>(malloc_usable_size(block) + 8);
    std::free(block);
}

struct NullBuffer : std::streambuf {
    int overflow(int c) override { return c; }
};

// Bytes in use in every allocator of our program's allocator list.
std::int64_t our_heap_bytes() {
    NullBuffer buffer;
    std::ostream nowhere(&buffer);
    std::int64_t used = 0;
    for (ost::Allocator* allocator : ost::allocator_list().entries()) used += allocator->report(nowhere, 0).first;
    return used;
}

// "--once ours|binary|pugixml|libxml2 <file>": the seconds of one parse in this fresh
// process.
int run_once(const std::string& what, const std::string& path) {
    double seconds = 0;
    if (what == "pugixml") {
        seconds = seconds_of([&] {
            pugi::xml_document document;
            if (!document.load_file(path.c_str())) fail("pugixml could not read " + path);
        });
    } else if (what == "libxml2") {
        seconds = seconds_of([&] { parse_libxml2(path); });
    } else {
        OurFileSystem file_system(folder_of(path));
        ost::XMLDocument document;
        seconds = seconds_of([&] { document.parse_from_file(name_of(path)); });
        if (!document.root().is_element()) fail("our parser read nothing from " + path);
        // A binary run must have read the binary form: its nodes carry no lines.
        if ((what == "binary") != (document.root().line() == 0)) fail("wrong form read for " + what + ": " + path);
    }
    std::printf("%.9f\n", seconds);
    return 0;
}

// "--steady-once ours|pugixml|libxml2 <file>": the median seconds of a parse and the
// release of its tree, in steady state: untimed rounds warm the caches and the heap,
// then several are timed. The C heap keeps what is freed (no trimming, no blocks of
// their own mapping), so no timed round pays for pages the system hands out afresh:
// on a virtual machine such faults cost more than the parse itself.
int run_steady_once(const std::string& what, const std::string& path) {
    ::mallopt(M_MMAP_MAX, 0);
    ::mallopt(M_TRIM_THRESHOLD, INT_MAX);
    const std::function<void()> parse = what == "pugixml"   ? std::function<void()>([&] { parse_pugixml(path); })
                                        : what == "libxml2" ? std::function<void()>([&] { parse_libxml2(path); })
                                                            : std::function<void()>([&] { parse_ours(path); });
    for (int round = 0; round < 2; ++round) parse();
    std::vector<double> seconds;
    for (int round = 0; round < steady_rounds_per_process; ++round) seconds.push_back(seconds_of(parse));
    std::printf("%.9f\n", median(seconds));
    return 0;
}

// "--memory ours|pugixml <file>": the heap bytes that the parsed tree holds.
int run_memory(const std::string& what, const std::string& path) {
    std::int64_t bytes = 0;
    if (what == "pugixml") {
        pugi::set_memory_management_functions(counted_allocate, counted_free);
        pugi::xml_document document;
        if (!document.load_file(path.c_str())) fail("pugixml could not read " + path);
        bytes = pugixml_heap_bytes;
    } else {
        OurFileSystem file_system(folder_of(path));
        const std::int64_t before = our_heap_bytes();
        ost::XMLDocument document;
        document.parse_from_file(name_of(path));
        bytes = our_heap_bytes() - before;
    }
    std::printf("%lld\n", static_cast<long long>(bytes));
    return 0;
}

std::string self_path;

// Runs this program with `arguments` in a fresh process and returns the number it prints.
double run_child(const std::vector<std::string>& arguments) {
    std::vector<char*> argv{self_path.data()};
    std::vector<std::string> owned = arguments;
    for (std::string& argument : owned) argv.push_back(argument.data());
    argv.push_back(nullptr);
    int output[2];
    if (::pipe(output) != 0) fail("pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    pid_t child = 0;
    if (posix_spawn(&child, self_path.c_str(), &actions, nullptr, argv.data(), environ) != 0) fail("cannot run itself");
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    std::string printed;
    char block[256];
    for (ssize_t got; (got = ::read(output[0], block, sizeof block)) > 0;) printed.append(block, static_cast<std::size_t>(got));
    ::close(output[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || printed.empty()) fail("a measuring run failed");
    return std::strtod(printed.c_str(), nullptr);
}

// --- The rows --------------------------------------------------------------------------

struct Document {
    const char* label;
    std::string text_path;    // in a folder without a binary form
    std::string binary_path;  // beside its binary form
    // libxml2 checks each attribute name against those before it, so one element
    // with a great many attributes takes it minutes; it is left out there.
    bool against_libxml2 = true;
};

Document prepare(const std::string& folder, const char* label, const std::string& name, const std::string& text,
                 bool against_libxml2 = true) {
    const std::string text_folder = folder + "/text";
    const std::string binary_folder = folder + "/binary";
    std::filesystem::create_directories(text_folder);
    std::filesystem::create_directories(binary_folder);
    Document document{label, text_folder + "/" + name, binary_folder + "/" + name, against_libxml2};
    write_file(document.text_path, text);
    write_file(document.binary_path, text);
    {
        OurFileSystem file_system(binary_folder);
        ost::xml_write_binary_forms = true;
        ost::XMLDocument compiled;
        compiled.parse_from_file(name);
        ost::xml_write_binary_forms = false;
    }
    std::string binary_name = document.binary_path;
    binary_name.replace(binary_name.size() - 4, 4, ".xmb");
    struct stat status {};
    if (::stat(binary_name.c_str(), &status) != 0) fail("no binary form was written for " + document.binary_path);
    return document;
}

void steady_rows(const Document& document) {
    std::vector<double> ours, pugixml, libxml2;
    // Each run is a fresh process per parser, and each round starts with another
    // parser: no parser works in a heap that another one has left behind.
    const std::function<void()> parsers[] = {
        [&] { ours.push_back(run_child({"--steady-once", "ours", document.text_path})); },
        [&] { pugixml.push_back(run_child({"--steady-once", "pugixml", document.text_path})); },
        [&] { libxml2.push_back(run_child({"--steady-once", "libxml2", document.text_path})); },
    };
    const int parser_count = document.against_libxml2 ? 3 : 2;
    for (int run = 0; run < steady_runs; ++run) {
        for (int k = 0; k < parser_count; ++k) parsers[(run + k) % parser_count]();
    }
    std::printf("XML parse %s vs pugixml\tms\t%.2f\t%.2f\n", document.label, median(ours) * 1e3, median(pugixml) * 1e3);
    if (document.against_libxml2) {
        std::printf("XML parse %s vs libxml2\tms\t%.2f\t%.2f\n", document.label, median(ours) * 1e3,
                    median(libxml2) * 1e3);
    }
}

void fresh_rows(const Document& document) {
    std::vector<double> text, binary, pugixml;
    for (int run = 0; run < fresh_runs; ++run) {
        text.push_back(run_child({"--once", "ours", document.text_path}));
        pugixml.push_back(run_child({"--once", "pugixml", document.text_path}));
        binary.push_back(run_child({"--once", "binary", document.binary_path}));
    }
    std::printf("XML first parse %s vs pugixml\tms\t%.2f\t%.2f\n", document.label, median(text) * 1e3,
                median(pugixml) * 1e3);
    std::printf("XML binary load %s vs text parse\tms\t%.2f\t%.2f\n", document.label, median(binary) * 1e3,
                median(text) * 1e3);
    const double ours_bytes = run_child({"--memory", "ours", document.text_path});
    const double pugixml_bytes = run_child({"--memory", "pugixml", document.text_path});
    std::printf("XML tree memory %s vs pugixml\tMB\t%.2f\t%.2f\n", document.label, ours_bytes / 1e6,
                pugixml_bytes / 1e6);
}

}  // namespace

int main(int argc, char** argv) {
    self_path = std::filesystem::read_symlink("/proc/self/exe").string();
    if (argc == 4 && std::strcmp(argv[1], "--once") == 0) return run_once(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--memory") == 0) return run_memory(argv[2], argv[3]);
    if (argc == 4 && std::strcmp(argv[1], "--steady-once") == 0) return run_steady_once(argv[2], argv[3]);

    const bool keep = argc == 3 && std::strcmp(argv[1], "--prepare") == 0;
    const bool steady_only = argc == 2 && std::strcmp(argv[1], "--steady") == 0;
    char folder_template[] = "/tmp/xml_bench.XXXXXX";
    const char* folder = keep ? argv[2] : ::mkdtemp(folder_template);
    if (folder == nullptr) fail("cannot make a scratch folder");
    const Document documents[] = {
        prepare(std::string(folder) + "/mime", "mime 2.4 MB", "mime_database.xml",
                adapt_to_dialect(read_file(mime_database))),
        prepare(std::string(folder) + "/generated", "generated 29 MB", "level.xml", generate_document(generated_size)),
        prepare(std::string(folder) + "/wide", "200,000 attributes", "wide.xml", generate_wide_element(200000), false),
    };
    if (keep) return 0;
    for (const Document& document : documents) {
        steady_rows(document);
        if (!steady_only) fresh_rows(document);
    }
    std::filesystem::remove_all(folder);
    return 0;
}
