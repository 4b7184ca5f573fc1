/*
 * Tests the filter chain, which reads an XML configuration of param and config elements, creates
 * each running filter by name from a registry and configures it with its element's children. The
 * chain later applies the filters in order to a scene while they write to a report stream.
 * RecordingFilter stands in for every real filter: it logs configure and apply calls into a shared
 * Trace, counts its live instances so the tests can prove destruction, and throws for two reserved
 * kinds. The tests cover the built-in configuration, the run attribute, faulty entries that must
 * leave the chain empty and reusable, parameter parsing, and run order and failure.
 */
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrelx/exporter/builtin_filter_configuration.h"
#include "ostrelx/exporter/scene_filter_chain.h"
#include "ostrelx/exporter/scene_tree.h"
#include "ostrelx/utility/xml.h"
#include "support/xml_test_support.h"

namespace {

// What the fake filters of one test did, in order.
struct Trace {
    // The entries read "configure <kind> <settings>" and "apply <kind>" in call order.
    std::vector<std::string> events;
    // The number of RecordingFilter objects now alive; a value of 0 after the chain drops its
    // filters means each of them was destroyed.
    int alive = 0;
};

// A filter that records its settings and its runs, and fails where it is told to.
class RecordingFilter : public SceneFilter {
public:
    // The trace is held by reference, so it must outlive every filter the registry creates.
    RecordingFilter(std::string kind, Trace& trace) : kind_(std::move(kind)), trace_(trace) { ++trace_.alive; }
    ~RecordingFilter() override { --trace_.alive; }

