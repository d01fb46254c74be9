#include "core/configpackage/importerblock.h"

#include "FrontendMsg.pb.h"

#include "core/config/coreconfigloader.h"
#include "core/configpackage/configpackage.h"
#include "core/configpackage/importrights.h"
#include "core/configpackage/packagesecrets.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/systeminfo.h"
#include "common/foundation/util/hashutils.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"
#include "schemaconfig/schemaconfig.h"
#include "schemaconfig/schemaconfigconstants.h"
#include "update/ziparchive.h"
#include "users/userdirectoryfeature.h"
#include "workflow/logcategory.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSet>

#include <algorithm>
#include <memory>

namespace tesk::core {

namespace internal {

QVariantMap generateError(const QString& message)
{
    return {{QStringLiteral("err"), message}};
}

void reOrderMap(const QVariantMap& rows, QList<QVariantMap>& ordered)
{
    QList<std::pair<quint32, QString>> keys;
    for (auto it = rows.cbegin(); it != rows.cend(); ++it) {
        bool number = false;
        const quint32 index = it.key().toUInt(&number);
        keys.append({number ? index : 0, it.key()});
    }
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& left, const auto& right) { return left.first < right.first; });
    for (const auto& key : keys)
        ordered.append(rows.value(key.second).toMap());
}

} // namespace internal

namespace {

using namespace configpackage;
using workflow::BlockOption;

const QString FILENAME_OPTION = QStringLiteral("filename");
const QString FILEPATH_OPTION = QStringLiteral("filepath");
const QString ERROR_MESSAGE_OPTION = QStringLiteral("errorMessage");
const QString USER_OPTION = QStringLiteral("user");
const QString PASSWORD_OPTION = QStringLiteral("password");
const QString SETTING_OPTION = QStringLiteral("setting");
const QString BACKUP_OPTION = QStringLiteral("bkJSON");
const QString RIGHTS_OPTION = QStringLiteral("rights");
const QString INSTALLATION_OPTION = QStringLiteral("installation");
const QString USER_ENTITY = QStringLiteral("user");

const QString ERROR_CODE = QStringLiteral("_errorCode");
const QString NOT_OPENED = QStringLiteral("Archive could not be opened");
const QString SECRETS_NOT_OPENED = QStringLiteral("The package's secrets could not be opened: wrong password or a "
                                                  "changed package");
const QString WORKFLOW_CONFIG_ERROR = QStringLiteral("WORKFLOW_CONFIG_ERROR");
const QString UPDATE_PATH = CONFIG_PREFIX + QStringLiteral("/") + UPDATE_SETTING_KEY;
const QString DELETE_AFTER_IMPORT = QStringLiteral("deleteafterimport");
const QString DELETE_ALL_RECORDS = QStringLiteral("utils.deleteAllRecords");
const QString COMMAND_COLUMN = QStringLiteral("command");
const QString HASH_COLUMN = QStringLiteral("cmd_hash");

Log::LogParameter parameter(const char* name, const QString& value)
{
    return Log::createLogParameter(QString::fromLatin1(name), value);
}

// The settings paths a package may write: those of the export's groups.
const QSet<QString>& importablePaths()
{
    static const QSet<QString> paths = [] {
        QSet<QString> all;
        for (const SettingGroup& group : settingGroups())
            for (const SettingRecord& record : group.records)
                all.insert(QStringLiteral("%1/%2").arg(CONFIG_PREFIX, record.key));
        return all;
    }();
    return paths;
}

QString invalidPath(const QString& path)
{
    return QStringLiteral("Invalid configuration path in package: %1").arg(path);
}

const PackageTable* packageTable(const QString& schema, const QString& table)
{
    if (schema != SETUP_SCHEMA)
        return nullptr;
    for (const PackageTable* known :
         {&userTables().at(0), &userTables().at(1), &userTables().at(2), &userTables().at(3),
          &externalScannerTable(), &externalActionTable()})
        if (known->table == table)
            return known;
    return nullptr;
}

// Why the table object may not be written; empty when it may. The package
// chooses the table that is emptied and the column names that reach the
// database, so both are checked before anything of the table is touched.
QString tableRefusal(const QVariantMap& table)
{
    if (table.isEmpty())
        return QString();
    const QString schema = table.value(SCHEMA_KEY).toString();
    const QString name = table.value(TABLE_KEY).toString();
    const PackageTable* known = packageTable(schema, name);
    if (!known)
        return QStringLiteral("Invalid table in package: %1.%2").arg(schema, name);
    const QVariantMap rows = table.value(VALUES_KEY).toMap();
    for (const QVariant& row : rows) {
        const QVariantMap columns = row.toMap();
        for (auto it = columns.cbegin(); it != columns.cend(); ++it)
            if (!known->columns.contains(it.key()))
                return QStringLiteral("Invalid column in package: %1").arg(it.key());
    }
    return QString();
}

QString needsRight(const QString& right)
{
    return QStringLiteral("it needs the right \"%1\" with write access").arg(right);
}

bool isExternalItemTable(const QString& table)
{
    return table == TBNAME_SHARED_EXT_SCANNER || table == TBNAME_SHARED_EXT_ACTION;
}

void removeGroups(QVariantMap& part, const Selection& selection)
{
    for (const SettingGroup& group : settingGroups())
        if (!selection.group(group.key))
            part.remove(group.key);
}

} // namespace

