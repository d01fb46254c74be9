#include "users/defaultworkflowoptions.h"

#include <QtCore/QFile>
#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>

namespace tesk::rest {

namespace {

const QString FILETYPE_ALLOWLIST_KEY = QStringLiteral("whitelist.whitelist_filetype");
const QString FILETYPE_ALLOWLIST_FILTER_KEY = QStringLiteral("whitelist.whitelist_filetype.filter_scan_files");

QVariantList filetypeFilter(const QString& pattern)
{
    return {QVariantMap{{QStringLiteral("extension"), pattern},
                        {QStringLiteral("size_check"), false},
                        {QStringLiteral("size_check.size"), 0}}};
}

QVariantMap withFiletypeAllowlist(const QVariantList& filter)
{
    QVariantMap options = DEFAULT_WF_OPTS;
    options.insert(FILETYPE_ALLOWLIST_KEY, true);
    options.insert(FILETYPE_ALLOWLIST_FILTER_KEY, filter);
    return options;
}

} // namespace

const QVariantMap DEFAULT_WF_OPTS = {
    {QStringLiteral("archive.archive_handling"), true},
    {QStringLiteral("archive.archive_handling.max_recursion_level"), 5},
    {QStringLiteral("archive.archive_handling.max_number_files"), 200},
    {QStringLiteral("archive.archive_handling.max_size_files"), 200},
    {QStringLiteral("archive.archive_handling.timeout"), 3.0},
    {QStringLiteral("archive.archive_handling.scan_archive"), true},
    {QStringLiteral("archive.archive_handling.extract_office"), true},
    {QStringLiteral("archive.archive_handling.extract_encrypt"), true},

    {QStringLiteral("blacklist.scan_blacklisted"), false},
    {QStringLiteral("blacklist.hash"), false},
    {QStringLiteral("blacklist.hash.filter"), QVariantList()},
    {QStringLiteral("blacklist.filetype"), false},
    {QStringLiteral("blacklist.filetype.filter_scan_files"), QVariantList()},
    {QStringLiteral("blacklist.filename"), false},
    {QStringLiteral("blacklist.filename.filter_scan_files"), QVariantList()},
    {QStringLiteral("blacklist.filegroup"), false},
    {QStringLiteral("blacklist.block_by_filesize"), false},
    {QStringLiteral("blacklist.block_by_filesize.condition"), 1},
    {QStringLiteral("blacklist.block_by_filesize.size"), 1},
    {QStringLiteral("blacklist.block_by_filesize.unit"), 2},
    {QStringLiteral("blacklist.exclude_filetype"), false},
    {QStringLiteral("blacklist.exclude_filetype.filter_scan_files"), QVariantList()},

    {QStringLiteral("whitelist.scan_whitelisted"), false},
    {QStringLiteral("whitelist.hash"), false},
    {QStringLiteral("whitelist.hash.filter"), QVariantList()},
    {QStringLiteral("whitelist.filegroup"), false},
    {FILETYPE_ALLOWLIST_KEY, false},
    {FILETYPE_ALLOWLIST_FILTER_KEY, QVariantList()},
    {QStringLiteral("whitelist.whitelist_filename"), false},
    {QStringLiteral("whitelist.whitelist_filename.filter_scan_files"), QVariantList()},
    {QStringLiteral("whitelist.allow_by_filesize"), false},
    {QStringLiteral("whitelist.allow_by_filesize.condition"), 1},
    {QStringLiteral("whitelist.allow_by_filesize.size"), 1},
    {QStringLiteral("whitelist.allow_by_filesize.unit"), 2},
    {QStringLiteral("whitelist.exclude_filetype"), false},
    {QStringLiteral("whitelist.exclude_filetype.filter_scan_files"), QVariantList()},
    {QStringLiteral("whitelist.whitelist_vendor"), false},
    {QStringLiteral("whitelist.whitelist_vendor.filter_by_vendor"), QVariantList()},

    {QStringLiteral("scan.filescan"), true},
    {SCAN_MAX_FILE_SIZE_KEY, QVariant::fromValue<quint64>(SCAN_MAX_FILE_SIZE_DEFAULT)},
    {SCAN_MAX_DOWNLOAD_FILE_SIZE_KEY, QVariant::fromValue<quint64>(SCAN_MAX_FILE_SIZE_DEFAULT)},
    {QStringLiteral("scan.filescan.check_av_engine"), false},
    {QStringLiteral("scan.filescan.check_av_engine.av_engine_number"), 1},
    {QStringLiteral("scan.filescan.excluded_engines"), QVariantList()},
    {QStringLiteral("scan.filescan.per_engine_scan_timeout"), 1.0},
    {QStringLiteral("scan.filescan.external_scanner_timeout"), 1.0},
    {QStringLiteral("scan.filescan.global_scan_timeout"), 10.0},
    {QStringLiteral("scan.filescan.download_timeout"), 5.0},
    {QStringLiteral("scan.filescan.failure_threshold"), false},
    {QStringLiteral("scan.filescan.failure_threshold.threshold_value"), 1},
    {QStringLiteral("scan.filescan.infected_threshold"), false},
    {QStringLiteral("scan.filescan.infected_threshold.threshold_value"), 1},
    {QStringLiteral("scan.filescan.infected_threshold.suspicious_threshold_value"), 1},
    {QStringLiteral("scan.filescan.skip_further_processing"), false},
    {QStringLiteral("scan.filescan.skip_further_processing.infected_result"), false},
    {QStringLiteral("scan.filescan.skip_further_processing.suspicious_result"), false},
    {QStringLiteral("scan.filescan.skip_further_processing.failed_result"), false},
    {QStringLiteral("scan.filescan.skip_further_processing.not_scanned_result"), false},

    {QStringLiteral("filetype_analysis.skip_process_if_filetype_notdetected"), false},
    {QStringLiteral("filetype_analysis.filetype_fallback"), true},
    {QStringLiteral("filetype_analysis.filetype_mismatch"), false},
    {QStringLiteral("filetype_analysis.timeout"), 5},

    {QStringLiteral("process_info.quarantine"), false},
    {QStringLiteral("process_info.skip_hash"), false},
    // One switch per verdict code whose files count as allowed.
    {QStringLiteral("process_info.allow_scan_results.0"), true},
    {QStringLiteral("process_info.allow_scan_results.7"), true},
    {QStringLiteral("process_info.allow_scan_results.18"), true},
    {QStringLiteral("process_info.allow_scan_results.21"), true},
    {QStringLiteral("process_info.distributed_archive"), false},
    {QStringLiteral("process_info.mandatory_engines"), false},
    {QStringLiteral("process_info.mandatory_engines.engines"), QVariantList()},
    {QStringLiteral("process_info.skip_processing_fast_symlink"), false},

    {QStringLiteral("nimbra.hash_lookup"), false},
    {QStringLiteral("nimbra.hash_lookup.type"), QStringLiteral("INFECTED")},
    // Stands for a key not configured yet.
    {QStringLiteral("nimbra.hash_lookup.api_key"), QString(32, QLatin1Char('x'))},
    {QStringLiteral("nimbra.hash_lookup.max_age"), 240},
    {QStringLiteral("nimbra.hash_lookup.excluded_engines"), QVariantList()},
    {QStringLiteral("nimbra.hash_lookup.hit_count"), 1},
    {QStringLiteral("nimbra.hash_lookup.timeout"), 120},

    {QStringLiteral("dlp.filescan"), false},
    {QStringLiteral("dlp.filescan.timeout"), 3},
    {QStringLiteral("dlp.filescan.block_when_prevent_data_leak_failed"), false},
    {QStringLiteral("dlp.filescan.nameformat"),
     QStringLiteral("${original.basename|long}_wardex-dlp-processed_by_Vantrel_Corvane_${dataid}.${converted.extension}")},

    {QStringLiteral("ds.filescan"), false},
    {QStringLiteral("ds.filescan.block_when_sanitize_failed"), false},
    {QStringLiteral("ds.filescan.ds_toggle"), false},
    {QStringLiteral("ds.filescan.nameformat"),
     QStringLiteral("${original.basename|long}_sanitized_by_Vantrel_Corvane_${dataid}.${converted.extension}")},
    {QStringLiteral("ds.filescan.timeout"), 5},
    {QStringLiteral("ds.filescan.timeout_document_encryption"), 5},
    {QStringLiteral("ds.filescan.retry"), 3},
    {QStringLiteral("ds.filescan.blacklist"), false},
    {QStringLiteral("ds.filescan.blacklist.blacklist_except_encrypted_documents"), false},
    {QStringLiteral("ds.filescan.blacklist.except_file_type"), false},
    {QStringLiteral("ds.filescan.include_sanitized_blocked_child_files"), true},

    {QStringLiteral("yara.filescan"), false},

    {QStringLiteral("vul.filescan"), true},
    {QStringLiteral("vul.filescan.severity_threshold"), QStringLiteral("LOW")},
    {QStringLiteral("vul.filescan.timeout_vulnerability_scanning"), 1},

    {QStringLiteral("compression.quarl_cdr"), false},
    {QStringLiteral("compression.quarl_cdr.allowed_original"), false},
    {QStringLiteral("compression.quarl_cdr.tombstone"), false},
    {QStringLiteral("compression.wardex_dlp"), false},
    {QStringLiteral("compression.timeout"), 5},

    {QStringLiteral("external_scanner.engines"), QVariantList()},
    {QStringLiteral("external_scanner.timeout"), 1},
    {QStringLiteral("external_action.scripts"), QVariantList()},
    {QStringLiteral("external_action.timeout"), 10},
};

const QVariantList DF_WO_IMAGE_OPTS = filetypeFilter(QStringLiteral("image/.*"));
const QVariantList DF_ONLY_EXE_OPTS = filetypeFilter(QStringLiteral(R"(^(?!(application\/(exe|x-executable|x-dosexec))).*$)"));

// Built once: the workflows' display pre-processing asks for them for every
// scanned file, and callers get shared copies.
QVariantMap getDefaultWOImagesWorkflowOptions()
{
    static const QVariantMap options = withFiletypeAllowlist(DF_WO_IMAGE_OPTS);
    return options;
}

QVariantMap getDefaultOnlyExecutablesWorkflowOptions()
{
    static const QVariantMap options = withFiletypeAllowlist(DF_ONLY_EXE_OPTS);
    return options;
}

QVariantMap getDefaultWorkflowContent()
{
    return getDefaultWorkflowContent(DEFAULT_WORKFLOW_RESOURCE);
}

QVariantMap getDefaultWorkflowContent(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // A document that is no object, or no JSON at all, has no object to give.
    return QJsonDocument::fromJson(file.readAll()).object().toVariantMap();
}

} // namespace tesk::rest