    // Each element child is dumped and followed by ";", so an entry with no settings records
    // "configure kind " with a trailing space.
    void configure(const ost::XMLNode& config) override {
        std::string settings;
        for (const ost::XMLNode& setting : config.children(ost::XMLNode::element))
            settings += test_support::dump(setting) + ";";
        trace_.events.push_back("configure " + kind_ + " " + settings);
        // The throw comes after the event is recorded, so the trace still shows the attempt.
        if (kind_ == "badsettings") throw std::runtime_error("Weld tolerance missing");
    }
    void apply(st::Scene&, std::ostream& report, SceneFilterChain&) override {
        trace_.events.push_back("apply " + kind_);
        // Each apply writes "<kind/>" to the report, so the run order can also be read from the
        // report.
        report << "<" << kind_ << "/>";
        // The failing kind records its event and writes its report text before it throws.
        if (kind_ == "failing") throw st::MessageException("Mesh without faces");
    }
    std::string name() const override { return kind_; }
    std::string description() const override { return "records " + kind_; }

private:
    std::string kind_;
    Trace& trace_;
};

// Every filter the exporter knows, plus two that misbehave, all recording.
FilterRegistry recording_registry(Trace& trace) {
    // Each factory lambda captures a pointer to a string literal and the trace by reference, and
    // makes a new filter on every call.
    FilterRegistry registry;
    for (const char* kind : {"samplepacker", "uniquevertex", "uvduplicator", "weld", "billboard", "zerochannel",
                             "burnpivot", "vertextrimetric", "boundingvolumemetric", "degeneratetrianglesmetric",
                             "degenerateuvtrianglesmetric", "rule", "failing", "badsettings"})
        registry.add(kind, [kind, &trace] { return std::make_unique<RecordingFilter>(kind, trace); });
    return registry;
}

std::unique_ptr<ost::XMLDocument> parse(std::string_view text) {
    auto document = std::make_unique<ost::XMLDocument>();
    // A fixture that fails to parse throws, so a broken fixture cannot pass as an empty
    // configuration.
    if (!document->parse_from_string(text)) throw std::runtime_error("fixture does not parse");
    return document;
}

// The error message of configuring a chain from `text`, or "" when it succeeds.
std::string configure_error(SceneFilterChain& chain, std::string_view text) {
    // Only runtime_error becomes a message; any other exception leaves the test as a failure.
    try {
        chain.configure(parse(text)->root());
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

TEST(FilterChain, BuiltInConfigurationListsTenFiltersWithTheirSettingsAndTwoParameters) {
    Trace trace;
    const FilterRegistry registry = recording_registry(trace);
    SceneFilterChain chain(registry);
    // Filters are configured in the order their entries appear, so each event index matches an
    // entry position.
    chain.configure(parse(builtin_filter_configuration())->root());

    // The built-in configuration sets exactly these two parameters, stored as strings.
    EXPECT_EQ(chain.parameters, (std::map<std::string, std::string>{{"optimize_for_cache_size", "16"},
                                                                     {"optimize_for_vertex_cache", "true"}}));
    ASSERT_EQ(trace.events.size(), 10u);
    // One tolerance string is shared by all eight tolerance settings of weld.
    const std::string tolerance = "(value=0.00001);";
    // burnpivot has no settings, so its event ends in a bare space.
    EXPECT_EQ(trace.events[0], "configure burnpivot ");
    EXPECT_EQ(trace.events[1], "configure samplepacker tolerance(value=0.0000001);");
    EXPECT_EQ(trace.events[2], "configure billboard ");
    EXPECT_EQ(trace.events[3], "configure weld translate_uv(value=true);position_tolerance" + tolerance +
                                   "uv_tolerance" + tolerance + "normal_tolerance" + tolerance + "binormal_tolerance" +
                                   tolerance + "tangent_tolerance" + tolerance + "color_tolerance" + tolerance +
                                   "alpha_tolerance" + tolerance + "illumination_tolerance" + tolerance);
    EXPECT_EQ(trace.events[4], "configure uniquevertex boneset_size(value=54);");
    EXPECT_EQ(trace.events[5], "configure vertextrimetric ");
    EXPECT_EQ(trace.events[6], "configure boundingvolumemetric ");
    EXPECT_EQ(trace.events[7], "configure degeneratetrianglesmetric ");
    EXPECT_EQ(trace.events[8], "configure degenerateuvtrianglesmetric ");
    // Ten filters were created, one for each configure event.
    EXPECT_EQ(chain.filters().size(), 10u);

    // The rule entry: one declaration, then seven rules, each of the scene type fjord2.
    const std::string& rules = trace.events[9];
    // The rule entry begins with the scene-type declaration, followed directly by its first rule.
    EXPECT_EQ(rules.find("configure rule declare_scene_type(name=fjord2_scene,alias=all fjord2);rule("), 0u) << rules;
    EXPECT_NE(rules.find("rule(scene_type=fjord2,metric=vertices,operator=less_than,value=65000,error=The "
                         "application is unable to handle meshes with more than 65000 vertices.);"),
              std::string::npos);
    EXPECT_NE(rules.find("metric=vertices_per_tri,operator=less_than,value=2.9,warning=This mesh has a high "
                         "vertex/tri ratio.);"),
              std::string::npos);
    EXPECT_NE(rules.find("metric=mapping_channels,operator=not_intersects,value=6 7 8 9 10 11 12 13 14 15 16 17 18 19 "
                         "20 21 22 23 24 25 26 27 28 29 30,warning=This mesh contains mapping channels beyond channel "
                         "5 - remove unused channels.);"),
              std::string::npos);
    std::size_t rule_count = 0;
    // The declaration ends in ";", so every rule, the first one included, is preceded by ";rule(".
    // Searching again from at + 1 moves past each match, which counts all seven.
    for (std::size_t at = rules.find(";rule("); at != std::string::npos; at = rules.find(";rule(", at + 1)) ++rule_count;
    EXPECT_EQ(rule_count, 7u);
}

TEST(FilterChain, EveryFilterOfTheBuiltInConfigurationIsBuiltIntoTheExporter) {
    // A default-built chain uses the exporter's own filters, so any name in the built-in
    // configuration that the exporter lacks makes configure throw.
    SceneFilterChain chain;
    chain.configure(parse(builtin_filter_configuration())->root());
    EXPECT_EQ(chain.filters().size(), 10u);
}

TEST(FilterChain, OnlyARunValueOfTrueInAnyCaseCreatesTheFilter) {
    // "true" is matched without regard to case but otherwise exactly, so "1", "yes", the empty
    // string and " true" with a leading space create nothing.
    const struct {
        const char* run;
        std::size_t created;
    } cases[] = {{"true", 1}, {"TRUE", 1}, {"True", 1}, {"false", 0}, {"1", 0}, {"yes", 0}, {"", 0}, {" true", 0}};
    for (const auto& c : cases) {
        Trace trace;
        const FilterRegistry registry = recording_registry(trace);
        SceneFilterChain chain(registry);
        // An entry that does not run may name a filter that does not exist.
        const std::string filter = c.created ? "weld" : "nosuchfilter";
        // A run value other than true is accepted without error and creates no filter.
        EXPECT_EQ(configure_error(chain, "<c><config filter_name=\"" + filter + "\" run=\"" + c.run + "\"/></c>"), "")
            << c.run;
        EXPECT_EQ(chain.filters().size(), c.created) << c.run;
    }
}

TEST(FilterChain, FaultyEntriesFailWithTheirCauseAndLeaveNoFilters) {
    // "Weld" finds the filter registered as "weld", so lookup ignores case. The unknown-name
    // message shows the name lower-cased ("welder"), while the missing-run message keeps it as
    // written ("WeLd").
    const struct {
        const char* entry;
        const char* message;
    } cases[] = {
        {"<config run=\"true\"/>", "Filter name parameter not defined"},
        {"<config filter_name=\"WeLd\"/>", "Run parameter not defined for WeLd"},
        {"<config filter_name=\"Welder\" run=\"true\"/>", "Unrecognized filter: welder"},
        {"<config filter_name=\"badsettings\" run=\"true\"/>", "Weld tolerance missing"},
    };
    for (const auto& c : cases) {
        Trace trace;
        const FilterRegistry registry = recording_registry(trace);
        SceneFilterChain chain(registry);
        // Each text holds a parameter, two good entries, the faulty entry and a late parameter, so
        // the test can see what configure keeps and what it discards when it stops at the fault.
        const std::string text = std::string("<c><param name=\"p\" value=\"1\"/>") +
                                 "<config filter_name=\"burnpivot\" run=\"true\"/>" +
                                 "<config filter_name=\"Weld\" run=\"true\"/>" + c.entry +
                                 "<param name=\"late\" value=\"2\"/></c>";
        // The message is the cause of the first fault, the filter's own exception included.
        EXPECT_EQ(configure_error(chain, text), c.message);
        // The filters built before the fault (burnpivot and Weld) are discarded as well.
        EXPECT_TRUE(chain.filters().empty()) << c.entry;
        // Filters already made, and the one that threw in configure, are all destroyed, not just
        // removed from the list.
        EXPECT_EQ(trace.alive, 0) << "every filter made is destroyed, the failing one too: " << c.entry;
        // "p" from before the fault stays, while "late" after it is absent, so reading stopped at
        // the fault and did not undo the earlier parameters.
        EXPECT_EQ(chain.parameters, (std::map<std::string, std::string>{{"p", "1"}})) << c.entry;

        // The emptied chain takes a configuration again.
        EXPECT_EQ(configure_error(chain, "<c><config filter_name=\"rule\" run=\"true\"/></c>"), "");
        EXPECT_EQ(chain.filters().size(), 1u);
    }
}

TEST(FilterChain, ParametersWithoutAttributesAndRepeatedNames) {
    SceneFilterChain chain;
    // A param without attributes stores an empty name and value, the second "a" overwrites the
    // first, and the text and comment between the elements are skipped.
    chain.configure(parse("<c><param/><param name=\"a\" value=\"1\"/>text<!-- note --><param name=\"a\" value=\"2\"/></c>")
                        ->root());
    EXPECT_EQ(chain.parameters, (std::map<std::string, std::string>{{"", ""}, {"a", "2"}}));
    EXPECT_TRUE(chain.filters().empty());
}

TEST(FilterChain, RunAppliesEachEntryInOrderAndTwiceWhenListedTwice) {
    Trace trace;
    const FilterRegistry registry = recording_registry(trace);
    SceneFilterChain chain(registry);
    chain.configure(parse("<c><config filter_name=\"weld\" run=\"true\"/><config filter_name=\"rule\" run=\"true\"/>"
                          "<config filter_name=\"weld\" run=\"true\"/></c>")
                        ->root());
    ASSERT_EQ(chain.filters().size(), 3u);
    // Listing weld twice creates two separate instances rather than sharing one.
    EXPECT_NE(chain.filters()[0].get(), chain.filters()[2].get());
    // The configure events are dropped so that only the apply calls are compared.
    trace.events.clear();

    st::Scene scene;
    std::ostringstream report;
    chain.run(scene, report);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"apply weld", "apply rule", "apply weld"}));
    EXPECT_EQ(report.str(), "<weld/><rule/><weld/>");

