#include "merge_logs_command.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <stdexcept>

#include "argument_list.h"
#include "file_log_reader.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/output_file.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/timer_clock.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "path_helpers.h"
#include "streams.h"

namespace {

// Interns the names of a file-log record after the engine's start-up names, so every
// name keeps its usual id whichever unit's start-up runs first; neighbour ties follow
// these ids.
bool intern_file_log_names()
{
    ost::names::engine();
    ost::names::xml();
    for (const char* name : {"path", "dir", "open"}) ost::SymbolTable::instance().intern(name);
    return true;
}

// The start-up initializer of this unit's names.
[[maybe_unused]] const bool file_log_names_interned = intern_file_log_names();

// The empty name: the place before the first and after the last access.
constexpr ost::Symbol log_boundary;

constexpr int moves_per_generation = 10;

bool is_help_request(const std::string& argument)
{
    return argument.empty() || argument == "-h" || argument == "--help";
}

void print_help()
{
    std::cout << "bundler merge-logs merged_log log1 [log2] ... \n"
                 "\n"
                 "    -g, --genetic [seconds]   If specified bundler will use genetic merge algorithm and work for "
                 "specified amounts of seconds.\n"
                 "\n"
                 "Merges the specified logs into merged_log.\n"
              << std::flush;
}

// The seconds as the C library reads a decimal number: leading blanks and a sign,
// then digits up to the first other character; 0 when there are none. A number
// past the range of int saturates instead of wrapping.
int parse_seconds(const std::string& text)
{
    const long value = std::strtol(text.c_str(), nullptr, 10);
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}

// Logs and the merged log are named on the command line and may lie anywhere: they
// are reached through the shared disk file system by their absolute paths, in lower
// case as the virtual file system would give them, so relative paths and paths that
// climb out of the current folder work as typed.
std::string disk_path(const std::string& typed) { return absolute_path(typed); }

// The merged log's path keeps its ".." steps for the walk of the output's path, which
// takes each from the folder it has reached: after a link, the parent of the link's
// target, where the system's own write of the path lands. Taken out with the name
// before them, they would put the log beside the link instead.
std::string merged_log_disk_path(const std::string& typed) { return absolute_path_keeping_parent_steps(typed); }

ost::VirtualFileSystem& virtual_file_system()
{
    ost::VirtualFileSystem* const file_system = ost::VirtualFileSystem::instance();
    if (file_system == nullptr) throw std::runtime_error("No virtual file system to read the logs through");
    return *file_system;
}

// The shared disk file system at the root of the virtual file system, where an include
// in a log is looked for: engine paths are relative, so includes resolve below the
// current folder and never reach outside it.
void mount_shared_disk()
{
    virtual_file_system().mount("", shared_disk_file_system());
}

std::runtime_error load_failure(const std::string& path) { return std::runtime_error("Could not load xml: " + path); }

void count_transitions(const FileLog& log, TransitionGraph& graph)
{
    for (std::size_t i = 0; i < log.size(); ++i) {
        const ost::Symbol before = i == 0 ? log_boundary : log[i - 1];
        const ost::Symbol after = i + 1 == log.size() ? log_boundary : log[i + 1];
        TransitionCounts& counts = graph[log[i]];
        ++counts.predecessors[before];
        ++counts.successors[after];
    }
}

ost::Symbol most_frequent(const std::map<ost::Symbol, std::int32_t>& counts)
{
    ost::Symbol best = log_boundary;
    std::int32_t best_count = 0;
    for (const auto& [id, count] : counts) {
        if (count >= best_count) {
            best = id;
            best_count = count;
        }
    }
    return best;
}

// The log with the most paths; the last of equally long ones.
std::size_t largest_log(const std::vector<FileLog>& logs)
{
    std::size_t largest = 0;
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (logs[i].size() >= logs[largest].size()) largest = i;
    }
    return largest;
}

// Position of every path in the ordering, indexed by id (ids are dense); -1 for
// an id that is not in it.
class PositionTable {
public:
    explicit PositionTable(const std::vector<ost::Symbol>& ordering)
    {
        std::int32_t highest = 0;
        for (const ost::Symbol path : ordering) highest = std::max(highest, path.id());
        positions_.assign(static_cast<std::size_t>(highest) + 1, -1);
        for (std::size_t i = 0; i < ordering.size(); ++i) {
            positions_[static_cast<std::size_t>(ordering[i].id())] = static_cast<std::int64_t>(i);
        }
    }

    std::int64_t operator[](ost::Symbol path) const
    {
        const auto id = static_cast<std::size_t>(path.id());
        if (path.id() < 0 || id >= positions_.size() || positions_[id] < 0) {
            throw std::logic_error("A logged path is missing from the merged order");
        }
        return positions_[id];
    }

private:
    std::vector<std::int64_t> positions_;
};