ImporterBlock::ImporterBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(FILENAME_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(FILEPATH_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(ERROR_MESSAGE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(PASSWORD_OPTION, BlockOption::Optional, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(SETTING_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    // The whole configuration, secrets included.
    addBlockOption(BACKUP_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(RIGHTS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Map);
    addBlockOption(INSTALLATION_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::Bool);
}

bool ImporterBlock::run()
{
    const QString errorVariable = getBlockOptionValue(ERROR_MESSAGE_OPTION).toString();
    const QVariantMap backup = getBlockOptionValue(BACKUP_OPTION).toMap();
    QString fileName;
    QString password;
    QString filePath;
    try {
        fileName = getBlockOptionValue(FILENAME_OPTION).toString();
        password = getBlockOptionValue(PASSWORD_OPTION).toString();
        filePath = getBlockOptionValue(FILEPATH_OPTION).toString();
    } catch (const Exception&) {
    }
    fileName = QFileInfo(fileName).fileName();
    if (fileName.isEmpty())
        fileName = OUT_ARCHIVE_NAME;

    auto* loader = requiredService<CoreConfigLoader>(blockName());
    auto* configDb = requiredService<rest::ConfigDb>(blockName());
    auto* schemaConfig = requiredService<schemaconfig::SchemaConfig>(blockName());
    if (!loader || !configDb || !schemaConfig)
        return false;

    const QString imex = QDir(loader->dataDirectory()).absoluteFilePath(IMEX_DIR_NAME);
    if (!QFileInfo(imex).isDir() && !QDir().mkdir(imex, PRIVATE_FOLDER)) {
        TESK_LOG(Log::INFO, 4493, workflowLogCategory(),
                 QStringLiteral("Could not create resource directory to generate exported config"),
                 parameter("path", imex));
        return false;
    }
    const QString created = createWorkFolder(imex, QStringLiteral("import"));
    if (created.isEmpty()) {
        TESK_LOG(Log::INFO, 4494, workflowLogCategory(),
                 QStringLiteral("ImporterBlock: Could not create resource directory to import config"),
                 parameter("path", imex));
        return false;
    }
    // The unpacked documents hold the secrets in clear: no path leaves them.
    auto folder = std::make_unique<WorkFolder>(QDir(created).absolutePath());
    const QString packagePath = folder->filePath(fileName);

    if (filePath.isEmpty()) {
        QFile package(packagePath);
        if (!package.open(QIODevice::WriteOnly | QIODevice::Truncate, PRIVATE_FILE)) {
            TESK_LOG(Log::WARNING, 4495, workflow::logCategory(), QStringLiteral("ImporterBlock: Could not write to file"),
                     parameter("path", packagePath));
            return false;
        }
        for (bool last = false; !last;) {
            const std::unique_ptr<protocol::FrontendMsg_DataChunk> chunk(readBodyChunk());
            const std::string& data = chunk->data();
            // A cut body is no package.
            if (chunk->aborted() || data.empty()
                || package.write(data.data(), qint64(data.size())) != qint64(data.size())) {
                TESK_LOG(Log::WARNING, 4496, workflow::logCategory(),
                         QStringLiteral("ImporterBlock:  upload could not be finished or empty body"),
                         parameter("name", fileName));
                return false;
            }
            last = chunk->last_chunk();
        }
        package.close();
    } else {
        QFile::copy(filePath, packagePath);
    }

    QVariantMap settingsMap;
    QVariantMap configurationMap;
    bool bare = false;
    QString unpackError;
    if (extractArchive(packagePath, folder->path(), password, unpackError)) {
        QString text;
        readingFileContent(folder->filePath(GENERAL_SETTING_NAME), text);
        settingsMap = jsonToMap(text);
        // Sealed under the same password; a package of the earlier form
        // holds its secrets in clear.
        if (!openSecrets(settingsMap, password)) {
            m_context.insert(ERROR_CODE, 400);
            m_context.insert(errorVariable, internal::generateError(SECRETS_NOT_OPENED));
            return false;
        }
        text.clear();
        readingFileContent(folder->filePath(WF_SETTING_NAME), text);
        configurationMap = jsonToMap(text);
    } else if (!filePath.isEmpty()) {
        m_context.insert(errorVariable, NOT_OPENED);
        return false;
    } else {
        QString text;
        // A body too large to be a package's document is not read whole.
        if (QFileInfo(packagePath).size() <= qint64(DOCUMENT_SIZE_LIMIT))
            readingFileContent(packagePath, text);
        configurationMap = jsonToMap(text);
        if (configurationMap.isEmpty()) {
            m_context.insert(ERROR_CODE, 400);
            m_context.insert(errorVariable, internal::generateError(unpackError));
            return false;
        }
        bare = true;
    }
    folder.reset();

    Selection selection;
    try {
        selection = selectionOf(jsonToMap(getBlockOptionValue(SETTING_OPTION).toString()));
    } catch (const Exception&) {
    }
    if (!selection.users)
        settingsMap.remove(USERS_PART);
    if (!selection.inventory)
        settingsMap.remove(INVENTORY_PART);
    if (!selection.settings)
        settingsMap.remove(SETTINGS_PART);
    try {
        m_user = getBlockOptionValue(USER_OPTION).toString();
    } catch (const Exception&) {
        m_user.clear();
    }

    QVariantMap settings = settingsMap.value(SETTINGS_PART).toMap();
    QVariantMap backupSettings = backup.value(SETTINGS_PART).toMap();
    removeGroups(settings, selection);
    removeGroups(backupSettings, selection);
    const QVariantMap inventory = settingsMap.value(INVENTORY_PART).toMap();
    const QVariantMap backupInventory = backup.value(INVENTORY_PART).toMap();
    QVariantMap scanners;
    QVariantMap backupScanners;
    QVariantMap actions;
    QVariantMap backupActions;
    if (selection.externalScanner) {
        scanners = inventory.value(TBNAME_SHARED_EXT_SCANNER).toMap();
        backupScanners = backupInventory.value(TBNAME_SHARED_EXT_SCANNER).toMap();
    }
    if (selection.externalAction) {
        actions = inventory.value(TBNAME_SHARED_EXT_ACTION).toMap();
        backupActions = backupInventory.value(TBNAME_SHARED_EXT_ACTION).toMap();
    }
    QVariantMap users;
    QVariantMap backupUsers;
    if (selection.users) {
        users = settingsMap.value(USERS_PART).toMap();
        backupUsers = backup.value(USERS_PART).toMap();
    }

    Importer importer;
    importer.account = m_user;
    try {
        importer.installation = getBlockOptionValue(INSTALLATION_OPTION).toBool();
        importer.rights = rest::rightsFromQVariant(getBlockOptionValue(RIGHTS_OPTION).toMap());
    } catch (const Exception&) {
    }
    // Checked, and the users part made one the importer may apply, before
    // anything is written: a refused part refuses the whole package.
    const Refusal refusal = [&]() -> Refusal {
        if (!users.isEmpty() && !importer.holds(USERS_RIGHT))
            return {USERS_PART, needsRight(USERS_RIGHT)};
        if (!scanners.isEmpty() && !importer.holds(EXTERNAL_RIGHT))
            return {TBNAME_SHARED_EXT_SCANNER, needsRight(EXTERNAL_RIGHT)};
        if (!actions.isEmpty() && !importer.holds(EXTERNAL_RIGHT))
            return {TBNAME_SHARED_EXT_ACTION, needsRight(EXTERNAL_RIGHT)};
        if (!users.isEmpty())
            return prepareUsers(users, backupUsers, importer);
        return {};
    }();
    if (refusal.refused()) {
        TESK_LOG(Log::WARNING, 9347, workflowLogCategory(), QStringLiteral("ImporterBlock: Import refused"),
                 parameter("part", refusal.part), parameter("reason", refusal.reason),
                 parameter("user", m_user));
        m_context.insert(ERROR_CODE, refusal.status);
        const QString text = refusal.status == 403 ? QStringLiteral("Permission denied: the package's part \"%1\" "
                                                                    "cannot be imported: %2")
                                                   : QStringLiteral("Invalid package: its part \"%1\" cannot be "
                                                                    "imported: %2");
        m_context.insert(errorVariable, internal::generateError(text.arg(refusal.part, refusal.reason)));
        return false;
    }

    auto* directories = qobject_cast<rest::UserDirectoryFeature*>(configDb->selectConfigFeature(rest::DIRECTORY));
    const auto refreshDirectoryOrder = [directories] {
        if (directories)
            directories->getUserDirectoryOrder();
    };

    QStringList changedPaths;
    QString failure;
    bool same = false;
    const auto failed = [&failure](bool done, const QString& error) {
        if (done && error.isEmpty())
            return false;
        failure = error;
        return true;
    };
    const auto apply = [&]() -> bool {
        QString error;
        if (!settings.isEmpty() && failed(importConfig(configDb, settings, changedPaths, error), error))
            return false;
        if (!users.isEmpty()) {
            error.clear();
            const bool done = updateUser(configDb, users, error);
            changedPaths.append(USER_DIR_ORDER_PATH);
            if (failed(done, error))
                return false;
        }
        error.clear();
        if (selection.externalScanner && failed(updateTable(configDb, scanners, error), error))
            return false;
        error.clear();
        if (selection.externalAction && failed(updateTable(configDb, actions, error), error))
            return false;
        if (selection.wfConfig && !configurationMap.isEmpty()) {
            error.clear();
            schemaConfig->importConfig(configurationMap, m_user, &error, false);
            if (error == schemaconfig::SAME_ERROR && bare) {
                same = true;
                return false;
            }
            if (!error.isEmpty() && error != schemaconfig::SAME_ERROR) {
                QVariantMap members = jsonToMap(QStringLiteral("{%1}").arg(error));
                if (members.isEmpty())
                    members = internal::generateError(error);
                m_context.insert(ERROR_CODE, 400);
                m_context.insert(errorVariable, members);
                failure = WORKFLOW_CONFIG_ERROR;
                return false;
            }
        }
        return true;
    };
    if (apply()) {
        refreshDirectoryOrder();
        if (!users.isEmpty())
            auditAccounts(configDb, backupUsers, users);
        return true;
    }
    if (same) {
        m_context.insert(errorVariable, schemaconfig::SAME_ERROR);
        return false;
    }

    const auto revert = [](bool done, const QString& error, int id, const QString& message) {
        if (done && error.isEmpty())
            return;
        TESK_LOG(Log::INFO, id, workflowLogCategory(), message, parameter("error", error));
    };
    QString error;
    if (!backupSettings.isEmpty())
        revert(importConfig(configDb, backupSettings, changedPaths, error), error, 4497,
               QStringLiteral("ImporterBlock: Failed when revert general settings"));
    error.clear();
    if (!backupUsers.isEmpty())
        revert(updateUser(configDb, backupUsers, error), error, 4498,
               QStringLiteral("ImporterBlock: Failed when revert users"));
    error.clear();
    if (selection.externalScanner)
        revert(updateTable(configDb, backupScanners, error), error, 4900,
               QStringLiteral("ImporterBlock: Failed when revert external scanner"));
    error.clear();
    if (selection.externalAction)
        revert(updateTable(configDb, backupActions, error), error, 4901,
               QStringLiteral("ImporterBlock: Failed when revert external action"));
    refreshDirectoryOrder();
    if (failure != WORKFLOW_CONFIG_ERROR) {
        m_context.insert(ERROR_CODE, 400);
        m_context.insert(errorVariable, internal::generateError(failure));
    }
    return false;
}

void ImporterBlock::auditAccounts(rest::ConfigDb* configDb, const QVariantMap& before, const QVariantMap& after) const
{
    const QList<AccountChange> changes = accountChanges(before, after);
    for (const AccountChange& change : changes) {
        const QString action = change.added     ? QStringLiteral("create")
                               : change.removed ? QStringLiteral("delete")
                                                : QStringLiteral("edit");
        configDb->writeAuditLog(USER_ENTITY, action, m_user,
                                configDb->prepareConfigChangeAuditLog(USER_ENTITY, 0, change.newValues,
                                                                      change.fullName, m_user, change.oldValues,
                                                                      action));
    }
}

bool ImporterBlock::extractArchive(const QString& archivePath, const QString& folder, const QString& password,
                                   QString& error)
{
    update::ZipExtraction extraction;
    extraction.category = workflowLogCategory();
    extraction.prefix = QStringLiteral("ImporterBlock: ");
    extraction.archiveParameter = QStringLiteral("zipFile.fileName()");
    extraction.archiveName = QFileInfo(archivePath).fileName();
    // Opened, attributes, extracted, closed, removed, not removed.
    extraction.ids = {4499, 4500, 4501, 4502, 4504, 4503};
    // Never no password: an entry without encryption reads all the same.
    extraction.password = password.toUtf8();
    extraction.nameRefusal = [](const QString& name) {
        if (name.compare(GENERAL_SETTING_NAME, Qt::CaseInsensitive) == 0
            || name.compare(WF_SETTING_NAME, Qt::CaseInsensitive) == 0)
            return QString();
        return QStringLiteral("Invalid format, the archive file contain a non-valid file name='%1'").arg(name);
    };
    extraction.notOpened = [](const QString& name, const QString& reason) {
        return QStringLiteral("Failed to unzip file name='%1'. Error: %2").arg(name, reason);
    };
    // Owner only, whatever the archive records: the documents hold the
    // secrets in clear.
    extraction.permissions = update::ZipFilePermissions::OwnerOnly;
    extraction.readFailure = QStringLiteral("File extraction failed due to file corruption or wrong password.");
    extraction.checkEntryList = true;
    extraction.extractedBeforeChecksum = true;
    extraction.entryLimit = DOCUMENT_SIZE_LIMIT;
    extraction.tooLarge = [](const QString& name) {
        return QStringLiteral("Invalid format, the archive file contains a file larger than %1 bytes: name='%2'")
            .arg(DOCUMENT_SIZE_LIMIT)
            .arg(name);
    };
    extraction.hasSpace = [folder](quint64 size) { return SystemInfo::isThereEnoughDiskSpace(size, folder); };
    QFile archive(archivePath);
    try {
        update::extractZipArchive(archive, folder, extraction);
    } catch (const Exception& failure) {
        TESK_LOG(Log::WARNING, 4505, workflowLogCategory(), QStringLiteral("ImporterBlock: Error during extracting package"),
                 parameter("reason", failure.message()));
        error = failure.message();
        return false;
    }
    return true;
}

bool ImporterBlock::readingFileContent(const QString& path, QString& content)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        TESK_LOG(Log::DEBUG, 4506, workflowLogCategory(), QStringLiteral("Could not open file"),
                 parameter("filename", path));
        return false;
    }
    content = QString::fromUtf8(file.readAll());
    return true;
}

bool ImporterBlock::importConfig(rest::ConfigDb* configDb, const QVariantMap& settings, QStringList& changedPaths,
                                 QString& error)
{
    // A package writes only the export's settings: checked before anything
    // is written.
    for (const QVariant& group : settings) {
        const QString parent = group.toMap().value(PARENT_ID_KEY).toString();
        for (const QVariant& item : group.toMap().value(VALUES_KEY).toList()) {
            const QVariantMap object = item.toMap();
            QStringList keys;
            if (object.contains(VALUES_KEY)) {
                for (const QVariant& sub : object.value(VALUES_KEY).toMap())
                    keys.append(sub.toMap().value(KEY_KEY).toString());
            } else if (object.contains(VALUE_KEY)) {
                keys.append(object.value(KEY_KEY).toString());
            }
            for (const QString& key : keys) {
                const QString path = QStringLiteral("%1/%2").arg(parent, key);
                if (!importablePaths().contains(path)) {
                    error = invalidPath(path);
                    return false;
                }
            }
        }
    }

    auto* loader = requiredService<CoreConfigLoader>(blockName());
    for (const QVariant& group : settings) {
        const QString parent = group.toMap().value(PARENT_ID_KEY).toString();
        for (const QVariant& item : group.toMap().value(VALUES_KEY).toList()) {
            const QVariantMap object = item.toMap();
            const QString key = object.value(KEY_KEY).toString();
            if (object.contains(VALUES_KEY)) {
                // Sub-items in the text order of their indexes.
                for (const QVariant& sub : object.value(VALUES_KEY).toMap()) {
                    const QVariantMap subItem = sub.toMap();
                    const QString path = QStringLiteral("%1/%2").arg(parent, subItem.value(KEY_KEY).toString());
                    changedPaths.append(path);
                    if (!configDb->setConfiguration(path, subItem.value(VALUE_KEY).toMap(), m_user, error))
                        return false;
                }
                continue;
            }
            if (!object.contains(VALUE_KEY)) {
                error = QStringLiteral("Missing value of key: %1").arg(key);
                return false;
            }
            const QString path = QStringLiteral("%1/%2").arg(parent, key);
            changedPaths.append(path);
            const QVariantMap value = object.value(VALUE_KEY).toMap();
            if (path == UPDATE_PATH && loader && (loader->getDBMode() == 4 || loader->getDBMode() == 2)
                && value.value(DELETE_AFTER_IMPORT).toBool()) {
                error = QStringLiteral("Invalid value: deleteafterimport. You cannot 'delete file after import' "
                                       "when using shared database mode");
                return false;
            }
            const QString secret = object.value(SEC_KEY).toString();
            if (!secret.isEmpty()) {
                // The secret keys the value's passwords: a value the store
                // would refuse must not replace it.
                if (!configDb->validateConfiguration(path, value, error))
                    return false;
                if (!updateSecKey(configDb, path, secret, error))
                    return false;
            }
            if (!configDb->setConfiguration(path, value, m_user, error))
                return false;
        }
    }
    return true;
}

bool ImporterBlock::updateSecKey(rest::ConfigDb* configDb, const QString& key, const QString& value, QString& error)
{
    if (configDb->setSecret(key, value))
        return true;
    error = QStringLiteral("Can not set secret to database");
    return false;
}

bool ImporterBlock::updateTable(rest::ConfigDb* configDb, const QVariantMap& table, QString& error)
{
    // A table the package leaves out names no table: nothing to replace.
    if (table.isEmpty())
        return true;
    const QString refusal = tableRefusal(table);
    if (!refusal.isEmpty()) {
        error = refusal;
        return false;
    }
    const QString schema = table.value(SCHEMA_KEY).toString();
    const QString name = table.value(TABLE_KEY).toString();
    QList<QVariantMap> rows;
    internal::reOrderMap(table.value(VALUES_KEY).toMap(), rows);
    configDb->callImportFuction(DELETE_ALL_RECORDS, {schema, name}, error);
    const QString fullName = QStringLiteral("%1.%2").arg(schema, name);
    for (QVariantMap row : rows) {
        if (row.isEmpty())
            continue;
        // A package cannot pair a trusted hash with another command.
        if (isExternalItemTable(name)) {
            if (row.contains(COMMAND_COLUMN))
                row.insert(HASH_COLUMN, hashString(row.value(COMMAND_COLUMN).toString(), QCryptographicHash::Sha256));
            else
                row.remove(HASH_COLUMN);
        }
        QVariantList columns;
        for (const QString& column : row.keys())
            columns.append(column);
        configDb->importConfig(fullName, columns, row.values(), error);
    }
    return error.isEmpty();
}

bool ImporterBlock::updateUser(rest::ConfigDb* configDb, const QVariantMap& users, QString& error)
{
    // A package written without the credentials carries no secret: the
    // stored one stays.
    const bool withSecret = users.contains(SEC_KEY);
    const QVariantMap secret = users.value(SEC_KEY).toMap();
    const QVariantMap order = users.value(USER_DIR_ORDER_KEY).toMap();
    // Only the entity features' secret and the directories' order: checked,
    // with every table, before anything is written.
    if (withSecret && secret.value(KEY_KEY).toString() != CONFIG_FEATURE_SECRET_KEY) {
        error = invalidPath(secret.value(KEY_KEY).toString());
        return false;
    }
    if (order.value(KEY_KEY).toString() != USER_DIR_ORDER_PATH) {
        error = invalidPath(order.value(KEY_KEY).toString());
        return false;
    }
    for (const PackageTable& table : userTables()) {
        const QString refusal = tableRefusal(users.value(table.objectKey).toMap());
        if (!refusal.isEmpty()) {
            error = refusal;
            return false;
        }
    }
    if (withSecret && !configDb->setSecret(CONFIG_FEATURE_SECRET_KEY, secret.value(VALUE_KEY).toString())) {
        error = QStringLiteral("Update users error, cannot update secret key");
        return false;
    }
    configDb->update(USER_DIR_ORDER_PATH, order.value(VALUE_KEY).toString());
    for (const PackageTable& table : userTables())
        if (!updateTable(configDb, users.value(table.objectKey).toMap(), error))
            return false;
    return true;
}

} // namespace tesk::core
