#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

// The weld's ordered map, spelled out: a red-black tree of keys, each with the number
// of the group it starts, that searches, inserts and rebalances exactly as libstdc++'s
// std::map does (its lower_bound, its unique insertion hinted by that lower_bound, and
// its rebalancing).
// Under a comparison that is not a strict weak ordering, such as equality within a
// tolerance, the groups that elements join follow the tree's shape, so the shape has
// to be the map's own step for step.
//
// Spelling it out buys one thing the map cannot give: a search for an element can be
// kept and made again later without descending from the root. Every node's left and
// right links carry the time they last changed, and every node the time its path from
// the root last changed; a path whose nodes, from its last one up to the root, have
// not had the links it follows changed since the search leads where it led then, and
// a search's result depends on nothing but its path.
//
// Nodes live in one vector and name each other by index; the header (index 0) holds
// the root, the leftmost and the rightmost node, as the map's header does.
template <typename Key, typename Less>
class GroupTree {
public:
    static constexpr std::uint32_t end = 0;

    // A finished search: its result (the first node on the path that does not precede
    // the key, or `end`), the path's last node, the side of it the path would have
    // gone on to, and when the search was made.
    struct Search {
        std::uint32_t result = end;
        std::uint32_t last = end;
        std::uint32_t time = never;
        bool went_left = true;
    };

    explicit GroupTree(Less less, std::size_t expected_keys = 0) : less_(less) {
        nodes_.reserve(expected_keys + 1);
        links_.reserve(expected_keys + 1);
        path_changed_.reserve(expected_keys + 1);
        nodes_.push_back(Node{});
        links_.push_back(Links{});
        path_changed_.push_back(0);
    }

    Search lower_bound(const Key& key) const { return descend(root(), end, key); }

    // The search for the key once more, given its earlier search: the same answer
    // while the earlier path stands, and otherwise a descent taken up again from
    // the highest node of the path whose link on it has changed since. Above that
    // node the path is the earlier one: its links are unchanged, and the nodes below
    // each keep their side of it, since the tree's order never changes. A default
    // Search, or a root that changed, makes a whole new search.
    Search search_again(const Search& earlier, const Key& key) const {
        if (earlier.time == never || links_[end].changed[root_link] > earlier.time) return lower_bound(key);
        std::uint32_t x = earlier.last;
        if (x == end) return earlier;
        // Most searches made again find their path as it was, or grown below its last
        // node; both show at that node alone. The direction taken there is the
        // earlier one, and so is the answer above it.
        if (path_changed_[x] <= earlier.time) {
            if (links_[x].changed[side(earlier.went_left)] <= earlier.time) return earlier;
            return descend(x, earlier.result, key);
        }
        std::uint32_t resume = links_[x].changed[side(earlier.went_left)] > earlier.time ? x : nil;
        for (; links_[x].parent != end; x = links_[x].parent) {
            const Links& here = links_[x];
            if (links_[here.parent].changed[side(here.is_left)] > earlier.time) resume = here.parent;
        }
        if (resume == nil) return earlier;
        // The result so far: the nearest node above `resume` that the path leaves to
        // the left.
        std::uint32_t result = end;
        for (std::uint32_t y = resume; links_[y].parent != end; y = links_[y].parent) {
            if (links_[y].is_left) {
                result = links_[y].parent;
                break;
            }
        }
        return descend(resume, result, key);
    }

    const Less& less() const { return less_; }
    const Key& key(std::uint32_t node) const { return nodes_[node].key; }
    // Groups are numbered as their keys go in, and nodes are made in that order after
    // the header.
    static std::uint32_t group(std::uint32_t node) { return node - 1; }
    std::size_t size() const { return nodes_.size() - 1; }

    // The map's emplace_hint of the key, which starts the next group when it goes in;
    // returns the node that holds it, or the equivalent node the insertion found
    // instead.
    std::uint32_t insert(std::uint32_t hint, const Key& key) {
        const Position position = insert_position(hint, key);
        if (position.parent == nil) return position.child;
        const bool left = position.child != nil || position.parent == end || less_(key, nodes_[position.parent].key);
        return link(position.parent, left, key);
    }

    // The same insertion of a key that precedes its search's result (or finds none),
    // with that result as the hint, made without the hint's checks. It needs a
    // comparison under which no two keys precede each other. The new node goes below
    // the search's last node, on the side the search would have gone on to, which is
    // where the hint puts it: when the search went left at the result, the node before
    // the result is the last one it passed on its right, or there is none; otherwise
    // the search's last node is the one before the result. Either way the key follows
    // that node, which is all the hint's checks ask.
    std::uint32_t insert_below(const Search& search, const Key& key) {
        return link(search.last, search.last == end || search.went_left, key);
    }

