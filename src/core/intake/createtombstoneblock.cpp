/*
 * Supplies the transfer base with a short JSON text in place of a file's content. init() decides
 * whether a tombstone is due and keeps its text in tombstoneText; getDataSize() and getDataChunk()
 * both read that member, so they depend on init() having filled it. The two handlers publish
 * results in the run's variables, the hash in one and the file name in the other, and skip a
 * variable whose name was not given.
 */
#include "core/intake/createtombstoneblock.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "common/foundation/util/verdict.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <memory>

namespace tesk::core {

namespace {

const QString TOMBSTONE_ARCHIVE_OPTION = QStringLiteral("archive");
const QString TOMBSTONE_ENABLED_OPTION = QStringLiteral("enabled_addtombstone");
const QString TOMBSTONE_BLOCKED_NAME_OPTION = QStringLiteral("name");
const QString TOMBSTONE_FILE_ID_OPTION = QStringLiteral("file_id");
const QString TOMBSTONE_FILE_OPTION = QStringLiteral("tombstone_file");
const QString TOMBSTONE_FILE_NAME_OPTION = QStringLiteral("tombstone_file.filename");
const QString TOMBSTONE_TIMEOUT_OPTION = QStringLiteral("timeout");
const QString TOMBSTONE_SKIP_HASH_OPTION = QStringLiteral("skip_hash");

const QString TOMBSTONE_NAME_TEMPLATE = QStringLiteral("%1.tombstone.txt");

// Members of the tombstone text.
const QString TOMBSTONE_DATA_ID_KEY = QStringLiteral("data_id");
const QString TOMBSTONE_FILE_INFO_KEY = QStringLiteral("file_info");
const QString TOMBSTONE_SHA256_KEY = QStringLiteral("sha256");
const QString TOMBSTONE_PROCESS_INFO_KEY = QStringLiteral("process_info");
const QString TOMBSTONE_BLOCKED_REASON_KEY = QStringLiteral("blocked_reason");

} // namespace

CreateTombstoneBlock::CreateTombstoneBlock(workflow::WorkflowContext& context)
    : TransferFileAbstractBlock(context)
{
    using workflow::BlockOption;
    // Any text, the empty one too: a file outside an archive has none.
    addBlockOption(TOMBSTONE_ARCHIVE_OPTION, BlockOption::Optional, BlockOption::Reference,
                   BlockOption::ConvertibleToString);
    // Optional, but an absent value reads as false in init(), so without it no tombstone is made.
    addBlockOption(TOMBSTONE_ENABLED_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(TOMBSTONE_BLOCKED_NAME_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // The name of the variable that gets the new file id, as the transfer
    // base takes it; a reference to a variable holding the name works too.
    addBlockOption(TOMBSTONE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    workflow::declareVariableName(*this, TOMBSTONE_FILE_OPTION, BlockOption::Optional);
    workflow::declareVariableName(*this, TOMBSTONE_FILE_NAME_OPTION, BlockOption::Optional);
    // Definitions give it; the kernel's hashing time-out follows the size.
    addBlockOption(TOMBSTONE_TIMEOUT_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(TOMBSTONE_SKIP_HASH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
}

CreateTombstoneBlock::~CreateTombstoneBlock() = default;

bool CreateTombstoneBlock::init()
{
    // Checked before the text is built, so a disabled block neither logs the message about parent
    // files nor queries the scan database.
    if (!getBlockOptionValue(TOMBSTONE_ENABLED_OPTION).toBool())
        return false;
    tombstoneText = _buildTombstone();
    // An empty text is the one signal for both cases without a tombstone: the file does not
    // qualify, or the scan database is absent.
    return !tombstoneText.isEmpty();
}

QString CreateTombstoneBlock::_buildTombstone()
{
    const QString archive = getBlockOptionValue(TOMBSTONE_ARCHIVE_OPTION).toString();
    const QString blockedDataId = m_context.m_variables.value(DATA_ID_VARIABLE).toString();
    // The blocked file's id, read straight from the run's variables. The option "file_id" is
    // something else: it names the variable that receives the new tombstone's id.
    const QString blockedFileId = m_context.m_variables.value(FILE_ID_VARIABLE).toString();
    // An archive id equal to the file's own data id means the file is the archive itself. With
    // archive "A", data id "A" gets no tombstone and data id "B" does.
    if (archive.isEmpty() || archive == blockedDataId) {
        TESK_LOG(Log::DEBUG, 4176, workflowLogCategory(),
                 QStringLiteral("Not creating tombstone for the parent file or non-archive files"));
        return {};
    }
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return {};
    const std::unique_ptr<ScanRequest> request = scanDb->queryScanRequest(blockedDataId);
    // Without a request the reason stays empty and the tombstone is still made.
    const QString reason = request ? verdictsSetToString(request->blockedReason, false) : QString();
    const bool skip = getBlockOptionValue(TOMBSTONE_SKIP_HASH_OPTION).toBool();
    // With the hash skipped the "sha256" member stays, holding an empty text, so the document
    // keeps the same shape either way.
    return mapToJson({{TOMBSTONE_DATA_ID_KEY, blockedDataId},
                      {TOMBSTONE_FILE_INFO_KEY, QVariantMap{{TOMBSTONE_SHA256_KEY, skip ? QString() : blockedFileId}}},
                      {TOMBSTONE_PROCESS_INFO_KEY, QVariantMap{{TOMBSTONE_BLOCKED_REASON_KEY, reason}}}});
}

bool CreateTombstoneBlock::deinit()
{
    // Nothing to release: the text is a plain member, which the next init() that gets past the
    // enabled check overwrites.
    return true;
}

quint64 CreateTombstoneBlock::getDataSize()
{
    // Counts UTF-8 bytes, not the string's characters: an "é" is one character but two bytes. It
    // must match what getDataChunk() returns.
    return quint64(tombstoneText.toUtf8().size());
}

QByteArray CreateTombstoneBlock::getDataChunk(bool* last, bool* aborted)
{
    *last = true;
    *aborted = false;
    // The whole text goes out as a single chunk, which is why the last flag is set on the first
    // call.
    return tombstoneText.toUtf8();
}

// These hashes belong to the tombstone's text; the blocked file's id stands inside that text.
bool CreateTombstoneBlock::handleHashResult(const Hashes& hashes)
{
    const QString name = getBlockOptionValue(TOMBSTONE_FILE_OPTION).toString();
    if (!name.isEmpty())
        m_context.insert(name, hashes.sha256);
    return true;
}

bool CreateTombstoneBlock::handleTransferCompleted(TransferStatus status)
{
    // Any other status fails the step and leaves the file name variable unwritten.
    if (status != Completed)
        return false;
    // "report.pdf" becomes "report.pdf.tombstone.txt". A "%1" inside the blocked name survives,
    // since arg() fills only the template's marker.
    const QString fileName = TOMBSTONE_NAME_TEMPLATE.arg(getBlockOptionValue(TOMBSTONE_BLOCKED_NAME_OPTION).toString());
    const QString variable = getBlockOptionValue(TOMBSTONE_FILE_NAME_OPTION).toString();
    if (!variable.isEmpty())
        m_context.insert(variable, fileName);
    return true;
}

} // namespace tesk::core
