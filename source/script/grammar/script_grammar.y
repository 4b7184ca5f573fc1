/* The grammar of the script language, with the actions that declare names and
   append intermediate instructions while the source is parsed.

   The one shift/reduce conflict of the grammar shows up twice (at the start of a
   block and after each leading object declaration, on "object"): shifting, the
   default, puts consecutive leading declarations into object_declarations; either
   way the same instructions are appended. */

%require "3.8"
%define api.prefix {qs}
%define api.pure full
%define api.token.prefix {TOK_}
%define api.value.type {ost::script::Parser::ParseValue}
%define parse.error simple
%locations
%param {ost::script::Parser& parser}
%expect 2

%code requires {
#include "ostrelx/script/parser.h"
}

%code {
#include <string>

#include "ostrelx/script/intermediate.h"

// The parse stack holds this many states, values and locations; a push past the
// last one fails the parse with "parser stack overflow".
#define YYMAXDEPTH 10000

// A rule's location runs from its first symbol to its last. Only lines are kept
// up to date: no action asks for a column, so neither the token reader nor this
// sets one. The error token is shifted with the location of the lookahead token
// (the last entry of the range the generated parser passes for it), not from the
// first symbol that recovery popped, so that "the line of error" is the line of
// the offending token.
#define YYLLOC_DEFAULT(Current, Rhs, N)                                        \
    do {                                                                       \
        if (&(Rhs)[0] == &yyerror_range[0]) {                                  \
            (Current) = YYRHSLOC(Rhs, 2);                                      \
        } else if (N) {                                                        \
            (Current).first_line = YYRHSLOC(Rhs, 1).first_line;                \
            (Current).last_line = YYRHSLOC(Rhs, N).last_line;                  \
        } else {                                                               \
            (Current).first_line = (Current).last_line = YYRHSLOC(Rhs, 0).last_line; \
        }                                                                      \
    } while (0)

int qslex(QSSTYPE* value, QSLTYPE* location, ost::script::Parser& parser);
void qserror(QSLTYPE* location, ost::script::Parser& parser, const char* message);

namespace {

using ost::script::Parser;

// The text where it lies, in the parser's pool: instructions keep it without a copy.
std::string_view pooled_text_of(const Parser::ParseValue& value) { return value.text != nullptr ? value.text : ""; }
std::string text_of(const Parser::ParseValue& value) { return std::string(pooled_text_of(value)); }

// A `for` variable's name, or one of its companions ("k::list").
void declare_for_variable(Parser& parser, int line, const std::string& name) {
    if (!parser.declare(Parser::object_declaration, name))
        parser.report(line, "Variable name in for must be unique: \"" + name + "\"");
}

// list := <collection> (its reference is on the stack); iter := list.iterator();
// head: item := iter.next(); exit when item = void. Leaves the head's index in
// `a` and the exit jump's in `b`.
void append_loop_head(Parser& parser, Parser::ParseValue& header, const std::string& item, const std::string& list,
                      const std::string& iterator) {
    parser.append_command(Parser::command_assign);
    parser.append_id_ref(iterator);
    parser.append_value(list);
    parser.append_member("iterator");
    parser.append_call(0);
    parser.append_command(Parser::command_assign);
    header.a = parser.instruction_count();
    parser.append_id_ref(item);
    parser.append_value(iterator);
    parser.append_member("next");
    parser.append_call(0);
    parser.append_command(Parser::command_assign);
    parser.append_value(item);
    parser.append_command(Parser::command_push_void);
    parser.append_bin_op(Parser::object_type, Parser::object_type, 7);
    header.b = parser.instruction_count();
    parser.append_new<Parser::ImGotoCond>(0, Parser::jump_if_true);
}

// name := item.<member>
void append_item_part(Parser& parser, const std::string& name, const std::string& item, const char* member) {
    parser.append_id_ref(name);
    parser.append_value(item);
    parser.append_member(member);
    parser.append_command(Parser::command_deref);
    parser.append_command(Parser::command_assign);
}

void append_comparison(Parser& parser, Parser::ParseValue& result, const Parser::ParseValue& left,
                       Parser::ParseValue right, int op) {
    parser.make_value(right);
    parser.append_bin_op(left.type, right.type, op);
    result.type = Parser::boolean_type;
}

void append_arithmetic(Parser& parser, Parser::ParseValue& result, const Parser::ParseValue& left,
                       const Parser::ParseValue& right, int op) {
    parser.append_bin_op(left.type, right.type, op);
    result.type = Parser::object_type;
}

// A selector that converts: number, string or boolean.
void append_conversion(Parser& parser, Parser::ParseValue& result, int line, int command, int type) {
    parser.set_line(line);
    parser.append_command(command);
    result.type = type;
}

}  // namespace
}

