/*
 * Tracks which XML files are being parsed so that warnings can say where they arose. An
 * XMLFileLoadDiagnostics adds its path to a shared file list and pushes an entry on the shared
 * parse stack when built, then pops and removes both when destroyed, so both follow the nesting of
 * these objects' lifetimes. This happens only under the quiltmake flavor; under any other flavor
 * the objects record nothing and the warnings and positions are skipped. xml_parse_positions
 * renders the stack with the innermost entry first.
 */
#include "ostrelx/utility/xml_diagnostics.h"

#include <algorithm>

#include "ostrelx/utility/debug_channels.h"
#include "ostrelx/utility/flavor.h"

namespace ost {
namespace {

struct ParsingFiles {
    CriticalSection lock{0};
    std::vector<std::string> paths;
};

ParsingFiles& parsing_file_list() {
    // Allocated once and never deleted, so the list is still there for parses that run during
    // static destruction.
    static ParsingFiles* const list = new ParsingFiles();
    return *list;
}

bool diagnostics_on() { return current_flavor() == Flavor::quiltmake; }

}  // namespace

XMLParseStack& XMLParseStack::instance() {
    // Never destroyed: loads during static destruction still find it.
    static XMLParseStack* const stack = new XMLParseStack();
    return *stack;
}

void XMLParseStack::push(const XMLParseEntry& entry) {
    ScopedLock lock(lock_);
    entries_.push_back(entry);
}

void XMLParseStack::pop() {
    ScopedLock lock(lock_);
    // Popping an empty stack does nothing.
    if (!entries_.empty()) entries_.pop_back();
}

// Lists entries from innermost to outermost, and each present part is followed by a space; e.g.
// one entry with label "parse_xml", no name and detail "a.xml" gives " ( parse_xml a.xml )".
std::string XMLParseStack::describe() {
    ScopedLock lock(lock_);
    if (entries_.empty()) return {};
    std::string text = " ( ";
    for (auto entry = entries_.rbegin(); entry != entries_.rend(); ++entry) {
        if (entry != entries_.rbegin()) text += ", ";
        if (!entry->label.empty()) text.append(entry->label).append(" ");
        if (entry->name != Symbol()) text.append(entry->name.text()).append(" ");
        if (entry->detail != nullptr) text.append(*entry->detail).append(" ");
    }
    return text + ")";
}

void add_parsing_file(const std::string& path) {
    ParsingFiles& list = parsing_file_list();
    ScopedLock lock(list.lock);
    list.paths.push_back(path);
}

void remove_parsing_file(const std::string& path) {
    ParsingFiles& list = parsing_file_list();
    ScopedLock lock(list.lock);
    // Erases only the last matching path, so a file that is still open further out keeps its own
    // entry; std::next(last).base() is the forward iterator to that same element.
    const auto last = std::find(list.paths.rbegin(), list.paths.rend(), path);
    if (last != list.paths.rend()) list.paths.erase(std::next(last).base());
}

std::vector<std::string> parsing_files() {
    ParsingFiles& list = parsing_file_list();
    ScopedLock lock(list.lock);
    // Returns a copy taken under the lock, so callers never touch the shared vector.
    return list.paths;
}

// The path is kept only where the diagnostics are on: a parse makes one of these for
// every file it reads.
XMLFileLoadDiagnostics::XMLFileLoadDiagnostics(std::string_view path)
    : active_(diagnostics_on()), path_(active_ ? path : std::string_view()) {
    if (!active_) return;
    if (!path_.empty()) add_parsing_file(path_);
    // The entry points at path_, which stays valid because the destructor pops the entry before
    // path_ is destroyed.
    XMLParseStack::instance().push({"parse_xml", Symbol(), &path_});
}

XMLFileLoadDiagnostics::~XMLFileLoadDiagnostics() {
    if (!active_) return;
    XMLParseStack::instance().pop();
    if (!path_.empty()) remove_parsing_file(path_);
}

void XMLFileLoadDiagnostics::file_not_found() const {
    if (active_) debug_channel(DebugChannel::warning) << "[XMLDocument:parse_from_file]" << path_ << " not found." << std::endl;
}

void report_unknown_variables(std::string_view archive_name) {
    if (diagnostics_on())
        debug_channel(DebugChannel::warning) << "[XMLDocument] " << archive_name << " had unknown variables" << std::endl;
}

std::string xml_parse_positions() { return diagnostics_on() ? XMLParseStack::instance().describe() : std::string(); }

}  // namespace ost
