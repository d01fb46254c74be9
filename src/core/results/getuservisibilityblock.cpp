#include "core/results/getuservisibilityblock.h"

#include "common/extension/outage.h"
#include "core/results/resultquery.h"
#include "core/results/storescanstatusblock.h"
#include "core/scandb/scandb.h"
#include "core/scandb/scanrequest.h"
#include "core/storage/quarantine.h"
#include "rest/configdb.h"
#include "rest/right.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <memory>
#include <optional>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace getuservisibility {

const QString TYPE_OPTION = QStringLiteral("type");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString SKIP_CSRF_TOKEN_OPTION = QStringLiteral("skip_csrf_token");
const QString STORE_SCAN_REQUEST_OPTION = QStringLiteral("store_scanrequest");
const QString RULE_OPTION = QStringLiteral("rule");
const QString TIME_RANGE_OPTION = QStringLiteral("timerange");

const QString HIGHEST_MODE = QStringLiteral("Highest");
const QString OWNER_MODE = QStringLiteral("Owner");

const QString TIME_RANGE_INVALID = QStringLiteral("TIME_RANGE_INVALID");

constexpr qint64 HOUR_MS = 3600000;
// The rule id of an item that ran under no rule; the hash lookups read it
// as any rule.
constexpr qint64 NO_RULE = -1;

constexpr rest::Visibility NOTHING = rest::VISIBILITY_NONE;
constexpr rest::Visibility MINIMUM = rest::VISIBILITY_MINIMUM;
constexpr rest::Visibility OWNER_VISIBILITY = 4;

// What the level depends on of the item a query asks about.
struct Item
{
    // 0: nobody's.
    quint32 owner = 0;
    qint64 ruleId = NO_RULE;
    QString ruleName;
};

} // namespace getuservisibility

VisibilityMode visibilityModeOf(const QString& type)
{
    if (type == getuservisibility::HIGHEST_MODE)
        return VisibilityMode::Highest;
    if (type == getuservisibility::OWNER_MODE)
        return VisibilityMode::Owner;
    return VisibilityMode::Rule;
}

std::optional<quint64> hashLookupTimeLimit(const QString& hours, qint64 nowMs)
{
    if (hours.isEmpty())
        return 0;
    bool ok = false;
    const int span = hours.toInt(&ok, 10);
    if (!ok || span < 0 || span > MAX_TIME_RANGE_HOURS)
        return std::nullopt;
    if (span == 0)
        return 0;
    // Every upload is later than a limit before the epoch: no limit.
    return quint64(std::max<qint64>(nowMs - span * getuservisibility::HOUR_MS, 0));
}

