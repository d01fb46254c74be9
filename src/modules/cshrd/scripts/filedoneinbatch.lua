-- One pending file fewer, never below 0, and its verdict folded in as the
-- in-process batch table folds it: a blocked file's verdict replaces an
-- allowed batch's whatever its severity, an allowed file after a blocked one
-- changes nothing, and otherwise the smaller priority wins (ties keep).
if redis.call('EXISTS', KEYS[1]) == 0 then
    return -1
end
local batch = redis.call('HMGET', KEYS[1], BATCH_PENDING, BATCH_PRIORITY, BATCH_BLOCKED)
local pending = smallNumber(batch[1]) or 0
if pending > 0 then
    pending = pending - 1
end
local batchPriority = smallNumber(batch[2]) or UNKNOWN_PRIORITY
local batchBlocked = isSet(batch[3])

local verdict = smallNumber(ARGV[1]) or IN_PROGRESS_VERDICT
local priority = smallNumber(ARGV[2]) or UNKNOWN_PRIORITY
local blocked = isSet(ARGV[3])

local fields = {BATCH_PENDING, integerText(pending)}
if blocked == batchBlocked then
    if priority < batchPriority then
        table.insert(fields, BATCH_VERDICT)
        table.insert(fields, integerText(verdict))
        table.insert(fields, BATCH_PRIORITY)
        table.insert(fields, integerText(priority))
    end
elseif blocked then
    table.insert(fields, BATCH_BLOCKED)
    table.insert(fields, '1')
    table.insert(fields, BATCH_VERDICT)
    table.insert(fields, integerText(verdict))
    table.insert(fields, BATCH_PRIORITY)
    table.insert(fields, integerText(priority))
end
redis.call('HSET', KEYS[1], unpack(fields))
return pending
