#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "ostrelx/exporter/scene_filter.h"

namespace st {
class Metric;
}

// Checks the metrics that earlier filters stored on the scene's objects against the
// configured rules, and reports every failing rule as a warning or an error. A rule
// applies to the scene types it names and, optionally, only to nodes whose names
// begin (or do not begin) with given prefixes.
class RuleFilter : public SceneFilter {
public:
    enum class Operator : std::uint32_t { less_than = 0, greater_than = 1, equal = 2, intersects = 3, not_intersects = 4 };

    struct Rule {
        // Scene type words, each declared before the rule.
        std::set<std::string> scene_types;
        std::string metric;
        // At most one of the two lists is not empty.
        std::vector<std::string> prefixes;
        std::vector<std::string> except_prefixes;
        Operator op = Operator::less_than;
        // The comparison value as written; read as a metric of the measured kind.
        std::string value;
        std::uint8_t warning = 0;
        std::string message;
    };

    RuleFilter() = default;

    // Reads "declare_scene_type" and "rule" children in document order; throws
    // std::runtime_error naming what a rule lacks.
    void configure(const ost::XMLNode& config) override;
    // Writes a "failure" line for every rule a node's object fails and raises the
    // chain's flag of the rule's severity. Changes nothing in the scene.
    void apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) override;
    std::string name() const override;
    std::string description() const override;

    std::vector<Rule> rules;
    // A declared scene type name or alias word -> the declared names it stands for.
    std::map<std::string, std::set<std::string>> scene_types;

private:
    void declare_scene_type(const ost::XMLNode& declaration);
    Rule read_rule(const ost::XMLNode& entry) const;
    bool applies_to_scene(const Rule& rule, const std::string& scene_type) const;
};
