/*
 * Sets up the context variables that the rest of an archive's extraction reads, for a root archive
 * and for one nested in another. The run reads its options first, then creates or inherits what
 * the extraction tree shares, resets what belongs to this archive alone, and last judges the depth
 * and records estimates and times. Several options hold names of variables rather than values, so
 * results go to whichever variables the workflow definition chose. With distributed extraction the
 * same starting values also go to a Redis hash under the archive's data id.
 */
#include "core/archive/initializeextractblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/archive/archivetask.h"
#include "core/intake/filevariables.h"
#include "core/logcategory.h"
#include "core/policy/policyoptions.h"
#include "core/intake/scanadmission.h"
#include "core/scandb/scandb.h"
#include "core/sharedcache/redismanager.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

namespace {

const QString ARCHIVE_OPTION = QStringLiteral("archive");
const QString MAX_DEPTH_OPTION = QStringLiteral("max_depth");
// The values of these two options are variable names with "%1" in place of the file type;
// _checkShouldSanitizeArchive fills it in.
const QString SANITIZE_ENABLED_TEMPLATE_OPTION = QStringLiteral("enabled_template");
const QString SANITIZE_CONVERT_TO_TEMPLATE_OPTION = QStringLiteral("convert_to_template");
const QString OUTPUT_ROOT_ARCHIVE_OPTION = QStringLiteral("output_root_archive");
const QString SKIP_DLP_OPTION = QStringLiteral("skip_dlp_lookup_for_child");

// What an archive has before anything of it is known.
constexpr int NO_VERDICT_YET = 255;

} // namespace

