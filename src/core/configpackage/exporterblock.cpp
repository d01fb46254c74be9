#include "core/configpackage/exporterblock.h"

#include "core/config/coreconfigloader.h"
#include "core/configpackage/importrights.h"
#include "core/configpackage/packagesecrets.h"
#include "core/coreconstants.h"
#include "core/logcategory.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/jsonutils.h"
#include "rest/configdb.h"
#include "schemaconfig/schemaconfig.h"
#include "update/ziparchive.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>

namespace tesk::core {

namespace {

using namespace configpackage;
using workflow::BlockOption;

const QString SETTING_OPTION = QStringLiteral("setting");
const QString IS_JSON_OPTION = QStringLiteral("is_json");
const QString BACKUP_OPTION = QStringLiteral("bkJSON");
const QString ERROR_MESSAGE_OPTION = QStringLiteral("errorMessage");
const QString PASSWORD_OPTION = QStringLiteral("password");
const QString RIGHTS_OPTION = QStringLiteral("rights");

const QString CONTENT_TYPE = QStringLiteral("application/zip");
constexpr qint64 CHUNK_SIZE = 1048576;

Log::LogParameter pathParameter(const QString& path)
{
    return Log::createLogParameter(QStringLiteral("path"), path);
}

void logInfo(int id, const QString& message, const QString& path)
{
    TESK_LOG(Log::INFO, id, workflowLogCategory(), message, pathParameter(path));
}

// Writes the document's compact JSON into a new file of mode 0600.
bool writeDocument(const QString& path, const QVariantMap& document)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly, PRIVATE_FILE))
        return false;
    const QByteArray json = compactJson(document);
    // A document cut short would be packed as if whole.
    const bool written = file.write(json) == json.size();
    file.close();
    return written && file.error() == QFileDevice::NoError;
}

} // namespace

