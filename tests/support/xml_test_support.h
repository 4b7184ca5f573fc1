#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

#include "ostrelx/utility/file_system.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "support/temp_dir.h"

namespace test_support {

// A compact text of a tree: element(name=value,...)[children], text as "...",
// macro definitions as #name.
inline std::string dump(const ost::XMLNode& node) {
    if (node.is_text()) return "\"" + node.characters() + "\"";
    if (node.is_macro_definition()) return "#" + node.macro().name;
    std::string out = node.name();
    if (!node.parameters().empty()) {
        out += "(";
        for (std::size_t i = 0; i < node.parameters().size(); ++i) {
            if (i > 0) out += ",";
            out += node.parameters()[i].name.text() + "=" + node.parameters()[i].value;
        }
        out += ")";
    }
    if (node.num_children() > 0) {
        out += "[";
        for (int i = 0; i < node.num_children(); ++i) {
            if (i > 0) out += ";";
            out += dump(*node.child(i));
        }
        out += "]";
    }
    return out;
}

// The message of the error that parsing `text` raises, or "no error".
inline std::string parse_error_of(std::string_view text) {
    ost::XMLDocument document;
    try {
        document.parse_from_string(text);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

// Writes f0.xml ... f<files - 1>.xml below `folder` (a path relative to the temporary
// folder): the root of each one holds an include of the next, and the root of the last
// one holds the element end. Every file of the chain thus gives the tree f[end].
inline void write_include_chain(const TempDir& temp, const std::filesystem::path& folder, int files) {
    for (int i = 0; i + 1 < files; ++i) {
        temp.write_file(folder / ("f" + std::to_string(i) + ".xml"),
                        "<f><xi:include href=\"f" + std::to_string(i + 1) + ".xml\"/></f>\n");
    }
    temp.write_file(folder / ("f" + std::to_string(files - 1) + ".xml"), "<f><end/></f>\n");
}

// Writes f0.xml ... f<files - 1>.xml below `folder`, each one including the next twice,
// so that the tree of f0.xml holds 2^(files - 1) copies of the last one's element end.
// Each file starts with a comment of `padding` bytes. With `macro_changes`, each file
// also holds an element <v n="@m"/> and defines the macro m anew before each of its
// includes, so that the next file's tree differs between the two.
inline void write_fan_out_chain(const TempDir& temp, const std::filesystem::path& folder, int files,
                                std::size_t padding = 0, bool macro_changes = false) {
    const std::string comment = padding == 0 ? "" : "<!--" + std::string(padding, 'x') + "-->\n";
    const std::string uses = macro_changes ? "<v n=\"@m\"/>\n" : "";
    const auto define = [&](const char* value) {
        return macro_changes ? "<xdefine name=\"m\" value=\"" + std::string(value) + "\"/>\n" : std::string();
    };
    for (int i = 0; i < files; ++i) {
        const std::string next = "<xi:include href=\"f" + std::to_string(i + 1) + ".xml\"/>\n";
        temp.write_file(folder / ("f" + std::to_string(i) + ".xml"),
                        "<f>\n" + comment + uses +
                            (i + 1 < files ? define("1") + next + define("2") + next : "<end/>\n") + "</f>\n");
    }
}

// `count` lines, each one an include of `href`.
inline std::string include_lines(std::string_view href, int count) {
    const std::string line = "<xi:include href=\"" + std::string(href) + "\"/>\n";
    std::string lines;
    lines.reserve(line.size() * static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) lines += line;
    return lines;
}

// Files in a temporary folder, read through the virtual file system, whose root is
// the folder `mounted` below the temporary one (the temporary folder itself when empty).
class XmlOnDiskTest : public ::testing::Test {
protected:
    explicit XmlOnDiskTest(const std::filesystem::path& mounted = {})
        : disk_((mounted.empty() ? root_.path() : root_.path() / mounted).string()) {
        vfs_.mount("", disk_);
    }

    TempDir root_;
    ost::DiskFileSystem disk_;
    ost::VirtualFileSystem vfs_;
};

}  // namespace test_support
