#include "core/results/storescanlogblock.h"

#include "core/results/resultquery.h"
#include "core/results/storescanstatusblock.h"
#include "core/results/storescanstatusblock_p.h"
#include "core/scandb/scandb.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "rest/right.h"
#include "users/rulefeature.h"
#include "users/userfeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QHash>
#include <QtCore/QRegularExpression>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace storescanlog {

const QString USERNAME_OPTION = QStringLiteral("username");
const QString WORKFLOW_OPTION = QStringLiteral("workflow");
const QString VERDICT_OPTION = QStringLiteral("verdict");
const QString USER_OPTION = QStringLiteral("user");
const QString RULE_OPTION = QStringLiteral("rule");
const QString LAST_PAGE_OPTION = QStringLiteral("last_page");
const QString VIEW_OPTION = QStringLiteral("view");
const QString BLOCKED_OPTION = QStringLiteral("blocked");
const QString STARTTIME_FROM_OPTION = QStringLiteral("starttime_from");
const QString STARTTIME_TO_OPTION = QStringLiteral("starttime_to");

// Filter keys of the scan database's history search.
const QString LAST_PAGE_KEY = QStringLiteral("last_page");
const QString LIMIT_KEY = QStringLiteral("limit");
const QString OFFSET_KEY = QStringLiteral("offset");
const QString SKIP_EXTRACTED_KEY = QStringLiteral("skip_extracted");
const QString USER_IDS_KEY = QStringLiteral("user_ids");
const QString VIEW_KEY = VIEW_OPTION;
const QString RULE_KEY = RULE_OPTION;
const QString VERDICT_KEY = VERDICT_OPTION;

const QString SCANS_KEY = QStringLiteral("scans");
const QString TOTAL_COUNT_KEY = QStringLiteral("total_count");
const QString EST_COUNT_KEY = QStringLiteral("est_count");

// The first page reaches this many pages ahead, a later one this many from
// its first row.
constexpr quint64 FIRST_PAGE_LOOKAHEAD = 6;
constexpr quint64 LATER_PAGE_LOOKAHEAD = 4;
// Stored ancestry deeper than any archive nesting is broken data.
constexpr int MAX_ANCESTRY_LEVELS = 64;

// The text filters the scan database takes as they are.
const QStringList& textFilterOptions()
{
    static const QStringList options{QStringLiteral("filename"),    QStringLiteral("actions_ran"),
                                     QStringLiteral("actions_failed"), QStringLiteral("source"),
                                     QStringLiteral("hash"),        QStringLiteral("actions")};
    return options;
}

// The option as a whole number of any size; absent: no value.
std::optional<qint64> optionalWholeNumber(workflow::BaseWorkflowBlock& block, const QString& name)
{
    if (!block.getBlockOptionValue(name).isValid())
        return std::nullopt;
    constexpr qint64 smallest = std::numeric_limits<qint64>::min();
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    return workflow::wholeNumberOption(block, name, 0, smallest, largest);
}

// A bool, or the text "true" or "false" in any letter case; fallback when
// absent.
bool flagOption(workflow::BaseWorkflowBlock& block, const QString& name, bool fallback)
{
    const QVariant value = block.getBlockOptionValue(name);
    if (!value.isValid())
        return fallback;
    if (value.typeId() == QMetaType::Bool)
        return value.toBool();
    const QString text = value.toString();
    if (text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0)
        return false;
    throw RestException(400, workflow::invalidValueTypeText(name));
}

// The ids of the users whose account name (without its directory, which
// every local name would share) the expression matches anywhere, in any
// letter case; none for an invalid expression.
QSet<quint64> usersMatching(rest::UserFeature& users, const QString& pattern)
{
    const QRegularExpression expression(pattern, QRegularExpression::CaseInsensitiveOption);
    QSet<quint64> ids;
    if (!expression.isValid())
        return ids;
    for (const rest::User& user : users.getUsers()) {
        // "DIRECTORY/account"; a single-sign-on display name may hold more slashes.
        const qsizetype slash = user.name.indexOf(QLatin1Char('/'));
        if (expression.match(slash < 0 ? user.name : user.name.mid(slash + 1)).hasMatch())
            ids.insert(user.id());
    }
    return ids;
}

QVariantMap emptyHistory()
{
    return {{SCANS_KEY, QVariantList()}, {TOTAL_COUNT_KEY, 0}};
}

} // namespace storescanlog

FetchScope scanLogAccessOf(const QVariantMap& rights)
{
    return fetchScopeOf(rights.value(rest::FETCH_RIGHT).toStringList());
}

