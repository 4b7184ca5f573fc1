#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "ostrelx/utility/mini_language.h"
#include "ostrelx/utility/xml.h"
#include "node_memory.h"
#include "parse_context.h"

namespace ost {
namespace {

bool is_macro_name_char(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

std::string_view trim_blanks(std::string_view text) {
    constexpr std::string_view blanks = " \t\r\n";
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::vector<std::string_view> split_at_commas(std::string_view text, bool keep_empty) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = text.find(',', start);
        const std::string_view piece = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
        if (keep_empty || !piece.empty()) pieces.push_back(piece);
        if (comma == std::string_view::npos) return pieces;
        start = comma + 1;
    }
}

// The first reference to `name` at or after `from`: an occurrence not followed by a
// name character (which would make it part of a longer name).
std::size_t find_reference(const std::string& text, const std::string& name, std::size_t from) {
    for (std::size_t at = text.find(name, from); at != std::string::npos; at = text.find(name, at + 1)) {
        const std::size_t after = at + name.size();
        if (after >= text.size() || !is_macro_name_char(text[after])) return at;
    }
    return std::string::npos;
}

// Replaces every occurrence of `parameter` in `expansion` with `argument`, never
// searching an inserted argument again for the same parameter.
void substitute(std::string& expansion, const std::string& parameter, std::string_view argument,
                const ParseContext& context) {
    if (parameter.empty()) return;
    for (std::size_t at = expansion.find(parameter); at != std::string::npos;
         at = expansion.find(parameter, at + argument.size())) {
        context.check_expanded_run(expansion.size() - parameter.size() + argument.size());
        expansion.replace(at, parameter.size(), argument);
    }
}

// Replaces the first reference to `macro` at or after `from` and returns its
// position, or npos when there is none.
std::size_t expand_first_reference(const XMLMacro& macro, std::string& text, std::size_t from, ParseContext& context) {
    const std::string& name = macro.name;
    const std::size_t at = find_reference(text, name, from);
    if (at == std::string::npos) return at;
    std::size_t reference_end = at + name.size();
    std::string expansion;
    if (macro.parameters.empty()) {
        expansion = macro.is_expression ? evaluate_macro_expression(macro.body_text, context) : macro.body_text;
    } else {
        // The arguments run from the first '(' after the name to the first ')'
        // after that, wherever they stand; without both there are none.
        std::vector<std::string_view> arguments;
        const std::size_t open = text.find('(', reference_end);
        const std::size_t close = open == std::string::npos ? std::string::npos : text.find(')', open);
        if (close != std::string::npos) {
            const std::string_view inside = std::string_view(text).substr(open + 1, close - open - 1);
            for (const std::string_view piece : split_at_commas(inside, true)) arguments.push_back(trim_blanks(piece));
            reference_end = close + 1;
        }
        // A trailing comma is allowed.
        while (arguments.size() > macro.parameters.size() && arguments.back().empty()) arguments.pop_back();
        if (arguments.size() != macro.parameters.size())
            context.parse_error("Wrong number of macro parameters to " + name);
        expansion = macro.body_text;
        for (const std::uint32_t k : macro.parameter_order)
            if (k < macro.parameters.size()) substitute(expansion, macro.parameters[k], arguments[k], context);
        if (macro.is_expression) expansion = evaluate_macro_expression(expansion, context);
    }
    context.check_expanded_run(text.size() - (reference_end - at) + expansion.size());
    text.replace(at, reference_end - at, expansion);
    return at;
}

}  // namespace

// --- XMLMacroTable ---

void XMLMacroTable::add(std::unique_ptr<XMLMacro> macro) {
    memory_ += memory_of(*macro);
    ++generation_;
    macros.push_back(std::move(macro));
}

XMLMacro* XMLMacroTable::find(std::string_view name) const {
    const std::size_t position = find_position(name);
    return position == no_macro_found ? nullptr : macros[position].get();
}

std::size_t XMLMacroTable::find_position(std::string_view name) const {
    for (std::size_t position = macros.size(); position-- > 0;) {
        const std::string& candidate = macros[position]->name;
        if (!candidate.empty() && std::string_view(candidate).substr(1) == name) return position;
    }
    return no_macro_found;
}

void XMLMacroTable::push_scope() { scope_marks.push_back(static_cast<std::uint32_t>(macros.size())); }

void XMLMacroTable::pop_scope() {
    if (scope_marks.empty()) return;
    const std::size_t mark = scope_marks.back();
    scope_marks.pop_back();
    truncate(mark);
}

void XMLMacroTable::truncate(std::size_t size) {
    while (macros.size() > size) {
        memory_ -= std::min(memory_, memory_of(*macros.back()));
        ++generation_;
        macros.pop_back();
    }
}

void XMLMacroTable::delete_all() { truncate(0); }

// --- XMLMacro ---

void XMLMacro::set_declaration(std::string_view declaration) {
    parameters.clear();
    parameter_order.clear();
    const std::size_t open = declaration.find('(');
    if (open == std::string_view::npos) {
        name = "@" + std::string(trim_blanks(declaration));
        return;
    }
    name = "@" + std::string(declaration.substr(0, open));
    const std::size_t close = declaration.find(')', open + 1);
    const std::string_view list =
        declaration.substr(open + 1, close == std::string_view::npos ? declaration.npos : close - open - 1);
    for (const std::string_view piece : split_at_commas(list, false)) {
        parameter_order.push_back(static_cast<std::uint32_t>(parameters.size()));
        parameters.push_back("$" + std::string(trim_blanks(piece)));
    }
    // Descending text order: $ab is substituted before $a, which it extends.
    std::stable_sort(parameter_order.begin(), parameter_order.end(),
                     [this](std::uint32_t a, std::uint32_t b) { return parameters[a] > parameters[b]; });
}

void XMLMacro::define(std::string_view declaration, std::string_view body, ParseContext& context) {
    set_declaration(declaration);
    // The macros in scope now are expanded once, at definition time.
    body_text = body.find('@') != std::string_view::npos ? expand_macros(body, context) : std::string(body);
    if (body_text != body) context.count_macro_output(body_text.size());
}

bool XMLMacro::expand_one(std::string& text, ParseContext& context) const {
    return expand_first_reference(*this, text, 0, context) != std::string::npos;
}

std::string XMLMacro::apply_all(std::string text, ParseContext& context) const {
    // Each reference of the text can be replaced once; replacing more often than
    // that means the expansions keep producing references to this macro.
    const std::size_t limit = static_cast<std::size_t>(std::count(text.begin(), text.end(), '@')) + max_macro_rereads;
    std::size_t replaced = 0;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = expand_first_reference(*this, text, from, context);
        if (at == std::string::npos) return text;
        if (++replaced > limit) context.expansion_too_deep(name);
        // Nothing before the replaced reference was one, and the replacement can only
        // complete a name that starts at most a name's length before it.
        from = at > name.size() ? at - name.size() : 0;
    }
}

