#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "ostrelx/utility/symbol_table.h"

namespace ost::script {

// A run of consecutive ids at consecutive pair positions: ids first_id,
// first_id + 1, ... sit at positions first_index, first_index + 1, ...
struct IdRun {
    std::uint32_t first_id;
    std::uint32_t first_index;
    std::int32_t length;

    friend bool operator==(const IdRun&, const IdRun&) = default;
};

// A list of (name id, value) pairs looked up by id: the members of a bound engine
// class, and the names of a script program.
//
// Small lists (below ten pairs) are scanned in their present order, which is the
// order of registration until a rebuild. Larger lists are sorted by id on the first
// lookup after a change and indexed by runs of consecutive ids; interned ids are
// handed out densely, so the names registered together usually form a few long
// runs, and a lookup is a short search over the runs. Positions returned after a
// rebuild refer to the sorted order.
template <typename V>
class IdList {
public:
    struct Pair {
        Symbol id;
        V value;
    };

    static constexpr std::size_t scan_limit = 10;
    // The search by halving turns into a scan once at most this many runs are left.
    static constexpr std::int32_t runs_scanned = 6;

    void add(Symbol id, V value) {
        pairs_.push_back(Pair{id, std::move(value)});
        sorted_ = false;
    }

    // The position of the id's pair, or -1. A lookup in a large list may reorder
    // the pairs.
    std::int32_t find(Symbol id) {
        if (pairs_.size() < scan_limit) return scan(id);
        if (!sorted_) rebuild_index();
        return search_runs(id);
    }

    // Sorts the pairs by id (registration order among equal ids) and rebuilds the
    // runs.
    void rebuild_index() {
        std::stable_sort(pairs_.begin(), pairs_.end(),
                         [](const Pair& a, const Pair& b) { return a.id.id() < b.id.id(); });
        runs_.clear();
        for (std::size_t i = 0; i < pairs_.size(); ++i) {
            const auto id = static_cast<std::uint32_t>(pairs_[i].id.id());
            const auto position = static_cast<std::uint32_t>(i);
            if (!runs_.empty()) {
                IdRun& run = runs_.back();
                if (id == run.first_id + (position - run.first_index)) {
                    ++run.length;
                    continue;
                }
            }
            runs_.push_back(IdRun{id, position, 1});
        }
        sorted_ = true;
    }

    const std::vector<Pair>& pairs() const { return pairs_; }
    const std::vector<IdRun>& runs() const { return runs_; }
    // True while the runs match the pairs; a new list counts as indexed.
    bool sorted() const { return sorted_; }
    std::size_t size() const { return pairs_.size(); }
    V& value_at(std::int32_t position) { return pairs_[static_cast<std::size_t>(position)].value; }

private:
    std::int32_t scan(Symbol id) const {
        for (std::size_t i = 0; i < pairs_.size(); ++i)
            if (pairs_[i].id == id) return static_cast<std::int32_t>(i);
        return -1;
    }

    // The offset of the id inside a run, which may be negative or past its end.
    static std::int64_t offset_in(const IdRun& run, Symbol id) {
        return static_cast<std::int64_t>(id.id()) - static_cast<std::int64_t>(run.first_id);
    }

    std::int32_t search_runs(Symbol id) const {
        std::int32_t lo = 0;
        std::int32_t hi = static_cast<std::int32_t>(runs_.size()) - 1;
        while (hi - lo > runs_scanned - 1) {
            const std::int32_t mid = (lo + hi) / 2;
            const IdRun& run = runs_[static_cast<std::size_t>(mid)];
            const std::int64_t d = offset_in(run, id);
            if (d < 0)
                hi = mid - 1;
            else if (d < run.length)
                return static_cast<std::int32_t>(run.first_index + d);
            else
                lo = mid + 1;
        }
        for (std::int32_t i = lo; i <= hi; ++i) {
            const IdRun& run = runs_[static_cast<std::size_t>(i)];
            const std::int64_t d = offset_in(run, id);
            if (d >= 0 && d < run.length) return static_cast<std::int32_t>(run.first_index + d);
        }
        return -1;
    }

    std::vector<Pair> pairs_;
    std::vector<IdRun> runs_;
    bool sorted_ = true;
};

}  // namespace ost::script
