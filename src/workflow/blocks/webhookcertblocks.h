#pragma once

#include "workflow/baseworkflowblock.h"

// The blocks that manage the key pairs signing webhooks, on the key manager
// (tesk::rest::AsymmetricKeyManager) and the rule store of the configuration
// store, both taken from the run's services; without either a block logs the
// missing service and fails. A rule names a pair by its
// "include_webhook_signature.webhook_certificate_id", whether or not its
// signature flag is on. Every block returns true: the outcome reaches the
// definition through the variables named by "error" and "output" (and the
// download reply); a private key never reaches the context. Run's thread.
namespace tesk::workflow {

// Deletes the pair "id" unless a rule names it: "ASYMMETRIC_KEY_IN_USE",
// "ASYMMETRIC_KEY_NOT_FOUND" or "INTERNAL_SERVER_ERROR" into "error" on
// failure, nothing on success.
class DeleteWebhookCertBlock : public BaseWorkflowBlock
{
public:
    explicit DeleteWebhookCertBlock(WorkflowContext& context);
    ~DeleteWebhookCertBlock() override;
    static QString blockName() { return QStringLiteral("DeleteWebhookCert"); }
    bool run() override;
};

// Sends the public key of the pair "id" as the download "public.pem" (200,
// text/plain); "ASYMMETRIC_KEY_NOT_FOUND" into "output", and no reply, when
// there is none.
class DownloadPublicKeyBlock : public BaseWorkflowBlock
{
public:
    explicit DownloadPublicKeyBlock(WorkflowContext& context);
    ~DownloadPublicKeyBlock() override;
    static QString blockName() { return QStringLiteral("DownloadPublicKey"); }
    bool run() override;
};

// Generates a pair named by the "name" of "data" (not trimmed) and writes its
// record into "output"; "ASYMMETRIC_KEY_NAME_IS_EMPTY",
// "ASYMMETRIC_KEY_NAME_IS_EXISTED" (exact comparison) or, when generating or
// storing failed, "INTERNAL_SERVER_ERROR" into "error".
class GenerateWebhookCertBlock : public BaseWorkflowBlock
{
public:
    explicit GenerateWebhookCertBlock(WorkflowContext& context);
    ~GenerateWebhookCertBlock() override;
    static QString blockName() { return QStringLiteral("GenerateWebhookCert"); }
    bool run() override;
};

// Writes the records of every pair, in ascending id order and marked in use
// when a rule names them, into "output".
class GetAllWebhookCertsBlock : public BaseWorkflowBlock
{
public:
    explicit GetAllWebhookCertsBlock(WorkflowContext& context);
    ~GetAllWebhookCertsBlock() override;
    static QString blockName() { return QStringLiteral("GetAllWebhookCerts"); }
    bool run() override;
};

// Writes the record of the pair "id" with the names of the rules that name
// it, in rule order, into "output"; "ASYMMETRIC_KEY_NOT_FOUND" into "error"
// when there is none.
class GetWebhookCertInfoBlock : public BaseWorkflowBlock
{
public:
    explicit GetWebhookCertInfoBlock(WorkflowContext& context);
    ~GetWebhookCertInfoBlock() override;
    static QString blockName() { return QStringLiteral("GetWebhookCertInfo"); }
    bool run() override;
};

} // namespace tesk::workflow
