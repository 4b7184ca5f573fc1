#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "ostrelx/platform/file.h"
#include "ostrelx/utility/errors.h"
#include "ostrelx/utility/symbol_table.h"

// The engine's XML dialect in memory: a document owns a tree of nodes (elements,
// text runs and macro definitions), the entity table, the macro table and the set
// of files that includes pulled in. Element and parameter names are interned
// symbols, so they compare as integers. A document is read from XML text (macros
// and includes applied while reading) or from its binary form ".xmb", which keeps
// the finished tree beside the text so that later reads skip the text parse.
namespace ost {

class Archive;
class XMLDocument;
class XMLNode;
class XMLFileLoadDiagnostics;
// The state of one text parse; defined by the parser.
struct ParseContext;
// The bytes that a parse keeps of an included file; defined by the parser.
struct KeptReading;
// The included files that a parse reads; defined by the parser.
class IncludedReadings;
// A cursor over the bytes of a binary form; defined by the binary reader.
class XmbReader;

// ---------------------------------------------------------------------------
// Process-wide settings. Plain globals that a program sets before it parses.

// Include elements (xi:include, xinclude:include) are replaced by what they include;
// when false they stay in the tree as ordinary elements. Default true.
extern bool xml_process_includes;
// Parse and binary-read errors pass to the caller; when false they are caught, the
// root is reset and the call returns false. Default true.
extern bool xml_raise_parse_errors;
// A binary form is checked against the times of the files it includes. Default true.
extern bool xml_check_included_files;
// After a successful text parse, parse_from_file writes the binary form. Default false.
extern bool xml_write_binary_forms;
// The version written into binary forms and required of them. Default 1.
extern std::int32_t xmb_version;

// The empty text handed out by reference for a missing parameter. It is never
// destroyed, so readers running during static destruction stay safe.
const std::string& xml_empty_value();

// ---------------------------------------------------------------------------
// Macros. The data model is shared by the tree (a macro-definition node keeps a
// copy of its macro) and the binary form; the operations belong to the parser.

class XMLMacro {
public:
    // "@" followed by the declared name.
    std::string name;
    // "$" followed by each declared parameter name, in declaration order.
    std::vector<std::string> parameters;
    // Indices into parameters, ordered so that the parameter texts descend ($ab
    // before $a): a parameter whose name extends another is substituted first.
    std::vector<std::uint32_t> parameter_order;
    std::string body_text;
    bool is_expression = false;

    friend bool operator==(const XMLMacro&, const XMLMacro&) = default;

    // --- Parser section (source/utility/xml/xml_macros.cpp) ---
    void define(std::string_view declaration, std::string_view body, ParseContext& context);
    void set_declaration(std::string_view declaration);
    // The text with every reference to this macro replaced.
    std::string apply_all(std::string text, ParseContext& context) const;
    // Replaces the first reference to this macro in `text`; false when there is none.
    bool expand_one(std::string& text, ParseContext& context) const;
};

// The macros in scope during one parse, newest last, with a mark for each open
// element scope. Owns its macros.
class XMLMacroTable {
public:
    XMLMacroTable() = default;
    XMLMacroTable(const XMLMacroTable&) = delete;
    XMLMacroTable& operator=(const XMLMacroTable&) = delete;
    ~XMLMacroTable() = default;

    std::vector<std::unique_ptr<XMLMacro>> macros;
    // The number of macros when each open scope began.
    std::vector<std::uint32_t> scope_marks;

