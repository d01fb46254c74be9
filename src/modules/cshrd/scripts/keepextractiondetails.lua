-- The code of the smallest priority seen; a tie keeps the earlier one.
local code = smallNumber(ARGV[1]) or 0
local priority = smallNumber(ARGV[2]) or UNKNOWN_PRIORITY
local kept = smallNumber(redis.call('HGET', KEYS[1], EXTRACTED_FILE_DETAILS_PRIORITY))
if kept ~= nil and kept <= priority then
    return 0
end
redis.call('HSET', KEYS[1], EXTRACTED_FILE_DETAILS, integerText(code), EXTRACTED_FILE_DETAILS_PRIORITY,
    integerText(priority))
return 1
