#pragma once

// What the file and the batch webhooks and the replay of unfinished
// callbacks share: the rule that decides what a body shows and whether it is
// signed, the signature, the file's report, and the queueing of a JSON
// delivery whose outcome is stored on the request or batch it reports.

#include "rest/rule.h"
#include "rest/visibility.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::workflow {
class WorkflowContext;
}

namespace tesk::core {

class ScanDb;
struct ScanRequest;
class WebhookResponser;

namespace webhookdelivery {

// The rule under the id; none when the registry holds no rule store or the
// rule is gone (the store then answers the empty record, id 0).
std::optional<rest::Rule> ruleOf(ServiceRegistry* registry, quint64 id);

// Adds the "digital_signature" header, and after a failed signing replaces
// the body by the error object, when the rule asks for signed webhooks; a
// rule that cannot be read asks for nothing. Caller's thread.
void signForRule(ServiceRegistry* registry, quint64 ruleId, QByteArray& body, QMap<QString, QVariant>& headers);

// The level the rule grants the roles, never below 1; a rule that cannot be
// read (no rule store, a rule gone since) grants only 1.
rest::Visibility visibilityFor(ServiceRegistry* registry, quint64 ruleId, const QStringList& roles);

// The result document of the file request (with the first 50 children) cut
// to level, as compact JSON, and the signature header when the request's
// rule asks for it. The context's services serve the building. Caller's
// thread.
QByteArray fileReport(const workflow::WorkflowContext& context, const ScanRequest& request, rest::Visibility level,
                      QMap<QString, QVariant>& headers);

// Queues the POST of the body to the URL, starting from retryCount (0 for a
// first delivery, the stored count of a replay). The retry count and the
// final status are stored on the request or batch of the data id: the two
// callables hold the scan database and a copy of the id only, and run on
// the responder's threads. Nothing happens when the responder does not run;
// both services must be given and outlive the delivery (the core stops the
// responder first).
void deliver(ScanDb& scans, WebhookResponser& responder, const QString& dataId, const QString& url, QByteArray&& body,
             QMap<QString, QVariant>&& headers, int retryCount = 0);

} // namespace webhookdelivery

} // namespace tesk::core