    // --- Parser section (source/utility/xml/xml_macros.cpp) ---
    void add(std::unique_ptr<XMLMacro> macro);
    // The newest macro whose name after its "@" equals `name`, or null.
    XMLMacro* find(std::string_view name) const;
    // The position in `macros` of what find() returns, or no_macro_found.
    static constexpr std::size_t no_macro_found = ~std::size_t{0};
    std::size_t find_position(std::string_view name) const;
    void push_scope();
    void pop_scope();
    // Drops the macros from position `size` on, as leaving their scope does.
    void truncate(std::size_t size);
    void delete_all();
    // What the macros take in memory, as a parse's bound counts it: kept up to date
    // by add, pop_scope, truncate and delete_all.
    std::size_t memory() const { return memory_; }
    // Changes with every macro added or dropped: what was checked against the table
    // holds while it stays the same.
    std::uint64_t generation() const { return generation_; }

private:
    std::size_t memory_ = 0;
    std::uint64_t generation_ = 0;
};

// The text with macro references replaced (the parser's text runs call it).
std::string expand_macros(std::string_view text, ParseContext& context);
// The value of an expression macro's body, printed with "%f".
std::string evaluate_macro_expression(std::string_view expression, ParseContext& context);

// ---------------------------------------------------------------------------
// Nodes.

// The path of a document, shared by its nodes and their copies: one counted block
// instead of a copy per node. A plain pointer to it keeps every node 8 bytes smaller
// than a shared_ptr would, and a large tree has hundreds of thousands of nodes.
class XMLFileName {
public:
    XMLFileName() = default;
    explicit XMLFileName(std::string path);
    XMLFileName(const XMLFileName& other) noexcept;
    XMLFileName(XMLFileName&& other) noexcept;
    XMLFileName& operator=(const XMLFileName& other) noexcept;
    XMLFileName& operator=(XMLFileName&& other) noexcept;
    ~XMLFileName();

    // The path; empty when there is none.
    const std::string& text() const;

    class Handout;

private:
    struct Block;
    struct AlreadyCounted {};
    // Takes a user of `block` that was counted before.
    XMLFileName(Block* block, AlreadyCounted) noexcept : block_(block) {}

    Block* block_ = nullptr;
};

// Copies of one file name for a reader that gives it to many new nodes: their users
// are counted a batch at a time instead of with an atomic step for each copy, and
// what is left of the last batch is given back when the handout ends.
class XMLFileName::Handout {
public:
    explicit Handout(XMLFileName name) noexcept : name_(std::move(name)) {}
    Handout(const Handout&) = delete;
    Handout& operator=(const Handout&) = delete;
    ~Handout();

    XMLFileName next() {
        if (spare_ == 0) [[unlikely]]
            count_batch();
        --spare_;
        return XMLFileName(name_.block_, AlreadyCounted{});
    }

private:
    void count_batch() noexcept;

    const XMLFileName name_;
    // Users counted and not yet handed out.
    std::uint32_t spare_ = 0;
};

class XMLNode {
public:
    // Kinds are bits, so an iterator's mask can accept several.
    enum Kind : std::uint32_t { element = 1, text = 2, macro_definition = 4 };

    struct Parameter {
        Symbol name;
        std::string value;
        friend bool operator==(const Parameter&, const Parameter&) = default;
    };

    // Walks the children of a node whose kind shares a bit with the mask.
    class ChildIterator {
    public:
        // Starts at `position` and moves forward to the first accepted child.
        ChildIterator(const XMLNode& node, std::size_t position, std::uint32_t mask);

        XMLNode& operator*() const { return *node_->children_[position_]; }
        XMLNode* operator->() const { return node_->children_[position_].get(); }
        ChildIterator& operator++();
        bool at_end() const { return position_ >= node_->children_.size(); }
        std::size_t position() const { return position_; }
        // Iterators compare by position (both walk the same node).
        friend bool operator==(const ChildIterator& a, const ChildIterator& b) { return a.position_ == b.position_; }

    private:
        void skip_rejected();

        std::size_t position_;
        std::uint32_t mask_;
        const XMLNode* node_;
    };

    // A view for range-for: `for (XMLNode& e : node.children(XMLNode::element))`.
    struct ChildRange {
        ChildIterator first;
        ChildIterator last;
        ChildIterator begin() const { return first; }
        ChildIterator end() const { return last; }
    };

    // Binding anchor. Script and Lua bindings keep the handle they issued for a node
    // in a slot here and register a hook that runs when a node with a handle in that
    // slot is destroyed, so the handle can be cleared. The utility library itself
    // never reads the slots; copies start without handles.
    enum BindingSlot : std::size_t { script_binding = 0, lua_binding = 1, binding_slot_count = 2 };
    static constexpr std::int32_t no_binding_handle = -1;
    using DestroyHook = void (*)(XMLNode& node, std::int32_t handle);
    static void set_destroy_hook(BindingSlot slot, DestroyHook hook);
    std::int32_t binding_handle(BindingSlot slot) const { return binding_handles_[slot]; }
    void set_binding_handle(BindingSlot slot, std::int32_t handle) { binding_handles_[slot] = handle; }

