#include "core/email/emailblocks.h"

#include "common/foundation/log/logger.h"
#include "common/foundation/util/atomicfile.h"
#include "core/config/coreconfigloader.h"
#include "core/config/coreconfigpaths.h"
#include "core/email/mimemessage.h"
#include "core/email/smtpclient.h"
#include "core/logcategory.h"
#include "rest/configdb.h"
#include "rest/dataencrypter.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/logcategory.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>

#include <memory>
#include <mutex>
#include <vector>

namespace tesk::core {

namespace {

using workflow::BlockOption;

const QString OUTPUT_OPTION = QStringLiteral("output");
const QString CONFIG_OPTION = QStringLiteral("config");
const QString USER_OPTION = QStringLiteral("user");
const QString DATA_OPTION = QStringLiteral("data");
const QString ERROR_OPTION = QStringLiteral("error");

const QString ERR_CODE = QStringLiteral("err_code");
const QString ERR_DESC = QStringLiteral("err_desc");
constexpr int EMAIL_ERROR_CODE = 2000017;

const QString SERVER = QStringLiteral("server");
const QString PORT = QStringLiteral("port");
const QString USERNAME = QStringLiteral("username");
const QString PASSWORD = QStringLiteral("password");
const QString AUTH_METHOD = QStringLiteral("authmethod");
const QString CONNECTION_TYPE = QStringLiteral("connectiontype");
const QString IS_VERIFIED = QStringLiteral("isverified");
const QString SALT = QStringLiteral("salt");

constexpr int NO_LOGIN = 2;

// Delete, create, write and read of the key file, across every run.
std::mutex& keyFileLock()
{
    static std::mutex lock;
    return lock;
}

QString dataDirectory(const workflow::WorkflowContext& context)
{
    const auto* loader = context.m_services ? context.m_services->get<CoreConfigLoader>() : nullptr;
    return loader ? loader->dataDirectory() : QString();
}

void setEmailError(workflow::WorkflowContext& context, const QString& text)
{
    context.insert(ERR_CODE, EMAIL_ERROR_CODE);
    context.insert(ERR_DESC, text);
}

SmtpClient::ConnectionType connectionType(const QVariantMap& settings)
{
    switch (settings.value(CONNECTION_TYPE).toInt()) {
    case SmtpClient::SslConnection:
        return SmtpClient::SslConnection;
    case SmtpClient::TlsConnection:
        return SmtpClient::TlsConnection;
    default:
        return SmtpClient::TcpConnection;
    }
}

SmtpClient::AuthMethod authMethod(const QVariantMap& settings)
{
    return settings.value(AUTH_METHOD).toInt() == SmtpClient::AuthLogin ? SmtpClient::AuthLogin
                                                                        : SmtpClient::AuthPlain;
}

bool logsIn(const QVariantMap& settings)
{
    return settings.value(AUTH_METHOD).toInt() != NO_LOGIN;
}

// "<data directory>/smtp-ca.pem" when it holds something, else the system's store.
QString trustStore(const workflow::WorkflowContext& context)
{
    const QString directory = dataDirectory(context);
    if (directory.isEmpty())
        return {};
    const QFileInfo file(directory + QLatin1Char('/') + SMTP_CA_CERTIFICATE_FILE);
    return file.isFile() && file.size() > 0 ? file.absoluteFilePath() : QString();
}

std::unique_ptr<SmtpClient> clientFor(const QVariantMap& settings, const workflow::WorkflowContext& context)
{
    return std::make_unique<SmtpClient>(settings.value(SERVER).toString(), settings.value(PORT).toInt(),
                                        connectionType(settings), trustStore(context));
}

// Under "common.workflow", with the run and the block's class; the server's
// reply when one is given.
void logMail(Log::Level level, quint64 id, const QString& text, const workflow::BaseWorkflowBlock& block,
             const char* className, const QString* response = nullptr)
{
    const QString name = QString::fromLatin1(className);
    if (response)
        TESK_LOG(level, id, workflow::logCategory(), text,
                 Log::createLogParameter(QStringLiteral("id"), block.workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), name),
                 Log::createLogParameter(QStringLiteral("response"), *response));
    else
        TESK_LOG(level, id, workflow::logCategory(), text,
                 Log::createLogParameter(QStringLiteral("id"), block.workflowId()),
                 Log::createLogParameter(QStringLiteral("block"), name));
}

bool writeKeyFile(const QString& path, const QByteArray& key)
{
    return writeFileAtomically(path, key, QFileDevice::ReadOwner | QFileDevice::WriteOwner);
}

} // namespace

GetEmailConfigBlock::GetEmailConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

