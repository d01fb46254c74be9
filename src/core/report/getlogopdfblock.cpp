/*
 * Turns the stored logo setting into a report variable in one pass: read the setting, load the
 * file it names, swap the path for the encoded bytes, publish the map. The context is written
 * last, after every check has passed.
 */
#include "core/report/getlogopdfblock.h"

#include "common/foundation/log/logger.h"
#include "core/config/coreconfigpaths.h"
#include "core/logcategory.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QFile>
#include <QtCore/QVariantMap>

namespace tesk::core {

namespace logopdf {

const QString FILEPATH_KEY = QStringLiteral("filepath");
const QString DATA_KEY = QStringLiteral("data");

} // namespace logopdf

GetLogoPdfBlock::GetLogoPdfBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // run() asks for the output option to learn which variable it writes.
    workflow::declareVariableName(*this);
}

bool GetLogoPdfBlock::run()
{
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;
    QVariantMap logo = store->getConfiguration(LOGO_PDF_CONFIG_PATH);
    const QString path = logo.value(logopdf::FILEPATH_KEY).toString();

    QFile file(path);
    QByteArray bytes;
    // The empty path is tested first, so open() is not tried without a name. An empty but readable
    // file counts as read and gives an empty "data" text.
    bool read = !path.isEmpty() && file.open(QIODevice::ReadOnly);
    if (read) {
        bytes = file.readAll();
        // A read that broke off would hand out a cut logo as if whole.
        read = file.error() == QFileDevice::NoError;
    }
    if (!read) {
        TESK_LOG(Log::ERROR, 4185, workflowLogCategory(), QStringLiteral("Failed to open logo pdf file to read"),
                 Log::createLogParameter(QStringLiteral("filePath"), path));
        return false;
    }
    logo.remove(logopdf::FILEPATH_KEY);
    // Base64 is plain ASCII, so the Latin-1 conversion loses nothing.
    logo.insert(logopdf::DATA_KEY, QString::fromLatin1(bytes.toBase64()));
    m_context.insert(output, logo);
    return true;
}

} // namespace tesk::core