    // Kind 0, line 0, name 0, nothing else.
    XMLNode() = default;
    // Deep copy: kind, line, name, text, parameters and file, and a copy of every
    // child with its parent set to this node. The macro of a macro-definition node
    // is not copied; neither is the parent link of the node itself.
    XMLNode(const XMLNode& other);
    // Deep copy as above. The new children are built before the old ones are
    // destroyed, so assigning from one of this node's own descendants is safe; a
    // node assigned to itself is unchanged.
    XMLNode& operator=(const XMLNode& other);
    // Moves everything, the macro included, so `node = XMLNode()` resets a node
    // completely. The node keeps its own parent link and binding handles; children
    // that pointed at `other` as their parent point here. Safe from a descendant.
    XMLNode(XMLNode&& other) noexcept;
    XMLNode& operator=(XMLNode&& other) noexcept;
    ~XMLNode();

    std::uint32_t kind() const { return kind_; }
    void set_kind(std::uint32_t kind) { kind_ = kind; }
    bool is_element() const { return kind_ == element; }
    bool is_text() const { return kind_ == text; }
    bool is_macro_definition() const { return kind_ == macro_definition; }

    // For an element, the line of its '<'; for text, the line its run began; 0 for
    // nodes read from the binary form.
    std::int32_t line() const { return line_; }
    void set_line(std::int32_t line) { line_ = line; }

    // The name's text, "#text" for a text node. The reference lives as long as the
    // process (symbol texts never move).
    const std::string& name() const;
    Symbol name_symbol() const { return name_; }
    void set_name(Symbol name) { name_ = name; }

    // The characters of a text node (UTF-8); empty for other kinds. (Named so, as
    // `text` is the kind.)
    const std::string& characters() const { return text_; }
    void set_characters(std::string characters) { text_ = std::move(characters); }

    // The path of the document that produced the node ("#internal_file" for text in
    // memory). The nodes of one document share one copy of it.
    using SharedFile = XMLFileName;
    std::string file() const { return file_ref(); }
    const std::string& file_ref() const { return file_.text(); }
    const SharedFile& shared_file() const { return file_; }
    void set_file(std::string file) { file_ = XMLFileName(std::move(file)); }
    void set_file(SharedFile file) { file_ = std::move(file); }

    // The macro of a macro-definition node; an empty macro for any other node. Only
    // macro definitions carry one, so the other nodes stay small; the writable form
    // gives a node without one an empty macro of its own.
    const XMLMacro& macro() const { return macro_ ? *macro_ : no_macro(); }
    XMLMacro& macro();
    // Whether the node carries a macro of its own.
    bool has_macro() const { return static_cast<bool>(macro_); }
    // The node's macro, which the node no longer carries; null when it had none.
    std::unique_ptr<XMLMacro> take_macro() { return std::move(macro_); }

    // Parameters in order of first appearance; each name occurs once.
    const std::vector<Parameter>& parameters() const { return parameters_; }
    // The text forms intern the name.
    bool has_parameter(std::string_view name) const;
    bool has_parameter(const char* name) const { return has_parameter(std::string_view(name)); }
    bool has_parameter(const std::string& name) const { return has_parameter(std::string_view(name)); }
    bool has_parameter(Symbol name) const;
    // The value, or xml_empty_value() when the node has no such parameter.
    const std::string& parameter(std::string_view name) const;
    // The value, or `default_value` when the node has no such parameter.
    const std::string& parameter(Symbol name, const std::string& default_value) const;
    // The first parameter with that name, or parameters().end().
    std::vector<Parameter>::const_iterator find_parameter(Symbol name) const;
    // Typed reads of a parameter: when the node has it, `out` takes its value and the
    // result is true; otherwise the result is false and `out` is left as it was.
    bool read_parameter(std::string& out, Symbol name) const;
    // The value read as a number, as atof reads it.
    bool float_parameter(float& out, Symbol name) const;
    // True only for the exact text "true".
    bool bool_parameter(bool& out, Symbol name) const;
    // The leading decimal number of the value, as atoi reads it (0 when there is
    // none), held to the 32-bit range.
    bool int_parameter(std::int32_t& out, Symbol name) const;
    // Up to three numbers separated by blanks, read into x, y, z in turn; the ones
    // the value lacks stay as they were (still a true result).
    bool vector3_parameter(std::array<float, 3>& out, Symbol name) const;
    // `out` = the value interned, or `fallback` when the node has no such parameter;
    // returns `out`.
    Symbol& symbol_parameter(Symbol& out, Symbol name, Symbol fallback) const;
    // A writable value; a missing parameter is appended with an empty value first.
    // So storing a repeated name keeps its first position and its last value.
    std::string& parameter_ref(Symbol name);
    void clear_parameters() { parameters_.clear(); }
    // Shrinks the parameter list's storage to its size.
    void trim_parameters();
    // Room for `count` parameters, for a reader that knows how many follow.
    void reserve_parameters(std::size_t count) { parameters_.reserve(count); }
    // Replaces the parameters with those of `parameters` (each name once), moved into
    // storage of exactly their number; `parameters` is left empty.
    void take_parameters(std::vector<Parameter>& parameters);

