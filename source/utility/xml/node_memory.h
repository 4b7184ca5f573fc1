#pragma once

#include <cstddef>

#include "ostrelx/utility/xml.h"

// What the nodes of a tree and the macros of a parse take in memory, as the bound of
// a parse counts it. Private to the XML module.
namespace ost {

// One macro: the macro itself, its name, parameters and body, and its slot in a list.
std::size_t memory_of(const XMLMacro& macro);
// One node: the node itself and its place in its parent's list of children, the
// storage of its text, its parameter list and the parameters' values, and the macro
// that a macro definition carries.
std::size_t memory_of(const XMLNode& node);
// Every node of the tree below `root`, `root` among them.
std::size_t memory_of_tree(const XMLNode& root);

}  // namespace ost
