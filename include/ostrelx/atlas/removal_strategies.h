#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "ostrelx/atlas/intersection_tree.h"
#include "ostrelx/atlas/vocabulary.h"

// Chooses which placement leaves an atlas that cannot hold them all. An answer equal
// to the list's size means the strategy has no candidate.
class RemovalStrategy {
public:
    virtual ~RemovalStrategy() = default;
    virtual std::size_t pick_texture_to_remove(std::span<const Placement> placements) const = 0;
    virtual std::string describe() const = 0;
};

class RemoveFurthest : public RemovalStrategy {
public:
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override { return "RemoveFurthest"; }
};

class RemoveBiggest : public RemovalStrategy {
public:
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override { return "RemoveBiggest"; }
};

class RemoveSmallest : public RemovalStrategy {
public:
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override { return "RemoveSmallest"; }
};

class RemoveTiling : public RemovalStrategy {
public:
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override { return "RemoveTiling"; }
};

class RemoveFromSmallestGroup : public RemovalStrategy {
public:
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override { return "RemoveFromSmallestGroup"; }
};

// Asks its strategies in order; the first answer that names a placement wins. Raises
// std::runtime_error when none does.
class CompoundStrategy : public RemovalStrategy {
public:
    void add(std::unique_ptr<RemovalStrategy> strategy) { strategies_.push_back(std::move(strategy)); }
    std::size_t pick_texture_to_remove(std::span<const Placement> placements) const override;
    std::string describe() const override;

private:
    std::vector<std::unique_ptr<RemovalStrategy>> strategies_;
};

std::unique_ptr<RemovalStrategy> make_removal_strategy(RemovalStrategyKind kind);
