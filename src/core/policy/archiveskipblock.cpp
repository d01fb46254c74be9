/*
 * Decides whether a file's types can be extracted as an archive and writes the answer, negated, to
 * a context variable. The types declared to the status manager decide; until there are any, the
 * built-in sets below stand in.
 */
#include "core/policy/archiveskipblock.h"

#include "core/policy/policyoptions.h"
#include "core/status/corestatusmanager.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::core {

const QSet<QString> EXTRACT_GROUPS{DOCUMENT_GROUP};
// Looked up with lowered names, so entries must be lower case; the groups above are compared as
// they come.
const QSet<QString> EXTRACT_FILETYPES{
    "7z",  "apk",           "arj",           "bz2",           "cab",           "cpio",          "deb",
    "eml", "gz",            "jar",           "iso",           "lzh",           "lzma",          "msg",
    "gzip", "msi",          "rar",           "sfx",           "rar5",          "wim",           "tar",
    "tbz", "rpm",           "tgz",           "zip",           "vhd",           "xz",            "doc-encrypted",
    "dot-encrypted",        "mso-encrypted", "pdf-encrypted", "ppt-encrypted", "xls-encrypted", "exe_sfx",
    "dmg", "lha",           "xar",           "vdi",           "msm",           "taz",           "udf_iso",
    "jarcs", "hfs",         "split_arc",
};

namespace {

const QString OUTPUT_DECRYPT_EXTRACT_OPTION = QStringLiteral("output_decrypt_extract");
// What the status manager answers while no archive engine has declared its
// types.
const QString NOT_AVAILABLE = QStringLiteral("Not available");

bool anyIn(const QStringList& names, const QSet<QString>& set)
{
    return std::any_of(names.cbegin(), names.cend(), [&](const QString& name) { return set.contains(name); });
}

} // namespace

SkipNotSupportedArchiveFileTypeBlock::SkipNotSupportedArchiveFileTypeBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    workflow::declareVariableName(*this);
    workflow::declareVariableName(*this, OUTPUT_DECRYPT_EXTRACT_OPTION);
    addBlockOption(ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    for (const QString& name : {FILE_TYPES_OPTION, FILE_GROUPS_OPTION})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    addBlockOption(IS_ENCRYPTED_DOCUMENTS_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
}

SkipNotSupportedArchiveFileTypeBlock::~SkipNotSupportedArchiveFileTypeBlock() = default;

bool SkipNotSupportedArchiveFileTypeBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const bool enabled = getBlockOptionValue(ENABLED_OPTION).toBool();
    const QStringList groups = getBlockOptionValue(FILE_GROUPS_OPTION).toStringList();
    const QStringList types = getBlockOptionValue(FILE_TYPES_OPTION).toStringList();
    // A disabled block succeeds without writing either variable, so readers must cope with their
    // absence.
    if (!enabled)
        return true;
    const auto* statusManager =
        requiredService<CoreStatusManager>(QStringLiteral("SkipNotSupportedArchiveFileTypeBlock"));
    if (!statusManager)
        return false;
    const QSet<QString> declared = statusManager->getExtractionSupportedTypes();
    // Only the placeholder alone means unknown. An empty set counts as declared and supports
    // nothing.
    const bool unknown = declared.size() == 1 && declared.contains(NOT_AVAILABLE);

    // Groups count only while the types are unknown; afterwards a document needs a declared type
    // like any other file.
    bool supported = unknown && anyIn(groups, EXTRACT_GROUPS);
    if (!supported) {
        QStringList lowered;
        for (const QString& type : types)
            lowered.append(type.toLower());
        // One matching type is enough: "ZIP" is lowered to "zip" and found in the built-in set.
        supported = anyIn(lowered, unknown ? EXTRACT_FILETYPES : declared);
    }
    // True means skip: for that "ZIP" file false is written.
    m_context.insert(output, !supported);
    if (supported) {
        // Written only for a supported file; otherwise this block leaves the variable as it was.
        const bool encrypted = getBlockOptionValue(IS_ENCRYPTED_DOCUMENTS_OPTION).toBool();
        m_context.insert(getBlockOptionValue(OUTPUT_DECRYPT_EXTRACT_OPTION).toString(), encrypted);
    }
    return true;
}

} // namespace tesk::core
