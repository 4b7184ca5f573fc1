#include <algorithm>
#include <array>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ostrelx/utility/archive.h"
#include "ostrelx/utility/name_constants.h"
#include "ostrelx/utility/strings.h"
#include "ostrelx/utility/virtual_file_system.h"
#include "ostrelx/utility/xml.h"
#include "ostrelx/utility/xml_diagnostics.h"
#include "ostrelx/utility/xml_reader.h"
#include "parameter_list.h"
#include "parse_context.h"

// The text parser of the engine's XML dialect: the prolog, elements, attributes,
// text runs with CDATA and entities, and the points where macros and includes come in.
namespace ost {
namespace {

constexpr std::string_view internal_file_name = "#internal_file";

// A file on the list of files open in a parse while it is read: the includes below
// it count it towards their depth, and may not include it again.
class OpenFileEntry {
public:
    OpenFileEntry(std::vector<std::string>& open_files, std::string canonical_path) : open_files_(open_files) {
        open_files_.push_back(std::move(canonical_path));
    }
    ~OpenFileEntry() { open_files_.pop_back(); }
    OpenFileEntry(const OpenFileEntry&) = delete;
    OpenFileEntry& operator=(const OpenFileEntry&) = delete;

private:
    std::vector<std::string>& open_files_;
};

std::string utf8_of(std::uint32_t c) {
    char bytes[4];
    char* end = utf8_encode(static_cast<std::int32_t>(c), bytes);
    return std::string(bytes, end);
}

bool is_name_start(std::uint32_t c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(std::uint32_t c) { return is_name_start(c) || (c >= '0' && c <= '9') || c == ':'; }

bool is_declaration_blank(std::uint32_t c) { return c == '\t' || c == '\n' || c == ' '; }

bool is_text_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool lower_equals(std::uint32_t c, char lower) { return c == static_cast<std::uint32_t>(lower) || c + 32 == static_cast<std::uint32_t>(lower); }

// --- Prolog ---

void skip_declaration_blanks(XMLReader& reader, std::uint32_t& c) {
    while (is_declaration_blank(c)) c = reader.get();
}

// One attribute value of the declaration; entity references stay as written.
std::string read_declaration_value(XMLReader& reader) {
    std::uint32_t c = reader.get();
    std::string value;
    if (c == '"' || c == '\'') {
        const std::uint32_t quote = c;
        for (c = reader.get(); c != quote; c = reader.get()) {
            if (c == 0) reader.fail(" Unmatched " + utf8_of(quote));
            value += utf8_of(c);
        }
        return value;
    }
    while (c != 0 && !is_declaration_blank(c) && c != '>' && c != '/') {
        value += utf8_of(c);
        c = reader.get();
    }
    reader.unget(c);
    return value;
}

void apply_declared_encoding(XMLReader& reader, const std::string& value) {
    if (reader.encoding() != XMLReader::byte) return;  // a byte-order mark or pattern decided already
    if (value == "UTF-8" || value == "utf-8" || value == "Utf-8") {
        reader.set_encoding(XMLReader::utf8_bom);
        return;
    }
    if (value == "ISO-8859-1" || value == "Iso-8859-1" || value == "iso-8859-1") return;
    reader.fail("Encoding " + value + " not valid");
}

// The attributes of "<?xml ... ?>", after the "xml".
void parse_declaration(XMLReader& reader) {
    for (;;) {
        std::uint32_t c = reader.get();
        skip_declaration_blanks(reader, c);
        if (c == '>') return;  // a '>' where a name could start ends the declaration
        if (c == '?' || c == 0) {
            // The declaration ends at the first "?>".
            for (;;) {
                if (c == 0) reader.fail("Unexpected end of file");
                if (c == '?') {
                    c = reader.get();
                    if (c == '>') return;
                    continue;
                }
                c = reader.get();
            }
        }
        if (!is_name_start(c)) reader.fail("Expected > or identifier");
        std::string name;
        for (; is_name_char(c); c = reader.get()) name += static_cast<char>(c);
        skip_declaration_blanks(reader, c);
        std::string value;
        if (c == '=') {
            c = reader.get();
            skip_declaration_blanks(reader, c);
            reader.unget(c);
            value = read_declaration_value(reader);
        } else {
            reader.unget(c);
        }
        if (name == "encoding") apply_declared_encoding(reader, value);
    }
}

void parse_prolog(XMLReader& reader) {
    std::uint32_t c = reader.get();
    if (c == 0xFEFF) c = reader.get();  // the byte-order mark as decoded
    if (c == '<') {
        std::uint32_t seen[4];
        std::size_t count = 0;
        static constexpr char declaration[4] = {'?', 'x', 'm', 'l'};
        bool matched = true;
        for (; count < 4; ++count) {
            seen[count] = reader.get();
            const bool same = count == 0 ? seen[count] == '?' : lower_equals(seen[count], declaration[count]);
            if (!same) {
                ++count;
                matched = false;
                break;
            }
        }
        if (matched) {
            parse_declaration(reader);
        } else {
            for (std::size_t i = count; i > 0; --i) reader.unget(seen[i - 1]);
            reader.unget('<');
        }
    } else {
        reader.unget(c);
    }

    reader.skip_whitespace();
    if (reader.peek_literal("<!")) {
        // One document-type (or similar) declaration, up to its first '>'.
        for (std::uint32_t skipped = reader.get(); skipped != '>'; skipped = reader.get())
            if (skipped == 0) reader.fail("Unexpected end of file");
        reader.skip_whitespace();
    }
    c = reader.get();
    if (c == 0) reader.fail("Unexpected end of file");
    if (c != '<') reader.fail("Expected <");
    reader.unget(c);
}

void init_entities(std::map<Symbol, std::string>& entities) {
    static const Symbol lt("lt"), gt("gt"), apos("apos"), quot("quot"), amp("amp"), line_feed("#10");
    entities[lt] = "<";
    entities[gt] = ">";
    entities[apos] = "'";
    entities[quot] = "\"";
    entities[amp] = "&";
    entities[line_feed] = "\n";
}

// --- Text ---

// Replaces each entity reference of a text run (each '&' up to its ';') once.
std::string decode_entities(std::string run, ParseContext& context) {
    std::string decoded;
    decoded.reserve(run.size());
    std::size_t position = 0;
    for (std::size_t amp = run.find('&'); amp != std::string::npos; amp = run.find('&', position)) {
        const std::size_t semicolon = run.find(';', amp + 1);
        if (semicolon == std::string::npos) break;
        decoded.append(run, position, amp - position);
        const auto entity = context.entities.find(context.names.symbol(std::string_view(run).substr(amp + 1, semicolon - amp - 1)));
        if (entity != context.entities.end()) {
            decoded += entity->second;
        } else {
            // An unknown reference stays as written, and the parse reports false.
            context.failed = true;
            decoded.append(run, amp, semicolon - amp + 1);
        }
        position = semicolon + 1;
    }
    decoded.append(run, position);
    return decoded;
}

void append_utf8(std::string& text, std::uint32_t c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
        return;
    }
    char bytes[4];
    char* end = utf8_encode(static_cast<std::int32_t>(c), bytes);
    text.append(bytes, end);
}

// Appends `part` to `text`, taking its storage when `text` is still empty.
void append_moved(std::string& text, std::string&& part) {
    if (text.empty())
        text = std::move(part);
    else
        text += part;
}

// The characters that end a text run, as a table by byte. Built once for each
// kind of run that the parser reads.
struct RunStops {
    RunStops(std::string_view stops, bool expand)
        : expand(expand), ends(table_of(stops)), plain_ends(plain_ends_of(ends, expand)) {}

