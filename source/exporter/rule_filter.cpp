/*
 * Checks metrics attached to scene objects against rules read from XML configuration, and reports
 * each failing check as a failure line. configure reads declare_scene_type entries into a map from
 * scene type words to declared names, and reads rule entries into the rules list. A rule may only
 * name scene types declared earlier in the same configuration. apply walks every node that holds
 * an object and picks the rules whose scene types and name prefixes match. For each, it builds a
 * limit metric of the measured metric's kind from the rule's value text. When the check fails, it
 * writes a report line and raises the chain's warning or error flag.
 */
#include "ostrelx/exporter/rule_filter.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "ostrelx/exporter/filter_report.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/xml.h"

namespace {

// Ties an operator's configuration word to its enum value and to the text used when a failing rule
// is written out.
struct OperatorForm {
    std::string_view word;
    RuleFilter::Operator op;
    std::string_view text;  // written between the measured and the configured value
};

// form_of indexes this table by the enum's numeric value, so entries must stay in the enum's
// order; read_rule searches it by word instead.
constexpr std::array<OperatorForm, 5> operator_forms{{
    {"less_than", RuleFilter::Operator::less_than, ") < "},
    {"greater_than", RuleFilter::Operator::greater_than, ") > "},
    {"equal", RuleFilter::Operator::equal, ") == "},
    {"intersects", RuleFilter::Operator::intersects, ") intersects "},
    {"not_intersects", RuleFilter::Operator::not_intersects, ") does not intersect "},
}};

// at throws std::out_of_range for an operator whose numeric value lies past the end of the table.
const OperatorForm& form_of(RuleFilter::Operator op) { return operator_forms.at(static_cast<std::size_t>(op)); }

std::vector<std::string> words_of(std::string_view text) {
    std::vector<std::string> words;
    ost::split_string(words, text, " ", false);
    return words;
}

bool has_prefix(const std::string& name, const std::vector<std::string>& prefixes) {
    return std::any_of(prefixes.begin(), prefixes.end(),
                       [&](const std::string& prefix) { return name.starts_with(prefix); });
}

// A rule with include prefixes tests only nodes whose name starts with one of them, and a rule
// with except prefixes tests only nodes whose name starts with none of them; with neither, every
// node is tested.
bool is_tested(const RuleFilter::Rule& rule, const std::string& node_name) {
    if (!rule.prefixes.empty() && !has_prefix(node_name, rule.prefixes)) return false;
    return rule.except_prefixes.empty() || !has_prefix(node_name, rule.except_prefixes);
}

// The limit is parsed from the rule's text as the same kind as the measured metric, so a set
// metric is compared with a set and anything else with a number.
std::unique_ptr<st::Metric> metric_like(const st::Metric& measured, const std::string& text) {
    if (measured.kind() == st::MetricKind::set_metric) return std::make_unique<st::SetMetric>(text);
    return std::make_unique<st::FloatMetric>(text);
}

bool passes(RuleFilter::Operator op, const st::Metric& measured, const st::Metric& limit) {
    switch (op) {
        case RuleFilter::Operator::less_than: return measured.less_than(limit);
        // Greater-than swaps the operands, so only less_than is needed from the metric.
        case RuleFilter::Operator::greater_than: return limit.less_than(measured);
        case RuleFilter::Operator::equal: return measured.equals(limit);
        case RuleFilter::Operator::intersects: return measured.intersects(limit);
        case RuleFilter::Operator::not_intersects: return !measured.intersects(limit);
    }
    // Reached only for a value outside the five operators, which then counts as passing.
    return true;
}

}  // namespace

// Entries are read in document order, so a rule must come after the declaration of every scene
// type it names; elements with other names are ignored.
void RuleFilter::configure(const ost::XMLNode& config) {
    for (const ost::XMLNode& child : config.children(ost::XMLNode::element)) {
        if (child.name() == "declare_scene_type")
            declare_scene_type(child);
        else if (child.name() == "rule")
            rules.push_back(read_rule(child));
    }
}

// Both the name and each alias map to the declared name: name "a" with alias "b c" gives a to {a},
// b to {a} and c to {a}. An alias shared by two declarations collects both names.
void RuleFilter::declare_scene_type(const ost::XMLNode& declaration) {
    const std::string name = declaration.parameter("name");
    scene_types[name].insert(name);
    for (const std::string& alias : words_of(declaration.parameter("alias"))) scene_types[alias].insert(name);
}

