#include "core/compression/initializecompressblock.h"

#include "common/foundation/log/logger.h"
#include "core/archive/archiveconstants.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"

#include <QtCore/QSet>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace initcompress {

const QString DATA_ID_OPTION = QStringLiteral("data_id");
const QString FILE_TYPE_OPTION = QStringLiteral("file_type");
const QString ENABLED_DS_OPTION = QStringLiteral("enabled_ds");
const QString ENABLED_DLP_OPTION = QStringLiteral("enabled_dlp");
const QString CONVERT_TO_TEMPLATE_OPTION = QStringLiteral("convert_to_template");
const QString ENABLED_TEMPLATE_OPTION = QStringLiteral("enabled_template");
const QString ARCHIVE_DESCRIPTION_OPTION = QStringLiteral("archive_description");
const QString SANITIZE_FAILED_OPTION = QStringLiteral("sanitize_failed");
const QString ALLOWED_ORIGINAL_OPTION = QStringLiteral("allowed_original");
const QString NUMBER_EXTRACTED_OPTION = QStringLiteral("number_extracted_files");
const QString NUMBER_SANITIZED_OPTION = QStringLiteral("number_sanitized_files");
const QString NUMBER_PARTIALLY_OPTION = QStringLiteral("number_partially_files");
const QString NUMBER_TOMBSTONE_OPTION = QStringLiteral("number_tombstone_files");
const QString COMPRESS_LIST_OPTION = QStringLiteral("compress_list");
const QString ENABLED_DS_COMPRESSION_OPTION = QStringLiteral("enabled_ds_compression");
const QString ENABLED_DLP_COMPRESSION_OPTION = QStringLiteral("enabled_dlp_compression");
const QString DS_OUTPUT_OPTION = QStringLiteral("ds_output");
const QString DLP_OUTPUT_OPTION = QStringLiteral("dlp_output");
const QString OUTPUT_SANITIZED_FILE_NAME_OPTION = QStringLiteral("output_sanitized_file_name");
const QString OUTPUT_COMPRESSION_FORMAT_OPTION = QStringLiteral("output_compression_format");
const QString OUTPUT_DLP_FILE_NAME_OPTION = QStringLiteral("output_dlp_file_name");

const QString DATA_ID = QStringLiteral("data_id");
const QString FILE_NAME_HEADER = QStringLiteral("rest.header.filename");
const QString SANITIZE_CLASSIFICATION = QStringLiteral("sanitize_classification");
const QString SANITIZE_FAILED = QStringLiteral("sanitize_failed");
const QString SANITIZED_FAIL_REASON = QStringLiteral("sanitized_fail_reason");

constexpr int REBUILD = 0;
constexpr int NO_REBUILD = 2;
// The reason value of a sanitization that failed, not one that timed out.
constexpr int FAILED_REASON = 1;

enum SanitizeStatus : int {
    NOT_SANITIZED = 0,
    PARTIALLY_SANITIZED = 1,
    SANITIZED = 2,
};

// Archive details after which an archive is never rebuilt; "DONE" is none.
const QSet<QString> COMPRESS_FAILED_VERDICTS{RESULT_MAX_NUM_REACHED,    RESULT_MAX_DEPTH_REACHED,
                                             RESULT_MAX_SIZE_REACHED,   RESULT_TIMEOUT_REACHED,
                                             RESULT_FAILED,             RESULT_PASSWORD_MISSING,
                                             RESULT_NOT_ARCHIVE};

Log::LogParameter parameter(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

Log::LogParameter parameter(const char* name, quint64 value)
{
    return Log::createLogParameter(QString::fromLatin1(name), QString::number(value));
}

} // namespace initcompress

