#include "core/engines/handlescanprefblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/thread/ownerthreadcall.h"
#include "common/foundation/util/secretmask.h"
#include "common/foundation/util/jsonutils.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/handlescanpref_p.h"
#include "core/logcategory.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "schemaconfig/schemadb.h"

namespace tesk::core {

namespace handlescanpref {

using tesk::workflow::BlockOption;

const QString PREF_SCHEMA_VERSION_OPTION = QStringLiteral("prefschemaversion");
const QString ENGINE_CONFIG_OPTION = QStringLiteral("engineconfig");
const QString ENGINE_INTERFACE_VERSION_OPTION = QStringLiteral("engineinterfaceversion");
const QString DLP_ENGINE_PREFIX = QStringLiteral("dlp");
const QString DS_ENGINE_PREFIX = QStringLiteral("ds");
// The kernel's time-out for one conversion, in milliseconds.
constexpr quint64 CONVERSION_TIMEOUT = 120000;

} // namespace handlescanpref

HandleScanPrefBlock::HandleScanPrefBlock(tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace handlescanpref;
    addBlockOption(enginekernel::ENGINE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(PREF_SCHEMA_VERSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(ENGINE_CONFIG_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    addBlockOption(ENGINE_INTERFACE_VERSION_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Number);
}

HandleScanPrefBlock::HandleScanPrefBlock(const QString& engineId, const QString& prefSchemaVersion,
                                         const QString& engineConfig, const int& engineInterfaceVersion,
                                         tesk::workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
    , engineId(engineId)
    , prefSchemaVersion(prefSchemaVersion)
    , engineConfig(engineConfig)
    , engineInterfaceVersion(engineInterfaceVersion)
{
}

HandleScanPrefBlock::~HandleScanPrefBlock() = default;

bool HandleScanPrefBlock::run()
{
    using namespace handlescanpref;
    // An optional option the definition does not give reads as invalid: "" and 0.
    engineId = getBlockOptionValue(enginekernel::ENGINE_OPTION).toString();
    prefSchemaVersion = getBlockOptionValue(PREF_SCHEMA_VERSION_OPTION).toString();
    engineConfig = getBlockOptionValue(ENGINE_CONFIG_OPTION).toString();
    engineInterfaceVersion = getBlockOptionValue(ENGINE_INTERFACE_VERSION_OPTION).toInt();
    return doJob();
}

bool HandleScanPrefBlock::doJob()
{
    using namespace handlescanpref;
    if (engineId.startsWith(DLP_ENGINE_PREFIX))
        return handleDLPScanPref();
    if (engineId.startsWith(DS_ENGINE_PREFIX))
        return handleDSScanPref();
    enginekernel::logMessage(Log::DEBUG,
                             {3741, QStringLiteral("Skip this engine since it does not support handling scan preferences")},
                             [this] { return engineParameters(engineId); });
    return true;
}

HandleScanPrefBlock::Reply HandleScanPrefBlock::requestConversion(const QString& prefIn, const QString& policyName,
                                                                  const RequestMessages& messages)
{
    using namespace handlescanpref;
    namespace prefresult = tesk::ekm::prefresult;
    Reply reply;
    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return reply;
    QVariantMap output;
    QString error;
    // withRequest: the request text, which only the engine's failure names.
    const auto parameters = [&](const QString& errorKey, const QString& errorText, bool withRequest) {
        return [&, errorKey, errorText, withRequest] {
            QList<Log::LogParameter> list = engineParameters(engineId);
            list.append(Log::createLogParameter(messages.policyKey, policyName));
            if (!errorKey.isEmpty())
                list.append(Log::createLogParameter(errorKey, errorText));
            if (withRequest)
                list.append(Log::createLogParameter(QStringLiteral("prefIn"), prefIn));
            return list;
        };
    };
    // A thread asked to stop starts no request that could hold it for minutes.
    if (isInterrupted()) {
        TESK_LOG(Log::INFO, 9198, workflowLogCategory(),
                 QStringLiteral("Scan preference conversion of engine \"%1\" stopped before its request for \"%2\"")
                     .arg(engineId, policyName));
        return reply;
    }
    if (!kernel->scanReference(engineId, prefIn, prefSchemaVersion, CONVERSION_TIMEOUT, output, error)) {
        enginekernel::logMessage(Log::ERROR, messages.notReceived, parameters(QStringLiteral("error"), error, false));
        return reply;
    }
    const QVariant result = output.value(tesk::ekm::key::result());
    bool known = true;
    reply.result = result.isValid() ? result.toInt(&known) : prefresult::Success;
    known = known && reply.result >= prefresult::Success && reply.result <= prefresult::Mismatch;
    if (!known || reply.result == prefresult::Failed) {
        // An answer the engine protocol does not know is no conversion.
        const QString engineError = output.value(tesk::ekm::key::error()).toString();
        const QString text = known || !engineError.isEmpty()
                                 ? engineError
                                 : QStringLiteral("Unknown result code \"%1\"").arg(result.toString());
        enginekernel::logMessage(Log::ERROR, messages.failed, parameters(QStringLiteral("error_msg"), text, messages.withRequest));
        return reply;
    }
    if (reply.result == prefresult::Unchanged) {
        enginekernel::logMessage(Log::DEBUG, messages.unchanged, parameters(QString(), QString(), false));
        reply.outcome = Outcome::Unchanged;
        return reply;
    }
    reply.outcome = Outcome::Converted;
    reply.prefOut = output.value(tesk::ekm::key::prefOut()).toString();
    return reply;
}

bool HandleScanPrefBlock::sendHandleScanPrefTask(const QString& prefIn, const QString& policyName, QString& prefOut,
                                                 bool& unchanged)
{
    static const RequestMessages messages{
        {4386, QStringLiteral("Failed to receive result after sending task to handle scan preferences")},
        {4387, QStringLiteral("Failed to convert scan preferences")},
        {4388, QStringLiteral("Scan preferences are unchanged")},
        QStringLiteral("policyName"),
        false};
    const Reply reply = requestConversion(prefIn, policyName, messages);
    switch (reply.outcome) {
    case Outcome::Converted:
        prefOut = reply.prefOut;
        return true;
    case Outcome::Unchanged:
        unchanged = true;
        return false;
    case Outcome::Failed:
        break;
    }
    unchanged = false;
    return false;
}

std::optional<QMap<QString, QVariantMap>> HandleScanPrefBlock::convertedAnswer(const QString& prefOut,
                                                                               const QVariantList& items,
                                                                               const QVariantMap& request,
                                                                               const QString& policyName)
{
    using namespace handlescanpref;
    using schemaconfig::ID_KEY;
    // The whole answer is checked before anything is written: a malformed
    // one must not cost an item the preferences it had.
    const auto refuse = [&](const QString& reason) -> std::optional<QMap<QString, QVariantMap>> {
        TESK_LOG(Log::ERROR, 9195, workflowLogCategory(),
                 QStringLiteral("Could not use the converted scan preferences of engine \"%1\" for \"%2\": %3")
                     .arg(engineId, policyName, reason));
        return std::nullopt;
    };
    const std::optional<QVariantMap> answer = objectOf(prefOut);
    if (!answer)
        return refuse(QStringLiteral("the answer is no JSON object"));
    QMap<QString, QVariantMap> converted;
    for (const QVariant& entry : items) {
        const QString id = entry.toMap().value(ID_KEY).toString();
        const auto member = answer->constFind(id);
        if (member == answer->cend()) {
            if (request.contains(id))
                return refuse(QStringLiteral("the answer has no member for item \"%1\"").arg(id));
            continue;
        }
        const std::optional<QVariantMap> preferences =
            member->typeId() == QMetaType::QString ? objectOf(member->toString()) : std::nullopt;
        if (!preferences)
            return refuse(QStringLiteral("the member for item \"%1\" is no text of a JSON object").arg(id));
        converted.insert(id, *preferences);
    }
    return converted;
}

bool HandleScanPrefBlock::servicesPresent() const
{
    return requiredService<CoreEngineKernel>(blockName()) && requiredService<schemaconfig::SchemaDB>(blockName())
           && requiredService<schemaconfig::SchemaConfig>(blockName());
}

QVariantMap HandleScanPrefBlock::readConfiguration()
{
    auto* db = requiredService<schemaconfig::SchemaDB>(blockName());
    m_storedText = db ? db->getLatestConfiguration() : QString();
    return tesk::jsonToMap(m_storedText);
}

bool HandleScanPrefBlock::saveConfiguration(const QVariantMap& document, const enginekernel::FrameMessage& success,
                                            Log::Level failureLevel, const enginekernel::FrameMessage& failure)
{
    using namespace handlescanpref;
    auto* db = requiredService<schemaconfig::SchemaDB>(blockName());
    auto* config = db ? requiredService<schemaconfig::SchemaConfig>(blockName()) : nullptr;
    if (!config)
        return false;
    const QString text = tesk::mapToJson(document);
    const auto parameters = [&] {
        // Policies may hold passwords and keys, which never reach a log line.
        QList<Log::LogParameter> list = engineParameters(engineId);
        list.append(Log::createLogParameter(QStringLiteral("configStr"),
                                            tesk::mapToJson(tesk::maskSecretNames(document).toMap())));
        return list;
    };
    enginekernel::logMessage(Log::DEBUG, success, parameters);

    enum class Saved { Written, Refused, Changed };
    // On the store's thread no save of the store itself can come between
    // the compare and the write.
    const Saved saved = tesk::callOnOwnerThread(config, [&] {
        if (db->getLatestConfiguration() != m_storedText)
            return Saved::Changed;
        bool ok = false;
        db->updateNewConfiguration(text, &ok, false);
        if (!ok)
            return Saved::Refused;
        config->loadNewConfigurationVariant(document);
        return Saved::Written;
    });
    switch (saved) {
    case Saved::Written:
        m_storedText = text;
        return true;
    case Saved::Changed:
        TESK_LOG(Log::WARNING, 9193, workflowLogCategory(),
                 QStringLiteral("Could not save the converted scan preferences of engine \"%1\": the stored "
                                "configuration changed since it was read")
                     .arg(engineId));
        return false;
    case Saved::Refused:
        break;
    }
    enginekernel::logMessage(failureLevel, failure, parameters);
    return false;
}

} // namespace tesk::core
