#include "core/compression/abstractencryptblock.h"

#include "common/foundation/log/logger.h"
#include "core/logcategory.h"
#include "core/status/corestatusmanager.h"

#include <QtCore/QMap>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace encryptcheck {

const QString DS_RETAIN_PASSWORD = QStringLiteral("ds.filescan.retain_password");
const QString COMPRESSION_RETAIN_PASSWORD = QStringLiteral("compression.compression_retain_password");
const QString SCHEMA_ID = QStringLiteral("id");

// The type an encrypted file's type stands for when asking for support;
// keys match exactly.
const QMap<QString, QString> ENCRYPT_FILE_TYPE_TO_FILE_TYPE{
    {QStringLiteral("pdf-encrypted"), QStringLiteral("pdf")},
};

} // namespace encryptcheck

AbstractEncryptBlock::AbstractEncryptBlock(workflow::WorkflowContext& context)
    : CancellableBlock(context)
{
}

AbstractEncryptBlock::~AbstractEncryptBlock() = default;

bool AbstractEncryptBlock::_isFiletypeEncryptable(const QString& fileType, bool compression)
{
    if (fileType.isEmpty())
        return false;
    const QString& setting =
        compression ? encryptcheck::COMPRESSION_RETAIN_PASSWORD : encryptcheck::DS_RETAIN_PASSWORD;
    if (!m_context.m_variables.value(setting).toBool()) {
        TESK_LOG(Log::DEBUG, 3891, workflowLogCategory(), QStringLiteral("Retain password option is disabled"));
        return false;
    }

    const QString effectiveType = encryptcheck::ENCRYPT_FILE_TYPE_TO_FILE_TYPE.value(fileType, fileType);
    const QString supportKey = QStringLiteral("support_%1").arg(effectiveType).toLower();

    // Without the status manager no engine is known to keep the password.
    if (auto* const statusManager = requiredService<CoreStatusManager>(QStringLiteral("AbstractEncryptBlock"))) {
        const QVariantList items =
            statusManager->getRetainPasswordSchema() + statusManager->getCompressionRetainPasswordSchema();
        for (const QVariant& item : items) {
            if (item.toMap().value(encryptcheck::SCHEMA_ID).toString().toLower() == supportKey)
                return m_context.m_variables.value(setting + QLatin1Char('.') + supportKey).toBool();
        }
    }
    TESK_LOG(Log::DEBUG, 3892, workflowLogCategory(), QStringLiteral("This file type hasn't support encryption yet"),
             Log::createLogParameter(QStringLiteral("file_type"), effectiveType));
    return false;
}

} // namespace tesk::core
