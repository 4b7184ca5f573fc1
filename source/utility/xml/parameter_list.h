#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "ostrelx/utility/symbol_table.h"
#include "ostrelx/utility/xml.h"

namespace ost {

// The parameters of one element while it is read, by the text parser or the binary
// reader: a repeated name keeps its first position and takes the last value. Most
// elements have a few parameters, which a scan of the list finds fastest; past a few
// dozen the names are indexed, so an element with a great many of them is read in
// time linear in their number. Private to the XML module.
class ParameterList {
public:
    // Lists up to this long are scanned for a repeated name.
    static constexpr std::size_t scanned_at_most = 32;

    void set(Symbol name, std::string&& value) {
        if (!positions_.empty()) {
            set_indexed(name, std::move(value));
            return;
        }
        for (XMLNode::Parameter& parameter : parameters_) {
            if (parameter.name == name) {
                parameter.value = std::move(value);
                return;
            }
        }
        parameters_.push_back({name, std::move(value)});
        if (parameters_.size() > scanned_at_most) [[unlikely]]
            index_names();
    }
    // Gives the parameters to `node`, in storage of exactly their number, and leaves
    // the list empty for the next element.
    void move_to(XMLNode& node);

private:
    void set_indexed(Symbol name, std::string&& value);
    void index_names();

    std::vector<XMLNode::Parameter> parameters_;
    // Each name's position, by symbol id; filled once the list outgrows a scan.
    std::unordered_map<std::int32_t, std::size_t> positions_;
};

}  // namespace ost
