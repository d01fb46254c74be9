#include "core/engines/getgrupiblock.h"

#include "core/config/workflowpreprocessors.h"

#include "rest/workflowoptionkeys.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QList>
#include <QtCore/QMap>
#include <QtCore/QStringList>

#include <initializer_list>
#include <utility>

namespace tesk::core {

// Named: the library's unity build puts other files' constants beside these.
namespace {
namespace workflowgroups {

// One entry of the table: an option key, or a group's title when it heads
// one; its attributes are copied into the entry of the reply.
struct ITEM_ATTR
{
    ITEM_ATTR(QString itemName, QVariantMap itemAttributes = {})
        : name(std::move(itemName))
        , attributes(std::move(itemAttributes))
    {
    }
    ITEM_ATTR(const char* itemName, QVariantMap itemAttributes = {})
        : ITEM_ATTR(QString::fromLatin1(itemName), std::move(itemAttributes))
    {
    }

    QString name;
    QVariantMap attributes;
};

struct GRUPI_GROUP
{
    ITEM_ATTR header;
    // In display order.
    QList<ITEM_ATTR> items;
};

QList<ITEM_ATTR> keys(std::initializer_list<const char*> names)
{
    QList<ITEM_ATTR> items;
    for (const char* name : names)
        items.append(ITEM_ATTR(name));
    return items;
}

// Tab keys.
const QString ARCHIVE = QStringLiteral("archive");
const QString COMPRESSION = QStringLiteral("compression");
const QString FILETYPE = QStringLiteral("filetype_analysis");
const QString FILESCAN = QStringLiteral("scan");
const QString VUL = QStringLiteral("vul");
const QString NIMBRA = QStringLiteral("nimbra");
const QString BLACKLIST = QStringLiteral("blacklist");
const QString WHITELIST = QStringLiteral("whitelist");
const QString DSENGINE = QStringLiteral("ds");
const QString GENERAL = QStringLiteral("general");
const QString PROCESS_INFO = QStringLiteral("process_info");
const QString EXTERNAL_SCANNER = QStringLiteral("external_scanner");
const QString POST_ACTION = QStringLiteral("external_action");

// Item lists that have names of their own.
const QList<ITEM_ATTR> TIMEOUT_GRUPI = keys({"timeout"});
const QList<ITEM_ATTR> A_PROCESS_GRUPI =
    keys({"scan_archive", "extract_office", "max_recursion_level", "max_number_files", "max_size_files"});
const QList<ITEM_ATTR> HD_EXTRACTION_FAILED_GRUPI = keys({"extract_task_failed"});
const QList<ITEM_ATTR> FT_PROCESS_GRUPI =
    keys({"filetype_mismatch", "filetype_fallback", "skip_process_if_filetype_notdetected"});
const QList<ITEM_ATTR> FS_SKIP_FURTHER_PROCESSING_RESULT_GRUPI = keys({"skip_further_processing"});
const QList<ITEM_ATTR> FS_EXCLUDE_ENGINE_GRUPI = keys({"excluded_engines"});
const QList<ITEM_ATTR> FS_MAX_SIZES_GRUPI = keys({"max_file_size", "max_download_size"});
const QList<ITEM_ATTR> FS_SUS_DETECTION_GRUPI = keys({"suspicious_group"});
const QList<ITEM_ATTR> FS_THRESHOLDS_GRUPI = keys({"check_av_engine", "failure_threshold", "infected_threshold"});
const QList<ITEM_ATTR> FS_TIMEOUTS_GRUPI =
    keys({"per_engine_scan_timeout", "global_scan_timeout", "download_timeout"});
const QList<ITEM_ATTR> VUL_SEVERITY_THRES = keys({"severity_threshold"});
const QList<ITEM_ATTR> VUL_TIMEOUT = keys({"timeout_vulnerability_scanning"});
const QList<ITEM_ATTR> NIMBRA_API = keys({"api_key"});
const QList<ITEM_ATTR> NIMBRA_MAX_AGE = keys({"max_age"});
const QList<ITEM_ATTR> NIMBRA_MIN_HIT = keys({"hit_count"});
const QList<ITEM_ATTR> NIMBRA_EXCLUDE_ENGINE = keys({"excluded_engines"});
const QList<ITEM_ATTR> NIMBRA_TIMEOUT = keys({"timeout"});
const QList<ITEM_ATTR> EXT_SCANNERS_GRUPI = keys({"engines"});
const QList<ITEM_ATTR> PST_ACTIONS_GRUPI = keys({"scripts"});

// The groups of each tab, in display order.
const QList<GRUPI_GROUP> ARCHIVE_GRUPI{
    {ITEM_ATTR("Process"), A_PROCESS_GRUPI},
    {ITEM_ATTR("Archive extraction handling"), HD_EXTRACTION_FAILED_GRUPI},
    {ITEM_ATTR("Timeout"), TIMEOUT_GRUPI},
};
const QList<GRUPI_GROUP> COMPRESSION_GRUPI{
    {ITEM_ATTR("Archive sanitization"), keys({"quarl_cdr"})},
    {ITEM_ATTR("Archive compression for Wardex DLP"), keys({"wardex_dlp"})},
    {ITEM_ATTR("Retain password protection on supported files"), keys({"compression_retain_password"})},
    {ITEM_ATTR("Timeout"), keys({"timeout"})},
    {ITEM_ATTR("Enable for archive compression filetypes"), keys({"compression_config"})},
};
const QList<GRUPI_GROUP> FT_GRUPI{
    {ITEM_ATTR("Process"), FT_PROCESS_GRUPI},
    {ITEM_ATTR("Timeout"), TIMEOUT_GRUPI},
};
const QList<GRUPI_GROUP> FS_GRUPI{
    {ITEM_ATTR("Skip further processing with results"), FS_SKIP_FURTHER_PROCESSING_RESULT_GRUPI},
    {ITEM_ATTR("Exclude AV engines"), FS_EXCLUDE_ENGINE_GRUPI},
    {ITEM_ATTR("Max sizes"), FS_MAX_SIZES_GRUPI},
    {ITEM_ATTR("Suspicious detections"), FS_SUS_DETECTION_GRUPI},
    {ITEM_ATTR("Thresholds"), FS_THRESHOLDS_GRUPI},
    {ITEM_ATTR("Timeouts"), FS_TIMEOUTS_GRUPI},
};
const QList<GRUPI_GROUP> VUL_GRUPI{
    {ITEM_ATTR("Threshold"), VUL_SEVERITY_THRES},
    {ITEM_ATTR("Timeout"), VUL_TIMEOUT},
};
const QList<GRUPI_GROUP> NIMBRA_GRUPI{
    {ITEM_ATTR("Corvane Cloud API key"), NIMBRA_API},
    {ITEM_ATTR("Use results"), keys({"type"})},
    {ITEM_ATTR("Max age of processing results"), NIMBRA_MAX_AGE},
    {ITEM_ATTR("Min hit count"), NIMBRA_MIN_HIT},
    {ITEM_ATTR("Exclude AV engines"), NIMBRA_EXCLUDE_ENGINE},
    {ITEM_ATTR("Timeout"), NIMBRA_TIMEOUT},
};
const QList<GRUPI_GROUP> BLACKLIST_GRUPI{
    {ITEM_ATTR("Process"), keys({"scan_blacklisted"})},
    {ITEM_ATTR("Blocklist"),
     keys({"filegroup", "hash", "filename", "block_by_filesize", "filetype", "exclude_filetype"})},
};
const QList<GRUPI_GROUP> WHITELIST_GRUPI{
    {ITEM_ATTR("Process"), keys({"scan_whitelisted"})},
    {ITEM_ATTR("Allowlist"), keys({"filegroup", "hash", "whitelist_filename", "allow_by_filesize",
                                   "whitelist_filetype", "exclude_filetype", "whitelist_vendor"})},
};
const QList<GRUPI_GROUP> DSENGINE_GRUPI{
    {ITEM_ATTR("Process"),
     keys({"block_when_sanitize_failed", "blacklist", "include_sanitized_blocked_child_files"})},
    {ITEM_ATTR("Retain password protection on supported files"), keys({"retain_password"})},
    {ITEM_ATTR("Retry in case of failure"), keys({"retry"})},
    {ITEM_ATTR("Output filename format"), keys({"nameformat"})},
    {ITEM_ATTR("Enable for filetypes"), keys({"config"})},
    {ITEM_ATTR("Timeouts"), keys({"timeout", "timeout_document_encryption"})},
    {ITEM_ATTR("Advanced"), keys({"advanced_setting"})},
};
const QList<GRUPI_GROUP> GENERAL_GRUPI{
    {ITEM_ATTR("Template and Security zone"), keys({"workflow_id", "zone_id"})},
    {ITEM_ATTR("Process files from servers"), keys({"allow_local_files"})},
    {ITEM_ATTR("Generate batch signature with certificate"), keys({"allow_cert"})},
    {ITEM_ATTR("Webhook"), keys({"include_webhook_signature"})},
    {ITEM_ATTR("Restrictions"), keys({"user_agents", "scan_allowed"})},
    {ITEM_ATTR("Visibility of Processing result"), keys({"result_allowed"})},
};
const QList<GRUPI_GROUP> PROCESS_INFO_GRUPI{
    {ITEM_ATTR("Process"), keys({"quarantine", "skip_hash", "skip_processing_fast_symlink", "allow_scan_results",
                                 "distributed_archive"})},
    {ITEM_ATTR("Mandatory engines"), keys({"mandatory_engines"})},
};
const QList<GRUPI_GROUP> EXT_SCANNER_GRUPI{
    {ITEM_ATTR("Scanners"), EXT_SCANNERS_GRUPI},
    {ITEM_ATTR("Timeout"), TIMEOUT_GRUPI},
};
const QList<GRUPI_GROUP> PST_ACTION_GRUPI{
    {ITEM_ATTR("Actions"), PST_ACTIONS_GRUPI},
    {ITEM_ATTR("Timeout"), TIMEOUT_GRUPI},
};

// Never changed: a run that lays a tab out otherwise changes its own copy.
const QMap<QString, QList<GRUPI_GROUP>> GROUP_MAP = [] {
    const std::pair<QString, QList<GRUPI_GROUP>> tabs[] = {
        {ARCHIVE, ARCHIVE_GRUPI},
        {COMPRESSION, COMPRESSION_GRUPI},
        {FILETYPE, FT_GRUPI},
        {FILESCAN, FS_GRUPI},
        {VUL, VUL_GRUPI},
        {NIMBRA, NIMBRA_GRUPI},
        {BLACKLIST, BLACKLIST_GRUPI},
        {WHITELIST, WHITELIST_GRUPI},
        {DSENGINE, DSENGINE_GRUPI},
        {GENERAL, GENERAL_GRUPI},
        {PROCESS_INFO, PROCESS_INFO_GRUPI},
        {EXTERNAL_SCANNER, EXT_SCANNER_GRUPI},
        {POST_ACTION, PST_ACTION_GRUPI},
    };
    QMap<QString, QList<GRUPI_GROUP>> map;
    for (const auto& [tab, groups] : tabs)
        map.insert(tab, groups);
    return map;
}();

// The tabs whose entry carries "has_wrapper".
const QStringList WRAPPER_LIST{ARCHIVE, FILESCAN, VUL, NIMBRA, DSENGINE};

// Whether the first section of the form's first "vul" tab opens with the
// placeholder; anything missing counts as available.
bool isVulnerabilityUnavailable(const QVariantMap& item)
{
    using rest::wfoption::FIELDS_KEY;
    using rest::wfoption::ID_KEY;
    const QVariantList tabs = item.value(WORKFLOW_UI_KEY).toList();
    for (const QVariant& tab : tabs) {
        const QVariantMap section = tab.toMap();
        if (section.value(ID_KEY).toString() != VUL)
            continue;
        const QVariantMap first = section.value(FIELDS_KEY).toList().value(0).toMap();
        const QVariantMap field = first.value(FIELDS_KEY).toList().value(0).toMap();
        return field.value(ID_KEY).toString() == UNAVAILABLE_FIELD_ID;
    }
    return false;
}

// Computed keys first, so that an attribute of the same name would win.
QVariantMap withAttributes(QVariantMap entry, const QVariantMap& attributes)
{
    for (auto it = attributes.cbegin(); it != attributes.cend(); ++it)
        entry.insert(it.key(), it.value());
    return entry;
}

QVariantMap layoutOf(const QMap<QString, QList<GRUPI_GROUP>>& groupMap)
{
    QVariantMap layout;
    for (auto tab = groupMap.cbegin(); tab != groupMap.cend(); ++tab) {
        QVariantMap groups{{QStringLiteral("total_group"), qint64(tab->size())}};
        QVariantMap fields;
        for (qsizetype i = 0; i < tab->size(); ++i) {
            const GRUPI_GROUP& group = tab->at(i);
            groups.insert(group.header.name,
                          withAttributes({{QStringLiteral("order"), int(i)},
                                          {QStringLiteral("total_items"), qint64(group.items.size())}},
                                         group.header.attributes));
            for (qsizetype j = 0; j < group.items.size(); ++j) {
                const ITEM_ATTR& item = group.items.at(j);
                fields.insert(item.name, withAttributes({{QStringLiteral("group"), group.header.name},
                                                         {QStringLiteral("order"), int(j)}},
                                                        item.attributes));
            }
        }
        QVariantMap entry{{QStringLiteral("groups"), groups}, {QStringLiteral("fields"), fields}};
        if (WRAPPER_LIST.contains(tab.key()))
            entry.insert(QStringLiteral("has_wrapper"), true);
        layout.insert(tab.key(), entry);
    }
    return layout;
}

} // namespace workflowgroups
} // namespace

GetGrupiBlock::GetGrupiBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

GetGrupiBlock::~GetGrupiBlock() = default;

bool GetGrupiBlock::run()
{
    using namespace workflowgroups;
    auto* schemaConfig = requiredService<schemaconfig::SchemaConfig>(QStringLiteral("GetGrupiBlock"));
    if (!schemaConfig)
        return false;
    const QVariantMap item = schemaConfig->getItem(schemaconfig::WORKFLOW_TYPE, 1);
    if (item.isEmpty())
        return false;

    QMap<QString, QList<GRUPI_GROUP>> groupMap = GROUP_MAP;
    if (isVulnerabilityUnavailable(item))
        groupMap.insert(VUL, {{ITEM_ATTR("Unavailable"), {ITEM_ATTR(UNAVAILABLE_FIELD_ID)}}});
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    m_context.insert(output, layoutOf(groupMap));
    return true;
}

} // namespace tesk::core