InitializeCompressBlock::InitializeCompressBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(initcompress::DATA_ID_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(initcompress::FILE_TYPE_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(initcompress::ENABLED_DS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(initcompress::ENABLED_DLP_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(initcompress::CONVERT_TO_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(initcompress::ENABLED_TEMPLATE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(initcompress::ARCHIVE_DESCRIPTION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(initcompress::SANITIZE_FAILED_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(initcompress::ALLOWED_ORIGINAL_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    for (const QString& name : {initcompress::NUMBER_EXTRACTED_OPTION, initcompress::NUMBER_SANITIZED_OPTION, initcompress::NUMBER_PARTIALLY_OPTION,
                                initcompress::NUMBER_TOMBSTONE_OPTION})
        addBlockOption(name, BlockOption::Optional, BlockOption::Reference, BlockOption::Number);
    // The list is a shared value; run() tells it from any other itself.
    addBlockOption(initcompress::COMPRESS_LIST_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Any);
    addBlockOption(initcompress::ENABLED_DS_COMPRESSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(initcompress::ENABLED_DLP_COMPRESSION_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    for (const QString& name : {initcompress::DS_OUTPUT_OPTION, initcompress::DLP_OUTPUT_OPTION, initcompress::OUTPUT_SANITIZED_FILE_NAME_OPTION,
                                initcompress::OUTPUT_COMPRESSION_FORMAT_OPTION, initcompress::OUTPUT_DLP_FILE_NAME_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

InitializeCompressBlock::~InitializeCompressBlock() = default;

bool InitializeCompressBlock::run()
{
    m_compressList = compressionManagerOf(getBlockOptionValue(initcompress::COMPRESS_LIST_OPTION));
    if (!m_compressList)
        return false;

    const QString dsOutput = getBlockOptionValue(initcompress::DS_OUTPUT_OPTION).toString();
    int sanitized = _checkShouldPerformSanitize();
    if (sanitized == initcompress::REBUILD) {
        sanitized = _checkExtractError();
        if (sanitized == initcompress::NO_REBUILD && getBlockOptionValue(initcompress::ENABLED_DS_OPTION).toBool()) {
            m_context.m_variables.insert(initcompress::SANITIZE_FAILED, true);
            m_context.m_variables.insert(initcompress::SANITIZED_FAIL_REASON, initcompress::FAILED_REASON);
            if (auto* const db = requiredService<ScanDb>(blockName()))
                db->addAction(_dataId(), ACTION_SANITIZE_FAILED, false);
        }
    }
    m_context.m_variables.insert(dsOutput, sanitized);

    const QString dlpOutput = getBlockOptionValue(initcompress::DLP_OUTPUT_OPTION).toString();
    m_context.m_variables.insert(dlpOutput, _checkShouldPerformDlpCompression());

    int classification = initcompress::NOT_SANITIZED;
    if (getBlockOptionValue(initcompress::ENABLED_DS_OPTION).toBool()) {
        const bool allowedOriginal = getBlockOptionValue(initcompress::ALLOWED_ORIGINAL_OPTION).toBool();
        const quint64 extracted = getBlockOptionValue(initcompress::NUMBER_EXTRACTED_OPTION).toULongLong();
        const quint64 sanitizedFiles = getBlockOptionValue(initcompress::NUMBER_SANITIZED_OPTION).toULongLong();
        const quint64 partially = getBlockOptionValue(initcompress::NUMBER_PARTIALLY_OPTION).toULongLong();
        if (sanitizedFiles == extracted || !allowedOriginal)
            classification = initcompress::SANITIZED;
        else if (sanitizedFiles != 0 || partially != 0)
            classification = initcompress::PARTIALLY_SANITIZED;
    }
    m_context.m_variables.insert(initcompress::SANITIZE_CLASSIFICATION, classification);
    return true;
}

int InitializeCompressBlock::_checkShouldPerformSanitize()
{
    const QString dataId = _dataId();
    if (m_context.m_variables.value(NOT_SUPPORT_SANITIZE_STRING).toBool()) {
        TESK_LOG(Log::DEBUG, 3625, workflowLogCategory(),
                 QStringLiteral("Sanitization for the parent archive type is not supported"));
        return initcompress::NO_REBUILD;
    }
    const QString fileType = getBlockOptionValue(initcompress::FILE_TYPE_OPTION).toString();
    if (fileType.isEmpty()) {
        TESK_LOG(Log::DEBUG, 2032, workflowLogCategory(),
                 QStringLiteral("No archive sanitization, file type is missing"), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    if (!getBlockOptionValue(initcompress::ENABLED_DS_OPTION).toBool()
        || !getBlockOptionValue(initcompress::ENABLED_DS_COMPRESSION_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 4583, workflowLogCategory(), QStringLiteral("Sanitization options are not enabled"),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    const QString enabledTemplate = getBlockOptionValue(initcompress::ENABLED_TEMPLATE_OPTION).toString();
    const QString convertTemplate = getBlockOptionValue(initcompress::CONVERT_TO_TEMPLATE_OPTION).toString();
    if (enabledTemplate.isEmpty() || convertTemplate.isEmpty()) {
        TESK_LOG(Log::DEBUG, 2033, workflowLogCategory(), QStringLiteral("Archive sanitization template is empty"),
                 initcompress::parameter("enabled_template", enabledTemplate), initcompress::parameter("convert_to_template", convertTemplate),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    if (!_typeVariable(initcompress::ENABLED_TEMPLATE_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 2034, workflowLogCategory(), QStringLiteral("No enabled archive sanitization"),
                 initcompress::parameter("file_type", fileType), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    const QString format = _typeVariable(initcompress::CONVERT_TO_TEMPLATE_OPTION).toString();
    if (format.isEmpty()) {
        TESK_LOG(Log::WARNING, 2035, workflowLogCategory(), QStringLiteral("Invalid archive sanitization option found"),
                 initcompress::parameter("file_type", fileType), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    m_context.m_variables.insert(getBlockOptionValue(initcompress::OUTPUT_SANITIZED_FILE_NAME_OPTION).toString(),
                                 _outputName("%1_sanitized_%2.%3", format));
    m_context.m_variables.insert(getBlockOptionValue(initcompress::OUTPUT_COMPRESSION_FORMAT_OPTION).toString(), format);
    return initcompress::REBUILD;
}

int InitializeCompressBlock::_checkExtractError()
{
    const QString dataId = _dataId();
    if (_compressionFailedVerdict()) {
        TESK_LOG(Log::DEBUG, 4584, workflowLogCategory(), QStringLiteral("File extraction failed"),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    const quint64 extracted = getBlockOptionValue(initcompress::NUMBER_EXTRACTED_OPTION).toULongLong();
    const quint64 tombstones = getBlockOptionValue(initcompress::NUMBER_TOMBSTONE_OPTION).toULongLong();
    if (extracted == tombstones && extracted != 0) {
        TESK_LOG(Log::DEBUG, 4585, workflowLogCategory(),
                 QStringLiteral("Number of extracted file and tombstone file equally, not sanitize"),
                 initcompress::parameter("data_id", dataId), initcompress::parameter("number_of_extracted_files", extracted),
                 initcompress::parameter("number_of_tombstone_files", tombstones));
        return initcompress::NO_REBUILD;
    }
    // run() has made sure the option holds a list.
    if (!m_compressList->shouldCompress(CompressMapType::Sanitized))
        return initcompress::NO_REBUILD;
    const QVariant failed = getBlockOptionValue(initcompress::SANITIZE_FAILED_OPTION);
    if (failed.typeId() != QMetaType::Bool || !failed.toBool())
        return initcompress::REBUILD;

    TESK_LOG(Log::DEBUG, 4586, workflowLogCategory(), QStringLiteral("Archive contain sanitize failed files failed"),
             initcompress::parameter("data_id", dataId));
    if (!getBlockOptionValue(initcompress::ALLOWED_ORIGINAL_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 4587, workflowLogCategory(), QStringLiteral("Partially mode not on"),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    const quint64 sanitized = getBlockOptionValue(initcompress::NUMBER_SANITIZED_OPTION).toULongLong();
    const quint64 partially = getBlockOptionValue(initcompress::NUMBER_PARTIALLY_OPTION).toULongLong();
    if (sanitized == 0 && partially == 0 && extracted != 0) {
        TESK_LOG(Log::DEBUG, 4588, workflowLogCategory(), QStringLiteral("No sanitized or partially sanitized file"),
                 initcompress::parameter("data_id", dataId), initcompress::parameter("number_of_sanitized_files", sanitized),
                 initcompress::parameter("number_of_partially_files", partially));
        return initcompress::NO_REBUILD;
    }
    return initcompress::REBUILD;
}

int InitializeCompressBlock::_checkShouldPerformDlpCompression()
{
    const QString dataId = _dataId();
    if (!getBlockOptionValue(initcompress::ENABLED_DLP_OPTION).toBool()
        || !getBlockOptionValue(initcompress::ENABLED_DLP_COMPRESSION_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 4878, workflowLogCategory(), QStringLiteral("Dlp options are not enabled"));
        return initcompress::NO_REBUILD;
    }
    const QString fileType = getBlockOptionValue(initcompress::FILE_TYPE_OPTION).toString();
    if (fileType.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4879, workflowLogCategory(),
                 QStringLiteral("No DLP archive compression, file type is missing"), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    const QString enabledTemplate = getBlockOptionValue(initcompress::ENABLED_TEMPLATE_OPTION).toString();
    const QString convertTemplate = getBlockOptionValue(initcompress::CONVERT_TO_TEMPLATE_OPTION).toString();
    if (enabledTemplate.isEmpty() || convertTemplate.isEmpty()) {
        TESK_LOG(Log::DEBUG, 4880, workflowLogCategory(), QStringLiteral("DLP archive compression template is empty"),
                 initcompress::parameter("enabled_template", enabledTemplate), initcompress::parameter("compress_to_template", convertTemplate),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    if (!_typeVariable(initcompress::ENABLED_TEMPLATE_OPTION).toBool()) {
        TESK_LOG(Log::DEBUG, 4881, workflowLogCategory(), QStringLiteral("No enabled DLP archive compression"),
                 initcompress::parameter("file_type", fileType), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    if (_compressionFailedVerdict()) {
        TESK_LOG(Log::DEBUG, 4882, workflowLogCategory(), QStringLiteral("File extraction failed"),
                 initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    if (!m_compressList->shouldCompress(CompressMapType::Dlp))
        return initcompress::NO_REBUILD;
    const QString format = _typeVariable(initcompress::CONVERT_TO_TEMPLATE_OPTION).toString();
    if (format.isEmpty()) {
        TESK_LOG(Log::WARNING, 4883, workflowLogCategory(), QStringLiteral("Invalid archive dlp option found"),
                 initcompress::parameter("file_type", fileType), initcompress::parameter("data_id", dataId));
        return initcompress::NO_REBUILD;
    }
    m_context.m_variables.insert(getBlockOptionValue(initcompress::OUTPUT_DLP_FILE_NAME_OPTION).toString(),
                                 _outputName("%1_wardex_dlp_processed_%2.%3", format));
    m_context.m_variables.insert(getBlockOptionValue(initcompress::OUTPUT_COMPRESSION_FORMAT_OPTION).toString(), format);
    return initcompress::REBUILD;
}

QString InitializeCompressBlock::_dataId() const
{
    return m_context.m_variables.value(initcompress::DATA_ID).toString();
}

QVariant InitializeCompressBlock::_typeVariable(const QString& templateOption)
{
    QString name = getBlockOptionValue(templateOption).toString();
    name.replace(QLatin1String("%1"), getBlockOptionValue(initcompress::FILE_TYPE_OPTION).toString());
    return m_context.m_variables.value(name);
}

QString InitializeCompressBlock::_outputName(const char* pattern, const QString& format) const
{
    const auto name = m_context.m_variables.constFind(initcompress::FILE_NAME_HEADER);
    return QString::fromLatin1(pattern).arg(
        name == m_context.m_variables.cend() ? QStringLiteral("archive") : name.value().toString(), _dataId(), format);
}

bool InitializeCompressBlock::_compressionFailedVerdict()
{
    return initcompress::COMPRESS_FAILED_VERDICTS.contains(getBlockOptionValue(initcompress::ARCHIVE_DESCRIPTION_OPTION).toString());
}

} // namespace tesk::core
