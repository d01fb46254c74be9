/*
 * Offers the files that stand for one extracted child to the compress list it shares with its
 * siblings, at most one for the DLP rebuild and one for the sanitized rebuild. run() checks the
 * list first, then fills the key, the encoded directory, the extra info and the kernel, which the
 * later steps read from members. Each pick only decides on a file id and an entry name;
 * _addEntry() then marks the file, offers it and gives back whichever file the list does not hold
 * afterwards. Problems with marking or freeing a file are logged and do not change the block's
 * answer.
 */
#include "core/compression/addtoarchiveblock.h"

#include "common/extension/ekmwire.h"
#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "core/compression/compresslist.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"

#include <QtCore/QByteArray>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace addtoarchive {

const QString COMPRESS_FILE_LIST_OPTION = QStringLiteral("compress_file_list");
const QString ALLOWED_OPTION = QStringLiteral("allowed");
const QString ALLOWED_ORIGINAL_OPTION = QStringLiteral("allowed_original");
const QString SANITIZED_FILE_OPTION = QStringLiteral("sanitized_file");
const QString WATERMARKED_FILE_OPTION = QStringLiteral("watermarked_file");
const QString TOMBSTONE_FILE_OPTION = QStringLiteral("tombstone_file");
const QString FILE_ID_OPTION = QStringLiteral("file_id");
const QString SANITIZED_NAME_OPTION = QStringLiteral("sanitized_name");
const QString WATERMARKED_NAME_OPTION = QStringLiteral("watermarked_name");
const QString TOMBSTONE_NAME_OPTION = QStringLiteral("tombstone_name");
const QString NAME_OPTION = QStringLiteral("name");
const QString COMPRESS_TIMEOUT_OPTION = QStringLiteral("compress_timeout");
const QString SANITIZE_FAILED_OUTPUT_OPTION = QStringLiteral("sanitize_failed_output");
const QString INCLUDE_SANITIZED_BLOCKED_OPTION = QStringLiteral("include_sanitized_blocked_child_files");
const QString ENABLED_DLP_COMPRESSION_OPTION = QStringLiteral("enabled_dlp_compression");
const QString ENABLED_DS_COMPRESSION_OPTION = QStringLiteral("enabled_ds_compression");
const QString ENABLED_DS_OPTION = QStringLiteral("enabled_ds");
const QString ENABLED_DLP_OPTION = QStringLiteral("enabled_dlp");

const QString EXTRA_INFO = QStringLiteral("file_info.extra_info");
const QString SHOULD_SKIP_ADD_TO_ARCHIVE = QStringLiteral("should_skip_addToArchive");
const QString SANITIZE_CLASSIFICATION = QStringLiteral("_sanitize_classification");

// These numbers are stored as they are in the "_sanitize_classification" variable, so changing one
// changes what the readers of that variable see.
enum SanitizeStatus : int {
    NOT_SANITIZED = 0,
    SANITIZED = 2,
    TOMBSTONE = 3,
};

// Trailing full stops and spaces are dropped from output names.
void removeForbiddenCharEnding(QString& name)
{
    // Walks back from the end, so a mixed tail goes as a whole: "report. ." becomes "report". A
    // name made only of full stops and spaces becomes empty.
    qsizetype end = name.size();
    while (end > 0 && (name.at(end - 1) == QLatin1Char('.') || name.at(end - 1) == QLatin1Char(' ')))
        --end;
    name.truncate(end);
}

QString lastComponent(const QString& name)
{
    // Without a "/" lastIndexOf() gives -1, so mid(0) returns the whole name; "a/b.txt" gives
    // "b.txt".
    return name.mid(name.lastIndexOf(QLatin1Char('/')) + 1);
}

} // namespace addtoarchive

