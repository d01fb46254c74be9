// StoreScanStatusBlock: the block that answers a result query.

#include "core/results/storescanstatusblock.h"

#include "common/extension/outage.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/sessioncookie.h"
#include "core/logcategory.h"
#include "core/results/resultquery.h"
#include "core/scandb/scandb.h"
#include "core/storage/quarantine.h"
#include "rest/configdb.h"
#include "rest/rule.h"
#include "users/rulefeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"


namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace storescanstatusquery {

const QString TYPE_OPTION = QStringLiteral("type");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString LEVEL_OPTION = QStringLiteral("level");
const QString RULE_OPTION = QStringLiteral("rule");
const QString PERMISSION_VARIABLE = QStringLiteral("permission");
const QString BLOCK = QStringLiteral("StoreScanStatusBlock");

// The verdicts that count an engine as having found something.
bool isDetection(int verdict)
{
    return verdict == int(Verdict::Infected) || verdict == int(Verdict::Suspicious)
        || verdict == int(Verdict::PotentiallyUnwanted);
}

// The hash-lookup record of an answer; document is the uncut one (empty for
// a quarantine record).
void logHashLookup(QObject* workflow, const QString& user, const QString& input, const QString& source,
                   const QVariantMap& document, const QVariantMap& answer)
{
    if (answer.contains(input)) {
        TESK_LOG(Log::DEBUG, 2885, workflowLogCategory(),
                 QStringLiteral("Hash request processed, scan result not available"),
                 Log::createLogParameter(QStringLiteral("user"), user),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflow),
                 Log::createLogParameter(QStringLiteral("requested_hash"), input),
                 Log::createLogParameter(QStringLiteral("source"), source));
        return;
    }
    const QVariantMap results = document.value(resultkey::SCAN_RESULTS).toMap();
    const QVariantMap engines = results.value(resultkey::SCAN_DETAILS).toMap();
    QStringList detectedBy;
    QString threat;
    for (auto engine = engines.cbegin(); engine != engines.cend(); ++engine) {
        const QVariantMap result = engine->toMap();
        if (!isDetection(result.value(resultkey::SCAN_RESULT_I).toInt()))
            continue;
        detectedBy.append(engine.key());
        if (threat.isEmpty())
            threat = result.value(resultkey::THREAT_FOUND).toString();
    }
    TESK_LOG(Log::DEBUG, 2884, workflowLogCategory(), QStringLiteral("Hash request processed, scan result available"),
             Log::createLogParameter(QStringLiteral("user"), user),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflow),
             Log::createLogParameter(QStringLiteral("requested_hash"), input),
             Log::createLogParameter(QStringLiteral("sha256sum"),
                                     document.value(resultkey::FILE_INFO).toMap().value(resultkey::SHA256).toString()),
             Log::createLogParameter(QStringLiteral("overallResult"),
                                     results.value(resultkey::SCAN_ALL_RESULT_A).toString()),
             Log::createLogParameter(QStringLiteral("threatFoundCount"), QString::number(detectedBy.size())),
             Log::createLogParameter(QStringLiteral("totalResultCount"), QString::number(engines.size())),
             Log::createLogParameter(QStringLiteral("threatDetectedBy"), detectedBy.join(QLatin1Char(','))),
             Log::createLogParameter(QStringLiteral("threatName"), threat),
             Log::createLogParameter(QStringLiteral("ruleName"),
                                     document.value(resultkey::PROCESS_INFO).toMap().value(resultkey::PROFILE).toString()),
             Log::createLogParameter(QStringLiteral("result_timestamp"),
                                     results.value(resultkey::START_TIME).toString()),
             Log::createLogParameter(QStringLiteral("source"), source));
}

} // namespace storescanstatusquery

