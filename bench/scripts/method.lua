-- One million method calls on an object, each reading and writing a field of
-- the object.
local Counter = {}
Counter.__index = Counter

function Counter.new()
    return setmetatable({ n = 0 }, Counter)
end

function Counter:step()
    self.n = self.n + 1
end

local c = Counter.new()
local i = 0
while i < 1000000 do
    c:step()
    i = i + 1
end
print(c.n)
