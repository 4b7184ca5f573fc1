-- A nested loop of ten million iterations: instruction dispatch, locals,
-- arithmetic, comparisons and branches.
local i = 0
local c = 0
while i < 2500 do
    local j = 0
    while j < 4000 do
        c = c + 1
        j = j + 1
    end
    i = i + 1
end
print(c)
