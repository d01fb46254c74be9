-- The file limit first, then the size limit, as the archive blocks check
-- them in process; nothing is written.
local counters = redis.call('HMGET', KEYS[1], ALL_LEVELS_ARCHIVE_NUMBER, ALL_LEVELS_ARCHIVE_SIZE)
local files, bytes = digits(ARGV[1]), digits(ARGV[2])
local maxFiles, maxBytes = digits(ARGV[3]), digits(ARGV[4])

if files ~= '0' then
    local total = addDigits(digits(counters[1]), files)
    if exceedsU64(total) or compareDigits(maxFiles, total) < 0 then
        return smallNumber(ARGV[5])
    end
end
if bytes ~= '0' then
    local total = addDigits(digits(counters[2]), bytes)
    if exceedsU64(total) or compareDigits(total, maxBytes) >= 0 then
        return smallNumber(ARGV[6])
    end
end
return 0