InitializeExtractBlock::InitializeExtractBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ARCHIVE_DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    // Any value is taken: only a text marks a nested archive.
    addBlockOption(ARCHIVE_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(ARCHIVE_FILE_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(FILE_GROUPS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    // The only option here besides "use_distributed_extraction" that takes either a fixed value or
    // a reference.
    addBlockOption(MAX_DEPTH_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
    addBlockOption(SANITIZE_ENABLED_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(SANITIZE_CONVERT_TO_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal,
                   BlockOption::String);
    // Each of these options gives the name of a variable, not its value; run writes or looks up
    // the variable of that name.
    for (const QString& name : {workflow::OUTPUT_OPTION, ARCHIVE_OUTPUT_DESCRIPTION_OPTION, OUTPUT_ROOT_ARCHIVE_OPTION,
                                ARCHIVE_EXTRACTION_TIME_OPTION, SKIP_DLP_OPTION, WAIT_CHILD_FILES_TIME_OPTION})
        workflow::declareVariableName(*this, name);
    // Any value is taken: only the boolean true asks for distributed extraction.
    addBlockOption(USE_DISTRIBUTED_EXTRACTION_OPTION, BlockOption::Optional,
                   BlockOption::Literal | BlockOption::Reference, BlockOption::Any);
}

InitializeExtractBlock::~InitializeExtractBlock() = default;

// Reads every option before the first insert, so no option can pick up a value that this same run
// writes.
bool InitializeExtractBlock::run()
{
    const QVariant archiveValue = getBlockOptionValue(ARCHIVE_OPTION);
    // A value of another type becomes an empty text, and an empty text counts as a root just like
    // a missing option.
    const QString archive = archiveValue.typeId() == QMetaType::QString ? archiveValue.toString() : QString();
    const QString dataId = getBlockOptionValue(ARCHIVE_DATA_ID_OPTION).toString();
    const QString rootFlag = getBlockOptionValue(OUTPUT_ROOT_ARCHIVE_OPTION).toString();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const QString outputDescription = getBlockOptionValue(ARCHIVE_OUTPUT_DESCRIPTION_OPTION).toString();
    const QString extractionTime = getBlockOptionValue(ARCHIVE_EXTRACTION_TIME_OPTION).toString();
    const QString waitTime = getBlockOptionValue(WAIT_CHILD_FILES_TIME_OPTION).toString();
    const QString skipDlp = getBlockOptionValue(SKIP_DLP_OPTION).toString();
    const quint64 maxDepth = getBlockOptionValue(MAX_DEPTH_OPTION).toULongLong();
    const QStringList groups = getBlockOptionValue(FILE_GROUPS_OPTION).toStringList();
    const QVariant distributed = getBlockOptionValue(USE_DISTRIBUTED_EXTRACTION_OPTION);
    // Has to come before the insert of NOT_SUPPORT_SANITIZE_STRING below, since it reads the same
    // variable as the inherited mark.
    const bool sanitizeWhole = _checkShouldSanitizeArchive();

    quint64 depth = 0;
    // Only a root creates the tree counters. A nested archive must keep the ones already in its
    // context: new ones would restart the file and byte totals at 0 and let every level use up the
    // full limits again.
    if (archive.isEmpty()) {
        m_context.insert(ROOT_DATA_ID, dataId);
        m_context.insert(CURRENT_ARCHIVE_DEPTH, quint64(0));
        m_context.insert(ALL_LEVELS_ARCHIVE_NUMBER,
                         archiveTreeCounterValue(QSharedPointer<ArchiveTreeCounter>::create(0)));
        m_context.insert(ALL_LEVELS_ARCHIVE_SIZE,
                         archiveTreeCounterValue(QSharedPointer<ArchiveTreeCounter>::create(0)));
        m_context.insert(rootFlag, true);
    } else {
        // The depth is only read here; whoever builds a nested archive's context has to have
        // raised it already. A missing variable reads as 0.
        depth = m_context.m_variables.value(CURRENT_ARCHIVE_DEPTH).toULongLong();
        m_context.insert(rootFlag, false);
    }

    // Reset for nested archives too, because their context begins as a copy of the outer archive's
    // and would otherwise carry its verdict and counts.
    m_context.insert(ARCHIVE_OVERALL_VERDICT, NO_VERDICT_YET);
    m_context.insert(ARCHIVE_OVERALL_ALLOWED, true);
    m_context.insert(ARCHIVE_TOTAL_EXTRACTED_COUNT, 0);
    m_context.insert(DIRECT_CHILD_EXTRACTED_FILES, 0);

    // The hash is the tree's bookkeeping across instances; a failed write
    // shows later as a failed limit check, which fails closed.
    if (isBooleanTrue(distributed)) {
        // Without the cache service the hash is left out and the run goes on with the context
        // alone.
        if (auto* cache = requiredService<RedisManager>(blockName())) {
            QVariantMap fields{{ARCHIVE_OVERALL_VERDICT, NO_VERDICT_YET},
                               {ARCHIVE_OVERALL_VERDICT_PRIORITY, verdictToPriority(Verdict(NO_VERDICT_YET))},
                               {ARCHIVE_OVERALL_ALLOWED, 1},
                               {ARCHIVE_TOTAL_EXTRACTED_COUNT, 0},
                               {DIRECT_CHILD_EXTRACTED_FILES, 0},
                               {CHILD_FILES_COMPLETED, 0}};
            // The tree totals belong in the root's hash only; a nested archive's hash has no such
            // fields.
            if (archive.isEmpty()) {
                fields.insert(ROOT_DATA_ID, dataId);
                fields.insert(ALL_LEVELS_ARCHIVE_NUMBER, 0);
                fields.insert(ALL_LEVELS_ARCHIVE_SIZE, 0);
            }
            cache->insertCachingValues(dataId, std::move(fields));
        }
    }

    // The limit itself is still allowed: with "max_depth" 3, an archive at depth 3 gets OK and one
    // at depth 4 gets EXTRACT_EXCEED_MAX_DEPTH. A root at depth 0 passes with any limit, even 0.
    const YvoEkmExtractResult result = depth > maxDepth ? EXTRACT_EXCEED_MAX_DEPTH : OK;
    m_context.insert(output, int(result));
    m_context.insert(outputDescription, convertExtractResultToString(result));

    // Only the true mark is written; when the archive can be sanitized, the variable is left as it
    // was.
    if (!sanitizeWhole)
        m_context.insert(NOT_SUPPORT_SANITIZE_STRING, true);

    // A variable that is already true is kept, whatever the groups; otherwise it is set only for
    // an office document, and no false is written for other files.
    if (!m_context.m_variables.value(skipDlp).toBool() && groups.contains(OFFICE_DOCUMENT_GROUP))
        m_context.insert(skipDlp, true);

    if (auto* scanDb = requiredService<ScanDb>(blockName())) {
        const quint64 requestId = m_context.m_variables.value(REQUEST_ID_VARIABLE).toULongLong();
        const quint64 fileSize = m_context.m_variables.value(FILE_SIZE_VARIABLE).toULongLong();
        // A file of 1000 bytes is recorded with an estimate of 2000. A missing size variable reads
        // as 0 and gives an estimate of 0.
        scanDb->setEstimatedExtractedSize(requestId, dataId, 2 * fileSize);
    }

    m_context.insert(extractionTime, qint64(0));
    m_context.insert(waitTime, qint64(-1));
    return true;
}

// Each doubt answers false: a mark already set, an empty type or template, a type not enabled, or
// no conversion target.
bool InitializeExtractBlock::_checkShouldSanitizeArchive()
{
    // Only a real boolean true counts. The type is checked first because QVariant would also turn
    // a text such as "true" into true.
    const QVariant inherited = m_context.m_variables.value(NOT_SUPPORT_SANITIZE_STRING);
    if (inherited.typeId() == QMetaType::Bool && inherited.toBool())
        return false;
    const QString fileType = getBlockOptionValue(FILE_TYPE_OPTION).toString();
    const QString convertTo = getBlockOptionValue(SANITIZE_CONVERT_TO_TEMPLATE_OPTION).toString();
    const QString enabled = getBlockOptionValue(SANITIZE_ENABLED_TEMPLATE_OPTION).toString();
    if (fileType.isEmpty() || convertTo.isEmpty() || enabled.isEmpty())
        return false;
    // Works on a copy, as replace changes the text in place. A template "sanitize_%1" with type
    // "zip" looks up the variable "sanitize_zip"; if there is none, toBool gives false.
    if (!m_context.m_variables.value(QString(enabled).replace(QStringLiteral("%1"), fileType)).toBool())
        return false;
    // Being enabled is not enough: the type also needs a non-empty target to convert to.
    return !m_context.m_variables.value(QString(convertTo).replace(QStringLiteral("%1"), fileType))
                .toString()
                .isEmpty();
}

} // namespace tesk::core
