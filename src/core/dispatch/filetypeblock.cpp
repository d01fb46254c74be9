/*
 * Asks the first available file-type engine what a stored file is and publishes the answer in the
 * workflow context and the scan database. run() sends the request and waits; the container's
 * callbacks lead to _handleResult(), while a refused request or a wait without an answer leads to
 * _handleFailed(). With no engine, or after cancellation, _handleResult() gets an empty answer,
 * which reads as "Not available" throughout. Parsing is done by ReadAnswer, whose objects are
 * shared between files through a small cache on each thread, so nothing about a single file may be
 * stored in them.
 */
#include "core/dispatch/filetypeblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/recentvalues.h"
#include "core/engines/coreenginekernel.h"
#include "core/engines/engineresultcontainer.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/status/corestatusmanager.h"
#include "core/status/statusconstants.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDateTime>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

#include <algorithm>
#include <climits>
#include <memory>
#include <optional>

namespace tesk::core {

namespace {

namespace key = ekm::key;

const QString BLOCK = QStringLiteral("FileTypeBlock");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString TIMEOUT_OPTION = QStringLiteral("timeout");
const QString MISMATCH_OPTION = QStringLiteral("mismatch");
const QString SKIP_NOT_DETECTED_OPTION = QStringLiteral("skip_process_if_not_detected");
const QString ENGINE_METADATA_KEY_OPTION = QStringLiteral("engine_metadata_key");

const QString FILENAME_VARIABLE = QStringLiteral("rest.header.filename");
const QString FALLBACK_VARIABLE = QStringLiteral("filetype_analysis.filetype_fallback");
const QString MISMATCH_VARIABLE = QStringLiteral("is_file_type_mismatch");
const QString ENCRYPTED_VARIABLE = QStringLiteral("encrypted_documents");
const QString TYPE_VARIABLE = QStringLiteral("file_info.type");
const QString GROUP_IDS_VARIABLE = QStringLiteral("file_info.group_ids");
const QString TYPE_ID_VARIABLE = QStringLiteral("file_info.type_id");
const QString TYPE_IDS_VARIABLE = QStringLiteral("file_info.type_ids");
const QString EXTENSIONS_VARIABLE = QStringLiteral("file_info.extensions");

// The group id with which engines mark encrypted documents.
const QString ENCRYPTED_DOCUMENTS = QStringLiteral("D_ENC");
// Serves both as the fallback for missing texts and as a word that isUndetected() recognizes, so a
// missing type id counts as undetected.
const QString NOT_AVAILABLE = QStringLiteral("Not available");

// Keys of the file-type record the scan database takes.
const QString FILE_TYPE_TIME = QStringLiteral("fileTypeTime");
const QString RAW_DATA = QStringLiteral("rawData");

// Only a JSON string is taken; a number, null or missing key gives the fallback instead of a
// converted value.
QString textOf(const QJsonObject& object, const QString& name, const QString& fallback)
{
    const QJsonValue value = object.value(name);
    return value.isString() ? value.toString() : fallback;
}

// A missing key or a value that is not an array gives an empty list. Unlike textOf(), elements are
// converted, so the number 7 becomes "7".
QStringList textsOf(const QJsonObject& object, const QString& name)
{
    QStringList texts;
    for (const QJsonValue& value : object.value(name).toArray())
        texts.append(value.toVariant().toString());
    return texts;
}

// What the block reads from one answer text of the engine, which depends on
// the text alone: the details and the record's forms. The engine answers
// most files with one of a few texts, so the last ones read on a thread are
// kept with what was read from them; the records are made the first time a
// file needs them.
struct ReadAnswer
{
    explicit ReadAnswer(const QString& text);

    // The cached request's file-type record: of a stopped undetected file,
    // or of any other with its mismatch.
    const QVariantMap& skippedRecord();
    const QVariantMap& record(bool mismatch);
    // The record's compact JSON, as the scan database stores it.
    const QByteArray& recordJson(bool mismatch);

