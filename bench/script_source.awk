# Writes one generated program twice, as a script source (file `qsf`) and as Lua 5.1
# (file `lua`), function for function and line for line: 1,136 functions of 44 lines,
# each with parameters, six locals, arithmetic, branches on comparisons, a string
# constant, a loop and a call of the function before it; about 50,000 lines in all.
# `functions` sets another number of functions, for a small program.
#
#   awk -v qsf=OUT.qsf -v lua=OUT.lua [-v functions=N] -f bench/script_source.awk
BEGIN {
    if (functions == "") functions = 1136
    print "// A generated script: many small functions, locals, branches, loops and calls." > qsf
    print "import print;" > qsf
    print "" > qsf
    print "-- A generated script: many small functions, locals, branches, loops and calls." > lua
    print "" > lua
    for (f = 0; f < functions; f++) {
        printf "function_%d(first_%d, second_%d) {\n", f, f, f > qsf
        printf "function function_%d(first_%d, second_%d)\n", f, f, f > lua
        for (k = 0; k < 6; k++) {
            printf "    object value_%d_%d;\n", f, k > qsf
            printf "    local value_%d_%d\n", f, k > lua
        }
        for (k = 0; k < 6; k++) {
            printf "    value_%d_%d := first_%d * %d + second_%d - %d;\n", f, k, f, k + 1, f, f % 97 > qsf
            printf "    value_%d_%d = first_%d * %d + second_%d - %d\n", f, k, f, k + 1, f, f % 97 > lua
        }
        for (k = 0; k < 5; k++) {
            printf "    if (value_%d_%d < value_%d_%d) {\n", f, k, f, k + 1 > qsf
            printf "        value_%d_%d := value_%d_%d + %d;\n", f, k, f, k + 1, k > qsf
            printf "    } else {\n" > qsf
            printf "        value_%d_%d := value_%d_%d - \"text %d\";\n", f, k, f, k + 1, f > qsf
            printf "    }\n" > qsf
            printf "    if value_%d_%d < value_%d_%d then\n", f, k, f, k + 1 > lua
            printf "        value_%d_%d = value_%d_%d + %d\n", f, k, f, k + 1, k > lua
            printf "    else\n" > lua
            printf "        value_%d_%d = value_%d_%d - \"text %d\"\n", f, k, f, k + 1, f > lua
            printf "    end\n" > lua
        }
        printf "    while (value_%d_0 < 100) {\n", f > qsf
        printf "        value_%d_0 := value_%d_0 + value_%d_1;\n", f, f, f > qsf
        printf "    }\n" > qsf
        printf "    while value_%d_0 < 100 do\n", f > lua
        printf "        value_%d_0 = value_%d_0 + value_%d_1\n", f, f, f > lua
        printf "    end\n" > lua
        if (f > 0) {
            printf "    return function_%d(value_%d_2, value_%d_3) + value_%d_4 + value_%d_5;\n", f - 1, f, f, f, f > qsf
            printf "    return function_%d(value_%d_2, value_%d_3) + value_%d_4 + value_%d_5\n", f - 1, f, f, f, f > lua
        } else {
            printf "    return value_%d_4 + value_%d_5;\n", f, f > qsf
            printf "    return value_%d_4 + value_%d_5\n", f, f > lua
        }
        print "}" > qsf
        print "" > qsf
        print "end" > lua
        print "" > lua
    }
}
