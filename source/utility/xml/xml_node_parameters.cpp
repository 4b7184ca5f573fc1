#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>

#include "ostrelx/utility/xml.h"

// The typed parameter reads of XMLNode that the atlas generator and the exporter
// read their configuration files with.
namespace ost {

std::vector<XMLNode::Parameter>::const_iterator XMLNode::find_parameter(Symbol name) const {
    return std::find_if(parameters_.begin(), parameters_.end(),
                        [name](const Parameter& parameter) { return parameter.name == name; });
}

bool XMLNode::read_parameter(std::string& out, Symbol name) const {
    const auto found = find_parameter(name);
    if (found == parameters_.end()) return false;
    out = found->value;
    return true;
}

bool XMLNode::float_parameter(float& out, Symbol name) const {
    const auto found = find_parameter(name);
    if (found == parameters_.end()) return false;
    out = static_cast<float>(std::strtod(found->value.c_str(), nullptr));
    return true;
}

bool XMLNode::bool_parameter(bool& out, Symbol name) const {
    const auto found = find_parameter(name);
    if (found == parameters_.end()) return false;
    out = found->value == "true";
    return true;
}

bool XMLNode::int_parameter(std::int32_t& out, Symbol name) const {
    const auto found = find_parameter(name);
    if (found == parameters_.end()) return false;
    // strtol in place of atoi: the same number for text in range, and a defined one
    // (the nearest bound) for text beyond it.
    const long value = std::strtol(found->value.c_str(), nullptr, 10);
    out = static_cast<std::int32_t>(std::clamp<long>(value, INT32_MIN, INT32_MAX));
    return true;
}

bool XMLNode::vector3_parameter(std::array<float, 3>& out, Symbol name) const {
    const auto found = find_parameter(name);
    if (found == parameters_.end()) return false;
    std::sscanf(found->value.c_str(), "%f %f %f", &out[0], &out[1], &out[2]);
    return true;
}

Symbol& XMLNode::symbol_parameter(Symbol& out, Symbol name, Symbol fallback) const {
    const auto found = find_parameter(name);
    out = found == parameters_.end() ? fallback : Symbol(found->value);
    return out;
}

}  // namespace ost
