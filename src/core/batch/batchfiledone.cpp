#include "core/batch/batchfiledone.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/serviceregistry.h"
#include "core/batch/batch.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "core/logcategory.h"
#include "core/sharedcache/redismanager.h"

namespace tesk::core {

std::optional<int> countFileDoneInBatch(ServiceRegistry* registry, const QString& batchId, Verdict verdict,
                                        bool blocked)
{
    const auto* config = registry ? registry->get<CoreConfigLoader>() : nullptr;
    if (!config || dbModeType(config->getDBMode()) != DbModeType::Instance)
        return Batch::fileDoneInBatch(batchId, verdict, blocked);
    auto* cache = registry->get<RedisManager>();
    if (!cache) {
        TESK_LOG(Log::WARNING, 9172, workflowLogCategory(),
                 QStringLiteral("Cannot report the finished file to batch \"%1\": the shared cache that keeps the "
                                "batches of database mode 2 is not available")
                     .arg(batchId));
        return std::nullopt;
    }
    return cache->fileDoneInBatch(batchId, verdict, blocked);
}

} // namespace tesk::core
