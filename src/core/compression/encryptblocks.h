#pragma once

#include "core/compression/abstractencryptblock.h"
#include "workflow/baseworkflowblock.h"

#include <QtCore/QVariantMap>

namespace tesk::core {

// Decides whether a decrypted document's sanitized output is protected
// again with the source's password: follows default when the encryptability
// check in its sanitization form allows "file_type" and "sanitized_file"
// holds text (empty text too); otherwise logs DEBUG 4598 and follows error.
// Runs on the document workflow's thread; does not look for cancellation.
class InitializeEncryptBlock : public AbstractEncryptBlock
{
public:
    explicit InitializeEncryptBlock(workflow::WorkflowContext& context);
    ~InitializeEncryptBlock() override;
    static QString blockName() { return QStringLiteral("InitializeEncrypt"); }
    bool run() override;
};

// Has the first active compression engine (engine type 11, by status key)
// encrypt the sanitized file "encrypt_file" as "file_type" with "password",
// as the one entry of an archive named by the percent-decoded "name", and
// waits "timeout" minutes (at most 35791, none below zero) and 5 seconds
// for the answer. On success keeps the encrypted copy as a stored file and
// makes it the run's sanitized output: "sanitized_file.file_id" and
// "sanitized_file.signature" (its SHA-256) name it, and the variable that
// "true_sanitized_file" names keeps the previous "sanitized_file.file_id".
//
// Every failure (no engine, a refused booking, a kernel error, no answer in
// time, an engine failure, a copy that cannot be kept) sets
// "sanitize_failed" and "encrypt_failed" true and "sanitized_fail_reason"
// (5 timed out, 1 failed here, else the engine's result code), records
// "Encryption Timed Out" or "Encryption Failed" as a failed action of the
// request, and follows error, so an unencrypted copy is never handed on
// as the output. The password is never logged.
//
// Runs on the run's thread; the answer reaches the handler inside the wait
// on that thread.
class EncryptBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit EncryptBlock(workflow::WorkflowContext& context);
    ~EncryptBlock() override;
    static QString blockName() { return QStringLiteral("Encrypt"); }
    bool run() override;

    // Takes the engine's answer ("result", "resource_id").
    void _handleEncryptResult(const QVariantMap& answer);

private:
    // Sets the failure variables and records the failed action.
    void _fail(int reason, const QString& action);

    QString m_dataId;
    bool m_success = false;
    bool m_answered = false;
};

// Closes the encryption step; nothing to do. Always follows default.
class FinalizeEncryptBlock : public workflow::BaseWorkflowBlock
{
public:
    explicit FinalizeEncryptBlock(workflow::WorkflowContext& context);
    ~FinalizeEncryptBlock() override;
    static QString blockName() { return QStringLiteral("FinalizeEncrypt"); }
    bool run() override;
};

} // namespace tesk::core
