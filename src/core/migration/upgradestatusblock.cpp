#include "core/migration/upgradestatusblock.h"

#include "core/config/coreconfigkeys.h"
#include "core/config/coreconfigloader.h"
#include "core/migration/progressreply.h"
#include "core/optionalservice.h"

#include "common/foundation/globalasset.h"
#include "common/foundation/util/jsonutils.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QStringList>

namespace tesk::core {

namespace {

// Paths in the log give the installation's layout away: each word keeps
// what follows its last separator, and the spacing stays as it was.
QString withoutFolders(const QString& line)
{
    QStringList words = line.split(QLatin1Char(' '), Qt::KeepEmptyParts);
    for (QString& word : words) {
        const qsizetype separator =
            std::max(word.lastIndexOf(QLatin1Char('/')), word.lastIndexOf(QLatin1Char('\\')));
        if (separator >= 0)
            word = word.mid(separator + 1);
    }
    return words.join(QLatin1Char(' '));
}

QVariantList logLines(const QString& path)
{
    QVariantList lines;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return lines;
    while (!file.atEnd()) {
        QByteArray line = file.readLine();
        if (line.isEmpty())
            break;
        if (line.endsWith('\n'))
            line.chop(1);
        lines.append(withoutFolders(QString::fromUtf8(line)));
    }
    return lines;
}

} // namespace

UpgradeStatusBlock::UpgradeStatusBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    workflow::declareVariableName(*this);
}

bool UpgradeStatusBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    const auto* asset = optionalService<GlobalAsset>(m_context);
    const auto* loader = optionalService<CoreConfigLoader>(m_context);
    if (!asset || !loader)
        return false;
    const UpgradeStruct record = asset->getUpgradeStage();
    QVariantMap reply{
        {progressreply::START_TIME, quint64(record.startTime)},
        {progressreply::END_TIME, quint64(record.endTime)},
        {progressreply::OVERALL_STATUS, progressreply::statusText(record.status)},
        {QStringLiteral("log"), logLines(loader->upgradeLogFilePath())},
    };
    QFile estimation(QDir(loader->logDirectory()).absoluteFilePath(corekeys::UPGRADE_ESTIMATION_FILE_NAME));
    if (estimation.open(QIODevice::ReadOnly))
        reply.insert(QStringLiteral("estimation"), jsonToMap(QString::fromUtf8(estimation.readAll())));
    m_context.insert(output, reply);
    return true;
}

} // namespace tesk::core