    // Children of every kind, in document order; the node owns them.
    int num_children() const { return static_cast<int>(children_.size()); }
    // The child at `index`, or null when the index is negative or too large.
    XMLNode* child(std::int32_t index) const;
    // Appends an owned child and returns it. The parent link is left as it is: the
    // parser and the binary reader leave it null, copies set it.
    XMLNode& append_child(std::unique_ptr<XMLNode> child);
    void reserve_children(std::size_t count) { children_.reserve(count); }
    // Shrinks the child list's storage to its size.
    void trim_children() { children_.shrink_to_fit(); }
    // Shrinks the storage of the text, the parameter list and the parameters' values to
    // their sizes, as a copy of the node has them.
    void trim_storage();
    void delete_children();
    // Takes the children `chosen` out of this node and returns them, both in the order
    // they stand in (which `chosen` keeps); the other children close up. Each taken
    // node keeps its own children and parent link.
    std::vector<std::unique_ptr<XMLNode>> take_children(std::span<XMLNode* const> chosen);

    ChildIterator begin_children(std::uint32_t mask) const { return ChildIterator(*this, 0, mask); }
    ChildIterator end_children() const { return ChildIterator(*this, children_.size(), 0); }
    ChildRange children(std::uint32_t mask) const { return {begin_children(mask), end_children()}; }

    XMLNode* parent() const { return parent_; }
    void set_parent(XMLNode* parent) { parent_ = parent; }

private:
    struct OwnFieldsOnly {};
    // Copies kind, line, name, text, parameters and file; no children.
    XMLNode(const XMLNode& other, OwnFieldsOnly);
    std::vector<std::unique_ptr<XMLNode>> copy_children_of(const XMLNode& other);
    static void destroy_subtrees(std::vector<std::unique_ptr<XMLNode>> nodes) noexcept;
    void take_from(XMLNode&& other) noexcept;
    static const XMLMacro& no_macro();

    // Every node of a large tree is one of these, so the small fields come first and
    // what few nodes have (a macro) is held apart.
    std::uint32_t kind_ = 0;
    std::int32_t line_ = 0;
    Symbol name_;
    std::array<std::int32_t, binding_slot_count> binding_handles_{no_binding_handle, no_binding_handle};
    XMLNode* parent_ = nullptr;
    std::string text_;
    std::vector<Parameter> parameters_;
    std::vector<std::unique_ptr<XMLNode>> children_;
    SharedFile file_;
    std::unique_ptr<XMLMacro> macro_;
};

// Appends to `out` the nodes that a slash path selects below `root`, in document
// order; nothing is cleared first. "/r" selects a root named r, "/r/*" its element
// and macro-definition children, "/r/a/b" every b under every a, "/r/a/" the a
// children themselves. A path without a leading '/' selects nothing.
void gather_xpath_nodes(XMLNode& root, std::string_view path, std::vector<XMLNode*>& out);

// ---------------------------------------------------------------------------
// Binary form.

// The version byte of a binary form: 0 when the archive holds fewer than four
// bytes, -1 when it does not start with "XML", else the fourth byte (signed). The
// archive's position is set back to 0.
std::int32_t read_xmb_version(Archive& archive);

// The string table of a binary form: every distinct string once, by first use.
class XmbNameTable {
public:
    struct Entry {
        std::string text;
        // The interned symbol, or -1 while not yet interned.
        std::int32_t symbol = -1;
    };

    // The position of `text`, appended when new.
    std::uint32_t add(std::string_view text);
    // The symbol of the entry at `position` (which the caller has checked),
    // interned on first use.
    Symbol symbol(std::uint32_t position);
    const std::vector<Entry>& entries() const { return names_; }
    std::vector<Entry>& entries() { return names_; }