    QString type;
    QString description;
    QString typeId; // lower case
    QString groupId;
    QStringList groupIds;
    // The group list with the main group joined once.
    QStringList groups;
    QStringList typeIds; // lower case
    QStringList extensionList;
    bool encrypted = false;

private:
    // The answer with the details written back, in its own nesting.
    QJsonObject written(const QStringList& groupList) const;

    // The whole answer as parsed, kept so that written() can preserve the keys beside the details.
    QJsonObject m_top;
    // The details with normalized type id, type and description. The group list is not final here;
    // written() sets it for each record.
    QJsonObject m_info;
    // Whether the details sat in an object of their own under the answer or were the answer
    // itself.
    bool m_nested = false;
    std::optional<QVariantMap> m_skipped;
    // Index 0 holds the record without a mismatch, index 1 the one with it; each is made on first
    // use.
    std::optional<QVariantMap> m_records[2];
    std::optional<QByteArray> m_recordJson[2];
};

// Text that is empty or not a JSON object gives an empty object, so the texts become "Not
// available" and the lists stay empty, apart from the main group joined to groups below. Callers
// need no separate error path for it.
ReadAnswer::ReadAnswer(const QString& text)
    : m_top(QJsonDocument::fromJson(text.toUtf8()).object())
{
    m_nested = m_top.contains(key::fileInfo());
    m_info = m_nested ? m_top.value(key::fileInfo()).toObject() : m_top;
    type = textOf(m_info, key::type(), NOT_AVAILABLE);
    description = textOf(m_info, key::description(), NOT_AVAILABLE);
    typeId = textOf(m_info, key::typeId(), NOT_AVAILABLE).toLower();
    groupId = textOf(m_info, key::groupId(), NOT_AVAILABLE);
    groupIds = textsOf(m_info, key::groupIds());
    const QJsonValue encryptedValue = m_info.value(key::encrypted());
    // Only a JSON true counts; the string "true" leaves the flag off.
    encrypted = encryptedValue.isBool() && encryptedValue.toBool();
    for (const QString& id : textsOf(m_info, key::typeIds()))
        typeIds.append(id.toLower());
    groups = groupIds;
    // The main group is added only if the list lacks it: groups "A", "B" with main group "B" stay
    // two, with main group "C" they become three.
    if (!groups.contains(groupId))
        groups.append(groupId);
    // Empty parts are dropped, so "doc,,docx" gives two entries and an empty text gives none,
    // which later turns the mismatch check off.
    extensionList = textOf(m_info, key::extensions(), QString()).split(QLatin1Char(','), Qt::SkipEmptyParts);
    const bool notAvailable = typeId.compare(NOT_AVAILABLE, Qt::CaseInsensitive) == 0;
    // The record carries the type id in upper case while the member stays lower case: "Pdf" is
    // "pdf" in typeId and "PDF" in the record. The placeholder is exempt and keeps its own
    // spelling.
    m_info.insert(key::typeId(), notAvailable ? NOT_AVAILABLE : typeId.toUpper());
    m_info.insert(key::type(), type);
    m_info.insert(key::description(), description);
}

// Works on copies, so the kept answer stays unchanged and can produce records with different group
// lists.
QJsonObject ReadAnswer::written(const QStringList& groupList) const
{
    QJsonObject info = m_info;
    info.insert(key::groupIds(), QJsonArray::fromStringList(groupList));
    if (!m_nested)
        return info;
    QJsonObject top = m_top;
    top.insert(key::fileInfo(), info);
    return top;
}

// Built with an empty group list and without the mismatch flag, unlike record().
const QVariantMap& ReadAnswer::skippedRecord()
{
    if (!m_skipped)
        m_skipped = written({}).toVariantMap();
    return *m_skipped;
}

const QVariantMap& ReadAnswer::record(bool mismatch)
{
    std::optional<QVariantMap>& kept = m_records[mismatch ? 1 : 0];
    if (!kept) {
        QJsonObject top = written(groups);
        // The flag goes to the top level even when the details are nested.
        top.insert(MISMATCH_VARIABLE, mismatch);
        kept = top.toVariantMap();
    }
    return *kept;
}

// Derived from record(), so the map and the stored JSON cannot differ; both are built once per
// mismatch value.
const QByteArray& ReadAnswer::recordJson(bool mismatch)
{
    std::optional<QByteArray>& kept = m_recordJson[mismatch ? 1 : 0];
    if (!kept)
        kept = compactJson(record(mismatch));
    return *kept;
}

// Looks the answer up by its complete text among the recent ones of this thread. Being
// thread-local, the cache and the lazily built records need no lock, but the returned object is
// shared by all files with the same text, so its public fields must not be changed, nor may it be
// handed to another thread.
std::shared_ptr<ReadAnswer> readAnswer(const QString& text)
{
    thread_local RecentValues<QString, std::shared_ptr<ReadAnswer>, 8> kept;
    return kept.get(text, [&] { return std::make_shared<ReadAnswer>(text); });
}

// The extension of the name's last path component; empty without a dot.
QString hintExtension(const QString& name)
{
    // Cutting the path first keeps a dot in a directory name out: "dir.v1/readme" has no
    // extension, "a/b.tar.gz" gives "gz". Without a slash, lastIndexOf() returns -1 and the whole
    // name is used.
    const QString component = name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
    const qsizetype dot = component.lastIndexOf(QLatin1Char('.'));
    return dot < 0 ? QString() : component.mid(dot + 1);
}

// Ignores letter case because ReadAnswer has already lowered the type id: the placeholder arrives
// as "not available".
bool isUndetected(const QString& typeId)
{
    if (typeId.isEmpty())
        return true;
    for (const QString& word : {NOT_AVAILABLE, QStringLiteral("Cancelled"), QStringLiteral("Aborted")}) {
        if (typeId.compare(word, Qt::CaseInsensitive) == 0)
            return true;
    }
    return false;
}

qint64 nowMs()
{
    return QDateTime::currentMSecsSinceEpoch();
}

} // namespace

FileTypeBlock::FileTypeBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this);
    addBlockOption(TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    for (const QString& name : {MISMATCH_OPTION, ENCRYPTED_DOCUMENTS_OPTION, SKIP_NOT_DETECTED_OPTION})
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(ENGINE_METADATA_KEY_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
}

FileTypeBlock::~FileTypeBlock() = default;

bool FileTypeBlock::run()
{
    const workflow::WorkflowVariables& variables = m_context.m_variables;
    m_dataId = variables.value(DATA_ID_VARIABLE).toString();
    m_statusManager = requiredService<CoreStatusManager>(BLOCK);
    m_scanDb = requiredService<ScanDb>(BLOCK);
    auto* const kernel = requiredService<CoreEngineKernel>(BLOCK);
    if (!m_statusManager || !m_scanDb || !kernel)
        return false;

    const QList<CoreEngineStatus> engines = m_statusManager->getEngineStatus(FILETYPE_ENGINE);
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const qint64 startTime = nowMs();
    const QString metadataKey = getBlockOptionValue(ENGINE_METADATA_KEY_OPTION).toString();
    // Each missing step of this lookup gives an empty map, so an unset option or unknown key sends
    // empty metadata rather than failing.
    const QVariantMap metadata = variables.value(ENGINES_METADATA_VARIABLE).toMap().value(metadataKey).toMap();
    // Having no engine is treated as an answer without content, so the context variables are still
    // set, unless the option to skip undetected files stops the file.
    if (engines.isEmpty())
        return _handleResult({}, output, startTime);

    m_engineId = engines.first().id;
    m_dataId = variables.value(DATA_ID_VARIABLE).toString();
    if (checkCancelled())
        return _handleResult({}, output, startTime);

    const QString fileId = getBlockOptionValue(FILE_ID_OPTION).toString();
    const float timeout = getBlockOptionValue(TIMEOUT_OPTION).toFloat();
    // The earlier exits can do without this value: their empty answer lists no extensions, and
    // without extensions there is no mismatch.
    m_mismatchCheck = getBlockOptionValue(MISMATCH_OPTION).toBool();
    // Minutes plus ten seconds; a negative time counts as none, and the wait
    // takes at most INT_MAX milliseconds.
    const double limitMs = std::max(0.0, double(timeout)) * 60.0 * 1000.0 + 10000.0;
    // Half a minute gives 30000 + 10000 = 40000 ms, and -3 minutes gives 10000. The comparison is
    // made in double before the cast, because converting a value that does not fit the integer
    // type is undefined; the cap is reached at about 35791 minutes.
    const quint64 limit = limitMs >= double(INT_MAX) ? quint64(INT_MAX) : quint64(limitMs);

    QString extension;
    // The name's extension is sent as a hint, in upper case, only when the fallback variable is
    // set; otherwise the engine gets an empty one.
    if (variables.value(FALLBACK_VARIABLE).toBool())
        extension = hintExtension(variables.value(FILENAME_VARIABLE).toString()).toUpper();

    // The callbacks capture these locals by reference, so they may run only while run() is still
    // active.
    bool result = false;
    bool answered = false;
    std::shared_ptr<EngineResultContainer> container = EngineResultContainer::createContainer(
        [&](const QVariantMap& answer) {
            result = _handleResult(answer, output, startTime);
            answered = true;
        },
        [&](const QString&, const QString&) {
            // The two texts passed here are ignored and the file is handled like one with an empty
            // answer, not through _handleFailed().
            result = _handleResult({}, output, startTime);
            answered = true;
        },
        1);

    const qint64 sendTime = nowMs();
    QString error;
    if (!kernel->detectFileType(container, fileId, m_engineId, limit, extension, mapToJson(metadata), error)) {
        TESK_LOG(Log::WARNING, 4700, workflowLogCategory(), QStringLiteral("Error while send request file type"),
                 Log::createLogParameter(QStringLiteral("id"), workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), BLOCK),
                 Log::createLogParameter(QStringLiteral("error"), error));
        _handleFailed(nowMs() - sendTime);
        return true;
    }
    // The same limit goes to the engine and to the wait; it was capped at INT_MAX above, so the
    // cast cannot wrap.
    container->wait(int(limit));
    container.reset();
    // A separate flag is needed because false is also a proper result: _handleResult() returns it
    // for an undetected file that is to be skipped.
    if (answered)
        return result;
    TESK_LOG(Log::WARNING, 4701, workflowLogCategory(), QStringLiteral("No result received."),
             Log::createLogParameter(QStringLiteral("id"), workflowId()),
             Log::createLogParameter(QStringLiteral("data_id"), m_dataId),
             Log::createLogParameter(QStringLiteral("block"), BLOCK));
    _handleFailed(nowMs() - sendTime);
    return true;
}

