/*
 * Runs the configured external actions on a file and records in the scan database whether each one
 * that answered succeeded. Control goes from run(), which picks the commands, to
 * sendActionRequest(), which books them with the engine kernel, and then to
 * processActionResults(), which waits. Answers arrive through handleResult() and addAction(),
 * which rely on the data id set by run() and the database pointer set by sendActionRequest(), so
 * that order must stay. The commands receive a JSON description of the scan, into which the
 * request's metadata goes only after its special characters are escaped.
 */
#include "core/dispatch/externalactionblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "core/config/externalconfighandler.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/results/storescanstatusblock.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"

#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <climits>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace externalaction {

const QString BLOCK = QStringLiteral("ExternalActionBlock");
const QString ACTIONS_OPTION = QStringLiteral("actions");
const QString ACTION_TIMEOUT_OPTION = QStringLiteral("actionTimeout");
const QString EXTERNAL_ACTION_OPTION = QStringLiteral("externalAction");
const QString ID = QStringLiteral("id");
const QString METADATA = QStringLiteral("metadata");
// The wait for the answers runs this much longer than the actions may.
constexpr int WAIT_MARGIN_MS = 2000;

// Maps a character to its decimal character reference, for example code 60, the less-than sign, to
// "&#60;". Built on first use and then shared.
const QMap<QChar, QString>& escapeTable()
{
    static const QMap<QChar, QString> table = [] {
        QMap<QChar, QString> built;
        for (const char16_t code : {8, 9, 10, 13, 32, 33, 34, 35, 36, 37, 38, 39, 40, 41, 42, 43, 44, 46, 47, 58,
                                    59, 60, 61, 62, 63, 64, 91, 92, 93, 94, 96, 123, 124, 125, 126})
            built.insert(QChar(code), QStringLiteral("&#%1;").arg(int(code)));
        // The configured programs decode the hyphen as the low line's reference.
        built.insert(QChar(u'-'), QStringLiteral("&#95;"));
        return built;
    }();
    return table;
}

// Tests the ASCII ranges itself, since QChar's own letter test also accepts letters such as "é".
bool isPlainAscii(QChar c)
{
    const char16_t u = c.unicode();
    return (u >= u'a' && u <= u'z') || (u >= u'A' && u <= u'Z') || (u >= u'0' && u <= u'9');
}

// Escapes in a single pass over the input, so the "&", "#" and ";" of an inserted reference are
// not escaped again: "a<b" becomes "a&#60;b". A second call on the result would escape them, so
// each text may pass through here once only. Characters outside the table, such as "é", stay
// unchanged.
QString escapeCharacter(const QString& text)
{
    const QMap<QChar, QString>& table = escapeTable();
    QString escaped;
    escaped.reserve(text.size());
    for (const QChar c : text) {
        if (isPlainAscii(c)) {
            escaped.append(c);
            continue;
        }
        const auto found = table.constFind(c);
        if (found != table.cend())
            escaped.append(*found);
        else
            escaped.append(c);
    }
    return escaped;
}

// Declared ahead because arrays and objects call it for their elements, and it calls them back for
// nested ones.
QJsonValue escapeValue(const QJsonValue& value);

QJsonArray escapeParam(const QJsonArray& array)
{
    QJsonArray escaped;
    for (const QJsonValue& element : array)
        escaped.append(escapeValue(element));
    return escaped;
}

// Only values are escaped; keys stay as they are, so programs can still look them up by name.
QJsonObject escapeParam(const QJsonObject& object)
{
    QJsonObject escaped;
    for (auto it = object.constBegin(); it != object.constEnd(); ++it)
        escaped.insert(it.key(), escapeValue(it.value()));
    return escaped;
}

// Descends to any depth and changes strings only: {"a": ["<", 1]} becomes {"a": ["&#60;", 1]}.
// Numbers, booleans and null pass through.
QJsonValue escapeValue(const QJsonValue& value)
{
    if (value.isString())
        return escapeCharacter(value.toString());
    if (value.isArray())
        return escapeParam(value.toArray());
    if (value.isObject())
        return escapeParam(value.toObject());
    return value;
}

} // namespace externalaction