    // The width in bytes of a reference into the table: 4 unless set. Widths outside
    // 2 to 4 fail the engine assertion.
    std::uint32_t ref_bytes() const { return ref_bytes_; }
    void set_ref_bytes(std::uint32_t ref_bytes);

private:
    std::uint32_t ref_bytes_ = 4;
    std::vector<Entry> names_;
    std::unordered_map<std::string, std::uint32_t> positions_;
};

// ---------------------------------------------------------------------------
// Documents.

// How much one top-level parse may produce, hold and read, the document and every
// file it includes at any depth together. Past a bound in MiB the parse fails with
// "XML expansion exceeds <N> MiB: <path>", past the number of includes with "XML
// includes exceed <N> files: <path>".
struct XMLExpansionLimits {
    // Text that macro expansions produce.
    std::size_t macro_output_mib = 128;
    // What the parse holds for its includes: the nodes that included files give it,
    // each with its text, its parameters and its place in its parent's list, counted as
    // it is made and let go when its include leaves it out; and the bytes of files kept
    // to be read again.
    std::size_t include_mib = 1024;
    // Each include reads its file where it stands: every reading of a file after its
    // first costs the file's whole size, comments and all, whatever it gives.
    std::size_t read_again_mib = 512;
    // Include elements met, each one counted also when it finds nothing or selects
    // nothing; the includes inside an included file count each time it is read. Real
    // trees stay far below this; reaching it takes a few seconds.
    std::size_t included_files = 100'000;
};

// A bound of the whole parse passed (XMLExpansionLimits). It ends the parse wherever
// it is raised: where a reading error would be caught on the way (a binary form that
// cannot be read gives way to the text), this one passes on. It tells nothing wrong
// with the files, only that they hold more than one parse may.
class XMLBoundExceeded : public ErrorWithCStack {
public:
    using ErrorWithCStack::ErrorWithCStack;
};

class XMLDocument {
public:
    // What the binary part of parse_from_file did.
    enum class BinaryFormResult {
        not_used,  // no current binary form: parse the text
        read,      // the document was read from the binary form: return true
        failed,    // reading it failed while errors are not raised: return false
    };

    // Empty, with its own empty macro table.
    XMLDocument();
    XMLDocument(const XMLDocument&) = delete;
    XMLDocument& operator=(const XMLDocument&) = delete;
    ~XMLDocument();

    XMLNode& root() { return root_; }
    const XMLNode& root() const { return root_; }

    // Replacement texts of entity references (&name;).
    std::map<Symbol, std::string>& entities() { return entities_; }
    const std::map<Symbol, std::string>& entities() const { return entities_; }

    XMLMacroTable& macros() { return *macros_; }
    bool owns_macros() const { return static_cast<bool>(owned_macros_); }
    // Makes the document use another document's table (a document read for an
    // include): its own table is destroyed, the shared one is not owned.
    void share_macros(XMLMacroTable& table);

    // The bounds of a parse that starts at this document.
    void set_expansion_limits(const XMLExpansionLimits& limits) { expansion_limits_ = limits; }

    // The canonical directory of path, ending in a backslash (empty when the path has
    // no separator), the canonical last component, and the path as given.
    const std::string& directory() const { return directory_; }
    const std::string& file_name() const { return file_name_; }
    const std::string& path() const { return path_; }
    // Stores the path and splits its canonical form into directory and file_name.
    void set_path(std::string_view path);

    // Canonical paths of every file that includes pulled in, at any depth.
    const std::set<std::string>& included_files() const { return included_files_; }
    void add_included_file(std::string_view path);
    void add_included_file(const XMLDocument& other);

    // --- Parser section (source/utility/xml/xml_parser.cpp) ---
    // Reads the file through the virtual file system, preferring its current binary
    // form. True when read without unknown entity references. Meant to run:
    //
    //     set_path(path);
    //     switch (try_binary_form()) {
    //         case BinaryFormResult::read: return true;
    //         case BinaryFormResult::failed: return false;
    //         case BinaryFormResult::not_used: break;
    //     }
    //     Archive archive = open_file(path, "r");
    //     if (!archive.has_store()) return false;
    //     const bool result = parse_archive(archive);
    //     if (result && xml_write_binary_forms) write_binary_form();
    //     return result;
    bool parse_from_file(std::string_view path);
    // The text part of parse_from_file alone: the text is read whatever binary form
    // stands beside it, and none is written for this document (the files it includes
    // still write theirs while xml_write_binary_forms is on). For a caller that makes
    // the binary form itself, and can tell a text that failed from a write that did.
    bool parse_text_from_file(std::string_view path);
    bool parse_from_string(std::string_view text);
    bool parse_archive(Archive& archive);
    void replace_xinclude(XMLNode& parent, XMLNode& include, ParseContext& context);
    std::string resolve_href(std::string_view href) const;

