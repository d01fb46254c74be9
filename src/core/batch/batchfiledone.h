#pragma once

#include "common/foundation/util/verdict.h"

#include <QtCore/QString>

#include <optional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// Counts one finished file of the batch where the database mode keeps its
// batches: the shared cache in database mode 2 (the instance of a hub
// deployment), this instance's registry (tesk::core::Batch) in every other
// mode and when the registry holds no core configuration. Returns the
// batch's files still pending, or Batch::FILE_OF_UNKNOWN_BATCH for a batch
// the keeper does not hold or a shared-cache call that failed. None, with
// WARNING 9172 and nothing counted, in mode 2 without the shared-cache
// client. Any thread.
std::optional<int> countFileDoneInBatch(ServiceRegistry* registry, const QString& batchId, Verdict verdict,
                                        bool blocked);

} // namespace tesk::core
