#include "ostrelx/script/parser.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <utility>

#include "ostrelx/script/intermediate.h"
#include "ostrelx/script/scanner.h"
#include "script_grammar.h"

namespace ost::script {

namespace {
// How many names a scope declares before it keeps an index of them.
constexpr std::size_t names_searched_one_by_one = 16;
}  // namespace

int Parser::Scope::index_of(std::string_view name) const {
    if (index_by_name) {
        const auto found = index_by_name->find(name);
        return found != index_by_name->end() ? found->second : -1;
    }
    // Names are mostly the parser's texts, one copy per text, and names of one
    // source often differ only in their last character: both are tried before
    // the characters are compared.
    for (std::size_t index = 0; index < declarations.size(); ++index) {
        const std::string_view declared = declarations[index].name;
        if (declared.size() != name.size()) continue;
        if (declared.data() == name.data()) return static_cast<int>(index);
        if (!declared.empty() && declared.back() != name.back()) continue;
        if (declared == name) return static_cast<int>(index);
    }
    return -1;
}

bool Parser::Scope::declare(std::string_view name, int kind) {
    if (index_of(name) >= 0) return false;
    const int index = size();
    // A scope that declares anything mostly declares a few names: room for them at once.
    if (declarations.empty()) declarations.reserve(names_searched_one_by_one / 2);
    declarations.push_back({name, kind});
    if (index_by_name) {
        index_by_name->emplace(name, index);
    } else if (declarations.size() > names_searched_one_by_one) {
        index_by_name = std::make_unique<std::unordered_map<std::string_view, int>>();
        for (std::size_t i = 0; i < declarations.size(); ++i)
            index_by_name->emplace(declarations[i].name, static_cast<int>(i));
    }
    return true;
}

Parser::Parser(Scanner& scanner) : scanner_(&scanner) {
    // A small source opens a few dozen scopes.
    scope_places_.reserve(64);
    current_scope_ = &scopes_.emplace_back(scope_global, nullptr, 0);
    scope_places_.push_back(current_scope_);
}

bool Parser::parse() {
    const int result = qsparse(*this);
    return result == 0 && error_count_ == 0;
}

std::string Parser::file_name() const { return scanner_->file_name(); }

// ---- Errors ----

void Parser::add_error(std::string text) {
    if (text == last_error_) return;
    if (!errors_.empty()) errors_ += '\n';
    errors_ += text;
    last_error_ = std::move(text);
    ++error_count_;
}

void Parser::report(int line, std::string_view message) {
    char position[32];
    std::snprintf(position, sizeof position, "(%d):", line);
    add_error(file_name() + position + std::string(message));
}

void Parser::report(std::string_view message) { add_error(file_name() + ":" + std::string(message)); }

// ---- Tokens ----

// A token whose kind decides its text (an operator, a keyword, the end of input)
// shares one copy of that text; names, strings, numbers and boolean literals get
// their own.
inline const char* Parser::token_text(const Scanner::Token& token) {
    switch (token.kind) {
        case Scanner::IDENTIFIER:
        case Scanner::STRING_LITERAL:
        case Scanner::NUMBER_LITERAL:
        case Scanner::BOOLEAN_LITERAL:
            return intern(token.text);
        default:
            break;
    }
    if (token.kind < 0 || static_cast<std::size_t>(token.kind) >= shared_token_texts_.size()) return intern(token.text);
    const char*& shared = shared_token_texts_[static_cast<std::size_t>(token.kind)];
    if (shared == nullptr) shared = intern(token.text);
    return shared;
}

// The scanner stays one token ahead: the token in its buffer is handed out and
// the next one is scanned at once, so an error in that next token also costs
// this one.
int Parser::read_token(ParseValue& value, int& line, int& column) {
    value = ParseValue{0, 0, 0, 0.0f, nullptr, nullptr};
    int kind = Scanner::SCAN_ERROR;
    try {
        // The token is taken from the scanner's buffer before the next one replaces it.
        const Scanner::Token& token = scanner_->peek();
        token_line_ = token.line;
        token_column_ = token.column;
        const int token_kind = token.kind;
        value.text = token_text(token);
        if (token_kind == Scanner::NUMBER_LITERAL) value.number = number_literal_value(token.text);
        if (token_kind == Scanner::BOOLEAN_LITERAL) value.a = token.text == "true" ? 1 : 0;
        scanner_->advance();
        kind = token_kind;
    } catch (const ScannerError& error) {
        report(token_line_, error.what());
        kind = Scanner::SCAN_ERROR;
        value.text = intern("");
    }
    line = token_line_;
    column = token_column_;
    return kind;
}

const char* Parser::intern(std::string_view text) { return texts_.text(texts_.add(text)).data(); }

std::string_view Parser::pooled(std::string_view text) { return texts_.text(texts_.add_kept(text)); }

// ---- Declarations and scopes ----

// A name that is one of the parser's texts is declared as it lies, without a copy
// or a search of the texts; an import declares the last part of its dotted name.
bool Parser::declare(int kind, std::string_view name) {
    std::string_view declared = name;
    if (kind == import_declaration) {
        imports_.emplace_back(name);
        const auto last_dot = declared.rfind('.');
        if (last_dot != std::string_view::npos) declared.remove_prefix(last_dot + 1);
    }
    return current_scope_->declare(pooled(declared), kind);
}

bool Parser::declare_parameter(std::string_view name) {
    if (!functions_.empty()) functions_.back()->parameters.push_back({std::string(name), object_declaration});
    return declare(object_declaration, name);
}

bool Parser::declare_function(std::string_view name) {
    functions_.push_back(std::make_unique<Function>(Function{instruction_count(), std::string(name), {}}));
    const bool declared = declare(function_declaration, name);
    open_scope(scope_function);
    append_new<ImResizeParameters>(*functions_.back());
    return declared;
}

bool Parser::declare_class(std::string_view name) {
    auto record = std::make_unique<Class>(Class{instruction_count(), std::string(name), nullptr});
    const bool declared = declare(class_declaration, name);
    open_scope(scope_class);
    record->scope = current_scope_;
    classes_.push_back(std::move(record));
    in_class_ = true;
    return declared;
}

void Parser::open_scope(int kind) {
    current_scope_ = &scopes_.emplace_back(kind, current_scope_, static_cast<int>(scopes_.size()));
    scope_places_.push_back(current_scope_);
}

void Parser::close_scope() {
    if (current_scope_->parent == nullptr) return;
    if (current_scope_->kind == scope_class) in_class_ = false;
    current_scope_ = current_scope_->parent;
}

void Parser::leave_class() {
    in_class_ = false;
    close_scope();
}

// ---- Instructions ----

void Parser::InstructionList::add_chunk() {
    chunks_.emplace_back();
    chunks_.back().reserve(chunk_size);
}

void Parser::append(StoredInstruction instruction) {
    instruction.line = current_line_;
    instructions_.push_back(instruction);
}

void Parser::raise_no_instruction(int index) {
    throw std::out_of_range("Instruction " + std::to_string(index) + " does not exist");
}

int Parser::position_of(int index) const {
    stored(index);
    return static_cast<std::size_t>(index) < positions_.size() ? positions_[static_cast<std::size_t>(index)] : -1;
}

void Parser::append_command(int code) { append_new<ImCommand>(code); }
// The stored instruction keeps the name as one of the parser's texts.
void Parser::append_id_ref(std::string_view name) { append_new<ImIDRef>(name, *current_scope_); }
void Parser::append_value(std::string_view name) { append_new<ImValue>(name, *current_scope_); }
void Parser::append_member(std::string_view name) { append_new<ImMember>(name); }
void Parser::append_call(int argument_count) { append_new<ImCall>(argument_count); }
void Parser::append_bin_op(int left_type, int right_type, int op) {
    append_new<ImBinOp>(left_type, right_type, op);
}
void Parser::append_resize_local() { append_new<ImResizeLocal>(*current_scope_); }

// ---- Labels ----
// A label is the set of jump instructions that go to one place not reached yet.
// Labels are taken from a free list and given back once resolved or merged. The
// label numbers that the actions pass around come from the grammar's values;
// after a syntax error those may be left over from a token, so a number that
// names no label is ignored.

int Parser::new_label() {
    if (free_label_head_ != -1) {
        const int label = free_label_head_;
        free_label_head_ = free_labels_[label];
        free_labels_[label] = -1;
        labels_[label].clear();
        return label;
    }
    labels_.emplace_back();
    free_labels_.push_back(-1);
    return static_cast<int>(labels_.size()) - 1;
}

void Parser::free_label(int label) {
    if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return;
    labels_[label].clear();
    free_labels_[label] = free_label_head_;
    free_label_head_ = label;
}

void Parser::add_jump(int index, int label) {
    if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return;
    labels_[label].push_back(index);
}

int Parser::merge_labels(int label, int other) {
    const auto valid = [this](int l) { return l >= 0 && static_cast<std::size_t>(l) < labels_.size(); };
    if (label == other || !valid(label) || !valid(other)) return label;
    labels_[label].insert(labels_[label].end(), labels_[other].begin(), labels_[other].end());
    free_label(other);
    return label;
}

void Parser::resolve_label(int target, int label) {
    if (label < 0 || static_cast<std::size_t>(label) >= labels_.size()) return;
    for (const int index : labels_[label]) set_jump_target(target, index);
    free_label(label);
}

void Parser::set_jump_target(int target, int index) {
    if (index < 0 || index >= instruction_count()) return;
    StoredInstruction& jump = instructions_[static_cast<std::size_t>(index)];
    if (is_stored_jump(jump)) jump.first = target;
}

void Parser::emit_jump(int kind, int label) {
    add_jump(instruction_count(), label);
    append_new<ImGotoCond>(-1, kind);
}

// ---- Values and conditions ----

// A condition becomes: true; bra past; false, with the condition's jumps going to
// the true and the false.
void Parser::make_value(ParseValue& value) {
    if (value.type != condition_type) return;
    const int first = instruction_count();
    resolve_label(first, value.a);
    resolve_label(first + 2, value.b);
    append_new<ImConstBoolean>(true);
    append_new<ImGotoCond>(first + 3, jump_always);
    append_new<ImConstBoolean>(false);
    value.type = boolean_type;
}

// A value becomes: brifn false; bra true.
void Parser::make_condition(ParseValue& value) {
    if (value.type == condition_type) return;
    const int when_false = new_label();
    const int when_true = new_label();
    emit_jump(jump_if_false, when_false);
    emit_jump(jump_always, when_true);
    value.a = when_true;
    value.b = when_false;
}

Parser::ParseValue Parser::combine_statements(const ParseValue& first, const ParseValue& second) {
    ParseValue combined = first;
    if (first.type == no_return && second.type == no_return) {
        combined.type = no_return;
    } else if (first.type == second.type) {
        combined.a = merge_labels(first.a, second.a);
    } else if (first.type == no_return) {
        combined = second;
    } else if (second.type == no_return) {
        combined = first;
    } else {
        combined.type = object_type;
        combined.a = merge_labels(first.a, second.a);
    }
    return combined;
}

}  // namespace ost::script
