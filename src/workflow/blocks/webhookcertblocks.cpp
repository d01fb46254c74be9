/*
 * Manages the key pairs for webhooks on behalf of a workflow: delete, download the public key,
 * generate, list and describe. Each run() reads its options, fetches the key manager and returns
 * false if a service it needs is missing; every other outcome returns true and is told through a
 * context variable or the reply. Three blocks also read the rules, because a pair's use is not
 * taken from the key manager but worked out from the certificate ids in the rules. In those ids 0
 * means that the rule names no pair.
 */
#include "workflow/blocks/webhookcertblocks.h"

#include "rest/asymmetrickeymanager.h"
#include "rest/configdb.h"
#include "rest/rule.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QList>
#include <QtCore/QSet>

#include <functional>
#include <optional>

namespace tesk::workflow {

namespace {

const QString ID_OPTION = QStringLiteral("id");
const QString DATA_OPTION = QStringLiteral("data");
const QString ERROR_OPTION = QStringLiteral("error");

// These texts are the values a definition finds in its variables, so changing one changes what
// definitions must compare with.
const QString IN_USE = QStringLiteral("ASYMMETRIC_KEY_IN_USE");
const QString NOT_FOUND = QStringLiteral("ASYMMETRIC_KEY_NOT_FOUND");
const QString NAME_IS_EMPTY = QStringLiteral("ASYMMETRIC_KEY_NAME_IS_EMPTY");
const QString NAME_IS_EXISTED = QStringLiteral("ASYMMETRIC_KEY_NAME_IS_EXISTED");
const QString INTERNAL_ERROR = QStringLiteral("INTERNAL_SERVER_ERROR");

const QString FILE_NAME = QStringLiteral("public.pem");
const QString DISPOSITION_FORMAT = QStringLiteral("attachment; filename=\"%1\"");

// Shared by the blocks that work on one pair. Only a reference is accepted, so the id has to come
// from a variable and cannot be written into the definition.
void declareKeyId(BaseWorkflowBlock& block)
{
    block.addBlockOption(ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
}

// The pair id the option names; 0 (no pair) for a value that is no whole,
// non-negative number.
quint64 keyIdOption(BaseWorkflowBlock& block)
{
    // The value is parsed as decimal text: 12 gives 12, while 2.5 gives 0.
    return entityIdOf(block.getBlockOptionValue(ID_OPTION));
}

// The rules of the configuration store, read once; none without the store
// (logged by the caller's lookup) or its rule store (handed to logMissing).
std::optional<QList<rest::Rule>> rulesOf(rest::ConfigDb* configDb,
                                         const std::function<void(const QString&)>& logMissing)
{
    if (!configDb)
        return std::nullopt;
    auto* rules = entityStore<rest::RuleFeature>(configDb, rest::RULE);
    if (!rules) {
        logMissing(QString::fromLatin1(rest::RuleFeature::staticMetaObject.className()));
        return std::nullopt;
    }
    // An empty list is still a value: without any rules the blocks carry on, and only nullopt
    // makes them fail.
    return rules->getRules();
}

} // namespace

DeleteWebhookCertBlock::DeleteWebhookCertBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareKeyId(*this);
    // The second argument names the option that holds the variable's name; without it, the option
    // is the one run() reads as OUTPUT_OPTION.
    declareVariableName(*this, ERROR_OPTION);
}

DeleteWebhookCertBlock::~DeleteWebhookCertBlock() = default;

bool DeleteWebhookCertBlock::run()
{
    const QString error = getBlockOptionValue(ERROR_OPTION).toString();
    const quint64 id = keyIdOption(*this);
    // Both services are looked up before either is tested, so one run logs everything that is
    // missing.
    auto* keys = requiredService<rest::AsymmetricKeyManager>(blockName());
    const auto rules = rulesOf(requiredService<rest::ConfigDb>(blockName()),
                              [this](const QString& service) { logMissingService(blockName(), service); });
    if (!keys || !rules)
        return false;
    for (const rest::Rule& rule : *rules) {
        // The test for 0 matters because an unreadable id also becomes 0: without it, such an id
        // would match the first rule that has no certificate and be reported as in use.
        if (rule.webhookCertificateId != 0 && rule.webhookCertificateId == id) {
            // Leaves before the deletion, so a pair that a rule names stays untouched.
            m_context.insert(error, IN_USE);
            return true;
        }
    }
    QString failure;
    // The key manager's own text is handed on unchanged; on success the error variable is not
    // written.
    if (!keys->deleteAsymmetricKey(id, failure))
        m_context.insert(error, failure);
    return true;
}

DownloadPublicKeyBlock::DownloadPublicKeyBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
    declareKeyId(*this);
}

DownloadPublicKeyBlock::~DownloadPublicKeyBlock() = default;

