#include "core/config/setconfigblock.h"

#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/config/dbmode.h"
#include "rest/configdb.h"
#include "rest/updatevalidators.h"
#include "workflow/blocks/optionnames.h"

namespace tesk::workflow {

namespace {

const QString USER_OPTION = QStringLiteral("user");
const QString ERROR_CODE_VARIABLE = QStringLiteral("_errorCode");
const QString ERROR_TEXT_VARIABLE = QStringLiteral("_errorMsgString");
const QString SHARED_DELETE_REFUSAL =
    QStringLiteral("Prohibit switching on 'DELETE FILES AFTER IMPORT' when using shared database mode.");

} // namespace

SetConfigBlock::SetConfigBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CONFIG_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    declareVariableName(*this, OUTPUT_OPTION, BlockOption::Optional);
}

bool SetConfigBlock::run()
{
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    const QVariantMap input = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();

    // Other cores import from the same database: deleting a package after
    // one core imported it would take it from the others.
    if (path == core::UPDATE_CONFIG_PATH && input.value(rest::UPDATE_DELETE_AFTER_IMPORT_KEY).toBool()) {
        auto* loader = requiredService<core::CoreConfigLoader>(blockName());
        if (!loader)
            return false;
        if (core::isSharedDbMode(core::dbModeType(loader->getDBMode()))) {
            if (!output.isEmpty()) {
                m_context.insert(output, SHARED_DELETE_REFUSAL);
                return true;
            }
            // Without a variable to tell, a refusal that succeeds would read
            // as stored.
            m_context.insert(ERROR_CODE_VARIABLE, 400);
            m_context.insert(ERROR_TEXT_VARIABLE, SHARED_DELETE_REFUSAL);
            return false;
        }
    }

    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;
    QString error;
    const bool stored = store->setConfiguration(path, input, user, error);
    if (!error.isEmpty()) {
        m_context.insert(ERROR_CODE_VARIABLE, 400);
        m_context.insert(ERROR_TEXT_VARIABLE, error);
    }
    return stored;
}

} // namespace tesk::workflow
