/*
 * Builds a description of one stored certificate and leaves it in the workflow context. The
 * constructor declares the options; run() reads them, takes the entry from the certificate list
 * and gets its PEM text either from the certificate manager or from a file, depending on the
 * database mode. QSslCertificate parses the text, and nameSummary() condenses the issuer and the
 * subject. The context is written in the last step, so an early return of false leaves the output
 * variable as it was.
 */
#include "core/config/getcertinfoblock.h"

#include "core/config/certfiles.h"
#include "core/config/coreconfigloader.h"
#include "core/config/dbmode.h"
#include "rest/cert.h"
#include "rest/certmanager.h"
#include "rest/configdb.h"
#include "workflow/blocks/optionnames.h"
#include "workflow/workflowcontext.h"

#include <QtCore/QStringList>
#include <QtNetwork/QSslCertificate>

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tesk::workflow {

// A named namespace keeps these apart from other sources of a unity build.
namespace getcertinfo {

const QString CERT_INDEX_OPTION = QStringLiteral("cert_index");

// The order of the rows is the order of the parts in the summary, and the prefix is copied into
// the text as it stands.
const std::pair<const char*, QSslCertificate::SubjectInfo> NAME_ATTRIBUTES[] = {
    {"C=", QSslCertificate::CountryName},
    {"ST=", QSslCertificate::StateOrProvinceName},
    {"L=", QSslCertificate::LocalityName},
    {"O=", QSslCertificate::Organization},
    {"OU=", QSslCertificate::OrganizationalUnitName},
    {"CN=", QSslCertificate::CommonName},
};

// One side's summary, from the attribute values the lookup gives.
template<typename Lookup>
QString nameSummary(Lookup values)
{
    // An attribute without values leaves no part, not an empty one. If the lookup gives {"DE"} for
    // the country and {"B", "A"} for the unit, the parts are "C=DE" and "OU=A,B" and the result is
    // "C=DE, OU=A,B".
    QStringList parts;
    for (const auto& [prefix, attribute] : NAME_ATTRIBUTES) {
        // Qt gives the values of one attribute last first; the summary keeps
        // the certificate's order.
        QStringList found = values(attribute);
        std::reverse(found.begin(), found.end());
        if (!found.isEmpty())
            parts.append(QString::fromLatin1(prefix) + found.join(QLatin1Char(',')));
    }
    return parts.join(QStringLiteral(", "));
}

} // namespace getcertinfo

GetCertInfoBlock::GetCertInfoBlock(WorkflowContext& context)
    : BaseWorkflowBlock(context)
{
    declareVariableName(*this);
    addBlockOption(getcertinfo::CERT_INDEX_OPTION, BlockOption::Required, BlockOption::Reference, BlockOption::Number);
}

bool GetCertInfoBlock::run()
{
    const QString output = getBlockOptionValue(OUTPUT_OPTION).toString();
    const qint64 index = wholeNumberOption(*this, getcertinfo::CERT_INDEX_OPTION, 0, std::numeric_limits<int>::min(),
                                           std::numeric_limits<int>::max());
    auto* store = requiredService<rest::ConfigDb>(blockName());
    auto* loader = requiredService<core::CoreConfigLoader>(blockName());
    if (!store || !loader)
        return false;

    const QVariantList certs = store->getConfiguration(rest::CERTS_CONFIG_PATH).value(rest::CERTS_KEY).toList();
    // The lower bound must be tested too, as the option's range admits negative numbers. With an
    // empty list even index 0 is refused, since 0 >= 0.
    if (index < 0 || index >= certs.size())
        return false;
    const QVariantMap entry = certs.at(index).toMap();
    // A field the entry lacks becomes an empty text, so these three keys are present in the result
    // whatever the entry holds.
    QVariantMap description{
        {QStringLiteral("name"), entry.value(rest::CERT_NAME_KEY).toString()},
        {rest::CERT_CERT_KEY, entry.value(rest::CERT_CERT_KEY).toString()},
        {rest::CERT_KEY_KEY, entry.value(rest::CERT_KEY_KEY).toString()},
    };

    // In shared mode a missing manager or secret leaves this empty instead of returning at once;
    // the null check on the certificate then ends the run.
    QByteArray pem;
    if (core::isSharedDbMode(core::dbModeType(loader->getDBMode()))) {
        rest::CertManager* const manager = store->getCertManager();
        const QString secret = entry.value(rest::CERT_SECRET_KEY).toString();
        pem = manager ? manager->getSecretCertMap(secret).value(rest::CERT_CERT_KEY).toString().toUtf8()
                      : QByteArray();
    } else {
        const std::optional<QByteArray> file = core::readCertFile(entry.value(rest::CERT_CERT_KEY).toString());
        if (!file)
            return false;
        pem = *file;
    }
    // Of a text with several certificates QSslCertificate takes the first one it finds.
    const QSslCertificate certificate(pem, QSsl::Pem);
    if (certificate.isNull())
        return false;

    description.insert(QStringLiteral("version"), certificate.version());
    description.insert(QStringLiteral("serial_number"), certificate.serialNumber());
    description.insert(QStringLiteral("effective_date"), certificate.effectiveDate().toMSecsSinceEpoch());
    description.insert(QStringLiteral("expiry_date"), certificate.expiryDate().toMSecsSinceEpoch());
    description.insert(QStringLiteral("fingerprint"), rest::Cert::fingerprintSha1(&certificate));
    // nameSummary() is a template over the lookup, so issuer and subject share one format. It
    // calls the lambda before it returns, so capturing the local certificate by reference holds.
    description.insert(QStringLiteral("issuers"), getcertinfo::nameSummary([&](QSslCertificate::SubjectInfo attribute) {
                           return certificate.issuerInfo(attribute);
                       }));
    description.insert(QStringLiteral("subject"), getcertinfo::nameSummary([&](QSslCertificate::SubjectInfo attribute) {
                           return certificate.subjectInfo(attribute);
                       }));
    m_context.insert(output, description);
    return true;
}

} // namespace tesk::workflow
