/*
 * Renames archive options from the "ds.filescan." keys to "compression." keys, in the option maps
 * of workflows and rules alike. Both lists go through movedArchiveOptions(), which builds a new
 * map key by key, and neither pass depends on the other.
 */
#include "core/config/coreschemaconfigupgradesteps.h"

#include "core/config/upgraderhelper.h"

namespace tesk::core {

namespace upgrade11to12 {
namespace {

const QString SANITIZATION_PREFIX = QStringLiteral("ds.filescan.");
const QString COMPRESSION_PREFIX = QStringLiteral("compression.");
const QString CDR_PREFIX = QStringLiteral("compression.quarl_cdr.");
const QString CDR_KEY = QStringLiteral("compression.quarl_cdr");
const QString GROUP_COMPRESS = QStringLiteral("group.compress");
const QString OLD_RETAIN_PASSWORD = QStringLiteral("ds.filescan.retain_password");
const QString NEW_RETAIN_PASSWORD = QStringLiteral("compression.compression_retain_password");
const QString OLD_ARCHIVE_TIMEOUT = QStringLiteral("ds.filescan.timeout_archive_sanitization");
const QString NEW_ARCHIVE_TIMEOUT = QStringLiteral("compression.timeout");

// A key that no condition matches is copied under its own name. When two keys end up with one
// name, the later in key order wins: a value moved from "ds.filescan.timeout_archive_sanitization"
// replaces an existing "compression.timeout".
QVariantMap movedArchiveOptions(const QVariantMap& options)
{
    QVariantMap moved;
    for (auto it = options.cbegin(); it != options.cend(); ++it) {
        const QString& key = it.key();
        const QVariant& value = it.value();
        QString name = key;
        // The comparison goes through text, so both a boolean true and a string such as "TRUE"
        // switch the option on. With "ds.filescan.group.compress" set to true, the result holds
        // "compression.quarl_cdr" and "compression.group.compress", both true.
        if (key.contains(GROUP_COMPRESS) && value.toString().compare(QLatin1String("true"), Qt::CaseInsensitive) == 0)
            moved.insert(CDR_KEY, true);
        if (name.contains(SANITIZATION_PREFIX) && name.contains(GROUP_COMPRESS))
            name.replace(SANITIZATION_PREFIX, COMPRESSION_PREFIX);
        // This must follow the group test: a name already moved there no longer contains the old
        // prefix and stays directly under "compression.". Otherwise "ds.filescan.tombstone"
        // becomes "compression.quarl_cdr.tombstone".
        if (name.contains(SANITIZATION_PREFIX)
            && (name.contains(QLatin1String("allowed_original")) || name.contains(QLatin1String("tombstone"))))
            name.replace(SANITIZATION_PREFIX, CDR_PREFIX);
        // Only the per-format keys are renamed here; the bare key is handled by the next
        // condition.
        if (name.contains(OLD_RETAIN_PASSWORD)
            && (name.contains(QLatin1String("support_7z")) || name.contains(QLatin1String("support_rar"))
                || name.contains(QLatin1String("support_zip"))))
            name.replace(OLD_RETAIN_PASSWORD, NEW_RETAIN_PASSWORD);
        // The old key stays beside the new one: readers of either find it.
        if (name == OLD_RETAIN_PASSWORD)
            moved.insert(NEW_RETAIN_PASSWORD, value);
        if (name == OLD_ARCHIVE_TIMEOUT)
            name = NEW_ARCHIVE_TIMEOUT;
        moved.insert(name, value);
    }
    return moved;
}

namespace Internal {

void upgradeWorkflow(QVariantMap& values)
{
    values = upgraderhelper::rewriteEachOptionMap(std::move(values), WORKFLOW_LIST_PATH, movedArchiveOptions);
}

void upgradeRule(QVariantMap& values)
{
    values = upgraderhelper::rewriteEachOptionMap(std::move(values), RULE_LIST_PATH, movedArchiveOptions);
}

} // namespace Internal

} // namespace
} // namespace upgrade11to12

QVariantMap CoreSchemaConfigUpgrader11to12::upgrade(QVariantMap values)
{
    upgrade11to12::Internal::upgradeWorkflow(values);
    upgrade11to12::Internal::upgradeRule(values);
    return values;
}

} // namespace tesk::core