// Throws std::runtime_error for a missing scene type, metric, operator or value, for an undeclared
// scene type or unknown operator word, and when include and except prefixes are both given.
RuleFilter::Rule RuleFilter::read_rule(const ost::XMLNode& entry) const {
    Rule rule;
    if (!entry.has_parameter("scene_type")) throw std::runtime_error("No scenetype(s) given for rule");
    for (const std::string& word : words_of(entry.parameter("scene_type"))) {
        if (!scene_types.contains(word)) throw std::runtime_error("Unrecognized scene type " + word);
        rule.scene_types.insert(word);
    }
    rule.prefixes = words_of(entry.parameter("prefix"));
    rule.except_prefixes = words_of(entry.parameter("except_prefix"));
    if (!rule.prefixes.empty() && !rule.except_prefixes.empty())
        throw std::runtime_error("Both include prefixes and except prefixes cannot be specified");
    if (!entry.has_parameter("metric")) throw std::runtime_error("No metric given for rule");
    rule.metric = entry.parameter("metric");
    if (!entry.has_parameter("operator")) throw std::runtime_error("No operator given for rule");
    const std::string& word = entry.parameter("operator");
    const auto form = std::find_if(operator_forms.begin(), operator_forms.end(),
                                   [&](const OperatorForm& f) { return f.word == word; });
    if (form == operator_forms.end()) throw std::runtime_error("Invalid operator " + word + " for rule");
    rule.op = form->op;
    if (!entry.has_parameter("value")) throw std::runtime_error("No value given for rule");
    rule.value = entry.parameter("value");
    // A warning text makes a warning rule; an empty one falls back to the error text.
    if (!entry.parameter("warning").empty()) {
        rule.warning = 1;
        rule.message = entry.parameter("warning");
    } else {
        rule.message = entry.parameter("error");
    }
    return rule;
}

// Each word the rule names is looked up in the declarations and matches when its set holds the
// scene's type; with the example above, a rule naming b applies to a scene of type a.
bool RuleFilter::applies_to_scene(const Rule& rule, const std::string& scene_type) const {
    return std::any_of(rule.scene_types.begin(), rule.scene_types.end(), [&](const std::string& word) {
        const auto declared = scene_types.find(word);
        return declared != scene_types.end() && declared->second.contains(scene_type);
    });
}

// The report element is held for the whole pass, so every failure line is written while it exists.
// Nodes without an object, rules not matching the scene or node, and objects lacking the rule's
// metric are skipped without a report.
void RuleFilter::apply(st::Scene& scene, std::ostream& report, SceneFilterChain& chain) {
    const ReportElement element(report, "rulefilter", "");
    const std::string scene_type = scene.scene_type();
    for (const st::Node* node : scene.nodes()) {
        st::Object* object = node->object();
        if (!object) continue;
        for (const Rule& rule : rules) {
            if (!applies_to_scene(rule, scene_type) || !is_tested(rule, node->name())) continue;
            const auto found = object->metrics().find(rule.metric);
            if (found == object->metrics().end()) continue;
            const st::Metric& measured = *found->second;
            const std::unique_ptr<st::Metric> limit = metric_like(measured, rule.value);
            if (passes(rule.op, measured, *limit)) continue;
            // For a less_than rule on a metric called faces, the text reads faces(measured) <
            // limit, with each value in its metric's own to_string form.
            const std::string rule_text =
                rule.metric + "(" + measured.to_string() + std::string(form_of(rule.op).text) + limit->to_string();
            // One line is written per failing rule and node; this filter only sets the chain's
            // flag and never clears it.
            write_report_line(report, "<failure" + xml_attribute("node_name", node->name()) +
                                          xml_attribute("rule", rule_text) +
                                          xml_attribute("warning", rule.warning != 0) +
                                          xml_attribute("message", rule.message) +
                                          xml_attribute("comment", measured.info) + "/>");
            (rule.warning ? chain.warning_reported : chain.error_reported) = 1;
        }
    }
}

std::string RuleFilter::name() const { return "Rule Filter"; }

std::string RuleFilter::description() const { return "Checks object metrics against a set of given rules"; }
