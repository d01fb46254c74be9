#pragma once

#include <QtCore/QString>

// The core's scan settings: the path of their object in the configuration
// store and the key of the scan queue's capacity.
namespace tesk::rest::scansetting {

inline const QString PATH = QStringLiteral("/admin/config/scan");
inline const QString MAX_QUEUE_PER_AGENT = QStringLiteral("max_queue_per_agent");

// What a first start stores: a queue of 500 requests. Without it the queue
// would count as full and every upload would be refused.
inline const QString DEFAULT_SETTINGS = QStringLiteral("{ \"max_queue_per_agent\": 500 }");

} // namespace tesk::rest::scansetting
