/*
 * Checks RuleFilter, which reads scene-type declarations and rules from XML and writes a failure
 * element for each mesh whose metric fails a rule. configured wraps the settings in a config
 * element and configures a filter from it. RuleScene builds a scene of a chosen type, lets a test
 * attach metrics to named meshes, and runs the filter, keeping both the report and any
 * runtime_error message. The last test runs the whole built-in filter chain and passes its report
 * to an external XML checker.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>

#include "measured_scene.h"
#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/metrics.h"
#include "ostrelx/exporter/rule_filter.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/xml.h"
#include "support/cli_harness.h"
#include "support/temp_dir.h"

namespace {

using namespace measured_scene;

// The alias list is split on spaces, so both all and fjord2 name fjord2_scene. The tests put this
// declaration in front of their rules.
constexpr std::string_view declaration = R"(<declare_scene_type name="fjord2_scene" alias="all fjord2"/>)";

// Throws logic_error when the test text itself is not XML, so a broken fixture is not mistaken for
// a configuration error, which configure reports as runtime_error.
std::unique_ptr<RuleFilter> configured(std::string_view settings) {
    ost::XMLDocument document;
    if (!document.parse_from_string("<config>" + std::string(settings) + "</config>"))
        throw std::logic_error("fixture does not parse");
    auto filter = std::make_unique<RuleFilter>();
    filter->configure(document.root());
    return filter;
}

// Returns the configure message, or the empty string when configuration succeeds.
std::string configure_error(std::string_view settings) {
    try {
        configured(settings);
        return "";
    } catch (const std::runtime_error& error) {
        return error.what();
    }
}

// A scene of the given type whose mesh nodes carry the metrics a test sets.
struct RuleScene {
    explicit RuleScene(std::string type = "fjord2_scene") { scene.scene_type_string = std::move(type); }

    st::Mesh& mesh(const std::string& name) { return add_mesh(scene, name); }

    // The report is returned even when apply throws, so a test can check what was written before
    // the failure.
    std::string run(const std::unique_ptr<RuleFilter>& filter) {
        std::ostringstream report;
        try {
            filter->apply(scene, report, chain);
        } catch (const std::runtime_error& error) {
            failure = error.what();
        }
        return report.str();
    }

    st::Scene scene;
    SceneFilterChain chain;
    std::string failure;
};

// info becomes the comment attribute of a failure, as the degenerate UV case shows.
void set_float(st::Mesh& mesh, const std::string& name, double value, std::string info = "") {
    auto metric = std::make_unique<st::FloatMetric>(value);
    metric->info = std::move(info);
    mesh.metrics()[name] = std::move(metric);
}

void set_set(st::Mesh& mesh, const std::string& name, const std::string& values) {
    mesh.metrics()[name] = std::make_unique<st::SetMetric>(values);
}

// Several rules carry more than one problem, so each message shows which check runs first: scene
// types, then their names, then the prefix conflict, the metric, the operator's presence, its
// exact spelling, and the value. The later declaration follows the rule, so a type must be
// declared before a rule names it. An except_prefix of only spaces counts as none and causes no
// conflict.
TEST(RuleFilter, ConfigurationErrorsInTheOrderTheyAreChecked) {
    const struct {
        const char* rule;
        const char* message;
    } cases[] = {
        {R"(<rule metric="m" operator="bogus"/>)", "No scenetype(s) given for rule"},
        {R"(<rule scene_type="all later" metric="m" operator="equal" value="0"/>)", "Unrecognized scene type later"},
        {R"(<rule scene_type="all" prefix="a_" except_prefix="b_"/>)",
         "Both include prefixes and except prefixes cannot be specified"},
        {R"(<rule scene_type="all" prefix="a_" except_prefix=" " operator="x"/>)", "No metric given for rule"},
        {R"(<rule scene_type="all" metric="m" value="0"/>)", "No operator given for rule"},
        {R"(<rule scene_type="all" metric="m" operator="Equal"/>)", "Invalid operator Equal for rule"},
        {R"(<rule scene_type="all" metric="m" operator="equal"/>)", "No value given for rule"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(configure_error(std::string(declaration) + c.rule + R"(<declare_scene_type name="later"/>)"),
                  c.message)
            << c.rule;
}

// Takes the built-in entry whose filter_name is rule. The alias table maps each alias and the
// type's own name to the set holding the declared type.
TEST(RuleFilter, ReadsDeclarationsAndRulesOfTheBuiltInConfiguration) {
    ost::XMLDocument document;
    ASSERT_TRUE(document.parse_from_string(builtin_filter_configuration()));
    const ost::XMLNode* rule_entry = nullptr;
    for (const ost::XMLNode& entry : document.root().children(ost::XMLNode::element))
        if (entry.parameter("filter_name") == "rule") rule_entry = &entry;
    ASSERT_NE(rule_entry, nullptr);
    RuleFilter filter;
    filter.configure(*rule_entry);

    const std::set<std::string> fjord2{"fjord2_scene"};
    EXPECT_EQ(filter.scene_types, (std::map<std::string, std::set<std::string>>{
                                      {"all", fjord2}, {"fjord2", fjord2}, {"fjord2_scene", fjord2}}));
    ASSERT_EQ(filter.rules.size(), 7u);
    const RuleFilter::Rule& first = filter.rules[0];
    EXPECT_EQ(first.scene_types, (std::set<std::string>{"fjord2"}));
    EXPECT_EQ(first.metric, "vertices");
    EXPECT_EQ(first.op, RuleFilter::Operator::less_than);
    EXPECT_EQ(first.value, "65000");
    EXPECT_EQ(first.warning, 0);
    EXPECT_EQ(first.message, "The application is unable to handle meshes with more than 65000 vertices.");
    EXPECT_EQ(filter.rules[6].op, RuleFilter::Operator::not_intersects);
    EXPECT_EQ(filter.rules[6].warning, 1);
}

// A scene_type of only spaces gives an empty type set rather than an error, and an empty value is
// accepted. An error with an empty warning yields error severity, and a rule with neither is an
// error with an empty message.
TEST(RuleFilter, SeverityAndWordsOfUnusualRules) {
    const auto filter = configured(std::string(declaration) +
                                   R"(<rule scene_type="  " metric="m" operator="equal" value="0" warning="w"/>)"
                                   R"(<rule scene_type="all" metric="m" operator="equal" value="" warning="" error="e"/>)"
                                   R"(<rule scene_type="all" metric="m" operator="equal" value="0"/>)");
    ASSERT_EQ(filter->rules.size(), 3u);
    EXPECT_TRUE(filter->rules[0].scene_types.empty());
    EXPECT_EQ(filter->rules[1].warning, 0);
    EXPECT_EQ(filter->rules[1].message, "e");
    EXPECT_EQ(filter->rules[2].warning, 0);
    EXPECT_EQ(filter->rules[2].message, "");
}

// Meshes are checked in scene order and rules in rule order, and each failing pair gives one
// element; a rule fails when its comparison is false, e.g. 70000 < 65000. Meshes without the
// metric and nodes without a mesh are passed over. Listing three names for one type still reports
// once, and an empty type never applies. Text is XML-escaped, comment appears only when info is
// set, and an empty message is left out. The chain counters hold 1 although three warnings and two
// errors were reported.
TEST(RuleFilter, ReportsEachFailingRuleOnceWithItsSeverity) {
    const auto filter = configured(
        std::string(declaration) + R"(<declare_scene_type name="fjord2_scene" alias="other"/>)"
        R"(<rule scene_type="fjord2 all other" metric="vertices" operator="less_than" value="65000" error="Too many"/>)"
        R"(<rule scene_type="all" metric="vertices_per_tri" operator="less_than" value="2.9" warning="High ratio"/>)"
        R"(<rule scene_type="all" metric="vertices" operator="greater_than" value="10" warning="Few"/>)"
        R"(<rule scene_type="all" metric="degenerate_uvtriangles_channel2" operator="equal" value="0" warning="Flat"/>)"
        R"(<rule scene_type="all" metric="mapping_channels" operator="not_intersects" value="6 7 8" warning="Maps"/>)"
        R"(<rule scene_type="all" metric="mapping_channels" operator="intersects" value="1" error=""/>)"
        R"(<rule scene_type="" metric="vertices" operator="equal" value="-1" error="never applies"/>)");
    RuleScene scene;
    st::Mesh& big = scene.mesh("big & \"bold\"");
    set_float(big, "vertices", 70000);
    set_float(big, "vertices_per_tri", 2.5);
    set_float(big, "degenerate_uvtriangles_channel2", 2, "3 17 ");
    set_set(big, "mapping_channels", "1 2 6");
    st::Mesh& small = scene.mesh("small");
    set_float(small, "vertices", 3);
    set_set(small, "mapping_channels", "2");  // no channel 1
    scene.mesh("unmeasured");
    scene.scene.add_node(new st::Node("empty", st::Matrix(), st::Matrix(), nullptr, nullptr));

    EXPECT_EQ(scene.run(filter),
              "<rulefilter>\n"
              "<failure node_name=\"big &amp; &quot;bold&quot;\" rule=\"vertices(70000) &lt; 65000\" "
              "warning=\"false\" message=\"Too many\"/>\n"
              "<failure node_name=\"big &amp; &quot;bold&quot;\" rule=\"degenerate_uvtriangles_channel2(2) == 0\" "
              "warning=\"true\" message=\"Flat\" comment=\"3 17 \"/>\n"
              "<failure node_name=\"big &amp; &quot;bold&quot;\" rule=\"mapping_channels(1 2 6) does not intersect 6 7 8\" "
              "warning=\"true\" message=\"Maps\"/>\n"
              "<failure node_name=\"small\" rule=\"vertices(3) &gt; 10\" warning=\"true\" message=\"Few\"/>\n"
              "<failure node_name=\"small\" rule=\"mapping_channels(2) intersects 1\" warning=\"false\"/>\n"
              "</rulefilter>\n");
    EXPECT_EQ(scene.failure, "");
    EXPECT_EQ(scene.chain.warning_reported, 1);
    EXPECT_EQ(scene.chain.error_reported, 1);
}

// Prefix lists are split on spaces, and a node matches when its name starts with any of them, so
// xcol_box does not match col_. except_prefix applies to every other name. An undeclared or empty
// scene type applies no rule at all.
TEST(RuleFilter, AppliesOnlyToItsSceneTypesAndNamePrefixes) {
    const auto filter = configured(
        std::string(declaration) +
        R"(<rule scene_type="all" prefix="col_ lod_" metric="vertices" operator="equal" value="0" warning="prefixed"/>)"
        R"(<rule scene_type="all" except_prefix="col_" metric="vertices" operator="equal" value="0" warning="others"/>)");
    const struct {
        const char* scene_type;
        const char* node;
        const char* messages;  // the messages of the failures, in order
    } cases[] = {
        {"fjord2_scene", "col_box", "prefixed "},
        {"fjord2_scene", "lod_1", "prefixed others "},
        {"fjord2_scene", "xcol_box", "others "},
        {"interior", "col_box", ""},
        {"", "lod_1", ""},
    };
    for (const auto& c : cases) {
        RuleScene scene(c.scene_type);
        set_float(scene.mesh(c.node), "vertices", 1);
        const std::string report = scene.run(filter);
        std::string messages;
        // Collects each message value followed by a space; 9 is the length of message=".
        for (std::size_t at = report.find("message=\""); at != std::string::npos; at = report.find("message=\"", at + 1))
            messages += report.substr(at + 9, report.find('"', at + 9) - at - 9) + " ";
        EXPECT_EQ(messages, c.messages) << c.scene_type << " " << c.node;
        // Every rule here is a warning, so the counter is 1 exactly when something failed.
        EXPECT_EQ(scene.chain.warning_reported, messages.empty() ? 0 : 1);
        if (messages.empty()) {
            EXPECT_EQ(report, "<rulefilter>\n</rulefilter>\n");
        }
    }
}

// Rules run in order. The first comparison the metric cannot make throws out of apply, yet the
// failure found before it stays in the report and the closing tag is still written.
TEST(RuleFilter, AComparisonTheMetricCannotMakeEndsTheFilterWithTheElementClosed) {
    const auto filter = configured(
        std::string(declaration) +
        R"(<rule scene_type="all" metric="vertices" operator="less_than" value="10" error="Too many"/>)"
        R"(<rule scene_type="all" metric="mapping_channels" operator="less_than" value="6" error="Maps"/>)");
    RuleScene scene;
    st::Mesh& mesh = scene.mesh("mesh");
    set_float(mesh, "vertices", 20);
    set_set(mesh, "mapping_channels", "1");
    EXPECT_EQ(scene.run(filter),
              "<rulefilter>\n"
              "<failure node_name=\"mesh\" rule=\"vertices(20) &lt; 10\" warning=\"false\" message=\"Too many\"/>\n"
              "</rulefilter>\n");
    EXPECT_EQ(scene.failure, "Set metric does not support less-than comparison");
}

// The report of the built-in chain over meshes with hostile names, wrapped as the
// export driver wraps it, is XML that an independent parser accepts.
TEST(FilterReport, BuiltInChainWritesWellFormedXml) {
    st::Scene scene;
    scene.scene_type_string = "fjord2_scene";
    // Names with markup characters, control bytes, bytes that are not valid UTF-8, and the empty
    // string. The explicit length keeps each byte as written.
    for (const std::string& name : {std::string("a<b>&\"c\"'d'"), std::string("ctl\x01\x1f", 5), std::string("bad\xff\xc3", 5), std::string("")}) {
        st::Mesh& mesh = add_mesh(scene, name);
        auto& positions = add_positions(mesh, {{{0, 0, 0}}, {{1, 0, 0}}, {{0, 1, 0}}, {{5, 5, 5}}});
        auto& normals = add_channel<st::Vector3Channel>(mesh, st::ChannelType::normal);
        normals.values.assign(4, st::Vector<3>{{0, 0, 1}});
        auto& uvs = add_uvs(mesh, 2, {{{0, 0}}, {{1, 0}}, {{0, 1}}});
        auto& beyond_five = add_uvs(mesh, 7, {{{0, 0}}});
        add_face(mesh, {{&positions, 0, 1, 2}, {&normals, 0, 1, 2}, {&uvs, 0, 0, 2}, {&beyond_five, 0, 0, 0}});
        add_face(mesh, {{&positions, 0, 1, 3}, {&normals, 0, 1, 2}, {&uvs, 0, 1, 2}, {&beyond_five, 0, 0, 0}});
    }
    ost::XMLDocument configuration;
    ASSERT_TRUE(configuration.parse_from_string(builtin_filter_configuration()));
    SceneFilterChain chain;
    chain.configure(configuration.root());
    std::ostringstream report;
    report << "<brinetoostrel><filters>";
    chain.run(scene, report);
    report << "</filters></brinetoostrel>";
    // The faces are built so that the built-in rules find at least one failure, and a warning must
    // be among them.
    ASSERT_NE(report.str().find("<failure"), std::string::npos) << report.str();
    EXPECT_EQ(chain.warning_reported, 1);

    const test_support::TempDir folder;
    const auto file = folder.write_file("report.xml", report.str());
    // xmllint --noout prints nothing and exits 0 only for well-formed XML, so both the exit code
    // and an empty error stream are required.
    const auto checked = test_support::run_program("/usr/bin/xmllint", {"--noout", file.string()});
    EXPECT_EQ(checked.exit_code, 0) << checked.standard_error << report.str();
    EXPECT_EQ(checked.standard_error, "");
}

}  // namespace
