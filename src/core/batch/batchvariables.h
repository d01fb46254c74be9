#pragma once

// What the batch blocks, the intake blocks that link files and the batch
// definitions share: the run's variables by fixed name and the error codes
// the definitions turn into replies.

#include <QtCore/QString>

namespace tesk::core {

// The request type of a batch's own scan request.
inline const QString BATCH_REQUEST_TYPE = QStringLiteral("batch");
// The id of the batch being opened (its data id).
inline const QString BATCH_ID_VARIABLE = QStringLiteral("batch_id");
// True when a file was to be linked to a batch that is no longer open.
inline const QString BATCH_ALREADY_CLOSED_VARIABLE = QStringLiteral("batchAlreadyClosed");
// True when the batch asked about has a close callback URL.
inline const QString HAVE_CALLBACK_URL_VARIABLE = QStringLiteral("have_callback_url");
// True once the batch certificate's first chunk has gone out: an error code
// then comes too late for a reply of its own.
inline const QString CERT_REPLY_STARTED_VARIABLE = QStringLiteral("cert_reply_started");

// Error codes left under the blocks' "error" variables.
namespace batcherror {
// No open batch of that id (CheckBatch).
inline const QString NOT_FOUND = QStringLiteral("NOT_FOUND");
// No batch of that id (CancelBatch, CloseBatch, StoreBatchStatus).
inline const QString UNKNOWN = QStringLiteral("404");
inline const QString INSTANCE_MISMATCHED = QStringLiteral("INSTANCE_MISMATCHED");
inline const QString APIKEY_MISSING = QStringLiteral("APIKEY_MISSING");
inline const QString APIKEY_INVALID = QStringLiteral("APIKEY_INVALID");
inline const QString PERMISSION_DENIED = QStringLiteral("PERMISSION_DENIED");
// The client's metadata holds U+0000 (StoreBatchInCacheDb).
inline const QString INVALID_METADATA = QStringLiteral("INVALID_METADATA");
// The registry no longer holds the batch.
inline const QString CLOSED = QStringLiteral("CLOSED");
// Files of the batch are still pending.
inline const QString IN_PROGRESS = QStringLiteral("IN_PROGRESS");
// The batch certificate (StoreBatchCert): the batch is still open; its rule
// issues no certificates; no configured certificate of the rule's name; the
// certificate manager could not read it; its key cannot sign.
inline const QString OPEN = QStringLiteral("OPEN");
inline const QString CERT_NOT_ALLOWED = QStringLiteral("CERT_NOT_ALLOWED");
inline const QString CERT_MISSING = QStringLiteral("CERT_MISSING");
inline const QString CERT_NOT_READABLE = QStringLiteral("CERT_NOT_READABLE");
inline const QString CERT_INVALID = QStringLiteral("CERT_INVALID");
} // namespace batcherror

} // namespace tesk::core