%token IDENTIFIER 258
%token STRING_LITERAL 259
%token NUMBER_LITERAL 260
%token VOID 261 "void"
%token BOOLEAN_LITERAL 262
%token CLASS 263 "class"
%token OBJECT 264 "object"
%token NUMBER 265 "number"
%token STRING 266 "string"
%token BOOLEAN 267 "boolean"
%token THIS 268 "this"
%token NOT_EQUAL 269 "<>"
%token EQUAL 270 "="
%token LESS 271 "<"
%token LESS_EQUAL 272 "<="
%token GREATER_EQUAL 273 ">="
%token GREATER 274 ">"
%token AND 275 "and"
%token OR 276 "or"
%token NOT 277 "not"
%token ASSIGN 278 ":="
%token IF 279 "if"
%token ELSE 280 "else"
%token IMPORT 281 "import"
%token RETURN 282 "return"
%token WHILE 283 "while"
%token FOR 284 "for"
%token IN 285 "in"
%token SCAN_ERROR 286

%start program

%%

/* ---- Imports and declarations ---- */

program
    : import_list object_declarations definitions
    | error top_recovery program
    ;

top_recovery
    : %empty { $$ = {}; parser.report(@0.first_line, "Unexpected token"); yyclearin; }
    ;

import_list
    : %empty { $$ = {}; }
    | import_statement import_list
    ;

import_statement
    : "import" import_names ';'
    | "import" error ';' { parser.report(@2.first_line, "Import error, undefined error in ID list"); yyclearin; }
    ;

import_names
    : import_name import_names_rest
    ;

import_names_rest
    : %empty { $$ = {}; }
    | ',' import_name import_names_rest
    ;

import_name
    : IDENTIFIER name_tail {
        if (!parser.declare(Parser::import_declaration, text_of($1) + text_of($2)))
            parser.report(@1.first_line, "Identifier already imported");
    }
    ;

name_tail
    : %empty { $$ = {}; $$.text = ""; }
    | '.' IDENTIFIER name_tail { $$ = $1; $$.text = parser.intern("." + text_of($2) + text_of($3)); }
    ;

definitions
    : %empty { $$ = {}; }
    | definitions function_definition
    | definitions class_definition
    ;

/* ---- Functions and classes ---- */

function_definition
    : function_name '(' parameter_list ')' body {
        parser.append_command(Parser::command_push_void);
        if ($5.type != Parser::no_return) parser.resolve_label(parser.instruction_count(), $5.a);
        parser.append_command(Parser::command_return);
        parser.close_scope();
    }
    | IDENTIFIER error '}'
    ;

function_name
    : IDENTIFIER {
        if (!parser.declare_function(pooled_text_of($1)))
            parser.report(@1.first_line, "Identifier " + text_of($1) + " already declared");
    }
    ;

parameter_list
    : parameter parameter_list_rest { $$ = $1; $$.a = $2.a + 1; parser.append_resize_local(); }
    | %empty { $$ = {}; $$.a = 0; parser.append_resize_local(); }
    ;