ScanLogWindow scanLogWindow(quint64 firstIndex, quint64 pageSize, bool lastPage, quint64 count)
{
    using namespace storescanlog;
    if (lastPage) {
        const quint64 remainder = count % pageSize;
        return {remainder == 0 ? pageSize : remainder, 0};
    }
    if (firstIndex == 0)
        return {FIRST_PAGE_LOOKAHEAD * pageSize, 0};
    return {LATER_PAGE_LOOKAHEAD * pageSize, firstIndex};
}

StoreScanLogBlock::StoreScanLogBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace storescanlog;
    using workflow::BlockOption;
    // Query parameters arrive as text, and a time in milliseconds does not
    // fit the int that a Number option's text must convert to: run() reads
    // the numbers.
    const BlockOption::Types number = BlockOption::Number | BlockOption::String;
    const auto optional = [this](const QString& name, BlockOption::Types types) {
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, types);
    };
    workflow::declareVariableName(*this);
    declarePageOptions(*this);
    optional(USERNAME_OPTION, BlockOption::String);
    optional(WORKFLOW_OPTION, BlockOption::String);
    optional(VERDICT_OPTION, BlockOption::String);
    optional(QStringLiteral("actions_ran"), BlockOption::String);
    optional(QStringLiteral("actions_failed"), BlockOption::String);
    addBlockOption(storescanlog::USER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    optional(QStringLiteral("filename"), BlockOption::String);
    optional(RULE_OPTION, BlockOption::String);
    optional(QStringLiteral("source"), BlockOption::String);
    optional(STARTTIME_FROM_OPTION, number);
    optional(STARTTIME_TO_OPTION, number);
    optional(BLOCKED_OPTION, number | BlockOption::Bool);
    optional(QStringLiteral("hash"), BlockOption::String);
    optional(LAST_PAGE_OPTION, BlockOption::String | BlockOption::Bool);
    optional(VIEW_OPTION, BlockOption::String | BlockOption::ConvertibleToString);
    optional(QStringLiteral("actions"), BlockOption::String);
}

StoreScanLogBlock::~StoreScanLogBlock() = default;

