/*
 * Reads the signers from a file's digital signature, records them in the scan database and answers
 * whether a verified one matches the configured vendor patterns. run() works in stages that build
 * on each other: a parser for the type, the file's path from the engine kernel, the parse, the
 * signer records, their storage, the verification and last _isVendorAllowed(). The output is false
 * from the start and only the last stage replaces it. A file that cannot be parsed or has no
 * signers ends with true, while a missing service or path returns false.
 */
#include "core/policy/vendorskipblock.h"

#include "common/digsigparser/yvo_dgsg_parser_factory.h"
#include "common/extension/ekmwire.h"
#include "common/foundation/log/logger.h"
#include "core/config/coreconfigloader.h"
#include "core/engines/coreenginekernel.h"
#include "core/logcategory.h"
#include "core/policy/policyoptions.h"
#include "core/scandb/scandb.h"
#include "workflow/blocks/optionnames.h"

#include <QtCore/QRegularExpression>

namespace tesk::core {

namespace vendorskip {

const QString DATA_ID = QStringLiteral("data_id");
const QString FILE_ID = QStringLiteral("file_id");
const QString FILE_TYPE = QStringLiteral("file_type");
const QString FILE_SIZE = QStringLiteral("file_size");
// Keys of the parser's answer and of its signer records.
const QString SIGNER_INFOS = QStringLiteral("signer_infos");
const QString VENDOR_NAME = QStringLiteral("vendor_name");

Log::LogParameter workflowParameter(QObject* workflow)
{
    return Log::createLogParameter(QStringLiteral("workflow_id"), workflow);
}

} // namespace vendorskip

SkipBasedOnVendorBlock::SkipBasedOnVendorBlock(workflow::WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    using workflow::BlockOption;
    addBlockOption(ENABLED_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Bool);
    addBlockOption(FILTER_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::List);
    for (const QString& name : {vendorskip::DATA_ID, vendorskip::FILE_ID, vendorskip::FILE_TYPE})
        addBlockOption(name, BlockOption::Required, BlockOption::Reference, BlockOption::String);
    addBlockOption(vendorskip::FILE_SIZE, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
    workflow::declareVariableName(*this);
}

SkipBasedOnVendorBlock::~SkipBasedOnVendorBlock() = default;

bool SkipBasedOnVendorBlock::run()
{
    const QString dataId = getBlockOptionValue(vendorskip::DATA_ID).toString();
    const QString fileId = getBlockOptionValue(vendorskip::FILE_ID).toString();
    const QString fileType = getBlockOptionValue(vendorskip::FILE_TYPE).toString();
    const quint64 fileSize = getBlockOptionValue(vendorskip::FILE_SIZE).toULongLong();
    const QString output = getBlockOptionValue(workflow::OUTPUT_OPTION).toString();
    // Written before the first return, so that each early exit leaves a definite false and no
    // value from an earlier step.
    m_context.insert(output, false);

    // The type picks the parser; a null result means the type is not supported, which is no error.
    const std::shared_ptr<YvoDgsgParser> parser = YvoDgsgParserFactory::createSigParser(fileType);
    if (!parser) {
        TESK_LOG(Log::DEBUG, 4852, workflowLogCategory(),
                 QStringLiteral("Do not support parsing digial signature for this file type"),
                 Log::createLogParameter(QStringLiteral("file_type"), fileType),
                 vendorskip::workflowParameter(workflowId()));
        return true;
    }

    auto* kernel = requiredService<CoreEngineKernel>(blockName());
    if (!kernel)
        return false;
    QVariantMap resource;
    QString error;
    if (!kernel->getResourcePath(fileId, resource, error)) {
        TESK_LOG(Log::WARNING, 4853, workflowLogCategory(), QStringLiteral("Resource path is not found"),
                 Log::createLogParameter(QStringLiteral("file_id"), fileId),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("error"), error),
                 vendorskip::workflowParameter(workflowId()));
        return false;
    }
    const QString path = resource.value(ekm::key::resourcePath()).toString();

    // Negative codes are failures, zero and above success; the same holds for getSignerInfos()
    // below.
    qint16 code = parser->parse(path, fileSize);
    if (code < 0) {
        TESK_LOG(Log::WARNING, 4854, workflowLogCategory(), QStringLiteral("Failed to parse digital signature"),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("error_code"), QString::number(code)),
                 vendorskip::workflowParameter(workflowId()));
        return true;
    }
    QVariantMap infos;
    code = parser->getSignerInfos(infos);
    if (code < 0) {
        TESK_LOG(Log::WARNING, 4855, workflowLogCategory(), QStringLiteral("Failed to get signer info"),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(QStringLiteral("error_code"), QString::number(code)),
                 vendorskip::workflowParameter(workflowId()));
        return true;
    }
    const QVariantList signers = infos.value(vendorskip::SIGNER_INFOS).toList();
    // Nothing to store or match; the database service is not asked for in this case.
    if (signers.isEmpty())
        return true;
    auto* scanDb = requiredService<ScanDb>(blockName());
    if (!scanDb)
        return false;
    // Stored before the switch is tested and before verification, so the database is handed all
    // signers found, verified or not, even when the rule is off.
    scanDb->addSignerInfos(dataId, signers);