parameter_list_rest
    : ',' parameter parameter_list_rest { $$ = $1; $$.a = $3.a + 1; }
    | %empty { $$ = {}; $$.a = 0; }
    ;

parameter
    : IDENTIFIER {
        if (!parser.declare_parameter(pooled_text_of($1)))
            parser.report(@1.first_line, "Can't name two parameters the same");
    }
    ;

class_definition
    : class_header '{' object_declarations method_list '}' class_end
    | "class" error { parser.report(@2.first_line, "Undefined error while definine class"); yyclearin; }
    ;

class_header
    : "class" IDENTIFIER {
        if (!parser.declare_class(text_of($2)))
            parser.report(@1.first_line, "Identifier " + text_of($2) + " already declared (class)");
    }
    ;

class_end
    : %empty { $$ = {}; parser.leave_class(); }
    ;

method_list
    : function_definition method_list
    | error { parser.report(@1.first_line, "Undefined error while definine class body"); }
    | %empty { $$ = {}; }
    ;

/* ---- Blocks and statements ---- */

block
    : block_open object_declarations statement_list '}' {
        parser.close_scope();
        parser.append_resize_local();
        $$ = $1;
        $$.type = $3.type;
        $$.a = $3.a;
    }
    ;

body
    : block
    | error '{' { parser.report(@1.first_line, "Expected \"{\""); $$.type = Parser::no_return; }
    ;

block_open
    : '{' { parser.open_scope(Parser::scope_block); parser.append_resize_local(); }
    ;

object_declarations
    : object_declaration object_declarations { $$ = $1; $$.a = $2.a + 1; }
    | %empty { $$ = {}; $$.a = 0; }
    ;

object_declaration
    : "object" object_names ';'
    | "object" error ';' { parser.report(@2.first_line, "Error declaring objects"); yyclearin; }
    ;

object_names
    : object_item object_names_rest { $$ = $1; $$.a = $2.a + 1; }
    ;

object_names_rest
    : ',' object_item object_names_rest { $$ = $1; $$.a = $3.a + 1; }
    | %empty { $$ = {}; $$.a = 0; }
    ;

object_item
    : plain_object
    | initialized_object
    ;

plain_object
    : IDENTIFIER {
        if (!parser.declare(Parser::object_declaration, pooled_text_of($1)))
            parser.report(@1.first_line, "Can't name two objects the same \"" + text_of($1) + "\"");
    }
    ;

initialized_object
    : initialized_name ":=" expression {
        if (parser.current_scope().kind == Parser::scope_global)
            parser.report(@1.first_line, "Global objects cannot have initializers.");
        else if (parser.current_scope().kind == Parser::scope_class)
            parser.report(@1.first_line, "Class objects cannot have initializers.");
        parser.append_command(Parser::command_assign);
    }
    ;

initialized_name
    : IDENTIFIER {
        if (!parser.declare(Parser::object_declaration, pooled_text_of($1)))
            parser.report(@1.first_line, "Can't name two objects the same \"" + text_of($1) + "\"");
        parser.set_line(@1.first_line);
        parser.append_id_ref(pooled_text_of($1));
    }
    ;

statement_list
    : statement statement_list { $$ = parser.combine_statements($1, $2); }
    | %empty { $$ = {}; $$.type = Parser::no_return; }
    ;

statement
    : assignment_statement
    | while_statement
    | for_statement
    | if_statement
    | return_statement
    | block
    | object_declaration { $$.type = Parser::no_return; }
    | ';' { $$.type = Parser::no_return; }
    | error {
        parser.report(@1.first_line, "Non valid statement (token:" + text_of($1) + ")");
        yyclearin;
        $$.type = Parser::no_return;
    }
    ;

assignment_statement
    : target ":=" expression ';' { parser.append_command(Parser::command_assign); $$.type = Parser::no_return; }
    | target ';' { parser.append_command(Parser::command_pop); $$.type = Parser::no_return; }
    ;

