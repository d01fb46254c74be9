#pragma once

#include "workflow/baseworkflowblock.h"

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

// "SanitizedWebHook": delivers the outcome of sanitization of the file
// "data_id" to "url" through the sanitized-file upload responder; the
// delivery's retry count and final status are stored as the file's
// sanitized-callback values. run() is doSanitizationWebhook() with retry
// count 0. Option exceptions pass. Runs on the run's executor thread.
class SanitizedWebHookBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit SanitizedWebHookBlock(workflow::WorkflowContext& context);
    ~SanitizedWebHookBlock() override;
    static QString blockName() { return QStringLiteral("SanitizedWebHook"); }

    bool run() override;

    // The file's request gives the outcome, its headers "dataid" and
    // "sanitization-result", and "sanitized-file-hash" (empty without an
    // uploaded file or for a request that skipped hashing; absent once the
    // output was removed from the store). A "Sanitized" or "Sanitized
    // Partially" file whose output is stored goes as the body, with its
    // type, length and percent-encoded name; every other outcome is a POST
    // without body. retryCount is the delivery's start value (the stored
    // count of a replay).
    //
    // False, with INFO 4519, when the data id has no request (or the
    // registry no scan database). True otherwise, also when nothing was
    // sent: an output that cannot be opened (ERROR 4520 with its path; an
    // output kept on network storage is not opened here), a missing store or
    // responder, or a responder that does not run. Never waits for the
    // delivery; any thread. The file opened belongs to the responder once it
    // accepted it and is closed here otherwise.
    static bool doSanitizationWebhook(ServiceRegistry* registry, QString url, QString dataId,
                                      unsigned short retryCount);
};

} // namespace tesk::core