    // Calls visit(key, group) for every node in order.
    template <typename Visit>
    void for_each(Visit visit) const {
        for (std::uint32_t x = leftmost(); x != end; x = next(x)) visit(nodes_[x].key, group(x));
    }

private:
    static constexpr std::uint32_t nil = ~std::uint32_t{0};
    static constexpr std::uint32_t never = ~std::uint32_t{0};
    // The header's root link has its time where a node keeps its left link's.
    static constexpr std::size_t root_link = 0;

    static std::size_t side(bool left) { return left ? 0 : 1; }

    // What a descent reads, apart from the rest: the descents are most of the work,
    // and a tree of a mesh's elements stays in the processor's caches longer when
    // they touch only this.
    struct NodeFields {
        Key key{};
        // For the header: the leftmost and the rightmost node.
        std::uint32_t left = end, right = end;
    };
    // Aligned to its size rounded up to a power of two, so that no node straddles two
    // cache lines: a descent loads one line for each level, not two for half of them.
    struct alignas(std::min<std::size_t>(std::bit_ceil(sizeof(NodeFields)), 64)) Node : NodeFields {};
    // What a walk up a path reads, likewise kept within one cache line each.
    struct alignas(16) Links {
        // For the header: the root.
        std::uint32_t parent = nil;
        // When the left and the right link last changed.
        std::uint32_t changed[2] = {0, 0};
        bool red = true;
        // Whether the node is its parent's left child: a path is walked up without
        // looking at the descents' part of the nodes.
        bool is_left = false;
    };

    // Where a new node goes: under `parent`, on the left when `child` is not nil.
    // A parent of nil means the key is there already, in node `child`.
    struct Position {
        std::uint32_t child, parent;
    };

    std::uint32_t root() const { return links_[end].parent; }
    std::uint32_t leftmost() const { return nodes_[end].left; }
    std::uint32_t rightmost() const { return nodes_[end].right; }

    // The map's lower_bound from node `from` down, with `result` the answer so far.
    Search descend(std::uint32_t from, std::uint32_t result, const Key& key) const {
        Search search{result, end, time_, true};
        for (std::uint32_t x = from; x != nil;) {
            search.last = x;
            search.went_left = !less_(nodes_[x].key, key);
            if (search.went_left) {
                search.result = x;
                x = nodes_[x].left;
            } else {
                x = nodes_[x].right;
            }
        }
        return search;
    }

    // The node after x in order, or `end` after the rightmost.
    std::uint32_t next(std::uint32_t x) const { return neighbour(x, true); }
    // The node before x in order; never asked for the one before the leftmost.
    std::uint32_t previous(std::uint32_t x) const { return neighbour(x, false); }

    std::uint32_t neighbour(std::uint32_t x, bool forward) const {
        const std::size_t ahead = side(!forward), behind = side(forward);
        if (child(x, ahead) != nil) {
            x = child(x, ahead);
            while (child(x, behind) != nil) x = child(x, behind);
            return x;
        }
        std::uint32_t up = links_[x].parent;
        while (up != end && x == child(up, ahead)) {
            x = up;
            up = links_[up].parent;
        }
        return up;
    }

    // The map's search for a place without a hint.
    Position unique_position(const Key& key) const {
        std::uint32_t x = root(), parent = end;
        bool goes_left = true;
        while (x != nil) {
            parent = x;
            goes_left = less_(key, nodes_[x].key);
            x = goes_left ? nodes_[x].left : nodes_[x].right;
        }
        std::uint32_t before = parent;
        if (goes_left) {
            if (parent == leftmost()) return {x, parent};
            before = previous(parent);
        }
        if (less_(nodes_[before].key, key)) return {x, parent};
        return {before, nil};
    }

    // The map's use of a hint: beside it when the key fits there, else a search.
    Position insert_position(std::uint32_t hint, const Key& key) const {
        if (hint == end) {
            if (size() > 0 && less_(nodes_[rightmost()].key, key)) return {nil, rightmost()};
            return unique_position(key);
        }
        if (less_(key, nodes_[hint].key)) {
            if (hint == leftmost()) return {leftmost(), leftmost()};
            const std::uint32_t before = previous(hint);
            if (!less_(nodes_[before].key, key)) return unique_position(key);
            if (nodes_[before].right == nil) return {nil, before};
            return {hint, hint};
        }
        if (less_(nodes_[hint].key, key)) {
            if (hint == rightmost()) return {nil, rightmost()};
            const std::uint32_t after = next(hint);
            if (!less_(key, nodes_[after].key)) return unique_position(key);
            if (nodes_[hint].right == nil) return {nil, hint};
            return {after, after};
        }
        return {hint, nil};
    }

