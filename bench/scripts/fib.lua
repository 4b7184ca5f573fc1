-- Recursive calls: call and return, argument passing, a comparison and two
-- additions per call.
function fib(n)
    if n < 2 then
        return n
    end
    return fib(n - 1) + fib(n - 2)
end

print(fib(27))