bool DownloadPublicKeyBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const quint64 id = keyIdOption(*this);
    auto* keys = requiredService<rest::AsymmetricKeyManager>(blockName());
    if (!keys)
        return false;
    const QString publicKey = keys->getPublicKey(id);
    // An empty key is how a missing pair shows here. The code goes into the output variable, as
    // this block declares no error variable.
    if (publicKey.isEmpty()) {
        m_context.insert(output, NOT_FOUND);
        return true;
    }
    // On this path the reply is the whole result and the output variable stays unwritten, so a
    // definition can tell the two outcomes apart by that variable.
    sendRestMessage(200, publicKey.toUtf8().toStdString(), true,
                    {{QStringLiteral("Content-Type"), QStringLiteral("text/plain")},
                     {QStringLiteral("Content-Disposition"), DISPOSITION_FORMAT.arg(FILE_NAME)}});
    return true;
}

GenerateWebhookCertBlock::GenerateWebhookCertBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(DATA_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    declareVariableName(*this, ERROR_OPTION);
    declareVariableName(*this);
}

GenerateWebhookCertBlock::~GenerateWebhookCertBlock() = default;

bool GenerateWebhookCertBlock::run()
{
    const QVariantMap data = getBlockOptionValue(DATA_OPTION).toMap();
    const QString error = getBlockOptionValue(ERROR_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* keys = requiredService<rest::AsymmetricKeyManager>(blockName());
    if (!keys)
        return false;
    // A map without "name" yields an empty text too, so a missing and an empty name get the same
    // code.
    const QString name = data.value(QStringLiteral("name")).toString();
    if (name.isEmpty()) {
        m_context.insert(error, NAME_IS_EMPTY);
        return true;
    }
    // Checked before generating, so a taken name costs no new key. As case counts, "Hook" and
    // "hook" can exist side by side.
    if (keys->getAsymmetricKeyNames().contains(name, Qt::CaseSensitive)) {
        m_context.insert(error, NAME_IS_EXISTED);
        return true;
    }
    // The manager signals failure by an empty record, so exactly one of the two variables is
    // written below.
    const QVariantMap record = keys->generateAsymmetricKey(name);
    // A failed generation is an error of ours, never an empty success.
    if (record.isEmpty())
        m_context.insert(error, INTERNAL_ERROR);
    else
        m_context.insert(output, record);
    return true;
}

GetAllWebhookCertsBlock::GetAllWebhookCertsBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
}

GetAllWebhookCertsBlock::~GetAllWebhookCertsBlock() = default;

bool GetAllWebhookCertsBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* keys = requiredService<rest::AsymmetricKeyManager>(blockName());
    const auto rules = rulesOf(requiredService<rest::ConfigDb>(blockName()),
                              [this](const QString& service) { logMissingService(blockName(), service); });
    if (!keys || !rules)
        return false;
    // Gathered once for the whole list, so that the rules need not be searched again for each
    // pair. Rules with the ids 0, 5, 5 and 9 give the set {5, 9}.
    QSet<unsigned long long> used;
    for (const rest::Rule& rule : *rules) {
        if (rule.webhookCertificateId != 0)
            used.insert(rule.webhookCertificateId);
    }
    m_context.insert(output, keys->getAllAsymmetricKeys(used));
    return true;
}

GetWebhookCertInfoBlock::GetWebhookCertInfoBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareKeyId(*this);
    declareVariableName(*this, ERROR_OPTION);
    declareVariableName(*this);
}

GetWebhookCertInfoBlock::~GetWebhookCertInfoBlock() = default;

bool GetWebhookCertInfoBlock::run()
{
    const QString error = getBlockOptionValue(ERROR_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const quint64 id = keyIdOption(*this);
    auto* keys = requiredService<rest::AsymmetricKeyManager>(blockName());
    if (!keys)
        return false;
    // Looked up before the rules, so an unknown id is answered even when the rule store is
    // missing.
    QVariantMap record = keys->getAsymmetricKeyById(id);
    if (record.isEmpty()) {
        m_context.insert(error, NOT_FOUND);
        return true;
    }
    const auto rules = rulesOf(requiredService<rest::ConfigDb>(blockName()),
                              [this](const QString& service) { logMissingService(blockName(), service); });
    if (!rules)
        return false;
    // Keeps one entry per matching rule, so two rules of the same name appear twice.
    QStringList usedBy;
    for (const rest::Rule& rule : *rules) {
        if (rule.webhookCertificateId == id)
            usedBy.append(rule.name);
    }
    // Both entries come from the same list and cannot disagree: rules "A" and "C" give true with
    // ["A", "C"], no match gives false with an empty list.
    record.insert(QStringLiteral("in_usage"), !usedBy.isEmpty());
    record.insert(QStringLiteral("used_by_rule"), usedBy);
    m_context.insert(output, record);
    return true;
}

} // namespace tesk::workflow