    // --- Binary form (source/utility/xml/xml_binary.cpp) ---
    // Writes the document in the binary layout at the archive's position.
    void write_xmb(Archive& archive) const;
    // Reads a binary form into this new document (empty root, no included files),
    // every node taking the document's path as its file. True when read; false only
    // when an error was caught because xml_raise_parse_errors is off. A corrupt or
    // hostile file raises ErrorWithCStack naming the archive and the cause.
    bool read_xmb(Archive& archive);
    // The binary part at the start of parse_from_file, after set_path: reads the
    // binary form beside path() when it exists, is not older than the text, has the
    // current version and (with xml_check_included_files) no included file is newer.
    BinaryFormResult try_binary_form();
    // What writing a binary form does when its file cannot be opened for writing.
    enum class UnopenableBinaryForm {
        refuse,  // the file system's error passes on
        skip,    // nothing is written and nothing reported: the text is read next time
    };
    // The binary part after a successful text parse (call it only while
    // xml_write_binary_forms is on): writes the binary form beside path(), whole or
    // not at all. A file system that writes no files leaves it unwritten; one that
    // cannot open it for writing raises, unless told to skip it; a failed write
    // raises again and leaves the previous binary form as it was. The binary form is
    // never written over the file it was made from, nor over any other file that the
    // parse read: that raises "Cannot write <binary form>: it is <file>" before
    // anything is written, or (told to skip) leaves it unwritten.
    void write_binary_form(UnopenableBinaryForm unopenable = UnopenableBinaryForm::refuse) const;
    // The name of the binary form of `path`: its full path in the virtual file system
    // (the path itself when it does not exist) with the last four characters replaced
    // by ".xmb".
    static std::string binary_form_name(std::string_view path);

private:
    friend struct ParseContext;

    // A document that an include reads: it uses the macro table of the parse that
    // includes it, and has none of its own.
    explicit XMLDocument(XMLMacroTable& shared_macros);
    // set_path of a path whose canonical form the caller has worked out already.
    void set_path(std::string_view path, std::string_view canonical);

