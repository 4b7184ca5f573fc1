# Rewrites the parser that bison generated so that a reduction by a rule of one
# symbol without an action of its own (`sum: product`, `statement: block`) only
# changes the state on top of the stack.
#
# Such a reduction pops the symbol and pushes its value and location back as they
# were ($$ = $1 and @$ = @1), then moves to the state that the goto table gives.
# An expression's chain of precedence levels is made of these rules, so most of a
# parse's reductions are of this kind. The shortcut takes the same state, leaves
# the same value and location on the stacks and records the same location for
# error recovery; the automaton and the order of every action are unchanged.
#
# Input: GENERATED (the parser to rewrite), OUTPUT (the file to compile).

cmake_policy(VERSION 3.25)

file(READ "${GENERATED}" parser_source)

function(require_text text what)
  string(FIND "${parser_source}" "${text}" position)
  if(position EQUAL -1)
    message(FATAL_ERROR "${GENERATED}: ${what} is not where chain_rule_shortcut.cmake expects it; "
                        "this bison's parser is not the one it rewrites")
  endif()
endfunction()

string(REGEX MATCH "#define YYNRULES  *([0-9]+)" rule_count_line "${parser_source}")
if(NOT rule_count_line)
  message(FATAL_ERROR "${GENERATED}: no YYNRULES; this bison's parser is not the one chain_rule_shortcut.cmake rewrites")
endif()
set(rule_count "${CMAKE_MATCH_1}")

# The rules with an action are the cases of the reduction's switch, from the
# switch up to its default.
set(switch_start "  YY_REDUCE_PRINT (yyn);\n  switch (yyn)\n    {\n")
set(switch_end "\n      default: break;\n    }")
require_text("${switch_start}" "the switch of rule actions")
require_text("${switch_end}" "the end of the switch of rule actions")
string(FIND "${parser_source}" "${switch_start}" actions_begin)
string(FIND "${parser_source}" "${switch_end}" actions_end)
math(EXPR actions_length "${actions_end} - ${actions_begin}")
string(SUBSTRING "${parser_source}" ${actions_begin} ${actions_length} actions)
string(REGEX MATCHALL "\n  case [0-9]+:" action_cases "${actions}")
set(rules_with_actions "")
foreach(action_case IN LISTS action_cases)
  string(REGEX MATCH "[0-9]+" rule "${action_case}")
  list(APPEND rules_with_actions ${rule})
endforeach()
if(NOT rules_with_actions)
  message(FATAL_ERROR "${GENERATED}: the switch of rule actions holds no case")
endif()

set(flags "")
foreach(rule RANGE 0 ${rule_count})
  if(rule IN_LIST rules_with_actions)
    string(APPEND flags "  true, /* ${rule} */\n")
  else()
    string(APPEND flags "  false,\n")
  endif()
endforeach()

set(parser_start "int\nyyparse (")
require_text("${parser_start}" "the parser function")
string(REPLACE "${parser_start}"
"/* Whether each rule has an action of its own; for the others the value of the
   rule is that of its first symbol.  */
static const bool yy_rule_has_action[YYNRULES + 1] =
{
${flags}};

${parser_start}" parser_source "${parser_source}")

set(reduce_start "yyreduce:\n  /* yyn is the number of a rule to reduce with.  */\n  yylen = yyr2[yyn];")
require_text("${reduce_start}" "the start of a reduction")
string(REPLACE "${reduce_start}"
"yyreduce:
  /* A rule of one symbol without an action: its value and location are those of
     the symbol, which stay on their stacks; only the state on top changes.  */
  if (yyr2[yyn] == 1 && !yy_rule_has_action[yyn])
    {
      yyerror_range[1] = *yylsp;
      {
        const int yylhs = yyr1[yyn] - YYNTOKENS;
        const int yyi = yypgoto[yylhs] + yyssp[-1];
        yystate = (0 <= yyi && yyi <= YYLAST && yycheck[yyi] == yyssp[-1]
                   ? yytable[yyi]
                   : yydefgoto[yylhs]);
      }
      goto yysetstate;
    }

  /* yyn is the number of a rule to reduce with.  */
  yylen = yyr2[yyn];" parser_source "${parser_source}")

# Written through a temporary file and renamed, so an interrupted build leaves no
# half-written parser that looks up to date.
file(WRITE "${OUTPUT}.tmp" "${parser_source}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
