#include "core/batch/storebatchcertblock.h"

#include "common/foundation/exception.h"
#include "common/foundation/log/logger.h"
#include "common/foundation/util/textutils.h"
#include "common/foundation/util/verdict.h"
#include "common/sign/streamsignaturegenerator.h"
#include "core/batch/batchcontrolblocks.h"
#include "core/batch/batchvariables.h"
#include "core/batch/cppostreamadapter.h"
#include "core/batch/storebatchstatusblock.h"
#include "core/logcategory.h"
#include "core/scandb/scandb.h"
#include "rest/cert.h"
#include "rest/certmanager.h"
#include "rest/configdb.h"
#include "users/rulefeature.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/blocks/userstores.h"

#include <QtCore/QDateTime>

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <string>

namespace tesk::core {

// A named namespace keeps these apart from other sources of a unity build.
namespace batchcert {

const QString ERROR_OPTION = QStringLiteral("error");
const QString SESSION_ID_OPTION = QStringLiteral("session_id");
const QString CONTENT_TYPE = QStringLiteral("application/x-yaml; charset=utf-8");
const QString BLOCKED_RESULT = QStringLiteral("Blocked");
const QString ALLOWED_RESULT = QStringLiteral("Allowed");

constexpr quint64 HOUR_MS = 3600000;
// 9999-12-31T23:59:59.999Z: the latest time the four-digit year shows. A
// validity beyond it expires then rather than wrapping into the past.
constexpr quint64 LATEST_EXPIRATION_MS = 253402300799999ULL;

std::string utf8(const QString& text)
{
    return text.toStdString();
}

quint64 expirationOf(qint64 now, quint64 validityHours)
{
    const quint64 start = quint64(std::max<qint64>(now, 0));
    if (start >= LATEST_EXPIRATION_MS || validityHours > (LATEST_EXPIRATION_MS - start) / HOUR_MS)
        return LATEST_EXPIRATION_MS;
    return start + validityHours * HOUR_MS;
}

void writeText(YAML::Emitter& out, const char* key, const QString& value)
{
    out << YAML::Key << key << YAML::Value << utf8(value);
}

void writeFile(YAML::Emitter& out, const ScanRequest& file)
{
    out << YAML::BeginMap;
    writeText(out, "data_id", file.dataId);
    writeText(out, "display_name", file.displayName);
    out << YAML::Key << "file_size" << YAML::Value << static_cast<unsigned long long>(file.size);
    out << YAML::Key << "scan_all_result_i" << YAML::Value << static_cast<unsigned short>(file.verdict);
    out << YAML::Key << "process_info" << YAML::Value << YAML::BeginMap;
    writeText(out, "blocked_reason", file.blocked ? verdictToString(file.verdict, false) : QString());
    writeText(out, "result", file.blocked ? BLOCKED_RESULT : ALLOWED_RESULT);
    out << YAML::EndMap;
    writeText(out, "sha256", file.sha256);
    out << YAML::EndMap;
}

void writeBatchOutcome(YAML::Emitter& out, const ScanRequest& batch, const QString& ruleName)
{
    const bool listed = batch.verdict == Verdict::Whitelisted || batch.verdict == Verdict::Blacklisted;
    out << YAML::Key << "process_info" << YAML::Value << YAML::BeginMap;
    writeText(out, "blocked_reason", batch.blocked ? verdictToString(batch.verdict, false) : QString());
    writeText(out, "file_type_skipped_scan", listed ? QStringLiteral("true") : QStringLiteral("false"));
    writeText(out, "profile", ruleName);
    writeText(out, "result", batch.blocked ? BLOCKED_RESULT : ALLOWED_RESULT);
    writeText(out, "user_agent", batch.userAgent);
    out << YAML::EndMap;

    out << YAML::Key << "scan_results" << YAML::Value << YAML::BeginMap;
    writeText(out, "scan_all_result_a", verdictToString(batch.verdict, false));
    out << YAML::Key << "scan_all_result_i" << YAML::Value << static_cast<unsigned short>(batch.verdict);
    writeText(out, "start_time", convertTimestampFromMsecToString(batch.startTime));
    out << YAML::Key << "total_avs" << YAML::Value << static_cast<unsigned int>(batch.avEngineCount);
    out << YAML::Key << "total_time" << YAML::Value << static_cast<long long>(batch.duration);
    out << YAML::EndMap;
}

// The PEM certificate as the literal block shows it: every line indented
// by two more spaces than the emitter's own indentation.
std::string certificateBlock(const QSslCertificate& certificate)
{
    QString pem = QString::fromLatin1(certificate.toPem()).trimmed();
    pem.replace(QLatin1Char('\n'), QLatin1String("\n  "));
    return utf8(QLatin1String("  ") + pem);
}

void logWarning(quint64 id, const QString& message, const Exception& e)
{
    TESK_LOG(Log::WARNING, id, workflowLogCategory(), message,
             Log::createLogParameter(QStringLiteral("error"), e.message()));
}

} // namespace batchcert

StoreBatchCertBlock::StoreBatchCertBlock(workflow::WorkflowContext& context)
    : BaseValidateRequestBlock(context)
    , m_clock([] { return QDateTime::currentMSecsSinceEpoch(); })
{
    using workflow::BlockOption;
    addBlockOption(workflow::INPUT_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    workflow::declareVariableName(*this, batchcert::ERROR_OPTION);
    addBlockOption(batchcert::SESSION_ID_OPTION, BlockOption::Optional,
                   BlockOption::Reference | BlockOption::Sensitive, BlockOption::String);
}

StoreBatchCertBlock::~StoreBatchCertBlock() = default;

bool StoreBatchCertBlock::refuse(const QString& code)
{
    m_context.insert(m_errorKey, code);
    return true;
}

bool StoreBatchCertBlock::run()
{
    using namespace batchcert;
    const QString batchId = getBlockOptionValue(workflow::INPUT_OPTION).toString();
    m_errorKey = getBlockOptionValue(ERROR_OPTION).toString();
    const qint64 now = m_clock();

    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    const std::unique_ptr<ScanRequest> batch = scanDb->getScanBatch(batchId);
    if (!batch || batch->requestType != BATCH_REQUEST_TYPE)
        return refuse(batcherror::UNKNOWN);

    QString credential;
    const rest::User caller = getUser(credential, getBlockOptionValue(SESSION_ID_OPTION).toString(), true);
    const QString refusal = batchStatusRefusal(batch->userId, !credential.isEmpty(), caller.id(), caller.rights);
    if (!refusal.isEmpty())
        return refuse(refusal);
    if (!isBatchOfThisInstance(*batch, *scanDb))
        return refuse(batcherror::INSTANCE_MISMATCHED);
    if (batch->open)
        return refuse(batcherror::OPEN);

    auto* configDb = requiredService<rest::ConfigDb>(blockName());
    auto* rules = workflow::entityStore<rest::RuleFeature>(configDb, rest::RULE);
    if (!rules) {
        if (configDb)
            logMissingService(blockName(), QStringLiteral("tesk::rest::RuleFeature"));
        return false;
    }
    // An unknown rule comes back empty, certificates not allowed.
    const rest::Rule rule = rules->getRule(batch->ruleId);
    if (!rule.allowCertificate)
        return refuse(batcherror::CERT_NOT_ALLOWED);

    auto* certManager = requiredService<rest::CertManager>(blockName());
    if (!certManager)
        return false;
    std::unique_ptr<rest::Cert> entry;
    try {
        entry.reset(certManager->getCert(rule.certificate));
    } catch (const Exception& e) {
        logWarning(2484, QStringLiteral("Error reading cert"), e);
        return refuse(batcherror::CERT_NOT_READABLE);
    }
    if (!entry)
        return refuse(batcherror::CERT_MISSING);
    try {
        m_generator = std::make_unique<StreamSignatureGenerator>(entry->getPrivateKey());
    } catch (const Exception& e) {
        logWarning(2485, QStringLiteral("Error initializing signature generator"), e);
        return refuse(batcherror::CERT_INVALID);
    }
    // The key lives on in the generator alone.
    const QSslCertificate certificate =
        entry->getCertificate().isEmpty() ? QSslCertificate() : entry->getCertificate().constFirst();
    const QString fingerprint = entry->fingerprintSha1();
    entry.reset();

    try {
        CppOStreamAdapter stream(m_pending);
        YAML::Emitter out(stream);
        out.SetBoolFormat(YAML::TrueFalseBool);
        out << YAML::BeginDoc << YAML::BeginMap;
        writeText(out, "expiration", convertTimestampFromMsecToString(expirationOf(now, rule.certificateValidity)));
        writeText(out, "batch_id", batch->dataId);
        writeText(out, "user_data", batch->userData);
        writeText(out, "cert_sha1_fingerprint", fingerprint);
        out << YAML::Key << "batch_files" << YAML::Value << YAML::BeginMap;
        out << YAML::Key << "batch_count" << YAML::Value << static_cast<long long>(batch->extractedNum);
        out << YAML::Key << "files_in_batch" << YAML::Value << YAML::BeginSeq;

        const QList<std::shared_ptr<ScanRequest>> files =
            scanDb->queryBatched(batch->requestId, 0, quint64(std::max<qint64>(batch->extractedNum, 0)),
                                 batch->instanceId);
        for (const std::shared_ptr<ScanRequest>& file : files) {
            writeFile(out, *file);
            stream.flush();
            if (!sendAndUpdateSignature(false))
                return true;
        }

        out << YAML::EndSeq << YAML::EndMap;
        writeBatchOutcome(out, *batch, rule.name);
        out << YAML::EndMap << YAML::EndDoc;
        stream.flush();
        if (!sendAndUpdateSignature(false))
            return true;

        QString signature;
        try {
            signature = m_generator->getSignature();
        } catch (const Exception& e) {
            logWarning(2486, QStringLiteral("Error generating signature"), e);
            refuse(batcherror::CERT_INVALID);
            m_context.closeRestChannel();
            return true;
        }
        m_generator.reset();

        out << YAML::BeginDoc << YAML::BeginMap;
        writeText(out, "signature", signature);
        out << YAML::Key << "certificate" << YAML::Value << YAML::Literal << certificateBlock(certificate);
        out << YAML::EndMap << YAML::EndDoc;
        stream.flush();
        sendAndUpdateSignature(true);
    } catch (const Exception&) {
        // Part of a signed stream went out: nothing may follow it.
        if (m_replyStarted)
            m_context.closeRestChannel();
        throw;
    }
    return true;
}

bool StoreBatchCertBlock::sendAndUpdateSignature(bool last)
{
    const QByteArray bytes = m_pending.join(QString()).toUtf8();
    // Told before the send: a send that fails may have sent part of it.
    if (!m_replyStarted) {
        m_replyStarted = true;
        m_context.insert(CERT_REPLY_STARTED_VARIABLE, true);
    }
    sendRestMessage(200, bytes.toStdString(), last, {{QStringLiteral("Content-Type"), batchcert::CONTENT_TYPE}});
    if (m_generator) {
        if (m_chunkSent)
            m_chunkSent(*m_generator);
        try {
            m_generator->writeData(bytes);
        } catch (const Exception& e) {
            batchcert::logWarning(2487, QStringLiteral("Error generating signature"), e);
            refuse(batcherror::CERT_INVALID);
            m_context.closeRestChannel();
            return false;
        }
    }
    m_pending.clear();
    return true;
}

} // namespace tesk::core