// Writes the merged log in one pass, whole or not at all: a log that cannot be
// written completely leaves the previous one as it was.
void write_merged_log(const std::string& target, const std::vector<ost::Symbol>& ordering)
{
    const std::unique_ptr<ost::OutputFile> output =
        shared_disk_file_system().create_output(merged_log_disk_path(target), ost::OutputSync::before_rename);
    if (!output) throw std::runtime_error("Could not write merged log: " + target);
    for (const ost::Symbol entry : ordering) write_log_line(output->archive(), entry.text());
    output->commit();
}

void print_score_and_write(const std::string& target, const Ordering& ordering, const std::vector<FileLog>& logs)
{
    verbose_stream << "Merge score: " << merge_score(ordering.paths, logs) << std::endl;
    verbose_stream << "Writing merged log... ";
    write_merged_log(target, ordering.paths);
    verbose_stream << "done" << std::endl;
}

// Moves `moved` right after `anchor`; both are in the candidate and differ.
void move_after(std::vector<ost::Symbol>& candidate, ost::Symbol anchor, ost::Symbol moved)
{
    candidate.erase(std::find(candidate.begin(), candidate.end(), moved));
    const auto anchor_at = std::find(candidate.begin(), candidate.end(), anchor);
    candidate.insert(anchor_at + 1, moved);
}

// One move of the search: a random log, a random neighbour pair of it, and the
// second of the pair moved right after the first. Both draws are always taken; a
// log with fewer than two paths has no pair, and its move does nothing.
void make_random_move(std::vector<ost::Symbol>& candidate, const std::vector<FileLog>& logs, MergeRandom& random)
{
    const FileLog& log = logs[static_cast<std::size_t>(random.draw()) % logs.size()];
    const auto pair_draw = static_cast<std::size_t>(random.draw());
    if (log.size() < 2) return;
    const std::size_t k = pair_draw % (log.size() - 1);
    const ost::Symbol first = log[k];
    const ost::Symbol second = log[k + 1];
    if (first != second) move_after(candidate, first, second);
}

}  // namespace

int MergeRandom::draw()
{
    state_ = state_ * 214013u + 2531011u;
    return static_cast<int>((state_ >> 16) & 0x7FFFu);
}

MergeRandom& merge_random()
{
    static MergeRandom generator;
    return generator;
}

void ClockBudget::start()
{
    if (!ost::query_performance_counter(&start_) || !ost::query_performance_frequency(&frequency_)) frequency_ = 0;
}

bool ClockBudget::another_generation()
{
    std::int64_t now = 0;
    // A clock that cannot be read ends the search rather than running it forever.
    if (frequency_ <= 0 || !ost::query_performance_counter(&now)) return false;
    const double elapsed = static_cast<double>(now - start_) / static_cast<double>(frequency_);
    return static_cast<float>(seconds_) > elapsed;
}

bool GenerationCap::another_generation()
{
    if (left_ == 0) return false;
    --left_;
    return true;
}

int merge_logs_command()
{
    ArgumentList& arguments = *ArgumentList::current();
    if (is_help_request(arguments.argument(0))) {
        print_help();
        return 1;
    }
    const std::string genetic = arguments.take_flag_value('g', "genetic");
    arguments.reject_unknown_flags();
    const std::string target = arguments.argument(0);
    std::vector<std::string> sources;
    for (std::size_t i = 1; !arguments.argument(i).empty(); ++i) sources.push_back(arguments.argument(i));
    if (target.empty() || sources.empty()) {
        std::cout << "A target log and at least one source log must be specified. Supply flag -h for help."
                  << std::endl;
        return 1;
    }
    mount_shared_disk();
    if (!genetic.empty()) {
        run_genetic_merge(target, sources, parse_seconds(genetic));
    } else {
        run_greedy_merge(target, sources);
    }
    return 0;
}

void run_greedy_merge(const std::string& target, const std::vector<std::string>& sources)
{
    Ordering ordering;
    std::vector<FileLog> logs;
    merge_logs_greedy(sources, ordering, logs);
    print_score_and_write(target, ordering, logs);
}

void run_genetic_merge(const std::string& target, const std::vector<std::string>& sources, int seconds)
{
    ClockBudget budget(seconds);
    run_genetic_merge(target, sources, budget, merge_random());
}

void run_genetic_merge(const std::string& target, const std::vector<std::string>& sources, SearchBudget& budget,
                       MergeRandom& random)
{
    if (sources.empty()) return;
    Ordering ordering;
    std::vector<FileLog> logs;
    merge_logs_greedy(sources, ordering, logs);
    budget.start();
    float best = merge_score(ordering.paths, logs);
    while (budget.another_generation()) {
        std::vector<ost::Symbol> candidate = ordering.paths;
        for (int move = 0; move < moves_per_generation; ++move) make_random_move(candidate, logs, random);
        const float score = merge_score(candidate, logs);
        if (score < best) {
            ordering.paths = std::move(candidate);
            best = score;
            detail_stream << "\nMerge score: " << score << "\n" << std::flush;
        }
        detail_stream << "." << std::flush;
    }
    print_score_and_write(target, ordering, logs);
}

