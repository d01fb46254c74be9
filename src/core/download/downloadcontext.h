#pragma once

#include "core/download/downloadresource.h"

#include "common/foundation/network/outboundpolicy.h"

#include <QtCore/QMetaObject>
#include <QtCore/QMetaType>

#include <memory>

class QNetworkReply;
class QTimer;

namespace tesk::core {

// The engine's record of one download: created by download(), touched only on
// the engine thread from then on, and freed by the engine when the download
// ends. Owns its timers (deleted later on that thread), not the reply, which
// the network manager owns, nor the caller's resource.
struct BaseDownloadContext
{
    QString dataId;
    // The caller's options with the defaults written in at each attempt.
    BaseDownloadOptions options;
    // Milliseconds since the epoch when download() was called.
    qint64 startTime = 0;
    // Reply of the current attempt; null between attempts.
    QNetworkReply* reply = nullptr;
    BaseDownloadResource* resource = nullptr;
    // The caller's share of what holds the resource and the file; dropped
    // with the context, after the file was closed.
    std::shared_ptr<void> owner;
    int redirectCount = 0;
    int retryCount = 0;
    // Made by the first attempt and shared by all.
    QTimer* stallTimer = nullptr;
    // Overall timer of the latest attempt; null while no time-out is set.
    QTimer* timeoutTimer = nullptr;
    QMetaObject::Connection stallConnection;
    // Progress mark of the stall timer; 0 again at every attempt.
    qint64 lastProgress = 0;
    // The size is the 0 that an answer other than 200 set; a redirect
    // followed makes it unknown again.
    bool sizeFromOtherAnswer = false;
    // The outbound policy's answer for the address being fetched: given by
    // download() on the caller's thread for the first address, so that a
    // slow name holds up only its caller, and on the engine thread for each
    // redirect target; the restarts of an address reuse it.
    OutboundTarget target;
};

} // namespace tesk::core

Q_DECLARE_METATYPE(tesk::core::BaseDownloadContext*)