    // The source's full path in the virtual file system, looked up once per path (or
    // told by the open that read the text): reading the binary form and writing it
    // both start from it.
    const std::string& source_full_path() const;
    // try_binary_form and the text part of parse_from_file (after set_path; it writes
    // no binary form). With `kept` set, the file is read whole first and parsed from
    // those bytes, which `kept` then holds. `text_missing` tells try_binary_form that
    // no text stands beside the binary form (it is then the file itself); given to
    // parse_text_of_file, it is set where no text is found, which is then not reported.
    BinaryFormResult try_binary_form(std::optional<KeptReading>* kept, bool text_missing = false);
    // Whether the binary form beside the file is current for a text reading that
    // included `included_files`: a regular file of the current version, as new as the
    // text and every one of them. A binary form of this text that is current needs no
    // rewriting.
    bool binary_form_is_current(const std::set<std::string>& included_files) const;
    // The archive of the binary form at `binary_name` for reading, without a store where
    // it is anything but a regular file that can be opened: that gives way to the text.
    static Archive open_binary_form(const std::string& binary_name);
    bool parse_text_of_file(const XMLFileLoadDiagnostics& diagnostics, std::optional<KeptReading>* kept,
                            bool* text_missing = nullptr);
    // Keeps the bytes that an included document's reading took of the file at
    // `canonical`, where they fit in what the including parse may hold.
    void keep_reading(const std::string& canonical, std::optional<KeptReading> kept);
    // A text read whole into memory, as a file open while it is parsed.
    bool parse_text_in_memory(const KeptReading& text);
    // parse_from_file for a document that an include reads, after set_path: from the
    // bytes that the parse keeps of its file, else from the file; a file read before
    // has its bytes kept when reading them again gives what reading the file gives.
    bool read_included_file(const XMLFileLoadDiagnostics& diagnostics);
    bool read_kept(const KeptReading& kept);
    // read_xmb of a binary form whose bytes are in memory, named `name` in messages.
    bool read_xmb_in_memory(std::span<const std::uint8_t> bytes, const std::string& name);
    // read_xmb from the reader's position.
    bool read_xmb_from(XmbReader& in);
    // write_xmb while the tables it builds fit in `room` bytes; past it, the bound of
    // `limit_mib` is passed.
    void write_xmb_within(Archive& archive, std::size_t room, std::size_t limit_mib) const;
    // Raises the error of a binary form of this document past the bound of `limit_mib`.
    [[noreturn]] void throw_xmb_exceeds(std::size_t limit_mib) const;
    // Whether this included document's reading now, which its include asks to keep, of
    // `size` bytes, is small enough to keep and fits in what the parse may hold.
    bool worth_keeping(std::uint64_t size) const;
    // Which of the files that the parse reads (its source, an included file, a file
    // read for another include) the file `landing` is, in words for a message, when a
    // binary form about to be written would land on it; nothing when it is none.
    std::optional<std::string> input_at(const sys::FileIdentity& landing) const;
    // What the including parse holds for its includes (0 for a top-level document).
    std::size_t held_for_includes() const;
    // Leaves the root as a new document has it. For an included document, the parse
    // lets go of what it held for the tree, holding `held_before` again, as before the
    // tree was read.
    void drop_tree(std::size_t held_before);
    // Counts `size` bytes of this included document's text or binary form, read whole,
    // towards the budget of the including parse; nothing for a document that no
    // include reads. Past the budget the including parse fails at its include.
    void charge_included_read(std::uint64_t size) const;
    // Reads the file at `path` (whose canonical form is `canonical`) for an include of
    // this document at `context`; `complete` tells whether it held no unknown entity.
    // The tree is empty when no file was read.
    std::unique_ptr<XMLDocument> read_included_document(const std::string& path, const std::string& canonical,
                                                        ParseContext& context, bool& complete) const;
    // Moves `selected` (nodes of `included`) into `parent`, the macro definitions among
    // them into the macro table, so that they stand as copies of them would; the parse
    // lets go of the rest of the included tree.
    static void take_included_nodes(XMLDocument& included, std::span<XMLNode* const> selected, XMLNode& parent,
                                    ParseContext& context);

    XMLNode root_;
    std::map<Symbol, std::string> entities_;
    XMLMacroTable* macros_ = nullptr;
    std::unique_ptr<XMLMacroTable> owned_macros_;
    std::string directory_;
    std::string file_name_;
    std::string path_;
    mutable std::optional<std::string> source_full_path_;  // set by source_full_path or the open, cleared by set_path
    std::set<std::string> included_files_;
    // Parser state that an include hands to the document it reads: the canonical
    // paths of the files being parsed, outermost first (an include of one of them
    // would never end, and each one open holds stack), and the element depth at the
    // include (nesting is limited across files). The outermost document keeps the
    // list of files, and the documents it includes add to it and take off again, so
    // no level copies it.
    std::vector<std::string> open_files_;
    std::vector<std::string>* include_chain_ = &open_files_;
    std::int32_t nesting_base_ = 0;
    // The parse whose include reads this document, while it reads it: its budget and
    // its readings are the ones this document's reading and parse draw on. Null for a
    // top-level parse.
    ParseContext* including_context_ = nullptr;
    // The macro-definition nodes of an included document's own text or binary form:
    // the include that takes its nodes leaves them without their macros, as copies.
    std::vector<XMLNode*> macro_definitions_;
    XMLExpansionLimits expansion_limits_;
    // Whether a macro of an including document expanded a reference in the text read
    // last: the tree then differs from what the file gives alone.
    bool read_under_outer_macros_ = false;
    // Whether the binary form that try_binary_form read last had no text beside it.
    bool binary_form_without_text_ = false;
    // The readings of a top-level parse: the parse's own, and those of the parse that
    // includes this document for an included one. A top-level document keeps them
    // after its parse only to write its binary form, which asks for the files read.
    IncludedReadings& readings() const;
    mutable std::unique_ptr<IncludedReadings> own_readings_;
    // What a top-level parse held, when it ended, for its bound: the nodes its includes
    // gave that stay in the tree, and the names it added. Writing the binary form adds
    // to it.
    std::size_t held_after_parse_ = 0;
};

}  // namespace ost