    if (!getBlockOptionValue(ENABLED_OPTION).toBool())
        return true;
    // A name alone proves nothing: anyone can make a certificate with any
    // vendor's name, so only signers whose signature verifies may match.
    const auto* config = m_context.m_services ? m_context.m_services->get<CoreConfigLoader>() : nullptr;
    QVariantList verified;
    // Each signer is judged alone: with one verified and one failed signer, only the first reaches
    // the filter, and the failure is logged without ending the run.
    for (const YvoDgsgSignerCheck& check : parser->verifySigners(config ? config->codesignCaBundle() : QString())) {
        if (check.verified) {
            verified.append(check.signer);
            continue;
        }
        TESK_LOG(Log::WARNING, 9120, workflowLogCategory(), QStringLiteral("Could not verify the signature of a signer"),
                 Log::createLogParameter(QStringLiteral("data_id"), dataId),
                 Log::createLogParameter(vendorskip::VENDOR_NAME, check.signer.value(vendorskip::VENDOR_NAME).toString()),
                 Log::createLogParameter(QStringLiteral("reason"), check.failure),
                 vendorskip::workflowParameter(workflowId()));
    }
    // An empty list gives false, so the answer for a file whose signers all fail verification
    // stays as set at the start.
    m_context.insert(output, _isVendorAllowed(verified));
    return true;
}

// Expects verified signers only; it looks at names and checks no signature itself.
bool SkipBasedOnVendorBlock::_isVendorAllowed(const QVariantList& signerInfos)
{
    QStringList names;
    for (const QVariant& record : signerInfos) {
        const QString name = record.toMap().value(vendorskip::VENDOR_NAME).toString();
        // Nameless records are dropped, since a pattern such as ".*" would match an empty name
        // too.
        if (!name.isEmpty())
            names.append(name);
    }
    if (names.isEmpty())
        return false;
    const QVariantList filter = getBlockOptionValue(FILTER_OPTION).toList();
    for (const QVariant& entry : filter) {
        // Not anchored, so "exam" matches "Example Ltd"; an entry that must fit the whole name
        // needs ^ and $.
        const QRegularExpression pattern(entry.toMap().value(vendorskip::VENDOR_NAME).toString(),
                                         QRegularExpression::CaseInsensitiveOption);
        // An expression that does not compile is passed over, and the rest of the filter still
        // applies.
        if (!pattern.isValid())
            continue;
        // as_const keeps the loop from detaching the list, which Qt containers may do on non-const
        // iteration.
        for (const QString& name : std::as_const(names)) {
            if (pattern.match(name).hasMatch())
                return true;
        }
    }
    return false;
}

} // namespace tesk::core
