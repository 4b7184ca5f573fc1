#pragma once

#include <cstddef>

#include "ostrelx/utility/xml.h"

// What the nodes of a tree take in memory, as the bound of a parse counts it. Private
// to the XML module.
namespace ost {

// One node: the node itself and its place in its parent's list of children, the
// storage of its text, its parameter list and the parameters' values. A macro
// definition's macro is left out: no tree keeps one past the include that reads it.
std::size_t memory_of(const XMLNode& node);
// Every node of the tree below `root`, `root` among them.
std::size_t memory_of_tree(const XMLNode& root);

}  // namespace ost
