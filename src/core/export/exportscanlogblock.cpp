/*
 * Turns the options of one request into a search filter, has an exporter run that search, and
 * passes the pieces it produces on as REST frames. run() reads the options first, then settles the
 * refusals, then looks up services and completes m_filter. The exporter calls back into
 * _sendFile() and _sendChunk(), which both end in _sendPiece(). That method sets m_replyBegun, by
 * which run() decides whether an exception must also close the channel.
 */
#include "core/export/exportscanlogblock.h"

#include "common/foundation/util/verdict.h"
#include "core/export/exporter.h"
#include "core/results/resultquery.h"
#include "core/results/storescanlogblock.h"
#include "core/scandb/scandb.h"
#include "rest/configdb.h"
#include "rest/entitykeys.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QDateTime>
#include <QtCore/QStringList>

#include <algorithm>
#include <limits>
#include <optional>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace exportscanlog {

// Several of these names serve twice: run() also uses the rule, verdict, time, blocked and view
// names as keys of the search filter. Renaming one changes both the option and the search.
const QString FORMAT_OPTION = QStringLiteral("format");
const QString HOURS_OPTION = QStringLiteral("hours");
const QString WORKFLOW_OPTION = QStringLiteral("workflow");
const QString VERDICT_OPTION = QStringLiteral("verdict");
const QString VERSION_OPTION = QStringLiteral("version");
const QString USER_OPTION = QStringLiteral("user");
const QString RULE_OPTION = QStringLiteral("rule");
const QString STARTTIME_FROM_OPTION = QStringLiteral("starttime_from");
const QString STARTTIME_TO_OPTION = QStringLiteral("starttime_to");
const QString BLOCKED_OPTION = QStringLiteral("blocked");
const QString VIEW_OPTION = QStringLiteral("view");

// Filter keys of the scan database's history search beside the options'.
const QString USER_IDS_KEY = QStringLiteral("user_ids");

// Stands in for an absent option only; an empty text counts as given and is passed on.
const QString DEFAULT_VERSION = QStringLiteral("1.1");
// The most requests one page of the export asks for.
constexpr int PAGE_LIMIT = 10000;
constexpr qint64 MSECS_PER_HOUR = 3600000;

// The text filters the scan database takes as they are.
const QStringList& textFilterOptions()
{
    // Each name is both an option and a filter key. The constructor declares these options one by
    // one, so a new text filter needs an entry here and a declaration there.
    static const QStringList options{QStringLiteral("filename"), QStringLiteral("source"), QStringLiteral("hash")};
    return options;
}

// The option as a whole number from minimum on; absent: no value.
std::optional<qint64> optionalWholeNumber(workflow::BaseWorkflowBlock& block, const QString& name, qint64 minimum)
{
    // The check comes first because the reader below falls back to 0, which would make an absent
    // option look like a given 0. For "starttime_to" that is the difference between no end and an
    // end at the epoch.
    if (!block.getBlockOptionValue(name).isValid())
        return std::nullopt;
    return workflow::wholeNumberOption(block, name, 0, minimum, std::numeric_limits<qint64>::max());
}

} // namespace exportscanlog