    // Puts a new node holding the key below `parent`, on its left or its right; the
    // first node goes below the header.
    std::uint32_t link(std::uint32_t parent, bool left, const Key& key) {
        const auto x = static_cast<std::uint32_t>(nodes_.size());
        ++time_;
        Links links;
        links.parent = parent;
        links_.push_back(links);
        nodes_.push_back(Node{{key, nil, nil}});
        path_changed_.push_back(time_);
        if (parent == end) {
            // The first node: root, leftmost and rightmost at once.
            links_[end].parent = nodes_[end].left = nodes_[end].right = x;
            links_[end].changed[root_link] = time_;
        } else {
            set_child(parent, side(left), x);
            // Below the leftmost node on its left, or the rightmost on its right, the
            // new node takes that place.
            if (left && parent == leftmost()) nodes_[end].left = x;
            if (!left && parent == rightmost()) nodes_[end].right = x;
        }
        rebalance(x);
        return x;
    }

    void rebalance(std::uint32_t x) {
        while (x != root() && links_[links_[x].parent].red) {
            const std::uint32_t parent = links_[x].parent;
            const std::uint32_t grandparent = links_[parent].parent;
            const bool parent_is_left = parent == nodes_[grandparent].left;
            const std::uint32_t uncle = parent_is_left ? nodes_[grandparent].right : nodes_[grandparent].left;
            if (uncle != nil && links_[uncle].red) {
                links_[parent].red = false;
                links_[uncle].red = false;
                links_[grandparent].red = true;
                x = grandparent;
                continue;
            }
            // The new node on the inner side turns outward first.
            if (x == (parent_is_left ? nodes_[parent].right : nodes_[parent].left)) {
                x = parent;
                rotate(x, parent_is_left);
            }
            links_[links_[x].parent].red = false;
            links_[grandparent].red = true;
            rotate(grandparent, !parent_is_left);
            // The node that took the grandparent's place holds all that either
            // rotation moved.
            mark_paths_changed(links_[grandparent].parent);
        }
        links_[root()].red = false;
    }

    // Rotates x down to the left (its right child comes up) or to the right. The
    // paths below are marked by the caller.
    void rotate(std::uint32_t x, bool to_left) {
        const std::size_t up_side = side(!to_left), down_side = side(to_left);
        const std::uint32_t y = child(x, up_side);
        const std::uint32_t moved = child(y, down_side);
        set_child(x, up_side, moved);
        if (moved != nil) links_[moved].parent = x;
        const std::uint32_t parent = links_[x].parent;
        links_[y].parent = parent;
        if (x == root()) {
            links_[end].parent = y;
            links_[end].changed[root_link] = time_;
        } else {
            set_child(parent, side(x == nodes_[parent].left), y);
        }
        set_child(y, down_side, x);
        links_[x].parent = y;
    }

    // Every node below `top`, and `top` itself, now has another path from the root.
    void mark_paths_changed(std::uint32_t top) {
        pending_.assign(1, top);
        while (!pending_.empty()) {
            const std::uint32_t x = pending_.back();
            pending_.pop_back();
            path_changed_[x] = time_;
            if (nodes_[x].left != nil) pending_.push_back(nodes_[x].left);
            if (nodes_[x].right != nil) pending_.push_back(nodes_[x].right);
        }
    }

    std::uint32_t child(std::uint32_t x, std::size_t which) const {
        return which == 0 ? nodes_[x].left : nodes_[x].right;
    }
    void set_child(std::uint32_t x, std::size_t which, std::uint32_t to) {
        (which == 0 ? nodes_[x].left : nodes_[x].right) = to;
        links_[x].changed[which] = time_;
        if (to != nil) links_[to].is_left = which == 0;
    }

    Less less_;
    std::vector<Node> nodes_;
    std::vector<Links> links_;
    // When each node's path from the root last changed: a rotation changes the path of
    // every node below the node it brings up.
    std::vector<std::uint32_t> path_changed_;
    // The nodes still to be marked by mark_paths_changed, kept to reuse its memory.
    std::vector<std::uint32_t> pending_;
    std::uint32_t time_ = 0;
};