bool StoreScanLogBlock::run()
{
    using namespace storescanlog;
    const QString blockName = QStringLiteral("StoreScanLogBlock");
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();

    // Every value is read before anything is looked up, so that a bad one
    // is refused as the caller's fault and costs nothing.
    QVariantMap filter;
    for (const QString& name : textFilterOptions()) {
        const QVariant value = getBlockOptionValue(name);
        if (value.isValid())
            filter.insert(name, value.toString());
    }
    for (const QString& name : {STARTTIME_FROM_OPTION, STARTTIME_TO_OPTION}) {
        if (const std::optional<qint64> time = optionalWholeNumber(*this, name))
            filter.insert(name, *time);
    }
    const QVariant blocked = getBlockOptionValue(BLOCKED_OPTION);
    if (blocked.typeId() == QMetaType::Bool)
        filter.insert(BLOCKED_OPTION, blocked.toBool());
    else if (const std::optional<qint64> flag = optionalWholeNumber(*this, BLOCKED_OPTION))
        filter.insert(BLOCKED_OPTION, *flag != 0);
    const QString ruleName = getBlockOptionValue(RULE_OPTION).toString();
    const QVariant verdictName = getBlockOptionValue(VERDICT_OPTION);
    const QString userPattern = getBlockOptionValue(USERNAME_OPTION).toString();
    const quint64 firstIndex = readFirstIndex(*this);
    const quint64 pageSize = readPageSize(*this);
    const bool lastPage = flagOption(*this, LAST_PAGE_OPTION, false);
    const QString view = getBlockOptionValue(VIEW_OPTION).toString();
    const QVariantMap caller = getBlockOptionValue(storescanlog::USER_OPTION).toMap();

    const FetchScope access = scanLogAccessOf(caller.value(rest::entitykey::RIGHTS).toMap());
    if (access == FetchScope::None) {
        m_context.insert(output, SCAN_LOG_PERMISSION_DENIED);
        return true;
    }

    auto* scanDb = requiredService<ScanDb>(blockName);
    auto* configDb = requiredService<rest::ConfigDb>(blockName);
    if (!scanDb || !configDb)
        return false;
    if (!ruleName.isEmpty()) {
        auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
        if (!rules) {
            logMissingService(blockName, QStringLiteral("tesk::rest::RuleFeature"));
            return false;
        }
        filter.insert(RULE_KEY, rules->getRuleByName(ruleName).id());
    }
    // The whole number: post-processing verdicts lie above a byte.
    if (verdictName.isValid())
        filter.insert(VERDICT_KEY, int(stringToVerdict(verdictName.toString())));

    QSet<quint64> matched;
    if (!userPattern.isEmpty()) {
        auto* users = workflow::entityStore<rest::UserFeature>(configDb, rest::USER);
        if (!users) {
            logMissingService(blockName, QStringLiteral("tesk::rest::UserFeature"));
            return false;
        }
        matched = usersMatching(*users, userPattern);
        if (matched.isEmpty()) {
            m_context.insert(output, emptyHistory());
            return true;
        }
    }
    QStringList userIds;
    if (access == FetchScope::Own) {
        const quint64 self = caller.value(rest::entitykey::ID).toULongLong();
        if (!userPattern.isEmpty() && !matched.contains(self)) {
            m_context.insert(output, emptyHistory());
            return true;
        }
        userIds.append(QString::number(self));
    } else {
        for (const quint64 id : std::as_const(matched))
            userIds.append(QString::number(id));
        userIds.sort();
    }
    if (!userIds.isEmpty())
        filter.insert(USER_IDS_KEY, userIds);
    if (filter.isEmpty())
        filter.insert(SKIP_EXTRACTED_KEY, true);
    filter.insert(VIEW_KEY, view);

    QVariantMap history;
    quint64 count = 0;
    if (lastPage) {
        QVariantMap counted = filter;
        count = scanDb->getScanRequestCount(counted);
        history.insert(TOTAL_COUNT_KEY, count);
    }
    const ScanLogWindow window = scanLogWindow(firstIndex, pageSize, lastPage, count);
    filter.insert(LAST_PAGE_KEY, lastPage);
    filter.insert(LIMIT_KEY, window.limit);
    filter.insert(OFFSET_KEY, window.offset);
    const QList<std::shared_ptr<ScanRequest>> requests = scanDb->queryScanRequests(filter);
    if (!lastPage) {
        const quint64 estimate = firstIndex + quint64(requests.size());
        history.insert(EST_COUNT_KEY, estimate);
        history.insert(TOTAL_COUNT_KEY, estimate);
    }

    const qsizetype rows = std::min(requests.size(), qsizetype(pageSize));
    QHash<quint32, QString> userNames;
    QVariantList scans;
    scans.reserve(rows);
    for (qsizetype i = 0; i < rows; ++i) {
        const std::shared_ptr<ScanRequest>& request = requests.at(lastPage ? rows - 1 - i : i);
        QVariantMap scanInfo = _prepareScanInfo(request);
        auto name = userNames.constFind(request->userId);
        if (name == userNames.constEnd())
            name = userNames.insert(request->userId,
                                    scanresultdocument::userNameOf(m_context.m_services, request->userId));
        scanInfo.insert(QStringLiteral("username"), *name);

        QVariantMap row{
            {resultkey::DATA_ID, request->dataId},
            {resultkey::FILE_INFO, StoreScanStatusBlock::prepareFileInfo(request.get())},
            {resultkey::SCAN_RESULTS,
             StoreScanStatusBlock::prepareGlobalScanResults(request.get(), request->verdict, false)},
            {QStringLiteral("scan_info"), scanInfo},
            {resultkey::PROCESS_INFO, _prepareProcessInfo(request)},
            {QStringLiteral("instance_name"), request->instanceName},
            {QStringLiteral("request_type"), request->requestType},
        };
        // The history's rows carry no parent: the walk asks the links.
        const QVariantList ancestors =
            scanresultdocument::ancestorsOf(*scanDb, *request, request->dataId, {request->dataId}, MAX_ANCESTRY_LEVELS);
        if (!ancestors.isEmpty())
            row.insert(QStringLiteral("root_parent"), ancestors.constLast());
        if (!request->downloadUrl.isEmpty())
            row.insert(resultkey::DOWNLOAD_INFO, scanresultdocument::downloadInfoOf(*request, false));
        scans.append(row);
    }
    history.insert(SCANS_KEY, scans);
    m_context.insert(output, history);
    return true;
}

QVariantMap StoreScanLogBlock::_prepareScanInfo(const std::shared_ptr<ScanRequest>& request)
{
    return {{QStringLiteral("source"), request->source}, {QStringLiteral("rule"), request->rule}};
}

QVariantMap StoreScanLogBlock::_prepareProcessInfo(const std::shared_ptr<ScanRequest>& request)
{
    QVariantMap info{
        {QStringLiteral("post_processing"),
         QVariantMap{{QStringLiteral("actions_ran"), request->actionRan},
                     {QStringLiteral("actions_failed"), request->actionFailed}}},
        {QStringLiteral("queue_time"), scanresultdocument::queueTimeOf(*request)},
    };
    if (request->verdict == Verdict::InProgress)
        info.insert(QStringLiteral("result"), QStringLiteral("Processing"));
    else
        info.insert(QStringLiteral("result"), request->blocked ? QStringLiteral("Blocked") : QStringLiteral("Allowed"));
    if (!request->isSkipHash && request->hashTime >= 0)
        info.insert(QStringLiteral("hash_time"), request->hashTime);
    return info;
}

} // namespace tesk::core
