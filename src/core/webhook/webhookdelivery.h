#pragma once

// What the file and the batch webhooks share: the rule that decides whether
// a body is signed, the signature, and the queueing of a JSON delivery whose
// outcome is stored on the request or batch it reports.

#include "rest/rule.h"

#include <QtCore/QByteArray>
#include <QtCore/QMap>
#include <QtCore/QString>
#include <QtCore/QVariant>

#include <optional>

namespace tesk {
class ServiceRegistry;
}

namespace tesk::core {

class ScanDb;
class WebhookResponser;

namespace webhookdelivery {

// The rule under the id; none when the registry holds no rule store or the
// rule is gone (the store then answers the empty record, id 0).
std::optional<rest::Rule> ruleOf(ServiceRegistry* registry, quint64 id);

// Adds the "digital_signature" header, and after a failed signing replaces
// the body by the error object, when the rule asks for signed webhooks; a
// rule that cannot be read asks for nothing. Caller's thread.
void signForRule(ServiceRegistry* registry, quint64 ruleId, QByteArray& body, QMap<QString, QVariant>& headers);

// Queues the POST of the body to the URL, starting from retry count 0. The
// retry count and the final status are stored on the request or batch of
// the data id: the two callables hold the scan database and a copy of the
// id only, and run on the responder's threads. Nothing happens when the
// responder does not run; both services must be given and outlive the
// delivery (the core stops the responder first).
void deliver(ScanDb& scans, WebhookResponser& responder, const QString& dataId, const QString& url, QByteArray&& body,
             QMap<QString, QVariant>&& headers);

} // namespace webhookdelivery

} // namespace tesk::core