ExporterBlock::ExporterBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(SETTING_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::String);
    addBlockOption(IS_JSON_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String | BlockOption::Bool);
    addBlockOption(BACKUP_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
    addBlockOption(ERROR_MESSAGE_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
    addBlockOption(PASSWORD_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::String);
    addBlockOption(RIGHTS_OPTION, BlockOption::Optional, BlockOption::Reference, BlockOption::Map);
}

bool ExporterBlock::run()
{
    const bool contextMode = getBlockOptionValue(IS_JSON_OPTION).toBool();
    const QString backup = getBlockOptionValue(BACKUP_OPTION).toString();
    // A selection that cannot be read selects everything.
    Selection selection;
    try {
        selection = selectionOf(jsonToMap(getBlockOptionValue(SETTING_OPTION).toString()));
    } catch (const Exception&) {
    }
    const QString errorMessage = getBlockOptionValue(ERROR_MESSAGE_OPTION).toString();
    try {
        m_password = getBlockOptionValue(PASSWORD_OPTION).toString();
    } catch (const Exception&) {
        m_password.clear();
    }
    if (m_password.isEmpty()) {
        m_context.insert(QStringLiteral("_errorCode"), 400);
        m_context.insert(errorMessage, QStringLiteral("Password is missing"));
        return false;
    }

    m_configDb = requiredService<rest::ConfigDb>(blockName());
    if (!m_configDb)
        return false;
    QVariantMap package;
    if (!buildPackage(selection, package))
        return false;
    if (contextMode) {
        m_context.insert(backup, package);
        return true;
    }
    // The credentials leave only for a caller who may manage the accounts.
    Importer caller;
    try {
        caller.rights = rest::rightsFromQVariant(getBlockOptionValue(RIGHTS_OPTION).toMap());
    } catch (const Exception&) {
    }
    if (package.contains(USERS_PART) && !caller.holds(USERS_RIGHT)) {
        QVariantMap users = package.value(USERS_PART).toMap();
        removeCredentials(users);
        package.insert(USERS_PART, users);
    }
    if (!sealSecrets(package, m_password)) {
        TESK_LOG(Log::WARNING, 9348, workflowLogCategory(), QStringLiteral("Could not seal the exported secrets"));
        return false;
    }
    return sendPackage(package, selection.wfConfig);
}

bool ExporterBlock::buildPackage(const Selection& selection, QVariantMap& package)
{
    package.insert(VERSION_KEY, PACKAGE_VERSION);
    if (selection.settings) {
        QVariantMap settings;
        for (const SettingGroup& group : settingGroups()) {
            QVariantMap object;
            if (selection.group(group.key)) {
                QVariantList records;
                for (const SettingRecord& record : group.records)
                    records.append(exportConfig(record.key, record.name));
                object = buildExportConfigData(group.name, records);
            }
            settings.insert(group.key, object);
        }
        package.insert(SETTINGS_PART, settings);
    }

    QString error;
    m_numbering = RowNumbering();
    if (selection.users) {
        QVariantMap users;
        for (const PackageTable& table : userTables()) {
            QVariantMap object;
            if (!exportTable(table, object, error))
                return false;
            users.insert(table.objectKey, object);
        }
        users.insert(SEC_KEY, exportSecKey(CONFIG_FEATURE_SECRET_KEY, error));
        users.insert(USER_DIR_ORDER_KEY, QVariantMap{{KEY_KEY, USER_DIR_ORDER_PATH},
                                                     {VALUE_KEY, m_configDb->fetch(USER_DIR_ORDER_PATH)}});
        package.insert(USERS_PART, users);
    }

    if (selection.inventory) {
        QVariantMap inventory;
        const std::pair<bool, const PackageTable*> tables[] = {{selection.externalScanner, &externalScannerTable()},
                                                               {selection.externalAction, &externalActionTable()}};
        for (const auto& [chosen, table] : tables) {
            QVariantMap object;
            if (!chosen)
                continue;
            if (!exportTable(*table, object, error))
                return false;
            inventory.insert(table->objectKey, object);
        }
        package.insert(INVENTORY_PART, inventory);
    }
    return true;
}

bool ExporterBlock::sendPackage(const QVariantMap& package, bool workflowConfiguration)
{
    auto* loader = requiredService<CoreConfigLoader>(blockName());
    if (!loader)
        return false;
    const QString imex = QDir(loader->dataDirectory()).absoluteFilePath(IMEX_DIR_NAME);
    if (!QFileInfo(imex).isDir() && !QDir().mkdir(imex, PRIVATE_FOLDER)) {
        logInfo(4507, QStringLiteral("Could not create resource directory to generate exported config"), imex);
        return false;
    }
    const QString created = createWorkFolder(imex, QStringLiteral("export"));
    if (created.isEmpty()) {
        logInfo(4508, QStringLiteral("Could not create resource directory to generate exported config"), imex);
        return false;
    }
    const WorkFolder folder(created);

    const QString settingsPath = folder.filePath(GENERAL_SETTING_NAME);
    if (!writeDocument(settingsPath, package)) {
        logInfo(4509, QStringLiteral("Could not open file for generate exported config"), settingsPath);
        return false;
    }
    QVariantMap workflows;
    if (workflowConfiguration) {
        auto* schemaConfig = requiredService<schemaconfig::SchemaConfig>(blockName());
        if (!schemaConfig)
            return false;
        workflows = schemaConfig->exportConfig();
    }
    const QString workflowsPath = folder.filePath(WF_SETTING_NAME);
    if (!writeDocument(workflowsPath, workflows)) {
        logInfo(4510, QStringLiteral("Could not open file for generate exported config"), workflowsPath);
        return false;
    }

    const QString archivePath = folder.filePath(OUT_ARCHIVE_NAME);
    if (!addToArchive({settingsPath, workflowsPath}, archivePath, m_password))
        return false;
    QFile archive(archivePath);
    if (!archive.open(QIODevice::ReadOnly)) {
        logInfo(4511, QStringLiteral("Could not open file for generate exported config"), archivePath);
        return false;
    }
    const qint64 size = archive.size();
    for (;;) {
        const QByteArray chunk = archive.read(CHUNK_SIZE);
        const bool last = archive.atEnd() || chunk.isEmpty();
        sendChunk(chunk, last, OUT_ARCHIVE_NAME, size, CONTENT_TYPE);
        if (last)
            break;
    }
    return true;
}

QVariantMap ExporterBlock::exportConfig(const QString& key, const QString& name)
{
    const QString path = QStringLiteral("%1/%2").arg(CONFIG_PREFIX, key);
    QVariantMap record{{NAME_KEY, name}, {KEY_KEY, key}, {VALUE_KEY, m_configDb->getConfiguration(path)}};
    if (SECRET_KEYS.contains(path))
        record.insert(SEC_KEY, m_configDb->getSecret(path));
    return record;
}

QVariantMap ExporterBlock::exportSecKey(const QString& name, QString& error)
{
    Q_UNUSED(error)
    return {{KEY_KEY, name}, {VALUE_KEY, m_configDb->getSecret(name)}};
}

bool ExporterBlock::exportTable(const PackageTable& table, QVariantMap& object, QString& error)
{
    QVariantList rows;
    error.clear();
    m_configDb->exportConfig({table.fullName(), RowNumbering::exportedColumns(table), table.keyColumn}, rows, error);
    if (!error.isEmpty())
        return false;
    if (!m_numbering.renumber(table, rows, error)) {
        TESK_LOG(Log::WARNING, 4639, workflowLogCategory(), QStringLiteral("Cannot export config"),
                 Log::createLogParameter(QStringLiteral("error"), error));
        m_context.insert(getBlockOptionValue(ERROR_MESSAGE_OPTION).toString(), error);
        return false;
    }
    object = tableObject(table, rows);
    return true;
}

QVariantMap ExporterBlock::buildExportConfigData(const QString& name, const QVariantList& records)
{
    return {{NAME_KEY, name}, {PARENT_ID_KEY, CONFIG_PREFIX}, {VALUES_KEY, records}};
}

bool ExporterBlock::addToArchive(const QStringList& files, const QString& archivePath, const QString& password)
{
    const QString error = QStringLiteral("Error writing archive");
    update::ZipWriting writing;
    writing.category = workflowLogCategory();
    writing.creating = {4512, QStringLiteral("Creating exported config archive")};
    writing.notCreated = {4513, QStringLiteral("Error creating exported config archive")};
    writing.adding = {4514, QStringLiteral("Adding file to exported config archive")};
    writing.notRead = {4515, QStringLiteral("Error opening file for compression")};
    writing.entryNotOpened = {4516, error};
    writing.notWritten = {4517, error};
    writing.directoryNotWritten = {4517, error};
    writing.incomplete = {4518, QStringLiteral("Archive generation incomplete due to error")};
    writing.password = password.toUtf8();
    writing.permissions = PRIVATE_FILE;
    return update::writeZipArchive(files, archivePath, writing);
}

} // namespace tesk::core
