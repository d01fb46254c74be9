-- Helpers of every script, after the wire names and before the body.
-- Counters, sizes and limits are unsigned 64-bit decimal texts; Lua's numbers
-- are doubles, so those are added and compared as digit strings to stay exact.

local U64_MAX = '18446744073709551615'

-- The value's decimal digits without leading zeros: '0' for a missing value
-- or a text that is no unsigned number.
local function digits(value)
    local text = tostring(value or '')
    if not string.find(text, '^%d+$') then
        return '0'
    end
    text = string.gsub(text, '^0+', '')
    if text == '' then
        return '0'
    end
    return text
end

-- -1, 0 or 1 as a is less than, equal to or greater than b (both digits()).
local function compareDigits(a, b)
    if #a ~= #b then
        return #a < #b and -1 or 1
    end
    if a == b then
        return 0
    end
    return a < b and -1 or 1
end

local function addDigits(a, b)
    local sum = {}
    local carry = 0
    local i, j = #a, #b
    while i > 0 or j > 0 or carry > 0 do
        local place = carry
        if i > 0 then
            place = place + string.byte(a, i) - 48
            i = i - 1
        end
        if j > 0 then
            place = place + string.byte(b, j) - 48
            j = j - 1
        end
        sum[#sum + 1] = string.char(48 + place % 10)
        carry = math.floor(place / 10)
    end
    return string.reverse(table.concat(sum))
end

local function exceedsU64(text)
    return compareDigits(text, U64_MAX) > 0
end

-- Adds the amount to an unsigned 64-bit counter field; a sum past the range
-- stays at its largest value.
local function addToField(key, field, amount)
    local total = addDigits(digits(redis.call('HGET', key, field)), digits(amount))
    if exceedsU64(total) then
        total = U64_MAX
    end
    redis.call('HSET', key, field, total)
    return total
end

-- A small signed number (a count, a verdict, a priority): nil when absent
-- or not a number.
local function smallNumber(value)
    local number = tonumber(value)
    if number == nil then
        return nil
    end
    return math.floor(number)
end

local function integerText(number)
    return string.format('%d', number)
end

-- A flag as the callers send it ("1"/"0") or the module writes it
-- ("true"/"false").
local function isSet(value)
    if value == 'true' then
        return true
    end
    local number = tonumber(value)
    return number ~= nil and number ~= 0
end
