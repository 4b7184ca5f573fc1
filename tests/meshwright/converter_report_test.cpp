/*
 * Feeds converter report texts to parse_converter_report and checks what it writes to the
 * warnings, errors and info streams. The well-formed cases cover rule failures, metrics and phase
 * messages. Malformed texts must give a single parse failure carrying the whole text, and a last
 * test checks that include elements are not followed.
 */
#include <gtest/gtest.h>

#include <sstream>
#include <memory>
#include <string>
#include <vector>

#include "converter_report.h"
#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/temp_dir.h"

namespace {

struct Streams {
    std::string warnings;
    std::string errors;
    std::string info;
};

// Fresh streams for each call, so one case's output never leaks into the next.
Streams parse(std::string_view report) {
    std::ostringstream warnings, errors, info;
    parse_converter_report(report, warnings, errors, info);
    return {warnings.str(), errors.str(), info.str()};
}

struct ReportCase {
    const char* what;
    std::string report;
    Streams expected;
};

// Wraps rule and metric elements in the root and filters elements the parser looks for.
std::string filters(const std::string& inner) { return "<brinetoostrel><filters>" + inner + "</filters></brinetoostrel>"; }

TEST(ConverterReport, WellFormedReports) {
    // Each node block is its name, a colon, one line per entry and two blank lines. Rule failures
    // go to warnings only when warning is exactly "true", metrics go to info only for filter_type
    // exactly "metric", and nodes sort by bytes, so B comes before a and b.
    const std::vector<ReportCase> cases{
        {"warning rule failure",
         filters(R"(<rulefilter><f node_name="box01" rule="max_vertices" message="too many" warning="true"/></rulefilter>)"),
         {"box01:\nFailed test max_vertices - too many\n\n\n", "", ""}},
        {"comment on its own line",
         filters(R"(<rulefilter><f node_name="box01" rule="max_vertices" message="too many" comment="split it" warning="true"/></rulefilter>)"),
         {"box01:\nFailed test max_vertices - too many\nComment: split it\n\n\n", "", ""}},
        {"only the exact text true makes a warning",
         filters(R"(<rulefilter><f node_name="n" rule="r" message="m" warning="TRUE"/><f node_name="n" rule="s" message="m"/></rulefilter>)"),
         {"", "n:\nFailed test r - m\nFailed test s - m\n\n\n", ""}},
        {"nodes gathered across filters and sorted byte by byte",
         filters(R"(<rulefilter><f node_name="b" rule="r1" message="m"/><f node_name="a" rule="r2" message="m"/></rulefilter>)"
                 R"(<rulefilter><f node_name="B" rule="r3" message="m"/><f node_name="b" rule="r4" message="m"/></rulefilter>)"),
         {"", "B:\nFailed test r3 - m\n\n\na:\nFailed test r2 - m\n\n\nb:\nFailed test r1 - m\nFailed test r4 - m\n\n\n", ""}},
        {"metrics of exactly the metric filter type",
         filters(R"(<m filter_type="metric"><n node_name="box01"><x name="vertices" value="8"/><x name="faces" value="12"/></n></m>)"
                 R"(<m filter_type="Metric"><n node_name="box01"><x name="ignored" value="1"/></n></m>)"
                 R"(<m filter_type="metrics"><n node_name="box01"><x name="ignored" value="2"/></n></m>)"),
         {"", "", "box01:\nvertices: 8\nfaces: 12\n\n\n"}},
        {"a node element without a name gathers under the empty name",
         filters(R"(<m filter_type="metric"><n><x name="v" value="1"/></n><n node_name="z"><x name="v" value="2"/></n></m>)"),
         {"", "", ":\nv: 1\n\n\nz:\nv: 2\n\n\n"}},
        {"converter phases pass their text on without a line end",
         R"(<r><brine_unserialize errors="bad chunk"/><ostrel_serialize warnings="w1" errors="e2"/></r>)",
         {"Brinetoostrel tool reported warnings during ostrel serialization:\nw1",
          "Brinetoostrel tool reported errors during brine unserialization:\nbad chunk"
          "Brinetoostrel tool reported errors during ostrel serialization:\ne2",
          ""}},
        {"phase messages come before the per-node ones, unknown elements are skipped",
         R"(<r><filters><rulefilter><f node_name="n" rule="r" message="m"/></rulefilter><other/></filters>)"
         R"(<unknown errors="x"/><ostrel_serialize errors="late"/></r>)",
         {"", "Brinetoostrel tool reported errors during ostrel serialization:\nlaten:\nFailed test r - m\n\n\n", ""}},
        {"an empty report root", "<brinetoostrel/>", {"", "", ""}},
    };
    for (const ReportCase& c : cases) {
        // Phase texts carry no line end of their own, which is why "late" runs straight into the
        // next node's name in the expected errors.
        const Streams got = parse(c.report);
        EXPECT_EQ(got.warnings, c.expected.warnings) << c.what;
        EXPECT_EQ(got.errors, c.expected.errors) << c.what;
        EXPECT_EQ(got.info, c.expected.info) << c.what;
    }
}

TEST(ConverterReport, MalformedReportsGiveTheFailureWithTheWholeText) {
    // Empty text, plain text, unclosed elements, a duplicate attribute and an embedded NUL all
    // count as malformed; the string with the NUL is built with an explicit length of 8 so the
    // byte survives.
    const std::vector<std::string> reports{
        "",
        "Segmentation fault",
        "<brinetoostrel><filters>",
        R"(<r><filters><rulefilter><f node_name="n" rule="r" message="m"/></rulefilter></filters>)",
        "<r a=\"1\" a=\"2\">",
        std::string("<r>\0</r>", 8),
    };
    for (const std::string& report : reports) {
        const Streams got = parse(report);
        // The failure line is followed by the report exactly as given and then one line end.
        EXPECT_EQ(got.errors, "Failure parsing brinetoostrel output:\n" + report + "\n") << report;
        EXPECT_EQ(got.warnings, "") << report;
        EXPECT_EQ(got.info, "") << report;
    }
}

TEST(ConverterReport, IncludeElementsAreNotFollowed) {
    test_support::TempDir folder;
    // If the include were followed, "leaked" would show up in the errors.
    folder.write_file("secret.xml", R"(<any><brine_unserialize errors="leaked"/></any>)");
    ost::VirtualFileSystem files;
    // Mounting the folder at the root lets href="secret.xml" resolve if includes were processed.
    files.mount("", std::make_unique<ost::DiskFileSystem>(folder.path().string()));
    // Include processing is on beforehand, so empty errors show the report's includes are not
    // followed even with the global setting on.
    ASSERT_TRUE(ost::xml_process_includes);
    const Streams got = parse(R"(<r><xi:include href="secret.xml"/><xinclude:include href="secret.xml"/></r>)");
    EXPECT_EQ(got.errors, "");
    EXPECT_TRUE(ost::xml_process_includes) << "the reader's setting is restored";
}

}  // namespace
