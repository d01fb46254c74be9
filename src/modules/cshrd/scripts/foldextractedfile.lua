-- Folds a finished extracted file into its parent archive as the archive's
-- completed-workflow handler folds a child in process. The arguments:
--  1 threat found, 2 threat items, 3 sanitization failed, 4 data-leak
--  prevention failed (flags and a count); 5 verdict, 6 its priority,
--  7 allowed flag; 8 blocked reasons (JSON array text); 9 worst data id,
--  10 worst request id, 11 worst count (empty id: the file has no worst
--  child of its own); 12 the file's own suspicious-or-infected count.
local file = KEYS[1]
local record = redis.call('HMGET', file, PARENT_ARCHIVE_DATA_ID, TOTAL_EXTRACTED_COUNT, REQUEST_STATIC)
local parent = record[1]
if not parent or parent == '' then
    return 0
end

if isSet(ARGV[1]) then
    local items = smallNumber(redis.call('HGET', parent, THREAT_ITEMS)) or 0
    redis.call('HSET', parent, THREAT_FOUND, '1', THREAT_ITEMS, integerText(items + (smallNumber(ARGV[2]) or 0)))
end
-- Failures only ever turn true.
if isSet(ARGV[3]) then
    redis.call('HSET', parent, SANITIZE_FAILED, '1')
end
if isSet(ARGV[4]) then
    redis.call('HSET', parent, PREVENT_DATA_LEAK_FAILED, '1')
end
addToField(parent, TOTAL_EXTRACTED_COUNT, record[2])

-- The verdict: a failed or not scanned child counts as its folded verdict.
local verdict = smallNumber(ARGV[5]) or FAILED_VERDICT
local priority = smallNumber(ARGV[6]) or UNKNOWN_PRIORITY
if verdict == FAILED_VERDICT then
    verdict, priority = FOLDED_FAILED_VERDICT, FOLDED_FAILED_PRIORITY
elseif verdict == NOT_SCANNED_VERDICT then
    verdict, priority = FOLDED_NOT_SCANNED_VERDICT, FOLDED_NOT_SCANNED_PRIORITY
end
local childAllowed = isSet(ARGV[7])
local state = redis.call('HMGET', parent, OVERALL_VERDICT, OVERALL_VERDICT_PRIORITY, OVERALL_ALLOWED,
    ARCHIVE_BLOCKED_REASON)
local overall = smallNumber(state[1]) or IN_PROGRESS_VERDICT
local overallPriority = smallNumber(state[2]) or UNKNOWN_PRIORITY
local allowed = (not state[3]) or isSet(state[3])
if not childAllowed and allowed then
    -- The first blocked child decides, whatever the allowed ones said.
    allowed, overall, overallPriority = false, verdict, priority
elseif childAllowed == allowed and priority < overallPriority then
    overall, overallPriority = verdict, priority
end

-- The blocked reasons, each code once, in the order first seen.
local function codesOf(text)
    if not text or text == '' then
        return {}
    end
    local ok, decoded = pcall(cjson.decode, text)
    if not ok or type(decoded) ~= 'table' then
        return {}
    end
    local codes = {}
    for _, code in ipairs(decoded) do
        codes[#codes + 1] = smallNumber(code) or 0
    end
    return codes
end
local reasons = codesOf(state[4])
if not childAllowed then
    for _, code in ipairs(codesOf(ARGV[8])) do
        reasons[#reasons + 1] = code
    end
end
local distinct, seen = {}, {}
for _, code in ipairs(reasons) do
    if not seen[code] then
        seen[code] = true
        distinct[#distinct + 1] = integerText(code)
    end
end
redis.call('HSET', parent, OVERALL_VERDICT, integerText(overall), OVERALL_VERDICT_PRIORITY, integerText(overallPriority),
    OVERALL_ALLOWED, allowed and '1' or '0', ARCHIVE_BLOCKED_REASON, '[' .. table.concat(distinct, ',') .. ']')

-- The request id in the record's "static" object. cjson reads numbers as
-- doubles, so the digits come from the text to keep ids past 2^53 exact.
local function requestIdOf(text)
    if not text then
        return nil
    end
    local ok, decoded = pcall(cjson.decode, text)
    if not ok or type(decoded) ~= 'table' then
        return nil
    end
    local id = decoded[REQUEST_ID]
    if type(id) == 'string' and string.find(id, '^%d+$') then
        return id
    end
    if type(id) ~= 'number' then
        return nil
    end
    local name = string.gsub(REQUEST_ID, '%p', '%%%0')
    return string.match(text, '"' .. name .. '"%s*:%s*(%d+)') or string.format('%.0f', id)
end

-- The worst child: a greater count replaces, an equal one keeps. A leaf file
-- names itself; one whose request id is unknown names nobody.
local worstId, worstRequest, worstCount = ARGV[9], ARGV[10], ARGV[11]
if not worstId or worstId == '' then
    worstId, worstRequest, worstCount = file, requestIdOf(record[3]), ARGV[12]
end
if worstRequest then
    local current = redis.call('HMGET', parent, WORST_DATA_ID, WORST_COUNT)
    if not current[1] or current[1] == '' or compareDigits(digits(worstCount), digits(current[2])) > 0 then
        redis.call('HSET', parent, WORST_DATA_ID, worstId, WORST_REQUEST_ID, digits(worstRequest), WORST_COUNT,
            digits(worstCount))
    end
end

addToField(parent, CHILD_FILES_COMPLETED, '1')
return 1
