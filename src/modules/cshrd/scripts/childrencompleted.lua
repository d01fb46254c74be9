-- -1 when the archive has no record: a cache that lost it cannot say its
-- members are done.
if redis.call('EXISTS', KEYS[1]) == 0 then
    return -1
end
local counts = redis.call('HMGET', KEYS[1], CHILD_FILES_COMPLETED, DIRECT_CHILD_EXTRACTED_FILES)
if compareDigits(digits(counts[1]), digits(counts[2])) >= 0 then
    return 1
end
return 0
