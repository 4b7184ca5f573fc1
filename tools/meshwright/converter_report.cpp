/*
 * Parses the converter's XML report and distributes it over the warning, error and info streams.
 * Phase sections write their warning and error text as soon as they are met. Filter sections are
 * first gathered per scene node into info, warning and error text. That text is written
 * afterwards, in byte order of node name, under each name. Section and filter names are compared
 * as interned symbols created once on first use. On any std::exception, including malformed XML,
 * an error line and the raw report are written. Phase text already written stays.
 */
#include "converter_report.h"

#include <exception>
#include <map>
#include <stdexcept>
#include <string>

#include "ostrelx/exporter/xml_includes_off.h"
#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"

namespace {

// What the report says of one scene node.
struct NodeMessages {
    // Filled from metric filters as "name: value" lines.
    std::string info;
    // Rule failures go here or to errors, depending on the failure's warning attribute.
    std::string warnings;
    std::string errors;
};

// Ordered byte by byte, so upper-case names come before lower-case ones.
using MessagesByNode = std::map<std::string, NodeMessages>;

// Symbols are built once on the first call to names() and reused for every later comparison.
struct ReportNames {
    ost::Symbol filters{"filters"};
    ost::Symbol rule_filter{"rulefilter"};
    ost::Symbol brine_unserialize{"brine_unserialize"};
    ost::Symbol ostrel_serialize{"ostrel_serialize"};
};

const ReportNames& names() {
    static const ReportNames interned;
    return interned;
}

// A failure with rule R1 and message m adds "Failed test R1 - m", then any comment on its own
// line, then a newline. Only a warning value of exactly "true" counts as a warning.
void add_rule_failures(const ost::XMLNode& rule_filter, MessagesByNode& messages) {
    for (const ost::XMLNode& failure : rule_filter.children(ost::XMLNode::element)) {
        // operator[] creates an empty entry the first time a node name appears.
        NodeMessages& node = messages[failure.parameter("node_name")];
        std::string& text = failure.parameter("warning") == "true" ? node.warnings : node.errors;
        text += "Failed test " + failure.parameter("rule") + " - " + failure.parameter("message");
        if (const std::string& comment = failure.parameter("comment"); !comment.empty()) text += "\nComment: " + comment;
        text += "\n";
    }
}

// A metric named tris with value 12 adds "tris: 12" to the node's info.
void add_metrics(const ost::XMLNode& metric_filter, MessagesByNode& messages) {
    for (const ost::XMLNode& node_element : metric_filter.children(ost::XMLNode::element)) {
        std::string& info = messages[node_element.parameter("node_name")].info;
        for (const ost::XMLNode& metric : node_element.children(ost::XMLNode::element))
            info += metric.parameter("name") + ": " + metric.parameter("value") + "\n";
    }
}

// The rulefilter name is checked first. Other filters are used only when their filter_type is
// "metric", and the rest are ignored.
void add_filter_results(const ost::XMLNode& filters, MessagesByNode& messages) {
    for (const ost::XMLNode& filter : filters.children(ost::XMLNode::element)) {
        if (filter.name_symbol() == names().rule_filter)
            add_rule_failures(filter, messages);
        else if (filter.parameter("filter_type") == "metric")
            add_metrics(filter, messages);
    }
}

// The converter's findings of one phase, passed on as it wrote them.
void report_phase(const ost::XMLNode& phase, std::string_view phase_name, std::ostream& warnings,
                  std::ostream& errors) {
    // The phase text is appended verbatim after the header line, with no newline added after it.
    if (const std::string& text = phase.parameter("warnings"); !text.empty())
        warnings << "Brinetoostrel tool reported warnings during " << phase_name << ":" << std::endl << text;
    if (const std::string& text = phase.parameter("errors"); !text.empty())
        errors << "Brinetoostrel tool reported errors during " << phase_name << ":" << std::endl << text;
}

// Empty text is skipped, so a node with only info never appears in the warning or error stream.
void write_grouped(const std::string& node_name, const std::string& text, std::ostream& stream) {
    if (!text.empty()) stream << node_name << ":\n" << text << "\n\n";
}

}  // namespace

void parse_converter_report(std::string_view report, std::ostream& warnings, std::ostream& errors,
                            std::ostream& info) {
    try {
        MessagesByNode messages;
        {
            // Held only while the document is parsed and walked, and released before the grouped
            // text is written.
            const IncludesOff includes_off;
            ost::XMLDocument document;
            // A parse failure is thrown so that it takes the same catch path as any other failure.
            if (!document.parse_from_string(report)) throw std::runtime_error("the report is not well-formed XML");
            // Only direct element children of the root are examined; sections with other names are
            // ignored.
            for (const ost::XMLNode& section : document.root().children(ost::XMLNode::element)) {
                const ost::Symbol name = section.name_symbol();
                if (name == names().filters)
                    add_filter_results(section, messages);
                else if (name == names().brine_unserialize)
                    report_phase(section, "brine unserialization", warnings, errors);
                else if (name == names().ostrel_serialize)
                    report_phase(section, "ostrel serialization", warnings, errors);
            }
        }
        // A node named "Box" is written before one named "arm", because upper-case letters sort
        // first.
        for (const auto& [node_name, node] : messages) {
            write_grouped(node_name, node.info, info);
            write_grouped(node_name, node.warnings, warnings);
            write_grouped(node_name, node.errors, errors);
        }
    } catch (const std::exception&) {
        errors << "Failure parsing brinetoostrel output:" << std::endl;
        // The report is written with its explicit size, so it is not cut short at an embedded zero
        // byte.
        errors.write(report.data(), static_cast<std::streamsize>(report.size()));
        errors << std::endl;
    }
}
