-- One more pending file of an open batch.
if redis.call('EXISTS', KEYS[1]) == 0 then
    return 0
end
local open = redis.call('HGET', KEYS[1], BATCH_OPEN)
if open == '0' or open == 'false' then
    return 0
end
local pending = smallNumber(redis.call('HGET', KEYS[1], BATCH_PENDING)) or 0
redis.call('HSET', KEYS[1], BATCH_PENDING, integerText(pending + 1), BATCH_HAS_FILES, '1')
return LINKED_TO_BATCH