AddToArchiveBlock::AddToArchiveBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    // The list is a shared value; run() tells it from any other itself.
    addBlockOption(addtoarchive::COMPRESS_FILE_LIST_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Any);
    addBlockOption(addtoarchive::ALLOWED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(addtoarchive::ALLOWED_ORIGINAL_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    // The outputs are optional because a child may have none of them; the picks take an empty id
    // as "there is no such output".
    for (const QString& name : {addtoarchive::SANITIZED_FILE_OPTION, addtoarchive::WATERMARKED_FILE_OPTION, addtoarchive::TOMBSTONE_FILE_OPTION})
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(addtoarchive::FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    for (const QString& name : {addtoarchive::SANITIZED_NAME_OPTION, addtoarchive::WATERMARKED_NAME_OPTION, addtoarchive::TOMBSTONE_NAME_OPTION})
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(addtoarchive::NAME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(addtoarchive::COMPRESS_TIMEOUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    addBlockOption(addtoarchive::SANITIZE_FAILED_OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(addtoarchive::INCLUDE_SANITIZED_BLOCKED_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::Bool);
    for (const QString& name :
         {addtoarchive::ENABLED_DLP_COMPRESSION_OPTION, addtoarchive::ENABLED_DS_COMPRESSION_OPTION, addtoarchive::ENABLED_DS_OPTION, addtoarchive::ENABLED_DLP_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
}

AddToArchiveBlock::~AddToArchiveBlock() = default;

bool AddToArchiveBlock::run()
{
    const QVariant list = getBlockOptionValue(addtoarchive::COMPRESS_FILE_LIST_OPTION);
    // The option is declared as Any, so this is the only type check the list gets. It comes before
    // the null check, so that a wrong value is an error while a null list ends the run quietly.
    if (!isCompressionManagerValue(list))
        throw Exception(QStringLiteral("Invalid value type for option '%1'").arg(addtoarchive::COMPRESS_FILE_LIST_OPTION), 0);
    m_compressList = compressionManagerOf(list);
    if (!m_compressList)
        return true;

    const bool enabledDlp = getBlockOptionValue(addtoarchive::ENABLED_DLP_OPTION).toBool();
    const bool enabledDs = getBlockOptionValue(addtoarchive::ENABLED_DS_OPTION).toBool();
    const bool enabledDlpCompression = getBlockOptionValue(addtoarchive::ENABLED_DLP_COMPRESSION_OPTION).toBool();
    const bool enabledDsCompression = getBlockOptionValue(addtoarchive::ENABLED_DS_COMPRESSION_OPTION).toBool();

    // The key is the decoded path, the prefix the encoded form of its directory with the closing
    // "/". For "a/b/c.txt" the directory part is "a/b/"; for "c.txt" it is empty, as lastIndexOf()
    // + 1 is 0.
    m_key = decodedEntryName(getBlockOptionValue(addtoarchive::NAME_OPTION).toString());
    m_encodedPrefix = encodedEntryName(m_key.left(m_key.lastIndexOf(QLatin1Char('/')) + 1));
    m_extraInfo = m_context.m_variables.value(addtoarchive::EXTRA_INFO).toString();
    // The kernel is asked for only when at least one rebuild is switched on, so a child that adds
    // nothing does not need the service. Without it m_kernel stays null and _addEntry() has to
    // cope.
    if ((enabledDlp && enabledDlpCompression) || (enabledDs && enabledDsCompression))
        m_kernel = requiredService<CoreEngineKernel>(blockName());

    // Both picks share these two; they are used only after a pick answered true, and a pick that
    // does so has set both.
    QString fileId;
    QString name;
    if (enabledDlp && enabledDlpCompression && _pickDlpFileToAdd(fileId, name))
        _addEntry(CompressMapType::Dlp, fileId, name, 4873);
    if (enabledDs && enabledDsCompression && _pickFileToAdd(fileId, name))
        _addEntry(CompressMapType::Sanitized, fileId, name, 4711);
    return true;
}

bool AddToArchiveBlock::_pickDlpFileToAdd(QString& fileId, QString& name)
{
    // A child that is not allowed never enters the DLP rebuild; unlike the sanitization choice
    // there is no tombstone to take its place.
    if (!getBlockOptionValue(addtoarchive::ALLOWED_OPTION).toBool())
        return false;
    const QString watermarked = getBlockOptionValue(addtoarchive::WATERMARKED_FILE_OPTION).toString();
    // Without a watermarked output the child's own file goes in under its own entry name, so the
    // DLP rebuild still holds every allowed child.
    if (watermarked.isEmpty()) {
        fileId = getBlockOptionValue(addtoarchive::FILE_ID_OPTION).toString();
        name = getBlockOptionValue(addtoarchive::NAME_OPTION).toString();
    } else {
        fileId = watermarked;
        name = _outputName(addtoarchive::WATERMARKED_NAME_OPTION);
    }
    return true;
}

bool AddToArchiveBlock::_pickFileToAdd(QString& fileId, QString& name)
{
    const bool allowed = getBlockOptionValue(addtoarchive::ALLOWED_OPTION).toBool();
    const QString sanitized = getBlockOptionValue(addtoarchive::SANITIZED_FILE_OPTION).toString();
    const QString watermarked = getBlockOptionValue(addtoarchive::WATERMARKED_FILE_OPTION).toString();
    const QString tombstone = getBlockOptionValue(addtoarchive::TOMBSTONE_FILE_OPTION).toString();
    // The class for a child that goes in without a sanitized output: 0 (NOT_SANITIZED) when
    // originals are allowed, else 2 (SANITIZED).
    const int original = getBlockOptionValue(addtoarchive::ALLOWED_ORIGINAL_OPTION).toBool() ? addtoarchive::NOT_SANITIZED : addtoarchive::SANITIZED;

    int classification = 0;
    // The order of the cases matters. A sanitized file wins if the child is allowed or blocked
    // children are to be included. A blocked child with a sanitized file but without that option
    // fails the next two cases too, as both need allowed, and ends with its tombstone, or with
    // nothing if there is none.
    if (!sanitized.isEmpty() && (allowed || getBlockOptionValue(addtoarchive::INCLUDE_SANITIZED_BLOCKED_OPTION).toBool())) {
        fileId = sanitized;
        name = _outputName(addtoarchive::SANITIZED_NAME_OPTION);
        classification = addtoarchive::SANITIZED;
    } else if (sanitized.isEmpty() && !watermarked.isEmpty() && allowed) {
        fileId = watermarked;
        name = _outputName(addtoarchive::WATERMARKED_NAME_OPTION);
        classification = original;
    } else if (sanitized.isEmpty() && watermarked.isEmpty() && allowed) {
        fileId = getBlockOptionValue(addtoarchive::FILE_ID_OPTION).toString();
        name = getBlockOptionValue(addtoarchive::NAME_OPTION).toString();
        classification = original;
    } else if (!tombstone.isEmpty()) {
        fileId = tombstone;
        name = getBlockOptionValue(addtoarchive::TOMBSTONE_NAME_OPTION).toString();
        classification = addtoarchive::TOMBSTONE;
    } else {
        return false;
    }
    // Written before the skip flag is looked at, so a child that is skipped below still has its
    // classification. A child without any choice has returned already and leaves the variable as
    // it was.
    m_context.m_variables.insert(addtoarchive::SANITIZE_CLASSIFICATION, classification);

    const auto skip = m_context.m_variables.constFind(addtoarchive::SHOULD_SKIP_ADD_TO_ARCHIVE);
    if (skip == m_context.m_variables.cend() || !skip.value().toBool())
        return true;
    // The flag works once: it is removed here, so a later run on the same variables adds its file.
    // Only the sanitization choice looks at it; the DLP choice has been added by then.
    m_context.m_variables.remove(addtoarchive::SHOULD_SKIP_ADD_TO_ARCHIVE);
    TESK_LOG(Log::DEBUG, 3761, workflowLogCategory(),
             QStringLiteral("Skip adding encrypted document then trying to add its decrypted later"),
             Log::createLogParameter(QStringLiteral("file"), getBlockOptionValue(addtoarchive::FILE_ID_OPTION).toString()));
    return false;
}

QString AddToArchiveBlock::_outputName(const QString& nameOption)
{
    // Trimming comes before the separators are replaced, so only the end of the given name counts:
    // "x/y.pdf. " becomes "x/y.pdf" and then "x_y.pdf".
    QString name = getBlockOptionValue(nameOption).toString();
    addtoarchive::removeForbiddenCharEnding(name);
    // One component: decoding the entry name must not reveal a path.
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    // The backslash is replaced as well, since some systems take it as a path separator.
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    return m_encodedPrefix + encodedEntryName(name);
}

void AddToArchiveBlock::_addEntry(CompressMapType type, const QString& fileId, const QString& name,
                                  quint64 markWarningId)
{
    QString error;
    // A mark counts only if the call answers true and leaves no error text. A failed mark is
    // logged, and the entry is offered to the list all the same.
    const bool marked = m_kernel && m_kernel->markResourceUsage(fileId, error) && error.isEmpty();
    if (!marked) {
        TESK_LOG(Log::WARNING, markWarningId, workflowLogCategory(),
                 QStringLiteral("Failed to increase file_id reference counter"),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId));
    }

    // The list gets the bare output name and the child's full decoded path as separate values; the
    // directory in front of the name is cut off here.
    const CompressionManager::Addition addition
        = m_compressList->addFileToMap(type, fileId, addtoarchive::lastComponent(name), m_key, m_extraInfo);
    // At most one file is given back: this one if the list refused it, or the one whose place it
    // took. Empty means there is nothing to free.
    QString released;
    if (!addition.added) {
        // The archive is done with its list (finished, timed out or
        // cancelled): nobody would free the mark later.
        TESK_LOG(Log::DEBUG, 4874, workflowLogCategory(),
                 QStringLiteral("Compress list already released, entry not added"),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("key"), m_key));
        // Only a mark that was really taken is given back; freeing an unmarked file would take
        // away a reference this block does not own.
        if (marked)
            released = fileId;
    } else {
        // When nothing was replaced the map has no file id, which reads as an empty text and ends
        // the method below.
        released = addition.replaced.value(ekm::key::fileId()).toString();
    }
    if (released.isEmpty())
        return;
    // A failed mark may have left its text here, and a stale text would make a successful release
    // look like a failure in the next test.
    error.clear();
    if (m_kernel && m_kernel->destroyFile(released, error) && error.isEmpty())
        return;
    TESK_LOG(Log::WARNING, 4875, workflowLogCategory(),
             QStringLiteral("Could not release archive entry file \"%1\": %2").arg(released, error),
             Log::createLogParameter(QStringLiteral("file_id"), released));
}

} // namespace tesk::core
