#include "parameter_list.h"

namespace ost {

void ParameterList::set_indexed(Symbol name, std::string&& value) {
    const auto [position, added] = positions_.try_emplace(name.id(), parameters_.size());
    if (added)
        parameters_.push_back({name, std::move(value)});
    else
        parameters_[position->second].value = std::move(value);
}

void ParameterList::index_names() {
    positions_.reserve(2 * parameters_.size());
    for (std::size_t i = 0; i < parameters_.size(); ++i) positions_.emplace(parameters_[i].name.id(), i);
}

void ParameterList::move_to(XMLNode& node) {
    node.take_parameters(parameters_);
    // A fresh index rather than a cleared one: clearing costs the size of its
    // bucket array, which a long list left large, again for every later element.
    if (!positions_.empty()) positions_ = {};
}

}  // namespace ost