GetUserVisibilityBlock::GetUserVisibilityBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
{
    using namespace getuservisibility;
    using workflow::BlockOption;
    const BlockOption::Values sensitiveReference = BlockOption::Reference | BlockOption::Sensitive;
    const BlockOption::Types textLike = BlockOption::String | BlockOption::ConvertibleToString;
    addBlockOption(TYPE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(SESSION_ID_OPTION, BlockOption::Optional, sensitiveReference, BlockOption::String);
    addBlockOption(SKIP_CSRF_TOKEN_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    workflow::declareVariableName(*this);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Optional, sensitiveReference, BlockOption::String);
    addBlockOption(STORE_SCAN_REQUEST_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
    declareResultPageOptions(*this);
    addBlockOption(RULE_OPTION, BlockOption::Optional, BlockOption::Reference, textLike);
    addBlockOption(TIME_RANGE_OPTION, BlockOption::Optional, BlockOption::Reference, textLike);
    for (const QString& key : {RESULT_USER_ID_OPTION, RESULT_FETCH_RIGHT_OPTION, RESULT_ERROR_OPTION})
        workflow::declareVariableName(*this, key, BlockOption::Optional);
}

GetUserVisibilityBlock::~GetUserVisibilityBlock() = default;

QString GetUserVisibilityBlock::optionText(const QString& name)
{
    return getBlockOptionValue(name).toString();
}

bool GetUserVisibilityBlock::run()
{
    using namespace getuservisibility;
    const QString blockName = QStringLiteral("GetUserVisibilityBlock");
    const QString input = optionText(workflow::INPUT_OPTION);
    const QString type = optionText(TYPE_OPTION);
    const VisibilityMode mode = visibilityModeOf(type);
    const QString output = optionText(workflow::OUTPUT_OPTION);
    const bool storeDocument = getBlockOptionValue(STORE_SCAN_REQUEST_OPTION).toBool();
    // Read before anything is written, so that a bad page value leaves no
    // trace.
    const ResultPage page = readResultPage(*this);
    const QString errorKey = optionText(RESULT_ERROR_OPTION);
    const QString hashRule = optionText(RULE_OPTION);

    QString credential;
    const rest::User caller =
        getUser(credential, optionText(SESSION_ID_OPTION), !getBlockOptionValue(SKIP_CSRF_TOKEN_OPTION).toBool());
    QStringList roles;
    if (!credential.isEmpty()) {
        roles = caller.roles;
        const QString userIdKey = optionText(RESULT_USER_ID_OPTION);
        if (!userIdKey.isEmpty())
            m_context.insert(userIdKey, caller.id());
        const QString fetchRightKey = optionText(RESULT_FETCH_RIGHT_OPTION);
        if (!fetchRightKey.isEmpty())
            m_context.insert(fetchRightKey, caller.rights.value(rest::FETCH_RIGHT));
    }

    auto* configDb = requiredService<rest::ConfigDb>(blockName);
    auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
    if (!rules) {
        if (configDb)
            logMissingService(blockName, QStringLiteral("tesk::rest::RuleFeature"));
        return false;
    }

    if (mode == VisibilityMode::Highest) {
        rest::Visibility level = NOTHING;
        for (const rest::Rule& rule : rules->getRules())
            level = std::max(level, rule.getRoleVisibility(roles));
        m_context.insert(output, level);
        return true;
    }

    auto* scans = requiredService<ScanDb>(blockName);
    if (!scans)
        return false;
    // An item or a rule the database could not give is an outage, never
    // an item of nobody's or a rule that grants nothing.
    const Extension::Outage::Watch outage(Extension::Outage::database());
    Item item;
    // The rule of a request found, read once for its level and its document.
    std::optional<rest::Rule> requestRule;
    // Read with its cache stamp, so that a finished file's document can be served as kept.
    CacheStamp stamp;
    std::unique_ptr<ScanRequest> request = scans->queryScanRequest(input, stamp);
    if (!request) {
        const std::optional<quint64> timeLimit =
            hashLookupTimeLimit(optionText(TIME_RANGE_OPTION), QDateTime::currentMSecsSinceEpoch());
        if (!timeLimit) {
            if (!errorKey.isEmpty())
                m_context.insert(errorKey, TIME_RANGE_INVALID);
            return false;
        }
        m_context.insert(TIME_LIMITER_VARIABLE, *timeLimit);
        request = StoreScanStatusBlock::getScanRequest(scans, input, ScanLookUpType::Hash, *timeLimit,
                                                       hashLookupRuleId(*rules, hashRule));
    }
    if (request) {
        item = {request->userId, request->ruleId, request->rule};
        if (mode == VisibilityMode::Rule)
            requestRule = rules->getRuleForAccess(request->ruleId);
        if (storeDocument) {
            QVariantMap document;
            StoreScanStatusBlock::keptMapWithExtracted(input, stringToType(type), request.get(), stamp, m_context,
                                                       document, page.firstIndex, page.pageSize, page.selfOnly,
                                                       requestRule ? &*requestRule : nullptr);
            document.insert(CACHED_OWNER_KEY, request->userId);
            m_context.insert(CACHED_SCAN_REQUEST_VARIABLE, document);
        }
    } else {
        auto* quarantine = requiredService<Quarantine>(blockName);
        if (!quarantine)
            return false;
        QuarantinedFile record;
        // Records stored without a data id must not answer for an empty one.
        const bool quarantined = !input.isEmpty() && quarantine->getQuarantinedFileByDataId(input, &record);
        if (!quarantined)
            outage.refuseIfHit();
        if (quarantined) {
            item.owner = record.userId;
            item.ruleId = record.ruleId;
            if (storeDocument) {
                // The owner goes with the document, so that the query block
                // checks the caller against it as it does for a scan request.
                QVariantMap document = QJsonDocument::fromJson(record.scanDetails.toUtf8()).object().toVariantMap();
                document.insert(CACHED_OWNER_KEY, record.userId);
                m_context.insert(CACHED_SCAN_REQUEST_VARIABLE, document);
            }
        }
    }

    const bool owns = item.owner == 0 || quint64(item.owner) == caller.id();
    rest::Visibility level = NOTHING;
    if (mode == VisibilityMode::Owner) {
        level = owns ? OWNER_VISIBILITY : NOTHING;
    } else if (item.ruleId == NO_RULE && item.ruleName.isEmpty()) {
        level = MINIMUM;
    } else {
        const rest::Rule rule = requestRule          ? *std::move(requestRule)
                                : item.ruleId != NO_RULE ? rules->getRuleForAccess(quint64(item.ruleId))
                                                         : rules->getRuleByName(item.ruleName);
        // A rule deleted since the item ran comes back as the empty record,
        // which would grant everybody the whole result: it grants nothing.
        if (rule.id() == 0)
            outage.refuseIfHit();
        const rest::Visibility granted = rule.id() == 0 ? NOTHING : rule.getRoleVisibility(roles);
        level = owns ? std::max(granted, MINIMUM) : granted;
    }
    m_context.insert(output, level);
    return true;
}

} // namespace tesk::core