    chain.clear();
    // clear destroys every filter the chain held.
    EXPECT_EQ(trace.alive, 0);
}

TEST(FilterChain, AFailingFilterEndsTheRunWithItsMessageAndKeepsWhatCameBefore) {
    Trace trace;
    const FilterRegistry registry = recording_registry(trace);
    SceneFilterChain chain(registry);
    chain.configure(parse("<c><config filter_name=\"weld\" run=\"true\"/><config filter_name=\"failing\" run=\"true\"/>"
                          "<config filter_name=\"rule\" run=\"true\"/></c>")
                        ->root());
    trace.events.clear();

    st::Scene scene;
    std::ostringstream report;
    try {
        chain.run(scene, report);
        FAIL() << "the failing filter's exception passes through";
    } catch (const st::MessageException& e) {
        EXPECT_STREQ(e.what(), "Mesh without faces");
    }
    // rule, listed after the failing filter, is never applied.
    EXPECT_EQ(trace.events, (std::vector<std::string>{"apply weld", "apply failing"}));
    // The report keeps the failing filter's output, because the filter writes before it throws.
    EXPECT_EQ(report.str(), "<weld/><failing/>");
}

TEST(FilterChain, EmptyConfigurationRunsWithoutWriting) {
    SceneFilterChain chain;
    // Whitespace alone between the root tags yields no filters and no parameters.
    chain.configure(parse("<filter_configs>\n\t</filter_configs>")->root());
    st::Scene scene;
    std::ostringstream report;
    chain.run(scene, report);
    EXPECT_TRUE(chain.filters().empty());
    EXPECT_EQ(report.str(), "");
}

}  // namespace
