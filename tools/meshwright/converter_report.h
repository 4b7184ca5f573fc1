#pragma once

#include <ostream>
#include <string_view>

// Reads the XML report of the brinetoostrel converter, or of the filter chain
// wrapped in the same form, into messages for the summary:
// - rule failures go, per node, to `warnings` or `errors`;
// - metrics go, per node, to `info`;
// - the converter's own warnings and errors of its two phases go to `warnings` and
//   `errors` as it wrote them.
// Per-node messages are grouped under the node's name, nodes in byte order of their
// names. A report that does not parse leaves "Failure parsing brinetoostrel output:"
// and the whole text in `errors`. Include elements in the report are never followed.
void parse_converter_report(std::string_view report, std::ostream& warnings, std::ostream& errors,
                            std::ostream& info);