bool GetEmailConfigBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;
    QVariantMap settings = store->getConfiguration(EMAIL_CONFIG_PATH);
    const QString keyFile = EMAIL_KEY_FILE.arg(dataDirectory(m_context));

    rest::DataEncrypter encrypter;
    {
        const std::lock_guard<std::mutex> guard(keyFileLock());
        const QString secret = store->getSecret(EMAIL_CONFIG_PATH);
        if (secret.isEmpty()) {
            TESK_LOG(Log::WARNING, 4333, workflowLogCategory(), QStringLiteral("Key is not existed"),
                     Log::createLogParameter(QStringLiteral("fileKeyPath"), keyFile));
            setEmailError(m_context, QStringLiteral("Email not config"));
            return false;
        }
        if (!writeKeyFile(keyFile, QByteArray::fromBase64(secret.toUtf8()))) {
            TESK_LOG(Log::WARNING, 4334, workflowLogCategory(), QStringLiteral("Can not open secret file"),
                     Log::createLogParameter(QStringLiteral("fileKeyPath"), keyFile));
            return false;
        }
        encrypter.init(keyFile);
    }
    const QByteArray cipher = QByteArray::fromBase64(settings.value(PASSWORD).toString().toUtf8());
    settings.insert(PASSWORD, encrypter.decrypt(cipher));
    m_context.insert(output, settings);
    return true;
}

GetEmailConfigWithoutPasswordBlock::GetEmailConfigWithoutPasswordBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(OUTPUT_OPTION, BlockOption::Required, BlockOption::Literal, BlockOption::String);
}

bool GetEmailConfigWithoutPasswordBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    QVariantMap settings = store ? store->getConfiguration(EMAIL_CONFIG_PATH) : QVariantMap();
    settings.remove(PASSWORD);
    settings.remove(SALT);
    m_context.insert(output, settings);
    return true;
}

SetEmailConfigBlock::SetEmailConfigBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(CONFIG_OPTION, BlockOption::Required, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required,
                   BlockOption::Literal | BlockOption::Reference | BlockOption::Sensitive, BlockOption::Map);
    addBlockOption(USER_OPTION, BlockOption::Optional, BlockOption::Literal | BlockOption::Reference,
                   BlockOption::String);
    addBlockOption(ERROR_OPTION, BlockOption::Optional, BlockOption::Literal, BlockOption::String);
}

bool SetEmailConfigBlock::run()
{
    const QString path = getBlockOptionValue(CONFIG_OPTION).toString();
    QVariantMap settings = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const bool verified = settings.value(IS_VERIFIED, true).toBool();
    settings.remove(IS_VERIFIED);
    const QString user = getBlockOptionValue(USER_OPTION).toString();
    const QString errorName = getBlockOptionValue(ERROR_OPTION).toString();
    auto* store = requiredService<rest::ConfigDb>(blockName());
    if (!store)
        return false;
    const auto refuse = [&](const QString& text) {
        if (!errorName.isEmpty())
            m_context.insert(errorName, text);
        return false;
    };
    const QString password = settings.value(PASSWORD).toString();
    settings.insert(PASSWORD, QString());

    // A refused object must not cost the stored password its key.
    QString error;
    if (!store->validateConfiguration(path, settings, error))
        return refuse(error);

    const std::lock_guard<std::mutex> guard(keyFileLock());
    const QString keyFile = EMAIL_KEY_FILE.arg(dataDirectory(m_context));
    QFile previousFile(keyFile);
    const bool hadKeyFile = previousFile.open(QIODevice::ReadOnly);
    const QByteArray previousKey = hadKeyFile ? previousFile.readAll() : QByteArray();
    previousFile.close();
    const QString previousSecret = store->getSecret(path);
    const auto restore = [&] {
        if (hadKeyFile)
            writeKeyFile(keyFile, previousKey);
        else
            QFile::remove(keyFile);
        if (previousSecret.isEmpty())
            store->deleteSecret(path);
        else
            store->setSecret(path, previousSecret);
    };

    QFile::remove(keyFile);
    rest::DataEncrypter encrypter;
    try {
        encrypter.init(keyFile);
    } catch (...) {
        restore();
        throw;
    }
    settings.insert(PASSWORD, QString::fromLatin1(encrypter.encrypt(password).toBase64()));

    if (verified) {
        QFile file(keyFile);
        if (!file.open(QIODevice::ReadOnly)) {
            TESK_LOG(Log::WARNING, 4341, workflowLogCategory(), QStringLiteral("Can not open secret file"),
                     Log::createLogParameter(QStringLiteral("fileKeyPath"), keyFile));
            restore();
            return refuse(QStringLiteral("Can not open secret file"));
        }
        const bool stored = store->setSecret(path, QString::fromLatin1(file.readAll().toBase64()));
        file.close();
        if (!stored) {
            TESK_LOG(Log::WARNING, 4725, workflowLogCategory(), QStringLiteral("Can not set secret to database"),
                     Log::createLogParameter(QStringLiteral("fileKeyPath"), keyFile));
            restore();
            return refuse(QStringLiteral("Can not set secret to database"));
        }
    } else if (!store->deleteSecret(path)) {
        TESK_LOG(Log::WARNING, 4342, workflowLogCategory(), QStringLiteral("Can not delete secret from database"),
                 Log::createLogParameter(QStringLiteral("configKey"), path));
        restore();
        return refuse(QStringLiteral("Can not delete secret from database"));
    }

    if (store->setConfiguration(path, settings, user, error))
        return true;
    restore();
    return refuse(error);
}

