/*
 * Gives tests a way to the replay's two hooks, its database mode and its step for sanitized files.
 * The hooks are plain functions called from the replay's own thread, so watch() has to come before
 * start().
 */
#pragma once

#include "core/scandb/scanrequest.h"
#include "core/webhook/incompletedrequestresponser.h"

#include <QtCore/QString>
#include <QtCore/QVariantList>

#include <functional>

namespace tesk::core {

class InCompletedRequestResponserTestAccess
{
public:
    static void watch(InCompletedRequestResponser& replay, std::function<void(const QString&, bool)> groups,
                      std::function<void(const ScanRequest&)> records)
    {
        replay.groupLoaded = std::move(groups);
        replay.recordSent = std::move(records);
    }
    static DbModeType dbMode(const InCompletedRequestResponser& replay) { return replay.dbMode; }
    static void replaySanitized(InCompletedRequestResponser& replay, const QVariantList& entries)
    {
        replay._handleInCompletedSanitizedCallback(entries);
    }
};

} // namespace tesk::core