target
    : IDENTIFIER target_value selector_chain
    | IDENTIFIER { parser.set_line(@1.first_line); parser.append_id_ref(pooled_text_of($1)); }
    ;

/* Reduced right after the identifier of a target with selectors. */
target_value
    : %empty { $$ = {}; parser.set_line(@0.first_line); parser.append_value(pooled_text_of($0)); }
    ;

/* ---- Control flow ---- */

mark
    : %empty { $$ = {}; $$.a = parser.instruction_count(); }
    ;

while_statement
    : while_keyword mark condition mark body {
        parser.append_new<Parser::ImGotoCond>($2.a, Parser::jump_always);
        parser.resolve_label($4.a, $3.a);
        parser.resolve_label(parser.instruction_count(), $3.b);
        $$ = $5;
    }
    | "while" error {
        parser.report(@2.first_line, "while: Expected \"( <test expression> )\"");
        yyclearin;
        $$.type = Parser::no_return;
    }
    ;

while_keyword
    : "while" { parser.set_line(@1.first_line); }
    ;

for_statement
    : "for" for_header body {
        parser.append_new<Parser::ImGotoCond>($2.a, Parser::jump_always);
        parser.set_jump_target(parser.instruction_count(), $2.b);
        parser.close_scope();
        $$ = $3;
    }
    | "for" error {
        parser.report(@2.first_line, "for: Expected (<id> in <expr>)");
        yyclearin;
        $$.type = Parser::no_return;
    }
    ;

for_header
    : '(' for_variable "in" expression ')' {
        const std::string item = text_of($2);
        append_loop_head(parser, $$, item, item + "::list", item + "::iter");
    }
    | '(' for_pair "in" expression ')' {
        const std::string key = text_of($2);
        const std::string entry = key + "::x";
        append_loop_head(parser, $$, entry, key + "::list", key + "::iter");
        append_item_part(parser, key, entry, "key");
        append_item_part(parser, $2.second_text != nullptr ? $2.second_text : "", entry, "value");
    }
    ;

for_variable
    : IDENTIFIER {
        const std::string item = text_of($1);
        parser.open_scope(Parser::scope_block);
        declare_for_variable(parser, @1.first_line, item);
        parser.declare(Parser::object_declaration, item + "::list");
        parser.declare(Parser::object_declaration, item + "::iter");
        parser.append_resize_local();
        parser.append_id_ref(item + "::list");
    }
    ;

for_pair
    : IDENTIFIER ',' IDENTIFIER {
        const std::string key = text_of($1);
        parser.open_scope(Parser::scope_block);
        declare_for_variable(parser, @1.first_line, key);
        declare_for_variable(parser, @1.first_line, text_of($3));
        parser.declare(Parser::object_declaration, key + "::x");
        parser.declare(Parser::object_declaration, key + "::list");
        parser.declare(Parser::object_declaration, key + "::iter");
        parser.append_resize_local();
        parser.append_id_ref(key + "::list");
        $$ = $1;
        $$.second_text = $3.text;
    }
    ;

if_statement
    : if_keyword condition mark body else_jump "else" mark body {
        parser.resolve_label($3.a, $2.a);
        parser.resolve_label($7.a, $2.b);
        parser.resolve_label(parser.instruction_count(), $5.a);
        $$ = parser.combine_statements($4, $8);
    }
    | if_keyword condition mark body else_jump "else" mark if_statement {
        parser.resolve_label($3.a, $2.a);
        parser.resolve_label($7.a, $2.b);
        parser.resolve_label(parser.instruction_count(), $5.a);
        $$ = parser.combine_statements($4, $8);
    }
    | if_keyword condition mark body {
        parser.resolve_label($3.a, $2.a);
        parser.resolve_label(parser.instruction_count(), $2.b);
        $$ = $4;
    }
    | "if" error {
        parser.report(@2.first_line, "if: error in statement");
        yyclearin;
        $$.type = Parser::no_return;
    }
    ;