StoreScanStatusBlock::StoreScanStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace storescanstatusquery;
    using workflow::BlockOption;
    addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    workflow::declareVariableName(*this);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(LEVEL_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    declareResultPageOptions(*this);
    addBlockOption(RULE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
}

StoreScanStatusBlock::~StoreScanStatusBlock() = default;

bool StoreScanStatusBlock::run()
{
    using namespace storescanstatusquery;
    const QString input = getBlockOptionValue(workflow::INPUT_OPTION).toString();
    const ScanLookUpType type = stringToType(getBlockOptionValue(TYPE_OPTION).toString());
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // Taken out of the context, so that taking the owner out of the
    // document does not copy the document's top level.
    QVariantMap cached = m_context.m_variables.take(CACHED_SCAN_REQUEST_VARIABLE).toMap();
    const ResultPage page = readResultPage(*this);
    const rest::Visibility level = getBlockOptionValue(LEVEL_OPTION).toInt();
    const QString ruleName = getBlockOptionValue(RULE_OPTION).toString();

    // The cookie's session needs no token here: the query only reads.
    QString sessionId = getSessionIdFromCookie(m_context.m_variables);
    if (sessionId.isEmpty())
        sessionId = getBlockOptionValue(SESSION_ID_OPTION).toString();
    const QString source = workflow::requestSource(m_context);
    // A caller or an item the stores could not give is an outage: never a
    // stranger, never "Not Found" for an id the core accepted.
    const Extension::OutageWatch outage;
    rest::User caller;
    if (!sessionId.isEmpty()) {
        // Without the user manager the caller cannot be told from nobody,
        // who may read nobody's results: refuse rather than guess.
        auto* users = requiredService<rest::UserManager>(BLOCK);
        if (!users)
            return false;
        caller = users->getUserForSession(sessionId, source);
        if (caller.id() == 0)
            outage.refuseIfHit();
    }

    // What was found: its owner and its uncut document; the log lines read
    // nothing of a quarantine record.
    bool found = false;
    quint32 owner = 0;
    QVariantMap document;
    bool quarantined = false;
    if (!cached.isEmpty()) {
        found = true;
        owner = cached.take(CACHED_OWNER_KEY).toUInt();
        document = std::move(cached);
    } else {
        auto* scans = requiredService<ScanDb>(BLOCK);
        if (!scans)
            return false;
        qint32 ruleId = -1;
        if (!ruleName.isEmpty()) {
            auto* configDb = requiredService<rest::ConfigDb>(BLOCK);
            auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
            if (!rules) {
                if (configDb)
                    logMissingService(BLOCK, QStringLiteral("tesk::rest::RuleFeature"));
                return false;
            }
            ruleId = hashLookupRuleId(*rules, ruleName);
        }
        const quint64 timeLimit = m_context.m_variables.value(TIME_LIMITER_VARIABLE).toULongLong();
        const std::unique_ptr<ScanRequest> request = getScanRequest(scans, input, type, timeLimit, ruleId);
        if (request) {
            found = true;
            owner = request->userId;
            createMapWithExtracted(input, type, request.get(), m_context, document, page.firstIndex, page.pageSize,
                                   page.selfOnly);
        } else {
            auto* quarantine = requiredService<Quarantine>(BLOCK);
            if (!quarantine)
                return false;
            QuarantinedFile record;
            // Records stored without a data id must not answer for an empty one.
            found = !input.isEmpty() && quarantine->getQuarantinedFileByDataId(input, &record);
            if (found) {
                // A quarantined file stays its owner's, as its stored result was.
                owner = record.userId;
                document = jsonToMap(record.scanDetails);
                quarantined = true;
            }
        }
    }

    if (!found)
        outage.refuseIfHit();
    if (found && !callerMayFetch(owner, caller.id(), caller.rights)) {
        m_context.insert(PERMISSION_VARIABLE, false);
        return true;
    }
    // Nothing found is the document of no request: {input: "Not Found"}.
    QVariantMap answer;
    if (found)
        filterMap(input, document, level, &answer);
    else
        answer = createMap(input, nullptr, m_context, false, false);
    if (type == ScanLookUpType::Hash) {
        const QString user = sessionId.isEmpty() ? rest::EVERYONE_NAME : caller.name;
        logHashLookup(workflowId(), user, input, source, quarantined ? QVariantMap() : document, answer);
    }
    m_context.insert(output, answer);
    m_context.insert(PERMISSION_VARIABLE, true);
    return true;
}

} // namespace tesk::core