ExternalActionBlock::ExternalActionBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    const auto either = BlockOption::Values(BlockOption::Literal) | BlockOption::Reference;
    addBlockOption(externalaction::ACTIONS_OPTION, BlockOption::Optional, either, BlockOption::List);
    addBlockOption(externalaction::ACTION_TIMEOUT_OPTION, BlockOption::Required, either, BlockOption::Number);
    addBlockOption(externalaction::EXTERNAL_ACTION_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::List);
}

ExternalActionBlock::~ExternalActionBlock() = default;

// Goes through QJsonObject and back, so the result holds only the types JSON knows.
QVariantMap ExternalActionBlock::escape(QVariantMap&& map)
{
    return externalaction::escapeParam(QJsonObject::fromVariantMap(map)).toVariantMap();
}

// Metadata that is not a map, or is an empty one, adds no key. Otherwise it replaces any
// "metadata" entry of the document, whose other entries are not escaped here.
QString ExternalActionBlock::commandInput(QVariantMap document, const QVariant& metadata)
{
    if (metadata.typeId() == QMetaType::QVariantMap) {
        QVariantMap escaped = escape(metadata.toMap());
        if (!escaped.isEmpty())
            document.insert(externalaction::METADATA, escaped);
    }
    return mapToJson(document);
}

// Flattens the chosen entries into one map of action name to command. Hashes without a configured
// entry are passed over. If two entries share a name, the later hash wins: with h1 giving {"copy":
// "x"} and h2 giving {"copy": "y"}, the list h1, h2 yields {"copy": "y"}.
QVariantMap ExternalActionBlock::chooseCommands(const QVariantMap& configured, const QStringList& hashes)
{
    QVariantMap chosen;
    for (const QString& hash : hashes) {
        const auto found = configured.constFind(hash);
        if (found == configured.cend())
            continue;
        QVariantMap entry = found->toMap();
        // The id is not an action; left in, it would be sent as a command named "id".
        entry.remove(externalaction::ID);
        chosen.insert(entry);
    }
    return chosen;
}

int ExternalActionBlock::actionTimeoutMs(float minutes)
{
    const double ms = double(minutes) * 60.0 * 1000.0;
    // Written as a negation so that NaN, which fails every comparison, also gives 0 along with
    // zero and negative values.
    if (!(ms > 0))
        return 0;
    // The wait adds its margin to a signed 32-bit count, which must not wrap.
    constexpr int longest = INT_MAX - externalaction::WAIT_MARGIN_MS;
    // Compared as doubles before the cast, since converting a double beyond the int range is
    // undefined. 0.5 minutes gives 30000; 40000 minutes would be 2400000000 and becomes
    // 2147481647, which with the margin is exactly INT_MAX.
    return ms >= double(longest) ? longest : int(ms);
}