SendMailBlock::SendMailBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
    addBlockOption(DATA_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
}

bool SendMailBlock::run()
{
    const QVariantMap settings = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    const QVariantMap mail = getBlockOptionValue(DATA_OPTION).toMap();
    const std::unique_ptr<SmtpClient> client = clientFor(settings, m_context);

    // The message only points at its addresses and parts; these own them.
    MimeMessage message(true);
    const auto sender = std::make_unique<EmailAddress>(mail.value(QStringLiteral("email_from")).toString(),
                                                       mail.value(QStringLiteral("name_from")).toString());
    message.setSender(sender.get());
    std::vector<std::unique_ptr<EmailAddress>> recipients;
    const QString name = mail.value(QStringLiteral("name")).toString();
    const QStringList addresses =
        mail.value(QStringLiteral("to")).toString().split(QLatin1Char(','), Qt::SkipEmptyParts);
    for (const QString& address : addresses) {
        recipients.push_back(std::make_unique<EmailAddress>(address, name));
        message.addRecipient(recipients.back().get(), MimeMessage::To);
    }
    message.setSubject(mail.value(QStringLiteral("subject")).toString());
    const auto html = std::make_unique<MimeHtml>(QString());
    html->setText(mail.value(QStringLiteral("message")).toString());
    message.addPart(html.get());
    std::unique_ptr<MimeAttachment> attachment;
    const QVariant attachmentValue = mail.value(QStringLiteral("attachment"));
    if (attachmentValue.typeId() == QMetaType::QVariantMap && !attachmentValue.toMap().isEmpty()) {
        const QVariantMap file = attachmentValue.toMap();
        attachment = std::make_unique<MimeAttachment>(file.value(QStringLiteral("Data")).toByteArray(),
                                                      file.value(QStringLiteral("FileName")).toString());
        attachment->setContentType(file.value(QStringLiteral("ContentType")).toString());
        message.addPart(attachment.get());
    }

    bool sent = false;
    try {
        client->connectToHost();
        if (logsIn(settings))
            client->login(settings.value(USERNAME).toString(), settings.value(PASSWORD).toString(),
                          authMethod(settings));
        sent = client->sendMail(message);
        client->quit();
    } catch (const std::exception&) {
        client->quit();
        logMail(Log::WARNING, 3515, QStringLiteral("Can not send email with given options"), *this,
                "SendMailBlock");
        sent = false;
    }
    if (sent) {
        logMail(Log::INFO, 3516, QStringLiteral("Email sent successfully"), *this, "SendMailBlock");
        return true;
    }
    const QString response = client->getResponseText();
    logMail(Log::ERROR, 3517, QStringLiteral("Error occurred sending email"), *this, "SendMailBlock", &response);
    setEmailError(m_context, QStringLiteral("Error occurred sending email"));
    return false;
}

VerifyEmailBlock::VerifyEmailBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference | BlockOption::Sensitive,
                   BlockOption::Map);
}

bool VerifyEmailBlock::run()
{
    const QVariantMap settings = getBlockOptionValue(workflow::INPUT_OPTION).toMap();
    if (!settings.value(IS_VERIFIED, true).toBool())
        return true;
    try {
        const std::unique_ptr<SmtpClient> client = clientFor(settings, m_context);
        if (!client->connectToHost()) {
            logMail(Log::WARNING, 3524, QStringLiteral("Cannot connect mail server with given options"),
                    *this, "VerifyEmailBlock");
        } else if (logsIn(settings)
                   && !client->login(settings.value(USERNAME).toString(), settings.value(PASSWORD).toString(),
                                     authMethod(settings))) {
            logMail(Log::WARNING, 3523, QStringLiteral("Cannot login mail server with given options"),
                    *this, "VerifyEmailBlock");
            client->quit();
        } else {
            client->quit();
            return true;
        }
    } catch (const std::exception&) {
        logMail(Log::WARNING, 3525, QStringLiteral("An error occured when closing connection to mail server"),
                *this, "VerifyEmailBlock");
    }
    setEmailError(m_context, QStringLiteral("Invalid email configuration"));
    return false;
}

} // namespace tesk::core