else_jump
    : %empty {
        $$.a = parser.new_label();
        parser.emit_jump(Parser::jump_always, $$.a);
    }
    ;

if_keyword
    : "if" { parser.set_line(@1.first_line); }
    ;

return_statement
    : return_keyword ';' {
        parser.append_command(Parser::command_push_void);
        $$.type = Parser::void_type;
        $$.a = parser.new_label();
        parser.emit_jump(Parser::jump_always, $$.a);
    }
    | return_keyword expression ';' {
        $$.type = $2.type;
        $$.a = parser.new_label();
        parser.emit_jump(Parser::jump_always, $$.a);
    }
    ;

return_keyword
    : "return" { parser.set_line(@1.first_line); }
    ;

/* ---- Expressions ---- */

expression
    : or_expression { $$ = $1; parser.make_value($$); }
    ;

condition
    : '(' or_expression ')' { $$ = $2; parser.make_condition($$); $$.type = Parser::condition_type; }
    | '(' error ')' {
        parser.report(@1.first_line, "Not a valid test expression");
        yyclearin;
        $$.type = Parser::condition_type;
        $$.a = parser.new_label();
        $$.b = parser.new_label();
    }
    ;

or_expression
    : or_operand "or" mark and_operand {
        parser.resolve_label($3.a, $1.b);
        $$.type = Parser::condition_type;
        $$.a = parser.merge_labels($1.a, $4.a);
        $$.b = $4.b;
    }
    | and_expression
    ;

or_operand
    : or_expression { $$ = $1; parser.make_condition($$); }
    ;

and_expression
    : and_operand "and" mark not_operand {
        parser.resolve_label($3.a, $1.a);
        $$.type = Parser::condition_type;
        $$.a = $4.a;
        $$.b = parser.merge_labels($1.b, $4.b);
    }
    | not_expression
    ;

and_operand
    : and_expression { $$ = $1; parser.make_condition($$); }
    ;

not_expression
    : "not" not_expression {
        $$ = $2;
        if ($2.type == Parser::condition_type) {
            $$.a = $2.b;
            $$.b = $2.a;
        } else {
            const int when_false = parser.new_label();
            const int when_true = parser.new_label();
            parser.emit_jump(Parser::jump_if_true, when_false);
            parser.emit_jump(Parser::jump_always, when_true);
            $$.a = when_true;
            $$.b = when_false;
        }
        $$.type = Parser::condition_type;
    }
    | comparison
    ;

not_operand
    : not_expression { $$ = $1; parser.make_condition($$); }
    ;

/* The left operand of a comparison becomes a value before the right one is
   parsed, so that its code comes first. */
comparison
    : comparison_left "<" sum { append_comparison(parser, $$, $1, $3, 5); }
    | comparison_left "<=" sum { append_comparison(parser, $$, $1, $3, 6); }
    | comparison_left "=" sum { append_comparison(parser, $$, $1, $3, 7); }
    | comparison_left "<>" sum { append_comparison(parser, $$, $1, $3, 10); }
    | comparison_left ">" sum { append_comparison(parser, $$, $1, $3, 9); }
    | comparison_left ">=" sum { append_comparison(parser, $$, $1, $3, 8); }
    | sum
    ;

comparison_left
    : sum { $$ = $1; parser.make_value($$); }
    ;

sum
    : sum_left '+' product_term { append_arithmetic(parser, $$, $1, $3, 0); }
    | sum_left '-' product_term { append_arithmetic(parser, $$, $1, $3, 1); }
    | product
    ;

sum_left
    : sum { $$ = $1; parser.make_value($$); }
    ;

product
    : product_term '*' unary_term { append_arithmetic(parser, $$, $1, $3, 2); }
    | product_term '/' unary_term { append_arithmetic(parser, $$, $1, $3, 3); }
    | product_term '%' unary_term { append_arithmetic(parser, $$, $1, $3, 4); }
    | unary
    ;