bool ExternalActionBlock::run()
{
    m_dataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    if (checkCancelled())
        return true;
    auto* const handler = requiredService<ExternalConfigHandler>(externalaction::BLOCK);
    if (!handler)
        return false;

    // An empty choice is a normal outcome, logged at debug level, and the workflow goes on.
    const QVariantMap chosen = chooseCommands(
        handler->getActions(), getBlockOptionValue(externalaction::EXTERNAL_ACTION_OPTION).toStringList());
    if (chosen.isEmpty()) {
        TESK_LOG(Log::DEBUG, 2101, workflowLogCategory(), QStringLiteral("No external actions configured"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
        return true;
    }

    // Both members have to be set before sendActionRequest(), which filters by the names and
    // passes the timeout on.
    m_allowedActionNames = getBlockOptionValue(externalaction::ACTIONS_OPTION).toStringList();
    m_actionTimeoutMs = actionTimeoutMs(getBlockOptionValue(externalaction::ACTION_TIMEOUT_OPTION).toFloat());
    // Null stands for a missing service, a cancel between two actions, or no action booked at all;
    // each of them ends the block with false.
    std::shared_ptr<EngineResultContainer> container = sendActionRequest(chosen);
    if (!container) {
        TESK_LOG(Log::WARNING, 2102, workflowLogCategory(), QStringLiteral("Failed to send external action requests"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
        return false;
    }
    // The actions' own results do not change the return value: a failed or unanswered action still
    // lets the workflow go on.
    processActionResults(container);
    return true;
}

// Needs m_scanDb, which sendActionRequest() sets before calling it. The extraction counts and the
// worst file's data id are added only when the request has extracted files.
QVariantMap ExternalActionBlock::createMapWithExtracted(const ScanRequest& request) const
{
    QVariantMap document = StoreScanStatusBlock::createMap(m_dataId, &request, m_context, true, false);
    if (request.totalExtractedNum != 0) {
        document.insert(resultkey::EXTRACTED_FILES,
                        QVariantMap{{resultkey::FILES_EXTRACTED_COUNT, request.extractedNum},
                                    {QStringLiteral("total_extracted_files"), request.totalExtractedNum},
                                    {QStringLiteral("worst_data_id"),
                                     m_scanDb->getDataIdByRequestId(request.worstRequestId, request.instanceId)}});
    }
    return document;
}

std::shared_ptr<EngineResultContainer> ExternalActionBlock::sendActionRequest(const QVariantMap& actions)
{
    if (actions.isEmpty())
        return {};
    m_scanDb = requiredService<ScanDb>(externalaction::BLOCK);
    auto* const kernel = requiredService<CoreEngineKernel>(externalaction::BLOCK);
    if (!m_scanDb || !kernel)
        return {};
    const QString fileId = m_context.m_variables.value(FILE_ID_VARIABLE).toString();

    // Stays empty when the request is not found; the actions are then sent without a description.
    QString input;
    if (const std::unique_ptr<ScanRequest> request = m_scanDb->queryScanRequest(m_dataId))
        input = commandInput(createMapWithExtracted(*request), m_context.m_variables.value(METADATA_VARIABLE));

    // Sized for every chosen action at first, because it is not yet known which ones will be
    // booked. The callback captures this block and so must not run after the block is gone.
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [this](const QVariantMap& answer) { handleResult(answer); }, {}, quint16(actions.size()));
    for (auto action = actions.cbegin(); action != actions.cend(); ++action) {
        // Checked before each action, so a cancel stops the remaining ones; those already booked
        // are not recalled here.
        if (checkCancelled())
            return {};
        const QString& name = action.key();
        const QString command = action.value().toString();
        // An empty list of allowed names permits every action, while a filled one permits only its
        // members.
        if ((!m_allowedActionNames.isEmpty() && !m_allowedActionNames.contains(name)) || name.isEmpty() ||
            command.isEmpty())
            continue;
        // Fresh for each action, so that one refusal does not make the next booking look failed.
        QString error;
        kernel->doExternalAction(container, fileId, quint64(m_actionTimeoutMs), name, command, input, error);
        if (error.isEmpty())
            m_sentActions.append(name);
    }
    if (m_sentActions.isEmpty())
        return {};
    // Lowered to the actions really booked, as the others will never answer. With five chosen, two
    // filtered out and one refused, two answers are expected.
    container->setMaxNumberResult(quint16(m_sentActions.size()));
    return container;
}

void ExternalActionBlock::processActionResults(std::shared_ptr<EngineResultContainer>& container)
{
    TESK_LOG(Log::DEBUG, 2103, workflowLogCategory(), QStringLiteral("Receiving external action results"),
             Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
             Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
    // The handlers run during this wait. For a limit of 30000 ms it lasts up to 32000 ms, which
    // leaves late answers time to arrive. A time-out is only logged, and an action without an
    // answer gets no entry.
    if (!container->wait(m_actionTimeoutMs + externalaction::WAIT_MARGIN_MS)) {
        TESK_LOG(Log::DEBUG, 4924, workflowLogCategory(),
                 QStringLiteral("Waiting result for external action timed out"),
                 Log::createLogParameter(QStringLiteral("workflow_id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("dataId"), m_dataId));
    }
    // Clears the caller's pointer too, since it is passed by reference; run() must not use the
    // container afterwards.
    container.reset();
}

// A return value of 0 means success, and any other number is recorded as a failure.
void ExternalActionBlock::handleResult(const QVariantMap& answer)
{
    addAction(answer.value(ekm::key::name()).toString(), answer.value(ekm::key::returnValue()).toInt() == 0);
}

// The failure shows in the stored name as well as in the flag: "copy" is recorded as "copy
// failed".
void ExternalActionBlock::addAction(const QString& name, bool success)
{
    m_scanDb->addAction(m_dataId, success ? name : QStringLiteral("%1 failed").arg(name), success);
}

} // namespace tesk::core