void merge_logs_greedy(const std::vector<std::string>& sources, Ordering& ordering, std::vector<FileLog>& logs)
{
    TransitionGraph graph;
    verbose_stream << "Parsing logs..." << std::endl;
    for (const std::string& source : sources) {
        verbose_stream << "Parsing log " << source << "... ";
        logs.emplace_back();
        load_file_log(source, logs.back(), graph);
        verbose_stream << "done (" << logs.back().size() << " paths)" << std::endl;
    }

    std::map<ost::Symbol, NeighbourSummary> summaries;
    for (const auto& [path, counts] : graph) summaries[path] = most_frequent_neighbours(counts);

    verbose_stream << "Finding the largest log... ";
    const std::size_t largest = largest_log(logs);
    verbose_stream << "done" << std::endl;

    verbose_stream << "Filling ordering with largest log contents... ";
    if (largest < logs.size()) {
        for (const ost::Symbol path : logs[largest]) {
            if (ordering.present.insert(path).second) ordering.paths.push_back(path);
        }
    }
    verbose_stream << "done" << std::endl;

    verbose_stream << "Inserting other logs... ";
    for (std::size_t i = 0; i < logs.size(); ++i) {
        if (i == largest) continue;
        for (const ost::Symbol path : logs[i]) {
            if (ordering.present.contains(path)) continue;
            insert_by_neighbours(ordering, path, summaries[path]);
            ordering.present.insert(path);
        }
        verbose_stream << "*";
    }
    verbose_stream << std::endl;
}

void load_file_log(const std::string& path, FileLog& log, TransitionGraph& graph)
{
    FileLog loaded;
    {
        ost::Archive archive;
        try {
            archive = shared_disk_file_system().open(disk_path(path), "r");
        } catch (const std::runtime_error&) {
            throw load_failure(path);
        }
        if (!archive.has_store()) throw load_failure(path);
        for (const std::string& logged : read_file_log_paths(archive, path)) {
            loaded.push_back(ost::Symbol(ost::canonical_path(logged, false, false)));
        }
    }
    count_transitions(loaded, graph);
    log.insert(log.end(), loaded.begin(), loaded.end());
}

NeighbourSummary most_frequent_neighbours(const TransitionCounts& counts)
{
    return {most_frequent(counts.predecessors), most_frequent(counts.successors)};
}

void insert_by_neighbours(Ordering& ordering, ost::Symbol path, const NeighbourSummary& summary)
{
    std::vector<ost::Symbol>& paths = ordering.paths;
    const std::size_t n = paths.size();
    std::size_t chosen = n;
    int best_score = -1;
    for (std::size_t gap = 0; gap <= n; ++gap) {
        const ost::Symbol before = gap == 0 ? log_boundary : paths[gap - 1];
        const ost::Symbol after = gap == n ? log_boundary : paths[gap];
        const int score = (before == summary.predecessor ? 1 : 0) + (after == summary.successor ? 1 : 0);
        if (score == 2) {
            chosen = gap;
            break;
        }
        if (score >= best_score) {
            best_score = score;
            chosen = gap;
        }
    }
    paths.insert(paths.begin() + static_cast<std::ptrdiff_t>(chosen), path);
}

float merge_score(const std::vector<ost::Symbol>& ordering, const std::vector<FileLog>& logs)
{
    if (logs.empty()) return 0.0f;
    const PositionTable positions(ordering);
    float worst = 0.0f;
    for (const FileLog& log : logs) {
        if (log.empty()) continue;
        // Single precision for the sum, double for the division, as the scores
        // have always been computed; changing either changes which moves win.
        float distance = 0.0f;
        std::int64_t expected = 0;
        for (const ost::Symbol path : log) {
            const std::int64_t position = positions[path];
            distance += static_cast<float>(std::llabs(position - expected));
            expected = position + 1;
        }
        const auto cost = static_cast<float>(static_cast<double>(distance) / static_cast<double>(log.size()));
        worst = std::max(worst, cost);
    }
    return worst;
}

void write_log_line(ost::Archive& archive, std::string_view path)
{
    const std::string line = "\t<open path=\"" + ost::escape_xml_attribute(path) + "\"/>\n";
    if (archive.checked_write(line.data(), static_cast<std::uint32_t>(line.size())) != line.size()) {
        throw std::runtime_error("Could not write merged log: " + archive.name());
    }
}
