#pragma once

#include "rest/visibility.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QVariant>

namespace tesk::core {

// "FileWebHook": POSTs the result document of the run's file (the variable
// "data_id"), cut to what its rule lets the caller ("session_id", an API key
// or session; none: everyone) see and signed when the rule asks for it, to
// "url" through the webhook delivery service. The delivery's final status
// and retry count are stored under the option "data_id". "prefix" names the
// variable "<prefix>.rule_id" that holds the rule.
//
// run() is always true: an unknown file logs INFO 3704 and sends nothing; a
// delivery service that does not run sends and stores nothing. Option
// exceptions pass. Runs on the run's executor thread; the delivery's two
// callables run later on the service's threads and hold only the scan
// database and a copy of the data id.
class FileWebhookBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FileWebhookBlock(workflow::WorkflowContext& context);
    ~FileWebhookBlock() override;
    static QString blockName() { return QStringLiteral("FileWebHook"); }

    bool run() override;

    // Fills the body with the report and, for a signing rule, the signature
    // header; false, both untouched, when the file's request is not found.
    bool getReport(QByteArray& body, QMap<QString, QVariant>& headers);
    // The caller's level under the run's rule, never below 1. A rule that
    // cannot be read (no rule store, a rule gone since) grants only 1.
    rest::Visibility getVisibility();
    // Queues the delivery; nothing happens when the service is not there or
    // not running.
    void response(const QString& dataId, const QString& url, QByteArray&& body, QMap<QString, QVariant>&& headers);
};

} // namespace tesk::core
