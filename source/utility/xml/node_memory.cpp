#include "node_memory.h"

#include <memory>
#include <string>
#include <vector>

#include "ostrelx/utility/strings.h"

namespace ost {

std::size_t memory_of(const XMLMacro& macro) {
    std::size_t bytes = sizeof(XMLMacro) + sizeof(std::unique_ptr<XMLMacro>) + heap_bytes(macro.name) +
                        heap_bytes(macro.body_text);
    bytes += macro.parameters.capacity() * sizeof(std::string);
    for (const std::string& parameter : macro.parameters) bytes += heap_bytes(parameter);
    return bytes + macro.parameter_order.capacity() * sizeof(std::uint32_t);
}

std::size_t memory_of(const XMLNode& node) {
    std::size_t bytes = sizeof(XMLNode) + sizeof(std::unique_ptr<XMLNode>) + heap_bytes(node.characters());
    bytes += node.parameters().capacity() * sizeof(XMLNode::Parameter);
    for (const XMLNode::Parameter& parameter : node.parameters()) bytes += heap_bytes(parameter.value);
    if (node.has_macro()) bytes += memory_of(node.macro());
    return bytes;
}

std::size_t memory_of_tree(const XMLNode& root) {
    // A node alone needs no list: what an include leaves of a small file often is one.
    if (root.num_children() == 0) return memory_of(root);
    std::size_t bytes = 0;
    // A list of its own rather than recursion: the tree may be as deep as the parser allows.
    std::vector<const XMLNode*> pending{&root};
    while (!pending.empty()) {
        const XMLNode& node = *pending.back();
        pending.pop_back();
        bytes += memory_of(node);
        for (std::int32_t i = 0; i < node.num_children(); ++i) pending.push_back(node.child(i));
    }
    return bytes;
}

}  // namespace ost
