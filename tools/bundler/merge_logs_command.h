#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/symbol_table.h"

// The merge-logs command: merges several file logs into one order of all their
// files that serves every run as well as possible, so a bundle built in that order
// is read close to sequentially by each of them.
//
// The order is built greedily from the runs' most frequent neighbour relations and,
// when asked, improved by a timed random search. Its quality is the merge score: the
// worst run's mean seek distance in the merged order (lower is better).
//
// Paths are compared as interned ids of their canonical form. The empty name (id 0)
// stands for the place before the first and after the last access, and for the
// missing neighbour at either end of the ordering. Ties between neighbours follow
// the ids, that is the order in which the names were first interned.

// The paths of one source log in the order of its open records; duplicates are kept.
using FileLog = std::vector<ost::Symbol>;

// How often each path came right before and right after one path, over all logs.
struct TransitionCounts {
    std::map<ost::Symbol, std::int32_t> predecessors;
    std::map<ost::Symbol, std::int32_t> successors;
};

using TransitionGraph = std::map<ost::Symbol, TransitionCounts>;

// The most frequent predecessor and successor of one path.
struct NeighbourSummary {
    ost::Symbol predecessor;
    ost::Symbol successor;
};

// The merged order under construction: each path once, with the set of paths in it.
struct Ordering {
    std::vector<ost::Symbol> paths;
    std::set<ost::Symbol> present;
};

// The random draws of the genetic search: the C library's classic linear
// congruential generator, so the same inputs and the same number of generations
// give the same moves on every run and every machine.
class MergeRandom {
public:
    // The next value, 0 to 32767.
    int draw();

private:
    std::uint32_t state_ = 1;
};

// The generator of this process: seeded with 1 when the program starts, never reseeded.
MergeRandom& merge_random();

// Decides how many generations the genetic search runs.
class SearchBudget {
public:
    virtual ~SearchBudget() = default;
    // Called once, after the greedy merge and before the first generation.
    virtual void start() = 0;
    // Asked before every generation, the first one included.
    virtual bool another_generation() = 0;
};

// Runs generations while the elapsed time on the engine's clock is below a number
// of seconds; 0 or fewer seconds run none.
class ClockBudget : public SearchBudget {
public:
    explicit ClockBudget(int seconds) : seconds_(seconds) {}
    void start() override;
    bool another_generation() override;

private:
    int seconds_;
    std::int64_t start_ = 0;
    std::int64_t frequency_ = 0;
};

// Runs a fixed number of generations, so a search can be repeated exactly.
class GenerationCap : public SearchBudget {
public:
    explicit GenerationCap(std::uint64_t generations) : left_(generations) {}
    void start() override {}
    bool another_generation() override;

private:
    std::uint64_t left_;
};

// The command handler: "bundler merge-logs merged_log log1 [log2] ..." with the
// optional flag -g/--genetic seconds. File names are used as typed (absolute or
// relative to the current folder); the current folder is mounted at the root of the
// virtual file system, where includes in the logs are looked for.
// Returns 1 after its help or a usage message, 0 after writing the merged log.
int merge_logs_command();

// Merges the source logs greedily and writes the merged log.
void run_greedy_merge(const std::string& target, const std::vector<std::string>& sources);

// Merges greedily, improves the order for `seconds` on the engine's clock with the
// process's generator, and writes the merged log. Does nothing without sources.
void run_genetic_merge(const std::string& target, const std::vector<std::string>& sources, int seconds);
// The same with the number of generations decided by `budget` and draws from `random`.
void run_genetic_merge(const std::string& target, const std::vector<std::string>& sources, SearchBudget& budget,
                       MergeRandom& random);

// Loads every source log into `logs` (one each, in order) and builds `ordering`:
// the largest log's paths first, then each other path inserted by its neighbours.
void merge_logs_greedy(const std::vector<std::string>& sources, Ordering& ordering, std::vector<FileLog>& logs);

// Reads one file log (as named on the command line) with the file-log reader,
// appends its paths to `log` and counts its neighbour relations into `graph`.
// Raises std::runtime_error "Could not load xml: <path>" when it cannot be read or parsed.
void load_file_log(const std::string& path, FileLog& log, TransitionGraph& graph);

// The highest-counted predecessor and successor; a tie goes to the larger id, and
// no neighbour at all gives the empty name.
NeighbourSummary most_frequent_neighbours(const TransitionCounts& counts);

// Inserts `path` into the first gap whose neighbours are both those of `summary`,
// else into the last gap that matches the most of them (the end when none matches).
// Walks every gap, so filling an ordering this way takes time quadratic in its size.
void insert_by_neighbours(Ordering& ordering, ost::Symbol path, const NeighbourSummary& summary);

// The worst mean seek distance of a log read in `ordering`; 0 without logs. Every
// path of the logs must be in the ordering.
float merge_score(const std::vector<ost::Symbol>& ordering, const std::vector<FileLog>& logs);

// Writes one open record of the merged log, with '&', '"' and '<' as entities.
void write_log_line(ost::Archive& archive, std::string_view path);