std::string expand_macros(std::string_view text, ParseContext& context) {
    std::string working(text);
    // The walk goes on past each replacement, so what an expansion produces is
    // expanded in the same walk. Each reference of the text can start one
    // expansion; more than that means the expansions keep producing references
    // further on, which would never end.
    const std::size_t limit = static_cast<std::size_t>(std::count(text.begin(), text.end(), '@')) + max_macro_rereads;
    std::size_t expansions = 0;
    for (std::size_t at = working.find('@'); at != std::string::npos; at = working.find('@', at + 1)) {
        std::size_t end = at + 1;
        while (end < working.size() && is_macro_name_char(working[end])) ++end;
        if (end == at + 1) continue;
        const XMLMacro* macro = context.find_macro(std::string_view(working).substr(at + 1, end - at - 1));
        if (macro == nullptr) continue;
        // The reference at `at` is replaced (a replacement equal to it would be
        // found again and again, and stopped), so the text changes. It is changed in
        // place: a copy per reference would cost the whole text each time.
        working = macro->apply_all(std::move(working), context);
        context.last_expanded_macro = macro->name;
        if (++expansions > limit) context.expansion_too_deep(macro->name);
    }
    return working;
}

std::string evaluate_macro_expression(std::string_view expression, ParseContext& /*context*/) {
    MiniLanguage language;
    MiniProgram program;
    language.compile(std::string(expression), program);
    const float value = program.instructions.empty() ? program.constant.x : language.evaluate(program);
    char formatted[64];
    const int length = std::snprintf(formatted, sizeof formatted, "%f", static_cast<double>(value));
    if (length >= static_cast<int>(sizeof formatted)) {
        std::string large(static_cast<std::size_t>(length) + 1, '\0');
        std::snprintf(large.data(), large.size(), "%f", static_cast<double>(value));
        large.resize(static_cast<std::size_t>(length));
        return large;
    }
    return std::string(formatted, static_cast<std::size_t>(std::max(length, 0)));
}

}  // namespace ost