ExportScanLogBlock::ExportScanLogBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using namespace exportscanlog;
    using workflow::BlockOption;
    // Query parameters arrive as text, and a time in milliseconds does not
    // fit the int that a Number option's text must convert to: run() reads
    // the numbers.
    const BlockOption::Types number = BlockOption::Number | BlockOption::String;
    // Captures this, as the helper declares options on the block under construction; it is used
    // only within the constructor.
    const auto optional = [this](const QString& name, BlockOption::Types types) {
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, types);
    };
    workflow::declareVariableName(*this);
    addBlockOption(FORMAT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(HOURS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    optional(WORKFLOW_OPTION, BlockOption::String);
    optional(VERDICT_OPTION, BlockOption::String);
    optional(VERSION_OPTION, BlockOption::String);
    addBlockOption(USER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    optional(QStringLiteral("filename"), BlockOption::String);
    optional(QStringLiteral("source"), BlockOption::String);
    optional(RULE_OPTION, BlockOption::String);
    optional(STARTTIME_FROM_OPTION, number);
    optional(STARTTIME_TO_OPTION, number);
    optional(BLOCKED_OPTION, number);
    optional(QStringLiteral("hash"), BlockOption::String);
    // run() reads the view through toString(), so values that merely convert to text are accepted
    // as well.
    optional(VIEW_OPTION, BlockOption::String | BlockOption::ConvertibleToString);
}

ExportScanLogBlock::~ExportScanLogBlock() = default;

bool ExportScanLogBlock::run()
{
    using namespace exportscanlog;
    const QString blockName = QStringLiteral("ExportScanLogBlock");
    // Filter keys and user ids of an earlier run would otherwise narrow this one, since most keys
    // are inserted only when their option is present.
    m_filter.clear();
    m_userIds.clear();

    // Every value is read before anything is looked up, so that a bad one
    // is refused as the caller's fault and costs nothing.
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    QString format = getBlockOptionValue(FORMAT_OPTION).toString();
    // The upper bound keeps the later product in range: 2147483647 hours times 3600000 is about
    // 7.7e15 milliseconds, far below the limit of qint64.
    const qint64 hours = workflow::wholeNumberOption(*this, HOURS_OPTION, 0, 0, std::numeric_limits<int>::max());
    const QVariant versionValue = getBlockOptionValue(VERSION_OPTION);
    const QString version = versionValue.isValid() ? versionValue.toString() : DEFAULT_VERSION;
    for (const QString& name : textFilterOptions()) {
        const QVariant value = getBlockOptionValue(name);
        if (value.isValid())
            m_filter.insert(name, value.toString());
    }
    // The lowest qint64 as minimum switches the range check off, so that -1 is accepted and, like
    // 1, means blocked.
    const qint64 anyNumber = std::numeric_limits<qint64>::min();
    if (const std::optional<qint64> blocked = optionalWholeNumber(*this, BLOCKED_OPTION, anyNumber))
        m_filter.insert(BLOCKED_OPTION, *blocked != 0);
    // Times count from the epoch.
    const std::optional<qint64> from = optionalWholeNumber(*this, STARTTIME_FROM_OPTION, 0);
    // Both times have 0 as their minimum, so the later casts to quint64 cannot wrap a negative
    // number into a huge one.
    const std::optional<qint64> to = optionalWholeNumber(*this, STARTTIME_TO_OPTION, 0);
    const QString ruleName = getBlockOptionValue(RULE_OPTION).toString();
    const QVariant verdictName = getBlockOptionValue(VERDICT_OPTION);
    const QVariant view = getBlockOptionValue(VIEW_OPTION);
    const QVariantMap caller = getBlockOptionValue(USER_OPTION).toMap();

    // Decided before the view and the rule are looked at, so a caller without the right learns
    // nothing about either.
    const FetchScope access = scanLogAccessOf(caller.value(rest::entitykey::RIGHTS).toMap());
    if (access == FetchScope::None) {
        // A refusal is a normal result, not a failure of the block: the reason goes under the
        // output name and run() returns true.
        m_context.insert(output, SCAN_LOG_PERMISSION_DENIED);
        return true;
    }
    // The search refuses every other view: refused here, no download
    // begins that could only end incomplete.
    if (view.isValid() && !view.toString().isEmpty()) {
        m_context.insert(output, EXPORT_INVALID_VIEW);
        return true;
    }

    // The pointer is not kept, as the exporter gets the database itself. The check matters because
    // StixExporter::doExport() returns without sending or reporting anything when there is none.
    if (!requiredService<ScanDb>(blockName))
        return false;
    if (!ruleName.isEmpty()) {
        auto* configDb = requiredService<rest::ConfigDb>(blockName);
        auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
        if (!rules) {
            logMissingService(blockName, QStringLiteral("tesk::rest::RuleFeature"));
            return false;
        }
        // The option holds a name but the search gets the id, under the same key.
        m_filter.insert(RULE_OPTION, rules->getRuleByName(ruleName).id());
    }
    // The whole number: post-processing verdicts lie above a byte.
    if (verdictName.isValid())
        m_filter.insert(VERDICT_OPTION, int(stringToVerdict(verdictName.toString())));

    // A start of 0 is treated like an absent one and selects the window of "hours". With 24 hours
    // the start is 86400000 milliseconds before now. A window reaching back before the epoch is
    // cut at 0, because a negative start would wrap in the cast to quint64.
    if (from && *from != 0)
        m_startTimeFrom = quint64(*from);
    else
        m_startTimeFrom = quint64(std::max<qint64>(0, QDateTime::currentMSecsSinceEpoch() - hours * MSECS_PER_HOUR));
    m_filter.insert(STARTTIME_FROM_OPTION, m_startTimeFrom);
    // Without an end the key stays out of the filter. Unlike the start, a given 0 is passed on as
    // it is.
    if (to) {
        m_startTimeTo = quint64(*to);
        m_filter.insert(STARTTIME_TO_OPTION, m_startTimeTo);
    }
    // This is what limits a caller to its own requests. A "user" map without an id gives 0, which
    // is still appended, so the search stays limited instead of covering everybody.
    if (access == FetchScope::Own)
        m_userIds.append(caller.value(rest::entitykey::ID).toULongLong());
    if (!m_userIds.isEmpty()) {
        QStringList ids;
        for (const quint64 id : std::as_const(m_userIds))
            ids.append(QString::number(id));
        m_filter.insert(USER_IDS_KEY, ids);
    }
    // Only an absent or empty view gets this far.
    m_filter.insert(VIEW_OPTION, view);
    m_filter.insert(EXPORT_LIMIT_KEY, PAGE_LIMIT);
    // The version travels beside the filter, as it shapes the document and not the search.
    QVariantMap options{{EXPORT_VERSION_KEY, version}};

    // The callbacks hold a plain this, so they may be called only while the block lives;
    // doExport() below runs within this call.
    const std::shared_ptr<Exporter> exporter = Exporter::createExporter(
        format, m_filter, options, m_context,
        [this](const QByteArray& data, const bool& last, const QString& contentType, const QString& fileName) {
            _sendFile(data, last, contentType, fileName);
        },
        [this](const QByteArray& data, const bool& last) { _sendChunk(data, last); });
    // Nothing has been sent at this point, so the refusal can still be given as an ordinary output
    // value.
    if (!exporter) {
        m_context.insert(output, EXPORT_INVALID_FORMAT);
        return true;
    }
    // An exception before the first piece leaves the channel open, so an error can still be
    // answered there. After the first piece the channel is closed. In both cases the same
    // exception goes on to the caller.
    try {
        exporter->doExport();
    } catch (...) {
        // Whatever went out is the start of a file: nothing may follow it.
        if (m_replyBegun)
            m_context.closeRestChannel();
        throw;
    }
    return true;
}

// Takes the first piece of a download, the only one with headers. The data may be empty, as in the
// STIX export, and the frame then serves just to carry them.
void ExportScanLogBlock::_sendFile(const QByteArray& data, const bool& last, const QString& contentType,
                                   const QString& fileName)
{
    _sendPiece(data, last,
               {{QStringLiteral("Content-Type"), contentType},
                {QStringLiteral("Content-Disposition"), QStringLiteral("attachment; filename=\"%1\"").arg(fileName)}});
}

void ExportScanLogBlock::_sendChunk(const QByteArray& data, const bool& last)
{
    _sendPiece(data, last, {});
}

void ExportScanLogBlock::_sendPiece(const QByteArray& data, bool last, const QMap<QString, QString>& headers)
{
    // Set before sending, so that an exception from the very first frame already counts as a begun
    // reply and makes run() close the channel.
    m_replyBegun = true;
    // toStdString() copies the bytes, so the exporter may clear its buffer as soon as the callback
    // returns.
    sendRestMessage(200, data.toStdString(), last, headers);
    if (last)
        m_context.closeRestChannel();
}

} // namespace tesk::core
