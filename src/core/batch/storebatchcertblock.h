#pragma once

#include "workflow/blocks/basevalidaterequestblock.h"

#include <QtCore/QString>
#include <QtCore/QStringList>

#include <functional>
#include <memory>

namespace tesk {
class StreamSignatureGenerator;
}

namespace tesk::core {

// "StoreBatchCert": the signed certificate of the closed batch "input" as a
// streamed reply of two YAML documents ("application/x-yaml;
// charset=utf-8"): the batch, its files and their results, then the
// signature over the exact bytes of the first document and the certificate
// that verifies it. The batch's rule decides whether a certificate is issued
// ("allow_cert"), which configured certificate signs it and how many hours
// it is valid. One chunk per file goes out as the same bytes are signed, so
// the text is never held whole.
//
// Error codes (batchvariables.h) go under the variable "error" names:
// "404" for no batch of that id, the refusal batchStatusRefusal() gives the
// caller (known by the session cookie with its CSRF token, "session_id" or
// the "apikey" header), then "INSTANCE_MISMATCHED", "OPEN",
// "CERT_NOT_ALLOWED", "CERT_NOT_READABLE" (WARNING 2484), "CERT_MISSING"
// and "CERT_INVALID" (the key could not start a signature, WARNING 2485):
// all of these before anything is sent. Once a chunk has gone out,
// "cert_reply_started" is true; a signature that cannot be fed (WARNING
// 2487) or finished (WARNING 2486) then gives "CERT_INVALID" and closes the
// REST channel, so the client sees the body stop before the second
// document. True on every path; false only for a missing service or an
// option that cannot be read.
//
// The private key is read for the signature alone: never logged nor
// written, and freed when the block is done with it. Runs on the run's
// executor thread.
class StoreBatchCertBlock : public workflow::BaseValidateRequestBlock
{
public:
    explicit StoreBatchCertBlock(workflow::WorkflowContext& context);
    ~StoreBatchCertBlock() override;
    static QString blockName() { return QStringLiteral("StoreBatchCert"); }
    bool run() override;

private:
    friend class StoreBatchCertTestAccess;

    // Sends the pending text as one chunk and feeds it to the signature;
    // false (the error set, the channel closed) when the signature refuses it.
    bool sendAndUpdateSignature(bool last);
    // Leaves the code under the error variable.
    bool refuse(const QString& code);

    // Written by the emitter, not yet sent.
    QStringList m_pending;
    // From the start of the stream until the signature is taken.
    std::unique_ptr<StreamSignatureGenerator> m_generator;
    QString m_errorKey;
    bool m_replyStarted = false;
    // Milliseconds since the epoch: the time of the request.
    std::function<qint64()> m_clock;
    // Tests: called after each chunk is sent, before it is signed.
    std::function<void(StreamSignatureGenerator&)> m_chunkSent;
};

} // namespace tesk::core
