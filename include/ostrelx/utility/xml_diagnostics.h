#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "ostrelx/utility/locks.h"
#include "ostrelx/utility/symbol_table.h"

// What quiltmake's XML reader says about the work in progress: a process-wide stack
// of parse positions, whose text ends every XML parse error and expression error
// report, and the list of the XML files being parsed.
namespace ost {

// One parse position. The entry only points at its texts: whoever pushes it keeps
// them alive until it pops it.
struct XMLParseEntry {
    std::string_view label;               // empty: none
    Symbol name;                          // 0: none
    const std::string* detail = nullptr;  // null: none
};

// Shared by all threads, created on first use and never destroyed; every operation
// holds the stack's lock for its whole run.
class XMLParseStack {
public:
    static XMLParseStack& instance();

    void push(const XMLParseEntry& entry);
    // Removes the innermost entry; nothing when the stack is empty.
    void pop();
    // Empty for an empty stack; otherwise " ( " and each entry from the innermost
    // out (its label, name and detail, each followed by a blank), ", " between
    // entries, and ")": " ( parse_xml b.xml , parse_xml a.xml )".
    std::string describe();

private:
    XMLParseStack() = default;

    CriticalSection lock_;
    std::vector<XMLParseEntry> entries_;
};

// Pushes an entry for a scope.
class ScopedXMLParseEntry {
public:
    explicit ScopedXMLParseEntry(const XMLParseEntry& entry) { XMLParseStack::instance().push(entry); }
    ~ScopedXMLParseEntry() { XMLParseStack::instance().pop(); }
    ScopedXMLParseEntry(const ScopedXMLParseEntry&) = delete;
    ScopedXMLParseEntry& operator=(const ScopedXMLParseEntry&) = delete;
};

// The list of the XML files being parsed, under its own lock.
void add_parsing_file(const std::string& path);
// Removes the last entry equal to `path`; nothing when there is none.
void remove_parsing_file(const std::string& path);
std::vector<std::string> parsing_files();

// The diagnostics of one XMLDocument::parse_from_file in the quiltmake flavour:
// while the object lives the load is on the parse-position stack as
// {"parse_xml", path} and its path is on the parsing-file list. In the other
// flavours it does nothing.
class XMLFileLoadDiagnostics {
public:
    explicit XMLFileLoadDiagnostics(std::string_view path);
    ~XMLFileLoadDiagnostics();
    XMLFileLoadDiagnostics(const XMLFileLoadDiagnostics&) = delete;
    XMLFileLoadDiagnostics& operator=(const XMLFileLoadDiagnostics&) = delete;

    // Writes "[XMLDocument:parse_from_file]<path> not found." to WRN (quiltmake only).
    void file_not_found() const;

private:
    const bool active_;
    const std::string path_;
};

// Writes "[XMLDocument] <archive name> had unknown variables" to WRN (quiltmake
// only): the parse of that archive met entity references it does not know.
void report_unknown_variables(std::string_view archive_name);

// The parse-position text to end an error report with: describe() in the
// quiltmake flavour, empty in the others.
std::string xml_parse_positions();

}  // namespace ost
