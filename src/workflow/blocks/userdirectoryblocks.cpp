/*
 * Lets a workflow read a user directory, move one within the order, test a remote one and look up
 * an account. The constructors declare the options; run() reads them, fetches its service and
 * returns false when that is null. Two blocks work on the directory store reached through the
 * configuration store, the other two on the user manager. Results go into the context under the
 * variable that the output option names. Refusals leave as exceptions, except a failed directory
 * test, which writes its details and returns false.
 */
#include "workflow/blocks/userdirectoryblocks.h"

#include "common/foundation/exception.h"
#include "rest/configdb.h"
#include "users/userdirectoryfeature.h"
#include "users/usermanager.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

namespace tesk::workflow {

// Named rather than anonymous: the library is built in unity batches.
namespace directoryadmin {

const QString NAME_OPTION = QStringLiteral("name");
const QString ID_OPTION = QStringLiteral("id");
const QString OFFSET_OPTION = QStringLiteral("offset");

const QString CODE_KEY = QStringLiteral("code");

// A null configDb passes through as a null store, so callers need one check for both.
rest::UserDirectoryFeature* directoryStore(rest::ConfigDb* configDb)
{
    return entityStore<rest::UserDirectoryFeature>(configDb, rest::DIRECTORY);
}

// Never returns, so code after a call may rely on the lookup having succeeded.
[[noreturn]] void noSuchDirectory()
{
    throw RestException(404, QStringLiteral("User directory does not exist"));
}

} // namespace directoryadmin

GetUserDirectoryByNameBlock::GetUserDirectoryByNameBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(directoryadmin::NAME_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    declareVariableName(*this);
}

bool GetUserDirectoryByNameBlock::run()
{
    const QString name = getBlockOptionValue(directoryadmin::NAME_OPTION).toString();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* directories = directoryadmin::directoryStore(requiredService<rest::ConfigDb>(blockName()));
    if (!directories)
        return false;

    rest::UserDirectory directory;
    if (!directories->getDirectoryByName(name, directory))
        directoryadmin::noSuchDirectory();
    m_context.insert(output, directory.toJson());
    return true;
}

ReorderUserDirectoriesBlock::ReorderUserDirectoriesBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    // Both types are accepted because entityIdOf reads the value through its decimal text: 7 and
    // "7" both give 7.
    addBlockOption(directoryadmin::ID_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number | BlockOption::String);
    addBlockOption(directoryadmin::OFFSET_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::Number);
}

bool ReorderUserDirectoriesBlock::run()
{
    const quint64 id = entityIdOf(getBlockOptionValue(directoryadmin::ID_OPTION));
    // Needed besides the range check: text that is no number converts to 0, which would pass as a
    // move by no places.
    bool offsetOk = false;
    const qlonglong offset = getBlockOptionValue(directoryadmin::OFFSET_OPTION).toLongLong(&offsetOk);
    auto* directories = directoryadmin::directoryStore(requiredService<rest::ConfigDb>(blockName()));
    if (!directories)
        return false;

    const QList<quint64> order = directories->getUserDirectoryOrder();
    const qsizetype from = order.indexOf(id);
    if (from < 0)
        directoryadmin::noSuchDirectory();
    // Checked here in full width: the store takes an int, which a huge
    // offset would wrap into the list.
    const qlonglong to = qlonglong(from) + offset;
    // With four directories and the id at place 1, an offset of 2 gives place 3 and is accepted; 3
    // gives 4 and -2 gives -1, both refused. The store is called last, so the cast to int only
    // sees an offset that stays within the list.
    if (!offsetOk || to < 0 || to >= qlonglong(order.size())
        || !directories->reorderUserDirectories(id, int(offset)))
        throw RestException(400, QStringLiteral("Invalid position"));
    return true;
}

TestRemoteUserDirectoryBlock::TestRemoteUserDirectoryBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    declareVariableName(*this);
}

bool TestRemoteUserDirectoryBlock::run()
{
    // Not const: the manager works on this map in place, and on success the same map is the
    // result.
    QVariantMap request = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* manager = requiredService<rest::UserManager>(blockName());
    if (!manager)
        return false;

    QString code;
    QVariantMap details;
    if (manager->testRemoteUserDirectory(request, code, details)) {
        m_context.insert(output, request);
        return true;
    }
    // Inserted after the test has filled the details, so this value replaces any "code" already
    // among them.
    details.insert(directoryadmin::CODE_KEY, code);
    m_context.insert(output, details);
    return false;
}

FindRemoteUserBlock::FindRemoteUserBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Map);
    declareVariableName(*this);
}

bool FindRemoteUserBlock::run()
{
    const QVariantMap request = getBlockOptionValue(INPUT_OPTION).toMap();
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* manager = requiredService<rest::UserManager>(blockName());
    if (!manager)
        return false;

    QVariantMap account;
    QString error;
    if (manager->findRemoteUser(request, account, error)) {
        m_context.insert(output, account);
        return true;
    }
    // An empty error means that the search gave no reason, which is what separates 404 from 400.
    if (!error.isEmpty())
        throw RestException(400, error);
    throw RestException(404, QStringLiteral("Remote account not found"));
}

} // namespace tesk::workflow
