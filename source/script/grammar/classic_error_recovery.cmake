# Rewrites the parser that bison generated so that its error recovery is the
# classic yacc driver's.
#
# Within three tokens of an error, bison discards a token that cannot be used and
# then goes back to shifting the error token, so one mistake runs the error rules
# (and their reports) again. The classic driver discards the token and tries the
# next one in the same state; the error token is shifted again only once a token
# has been shifted since. The discarding branch is made to go back to reading a
# token in the same state, as the classic driver's does.
#
# Input: GENERATED (bison's output), OUTPUT (the file to compile).

file(READ "${GENERATED}" parser_source)

set(discard_branch_end
"          yychar = TOK_QSEMPTY;
        }
    }

  /* Else will try to reuse lookahead token after shifting the error
     token.  */
  goto yyerrlab1;")

set(classic_discard_branch_end
"          yychar = TOK_QSEMPTY;
        }
      /* Try the next token in the same state: the error token is not shifted
         again until a token has been shifted since the last one.  */
      goto yybackup;
    }

  /* Else will try to reuse lookahead token after shifting the error
     token.  */
  goto yyerrlab1;")

string(FIND "${parser_source}" "${discard_branch_end}" position)
if(position EQUAL -1)
  message(FATAL_ERROR "${GENERATED}: the error recovery of this bison's parser is not the one "
                      "classic_error_recovery.cmake rewrites; the parser would re-shift the error token")
endif()
string(REPLACE "${discard_branch_end}" "${classic_discard_branch_end}" parser_source "${parser_source}")

# Written through a temporary file and renamed, so an interrupted build leaves no
# half-written parser that looks up to date.
file(WRITE "${OUTPUT}.tmp" "${parser_source}")
file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