product_term
    : product { $$ = $1; parser.make_value($$); }
    ;

unary
    : '-' unary_term { $$ = $2; parser.append_new<Parser::ImUnOp>($2.type, 0); }
    | postfix
    ;

unary_term
    : unary { $$ = $1; parser.make_value($$); }
    ;

postfix
    : postfix_base value_selectors { $$ = $1; $$.type = Parser::object_type; }
    | primary
    ;

postfix_base
    : primary { $$ = $1; parser.make_value($$); }
    ;

value_selectors
    : selector_chain { parser.append_command(Parser::command_deref); }
    ;

selector_chain
    : selectors selector
    ;

selectors
    : selectors selector
    | %empty { $$ = {}; }
    ;

selector
    : '.' IDENTIFIER {
        parser.set_line(@2.first_line);
        parser.append_member(pooled_text_of($2));
        $$.type = Parser::object_type;
    }
    | '.' "number" { append_conversion(parser, $$, @2.first_line, Parser::command_to_number, Parser::number_type); }
    | '.' "string" { append_conversion(parser, $$, @2.first_line, Parser::command_to_string, Parser::string_type); }
    | '.' "boolean" { append_conversion(parser, $$, @2.first_line, Parser::command_to_boolean, Parser::boolean_type); }
    | '.' error { parser.report(@2.first_line, "Expected ID as member reference"); yyclearin; }
    | '(' arguments ')' { parser.append_call($2.a); $$.type = Parser::object_type; }
    ;

arguments
    : argument arguments_rest { $$ = $1; $$.a = $2.a + 1; }
    | %empty { $$ = {}; $$.a = 0; }
    ;

arguments_rest
    : ',' argument arguments_rest { $$ = $1; $$.a = $3.a + 1; }
    | %empty { $$ = {}; $$.a = 0; }
    ;

argument
    : expression { parser.append_command(Parser::command_param); }
    ;

primary
    : '(' or_expression ')' { $$ = $2; }
    | STRING_LITERAL {
        parser.set_line(@1.first_line);
        parser.append_new<Parser::ImConstString>(pooled_text_of($1));
        $$.type = Parser::string_type;
    }
    | NUMBER_LITERAL {
        parser.set_line(@1.first_line);
        parser.append_new<Parser::ImConstNumber>($1.number);
        $$.type = Parser::number_type;
    }
    | BOOLEAN_LITERAL {
        parser.set_line(@1.first_line);
        parser.append_new<Parser::ImConstBoolean>(($1.a & 0xFF) != 0);
        $$.type = Parser::boolean_type;
    }
    | "void" {
        parser.set_line(@1.first_line);
        parser.append_command(Parser::command_push_void);
        $$.type = Parser::void_type;
    }
    | IDENTIFIER {
        parser.set_line(@1.first_line);
        parser.append_value(pooled_text_of($1));
        $$.type = Parser::object_type;
    }
    | "this" {
        if (parser.in_class()) {
            parser.set_line(@1.first_line);
            parser.append_command(Parser::command_push_this);
            $$.type = Parser::object_type;
        } else {
            parser.report(@1.first_line, "\"this\" can only be used from within a class");
        }
    }
    ;

%%

// The token's line is its location; its column goes unused (see YYLLOC_DEFAULT).
int qslex(QSSTYPE* value, QSLTYPE* location, ost::script::Parser& parser) {
    int line = 0;
    int column = 0;
    const int kind = parser.read_token(*value, line, column);
    location->first_line = location->last_line = line;
    return kind;
}

// The generated parser's messages: "syntax error", and "memory exhausted" when the
// parse stack is full.
void qserror(QSLTYPE*, ost::script::Parser& parser, const char* message) {
    const std::string text = message;
    parser.report(text == "memory exhausted" ? "parser stack overflow" : text);
}