bool FileTypeBlock::_handleResult(const QVariantMap& answer, const QString& output, qint64 startTime)
{
    // The shared pointer is held for the whole method: read and the record references below point
    // into the object, which must survive even if the cache drops it.
    const std::shared_ptr<ReadAnswer> kept = readAnswer(answer.value(key::description()).toString());
    ReadAnswer& read = *kept;
    // An answer without a duration, such as the empty one, counts as 1 ms.
    const quint64 duration = answer.contains(key::duration()) ? answer.value(key::duration()).toULongLong() : 1;

    const bool skipUndetected = getBlockOptionValue(SKIP_NOT_DETECTED_OPTION).toBool();
    // Stops the file here: it is finished as Not Scanned, blocked and marked as not allowed. The
    // early return leaves the type variables and the scan start unset.
    if (skipUndetected && isUndetected(read.typeId)) {
        m_scanDb->updateScanRequestFileType(m_dataId, {{FILE_TYPE_TIME, qint64(-1)}, {RAW_DATA, read.skippedRecord()}});
        m_scanDb->setScanDuration(m_dataId, 0);
        m_scanDb->finishScanRequest(m_dataId, Verdict::NotScanned, Verdict::InProgress);
        m_scanDb->setIsBlocked(m_dataId, true, {});
        m_context.insert(ALLOWED_VARIABLE, false);
        return false;
    }

    // The engine's own time is taken off the clock, but never before the run began.
    const qint64 scanStart = std::max(startTime, nowMs() - qint64(duration));
    // The same moment goes to the context and the database; ExternalScanBlock later subtracts the
    // context value from the clock to get the scan duration.
    m_context.insert(SCAN_START_TIMESTAMP_VARIABLE, scanStart);
    m_scanDb->setStartTime(m_dataId, quint64(scanStart));
    m_context.insert(TYPE_VARIABLE, read.type);
    m_context.insert(FILE_TYPE_DESCRIPTION_VARIABLE, read.description);
    m_context.insert(GROUP_IDS_VARIABLE, read.groups);
    m_context.insert(TYPE_ID_VARIABLE, read.typeId);
    m_context.insert(TYPE_IDS_VARIABLE, read.typeIds);
    m_context.insert(output, read.type);
    // Without an engine the time is recorded as -1, so that the 1 ms assumed above does not pass
    // for a measurement.
    const qint64 fileTypeTime = m_statusManager->getEngineStatus(FILETYPE_ENGINE).isEmpty() ? -1 : qint64(duration);

    const QStringList& extensionList = read.extensionList;
    m_context.insert(EXTENSIONS_VARIABLE, extensionList);
    const QString name = m_context.m_variables.value(FILENAME_VARIABLE).toString().toLower();
    const qsizetype dot = name.lastIndexOf(QLatin1Char('.'));
    const QString actualExtension = dot < 0 ? QString() : name.mid(dot + 1);
    // A mismatch needs the check switched on and something to compare on both sides. "Report.PDF"
    // is lowered to "pdf": against "doc", "docx" it is a mismatch, against "pdf" it is not, and a
    // name without a dot never is.
    const bool mismatch = m_mismatchCheck && !extensionList.isEmpty() && !actualExtension.isEmpty()
                       && !extensionList.contains(actualExtension);
    if (mismatch) {
        // The file is finished as Mismatch, yet the method goes on to store the record and returns
        // true. The context variable is written only in this case, so this block never sets it to
        // false.
        m_scanDb->finishScanRequest(m_dataId, Verdict::Mismatch, Verdict::InProgress);
        m_context.insert(MISMATCH_VARIABLE, true);
    }
    // Passes the ready-made JSON kept in the shared answer, so files with the same answer text and
    // mismatch value do not serialize it again.
    m_scanDb->updateScanRequestFileType(m_dataId, read.recordJson(mismatch), fileTypeTime);
    // Needs both the engine's flag and the main group; finding the encrypted group only among the
    // further group ids is not enough.
    m_context.insert(ENCRYPTED_VARIABLE, read.encrypted && read.groupId == ENCRYPTED_DOCUMENTS);
    return true;
}

// Records a file for which no answer came, using the same keys as a real record so that readers
// find the placeholder instead of a gap. The type variables in the context are not written.
bool FileTypeBlock::_handleFailed(qint64 duration)
{
    const QVariantMap raw{{key::typeId(), NOT_AVAILABLE},
                          {key::type(), NOT_AVAILABLE},
                          {key::description(), NOT_AVAILABLE},
                          {key::groupIds(), QVariantList()}};
    // A duration of 0 is stored as -1, the value also used when no time was measured; 35 stays 35.
    m_scanDb->updateScanRequestFileType(m_dataId,
                                        {{FILE_TYPE_TIME, duration == 0 ? qint64(-1) : duration}, {RAW_DATA, raw}});
    m_scanDb->finishScanRequest(m_dataId, Verdict::Failed, Verdict::InProgress);
    // Marks the file as not allowed in the context, as the skipped undetected file is, but without
    // calling setIsBlocked().
    m_context.insert(ALLOWED_VARIABLE, false);
    return false;
}

} // namespace tesk::core
