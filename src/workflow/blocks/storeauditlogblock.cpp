#include "workflow/blocks/storeauditlogblock.h"

#include "common/extension/auditlog.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <limits>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace auditlogblock {

const QString SYSTEM_OPTION = QStringLiteral("system");
const QString FIRST_INDEX_OPTION = QStringLiteral("first_index");
const QString PAGE_SIZE_OPTION = QStringLiteral("page_size");
const QString LEVEL_OPTION = QStringLiteral("level");
const QString SEARCH_TERM_OPTION = QStringLiteral("search_term");
const QString SOURCE_OPTION = QStringLiteral("source");
const QString FROM_TIME_OPTION = QStringLiteral("from_time");
const QString TO_TIME_OPTION = QStringLiteral("to_time");
const QString VIEW_OPTION = QStringLiteral("view");
const QString NEED_MESSAGE_OPTION = QStringLiteral("need_message");

constexpr quint32 DEFAULT_PAGE_SIZE = 20;
// The audit log reads -1 as "no filter".
constexpr qint64 NO_FILTER = -1;

// A stored message as the reply shows it: the map or list of JSON object or
// array text, any other text as it is.
QVariant messageValue(const QString& message)
{
    const QJsonDocument document = QJsonDocument::fromJson(message.toUtf8());
    if (document.isObject())
        return document.object().toVariantMap();
    if (document.isArray())
        return document.array().toVariantList();
    return message;
}

QVariantMap entryMap(const audit::AuditLogItem& item, bool needMessage)
{
    return {
        {QStringLiteral("timestamp"), qint64(item.timestamp)},
        {QStringLiteral("system"), item.system},
        {QStringLiteral("module"), item.module},
        {QStringLiteral("submodule"), item.submodule},
        {QStringLiteral("message"), needMessage ? messageValue(item.message) : QVariant(QString())},
        {QStringLiteral("level"), item.level},
        {QStringLiteral("source"), item.source},
        {QStringLiteral("instance_name"), item.instanceName},
    };
}

} // namespace auditlogblock

StoreAuditLogBlock::StoreAuditLogBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace auditlogblock;
    const BlockOption::Values literalOrReference = BlockOption::Literal | BlockOption::Reference;
    declareVariableName(*this);
    addBlockOption(SYSTEM_OPTION, BlockOption::Required, literalOrReference, BlockOption::String);
    // Query parameters arrive as text, and a time in milliseconds does not
    // fit the int that a Number option's text must convert to; run() reads
    // the text as a whole number.
    for (const QString& number : {FIRST_INDEX_OPTION, PAGE_SIZE_OPTION, LEVEL_OPTION, FROM_TIME_OPTION, TO_TIME_OPTION})
        addBlockOption(number, BlockOption::Optional, literalOrReference, BlockOption::Number | BlockOption::String);
    addBlockOption(SEARCH_TERM_OPTION, BlockOption::Optional, literalOrReference, BlockOption::String);
    addBlockOption(SOURCE_OPTION, BlockOption::Optional, literalOrReference, BlockOption::String);
    addBlockOption(VIEW_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::String | BlockOption::ConvertibleToString);
    addBlockOption(NEED_MESSAGE_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

bool StoreAuditLogBlock::run()
{
    using namespace auditlogblock;
    // An option that yields no value takes its default.
    const auto read = [this](const QString& name, const QVariant& fallback) {
        const QVariant value = getBlockOptionValue(name);
        return value.isValid() ? value : fallback;
    };
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const QString system = getBlockOptionValue(SYSTEM_OPTION).toString();
    const QString searchTerm = read(SEARCH_TERM_OPTION, QString()).toString();
    const QString source = read(SOURCE_OPTION, QString()).toString();
    const bool needMessage = read(NEED_MESSAGE_OPTION, false).toBool();
    constexpr qint64 largest = std::numeric_limits<qint64>::max();
    constexpr qint64 smallest = std::numeric_limits<qint64>::min();
    const quint64 firstIndex = quint64(wholeNumberOption(*this, FIRST_INDEX_OPTION, 0, 0, largest));
    const quint32 pageSize = quint32(wholeNumberOption(*this, PAGE_SIZE_OPTION, DEFAULT_PAGE_SIZE, 0, MAX_PAGE_SIZE));
    const int level = int(wholeNumberOption(*this, LEVEL_OPTION, NO_FILTER, std::numeric_limits<int>::min(),
                                            std::numeric_limits<int>::max()));
    const qint64 fromTime = wholeNumberOption(*this, FROM_TIME_OPTION, NO_FILTER, smallest, largest);
    const qint64 toTime = wholeNumberOption(*this, TO_TIME_OPTION, NO_FILTER, smallest, largest);
    const QString view = read(VIEW_OPTION, QString()).toString();

    auto* auditLog = requiredService<audit::AuditLog>(QStringLiteral("StoreAuditLogBlock"));
    if (!auditLog)
        return false;

    QVariantList logs;
    const QList<audit::AuditLogItem> items = auditLog->queryAuditLog(system, firstIndex, pageSize, level, searchTerm,
                                                                     fromTime, toTime, source, view, needMessage);
    logs.reserve(items.size());
    for (const audit::AuditLogItem& item : items)
        logs.append(entryMap(item, needMessage));
    const quint64 totalCount = auditLog->auditLogItemCount(system, level, searchTerm, fromTime, toTime, source, view);
    m_context.insert(output, QVariantMap{{QStringLiteral("logs"), logs}, {QStringLiteral("total_count"), totalCount}});
    return true;
}

} // namespace tesk::workflow