    // Entity references are kept whole and macros expanded.
    bool expand;
    // The stops.
    std::array<bool, 128> ends;
    // What ends a stretch the reader may copy in one piece: the stops, and with
    // expansion the '&' that starts an entity name and the '@' that starts a macro
    // reference, so that the run knows whether it holds any.
    XMLReader::PlainRunEnds plain_ends;

private:
    static std::array<bool, 128> table_of(std::string_view stops) {
        std::array<bool, 128> table{};
        for (const char stop : stops) {
            const auto byte = static_cast<unsigned char>(stop);
            if (byte < table.size()) table[byte] = true;
        }
        return table;
    }
    static XMLReader::PlainRunEnds plain_ends_of(std::array<bool, 128> table, bool expand) {
        if (expand) table['&'] = table['@'] = true;
        return XMLReader::PlainRunEnds(table);
    }
};

// A text run as read, and what it holds that needs more work. Only runs read with
// expansion are looked at for entities and macros.
struct Run {
    std::string text;
    // The deepest expansion depth of the characters taken.
    std::uint32_t depth = 0;
    bool has_entity = false;
    bool has_macro = false;
};

// A run growing in an included file is checked against the bound of the parse each
// time it grows by this much: one long text cannot pass the bound by much before it
// is a node.
constexpr std::size_t growth_checked_every = std::size_t{1} << 20;

// Characters up to one of the stops (left for the caller) or the end of input, which
// fails. With expansion, entity references are kept as written for now: the name
// after an '&' runs to its ';' whatever it holds.
Run read_run(ParseContext& context, const RunStops& stops) {
    XMLReader& reader = context.reader;
    Run run;
    for (std::size_t checked = 0;;) {
        reader.take_plain_run(run.text, stops.plain_ends);  // characters straight from the archive: depth 0
        if (run.text.size() >= checked + growth_checked_every) {
            checked = run.text.size();
            context.check_growing(checked);
        }
        const std::uint32_t next = reader.peek();
        if (next < 0x80 && stops.ends[next] && next != 0) return run;
        const std::uint32_t c = reader.get();
        if (c == 0) reader.fail("Unexpected end of file");
        run.depth = std::max(run.depth, reader.depth());
        append_utf8(run.text, c);
        run.has_macro = run.has_macro || c == '@';
        if (stops.expand && c == '&') {
            run.has_entity = true;
            for (std::uint32_t name = reader.get(); name != ';'; name = reader.get()) {
                if (name == 0) reader.fail("Unexpected end of file");
                run.depth = std::max(run.depth, reader.depth());
                append_utf8(run.text, name);
                run.has_macro = run.has_macro || name == '@';
            }
            run.text += ';';
        }
    }
}

// A text run up to one of the stops. With expansion, macros are expanded first: a
// run that the expansion changes is put back and read again, so what the macros
// produced (entity references, other macros, markup) is read as if it stood in the
// file. Entities are decoded last, once, in the run that no expansion changes.
// The output of an expansion is put back one level deeper than the text it came
// from; a level past the limit is a runaway, also when the output's markup ended
// the run between levels.
std::string read_text(ParseContext& context, const RunStops& stops) {
    for (;;) {
        Run run = read_run(context, stops);
        if (!stops.expand) return std::move(run.text);
        if (run.has_macro) {
            std::string expanded = expand_macros(run.text, context);
            if (expanded != run.text) {
                if (run.depth >= max_macro_rereads) context.expansion_too_deep(context.last_expanded_macro);
                context.count_macro_output(expanded.size());
                context.reader.unget_text(std::move(expanded), run.depth + 1);
                continue;
            }
        }
        if (!run.has_entity) return std::move(run.text);
        return decode_entities(std::move(run.text), context);
    }
}

// Text up to `terminator` (not consumed), which the run may hold parts of.
std::string read_raw_until(ParseContext& context, bool expand, std::string_view terminator) {
    const RunStops stops(terminator.substr(0, 1), expand);
    std::string text;
    for (;;) {
        append_moved(text, read_text(context, stops));
        if (context.reader.peek_literal(terminator)) return text;
        append_utf8(text, context.reader.get());
    }
}

// --- Elements ---

// One attribute: returns its name, and its value in `value`.
Symbol parse_attribute(ParseContext& context, std::string& value) {
    XMLReader& reader = context.reader;
    reader.skip_whitespace();
    const Symbol name = context.names.symbol(reader.read_name());
    reader.skip_whitespace();
    std::uint32_t c = reader.get();
    if (c != '=') {
        // A bare name: the value is empty.
        reader.unget(c);
        value.clear();
        return name;
    }
    reader.skip_whitespace();
    c = reader.get();
    if (c == '"') {
        static const RunStops double_quoted("\"", true);
        value = read_text(context, double_quoted);
        reader.expect('"');
    } else if (c == '\'') {
        static const RunStops single_quoted("'", false);
        value = read_text(context, single_quoted);
        reader.expect('\'');
    } else {
        reader.unget(c);
        static const RunStops unquoted(std::string_view(" \n\t\r>/", 6), false);
        value = read_text(context, unquoted);
    }
    return name;
}

bool is_include(Symbol name) {
    static const Symbol xinclude_include("xinclude:include");
    static const Symbol xi_include("xi:include");
    return name == xinclude_include || name == xi_include;
}

void make_macro_definition(XMLNode& node, std::string_view declaration, std::string_view body, bool is_expression,
                           ParseContext& context) {
    auto macro = std::make_unique<XMLMacro>();
    macro->define(declaration, body, context);
    macro->is_expression = is_expression;
    node.set_kind(XMLNode::macro_definition);
    node.macro() = *macro;
    context.macros.add(std::move(macro));
}

// "<xdefine name=... value=... />" or with "expression=..." in place of the value.
void define_empty_macro(XMLNode& node, ParseContext& context) {
    const names::XmlNames& xml = names::xml();
    const std::string& expression = node.parameter(xml.expression, xml_empty_value());
    if (!expression.empty())
        make_macro_definition(node, node.parameter(xml.name, xml_empty_value()), expression, true, context);
    else
        make_macro_definition(node, node.parameter(xml.name, xml_empty_value()),
                              node.parameter(xml.value, xml_empty_value()), false, context);
}

// "<xdefine name=...>body</xdefine>": the body is raw text, expanded as it is read.
void define_body_macro(XMLNode& node, ParseContext& context) {
    const std::string body = read_raw_until(context, true, "</xdefine>");
    context.reader.expect("</xdefine>");
    make_macro_definition(node, node.parameter(names::xml().name, xml_empty_value()), body, false, context);
}

bool has_visible_text(const std::string& text) {
    for (const char c : text)
        if (!is_text_blank(c)) return true;
    return false;
}

// The start tag up to its '>' (or "/>"). True when the element has content to
// read; an empty element and an xdefine (whose body is read here) have none.
bool parse_start_tag(XMLNode& node, ParseContext& context) {
    XMLReader& reader = context.reader;
    if (context.depth + 1 > max_xml_nesting) reader.fail("Nesting too deep");
    node.set_file(context.node_file);
    reader.expect('<');
    node.set_line(reader.line());
    node.set_kind(XMLNode::element);
    // Only a document's root can come with contents of its own; a new child has none
    // to clear.
    if (!node.characters().empty()) node.set_characters(std::string());
    node.set_name(context.names.symbol(reader.read_name()));
    if (node.num_children() != 0) node.delete_children();
    node.clear_parameters();

    std::string value;
    ParameterList& parameters = context.start_tag_parameters;
    try {
        for (;;) {
            reader.skip_whitespace();
            const std::uint32_t c = reader.peek();
            if (c == '>' || c == '/' || c == 0) break;
            const Symbol symbol = parse_attribute(context, value);
            parameters.set(symbol, std::move(value));
        }
    } catch (...) {
        // A failed parse leaves the tree as far as it was built.
        parameters.move_to(node);
        throw;
    }
    parameters.move_to(node);

    const bool is_xdefine = node.name_symbol() == names::xml().xdefine;
    const std::uint32_t c = reader.get();
    if (c == 0) reader.fail("Unexpected end of file");
    if (c == '/') {
        reader.expect('>');
        if (is_xdefine) define_empty_macro(node, context);
        return false;
    }
    reader.unget(c);
    reader.expect('>');
    if (is_xdefine) {
        define_body_macro(node, context);
        return false;
    }
    return true;
}

void parse_end_tag(const XMLNode& node, ParseContext& context) {
    XMLReader& reader = context.reader;
    reader.expect("</");
    if (!context.names.names(reader.read_name(), node.name_symbol())) reader.fail("Identifiers must match");
    reader.skip_whitespace();
    reader.expect('>');
}

// One round of content: text with the CDATA sections joined to it, kept when it
// holds more than blanks.
void parse_text_round(XMLNode& node, ParseContext& context) {
    XMLReader& reader = context.reader;
    // Most rounds between tags hold blanks alone, which make no node.
    if (reader.skip_blanks_before_markup()) return;
    const std::int32_t line = reader.line();
    std::string text;
    for (;;) {
        static const RunStops content("<", true);
        append_moved(text, read_text(context, content));
        if (!reader.peek_literal("<![CDATA[")) break;
        reader.expect("<![CDATA[");
        text += read_raw_until(context, false, "]]>");
        reader.expect("]]>");
        context.check_growing(text.size());
    }
    if (!has_visible_text(text)) return;
    auto text_node = std::make_unique<XMLNode>();
    text_node->set_kind(XMLNode::text);
    text_node->set_line(line);
    text_node->set_characters(std::move(text));
    text_node->set_file(context.node_file);
    context.place_node(*text_node, &node);
    node.append_child(std::move(text_node));
}

// A finished child goes into its parent, or is replaced by what it includes. The
// macro definitions listed for an include from `definitions_before` on stand inside
// the child.
void add_child(XMLNode& parent, std::unique_ptr<XMLNode> child, std::size_t definitions_before,
               ParseContext& context) {
    if (xml_process_includes && child->is_element() && is_include(child->name_symbol())) {
        context.document.replace_xinclude(parent, *child, context);
        context.discard(std::move(child), definitions_before);
    } else {
        parent.append_child(std::move(child));
    }
}

// An element with everything in it. Open elements are kept on a stack of our own
// rather than the call stack, so the nesting limit holds whatever the stack size.
void parse_element(XMLNode& root, ParseContext& context) {
    struct OpenElement {
        std::unique_ptr<XMLNode> owned;  // null for the root, which the caller owns
        XMLNode* node;
        // The macro definitions listed before the element opened: those after stand in it.
        std::size_t definitions_before;
    };
    const std::int32_t base_depth = context.depth;
    const bool root_has_content = parse_start_tag(root, context);
    context.place_node(root, nullptr);
    if (!root_has_content) return;
    std::vector<OpenElement> open;
    open.push_back({nullptr, &root, 0});
    context.macros.push_scope();
    XMLReader& reader = context.reader;
    while (!open.empty()) {
        context.depth = base_depth + static_cast<std::int32_t>(open.size());
        XMLNode& node = *open.back().node;
        parse_text_round(node, context);
        if (reader.peek_literal("</")) {
            parse_end_tag(node, context);
            context.macros.pop_scope();
            context.finish_element(node);
            std::unique_ptr<XMLNode> finished = std::move(open.back().owned);
            const std::size_t definitions_before = open.back().definitions_before;
            open.pop_back();
            context.depth = base_depth + static_cast<std::int32_t>(open.size());
            if (finished) add_child(*open.back().node, std::move(finished), definitions_before, context);
            continue;
        }
        const std::size_t definitions_before = context.macro_definitions_listed();
        auto child = std::make_unique<XMLNode>();
        const bool has_content = parse_start_tag(*child, context);
        context.place_node(*child, &node);
        if (has_content) {
            context.macros.push_scope();
            XMLNode* child_node = child.get();
            open.push_back({std::move(child), child_node, definitions_before});
        } else {
            add_child(node, std::move(child), definitions_before, context);
        }
    }
    context.depth = base_depth;
}

}  // namespace

// --- XMLDocument ---

bool XMLDocument::parse_archive(Archive& archive) {
    if (archive.size() == 0) return false;
    // A text of a top-level parse that no file was opened for (one read into memory
    // first) is open all the same while its includes are read, and counts towards
    // their depth as its file would: one limit whichever way a file is read. Include
    // paths never hold a '#', so none can be taken for this entry.
    std::optional<OpenFileEntry> text_in_memory;
    if (including_context_ == nullptr && include_chain_->empty()) {
        text_in_memory.emplace(*include_chain_, std::string(internal_file_name));
    }
    XMLMacroTable& table = macros();
    // A parse that fails leaves the shared table as it found it, so the including
    // document's scopes still match after a caught error.
    const std::size_t macros_before = table.macros.size();
    const std::size_t scopes_before = table.scope_marks.size();
    try {
        // A text read from its start tells its encoding from the reader's first block:
        // a small file is then read in one go rather than four bytes first.
        XMLReader reader(archive, XMLReader::byte);
        const bool from_start = archive.position() == 0 && archive.size() >= 4;
        reader.set_encoding(from_start ? detect_encoding(archive, reader.buffered_bytes(4)) : detect_encoding(archive));
        parse_prolog(reader);
        // An included document reads with the entities of the document that includes
        // it, which its parse set up.
        std::map<Symbol, std::string>& entities = including_context_ ? including_context_->entities : entities_;
        if (including_context_ == nullptr) init_entities(entities_);
        bool failed = false;
        // A top-level parse has a budget and readings of its own; an included file's
        // parse draws on those of the parse that includes it.
        XMLExpansionBudget own_budget(expansion_limits_);
        XMLExpansionBudget& budget = including_context_ ? including_context_->budget : own_budget;
        IncludedReadings& readings = this->readings();
        ParseContext context{reader, path_, entities, failed, table, *this, budget, readings,
                             nesting_base_, macros_before, XMLMacroTable::no_macro_found, {},
                             XMLFileName(path_), {}, {}, {}, true};
        parse_element(root_, context);
        read_under_outer_macros_ = context.used_outer_macros();
        // What the tree still holds of its includes, and the names the parse added, are
        // what writing the binary form starts from.
        if (including_context_ == nullptr) {
            context.release(readings.drop_kept());
            context.release(readings.drop_name_records());
            held_after_parse_ = budget.held_for_includes + budget.names_added();
            if (!xml_write_binary_forms) own_readings_.reset();
        } else {
            including_context_->note_macros_used(context.lowest_macro_used);
            including_context_->take_names_of_included_text(std::move(context.names_not_found),
                                                            context.names_not_found_known,
                                                            context.used_outer_macros(), directory_ + file_name_);
        }
        if (failed) report_unknown_variables(archive.name());
        return !failed;
    } catch (const std::runtime_error&) {
        table.truncate(macros_before);
        if (table.scope_marks.size() > scopes_before) table.scope_marks.resize(scopes_before);
        // An error in an included file ends the whole parse: it passes on to the
        // top-level parse, which alone decides whether it is raised. Caught here, it
        // would make the include look like a missing file and the parse go on.
        if (xml_raise_parse_errors || including_context_ != nullptr) throw;
        root_ = XMLNode();
        return false;
    }
}

bool XMLDocument::parse_from_string(std::string_view text) {
    path_ = internal_file_name;
    if (text.size() > UINT32_MAX) throw std::range_error("XML text too large: " + std::string(internal_file_name));
    Archive archive(std::string(internal_file_name),
                    std::make_unique<ConstMemoryDataStore>(text.data(), static_cast<std::uint32_t>(text.size())), 0,
                    text.size(), false);
    return parse_archive(archive);
}

bool XMLDocument::parse_from_file(std::string_view path) {
    const XMLFileLoadDiagnostics diagnostics(path);
    set_path(path);
    switch (try_binary_form()) {
        case BinaryFormResult::read: return true;
        case BinaryFormResult::failed: return false;
        case BinaryFormResult::not_used: break;
    }
    const bool result = parse_text_of_file(diagnostics, nullptr);
    if (result && xml_write_binary_forms) write_binary_form();
    return result;
}

bool XMLDocument::parse_text_from_file(std::string_view path) {
    const XMLFileLoadDiagnostics diagnostics(path);
    set_path(path);
    return parse_text_of_file(diagnostics, nullptr);
}

bool XMLDocument::parse_text_of_file(const XMLFileLoadDiagnostics& diagnostics, std::optional<KeptReading>* kept,
                                     bool* text_missing) {
    const std::string_view path = path_;
    std::optional<VirtualFileSystem::OpenedFile> opened = open_file_and_locate(path);
    if (!opened || !opened->archive.has_store()) {
        if (!opened) {
            // No mount holds the file: its binary form is named after the path as given.
            source_full_path_ = path_;
            if (text_missing != nullptr) {
                *text_missing = true;
                return false;
            }
        }
        diagnostics.file_not_found();
        return false;
    }
    // The binary form is named after the file being read: the open's walk of the
    // mounts found it, so no second look is needed to tell where it lies.
    source_full_path_ = std::move(opened->file.full_path);
    Archive& archive = opened->archive;
    readings().note_identity(path_, archive.file_identity());
    // The whole file counts, whatever of it becomes nodes: a large comment costs its
    // reading as much as text does.
    charge_included_read(archive.size());
    if (kept == nullptr || !worth_keeping(archive.size())) {
        // While this file is parsed, an include of it would never end.
        const OpenFileEntry open_file(*include_chain_, canonical_path(path, false, false));
        return parse_archive(archive);
    }
    kept->emplace(KeptReading{false, false, archive.name(), read_whole(archive)});
    return parse_text_in_memory(**kept);
}

bool XMLDocument::parse_text_in_memory(const KeptReading& text) {
    Archive archive = archive_over(text);
    const OpenFileEntry open_file(*include_chain_, canonical_path(path_, false, false));
    return parse_archive(archive);
}

}  // namespace ost
